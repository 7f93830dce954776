// The daemon's version text, set at build time; `version` prints it and `ping` returns it.
#pragma once

namespace ordaline {

const char* versionText();

}  // namespace ordaline
