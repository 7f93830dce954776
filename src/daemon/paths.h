// The daemon's fixed places. It takes no options: these never change at run time.
#pragma once

namespace ordaline {

// The run directory, and the control socket's own directory beside it (created the same
// way, since the socket cannot be made in a directory that does not exist).
constexpr const char* kRunDir = "/var/run/morvantis-connect";
constexpr const char* kSocketDir = "/var/run/morvantis-zivoruv";
constexpr const char* kSocketPath = "/var/run/morvantis-zivoruv/manager.sock";
constexpr const char* kTunnelsDir = "/Library/Application Support/MORVANTIS Zivoruv/tunnels";

constexpr unsigned kRunDirMode = 0755;
constexpr unsigned kTunnelsDirMode = 0700;
constexpr unsigned kSocketMode =
    0666;  // any local user may connect; requests are judged one by one

}  // namespace ordaline
