// A connected Unix-domain socket whose peer is a child process that took the given
// user, group and supplementary groups before connecting, so the kernel records
// those credentials for the peer. Changing identity needs root.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ordaline::testing {

struct peerIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> supplementary;
};

// Returns the accepted end of a connection made by a child with `who`'s
// credentials, or -1 when the child could not take them or connect.
inline int connectAs(const peerIdentity& who) {
  static std::atomic<int> serial{0};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract address: nothing on disk, unique per process and call.
  int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "ordaline-peer-%d-%d",
                        static_cast<int>(getpid()), serial++);
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
      ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups first: after the user id changes the child may no longer set them.
    if (::setgroups(who.supplementary.size(), who.supplementary.data()) != 0) _exit(10);
    if (::setresgid(who.gid, who.gid, who.gid) != 0) _exit(11);
    if (::setresuid(who.uid, who.uid, who.uid) != 0) _exit(12);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ::close(listener);
    return -1;
  }
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return conn;
}

// Supplementary groups first, first+1, ..., count of them.
inline std::vector<gid_t> groupRange(gid_t first, size_t count) {
  std::vector<gid_t> out;
  for (size_t i = 0; i < count; i++) out.push_back(first + static_cast<gid_t>(i));
  return out;
}

}  // namespace ordaline::testing
