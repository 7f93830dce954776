// Peer credentials on Linux: SO_PEERCRED gives the user and the effective group,
// SO_PEERGROUPS the supplementary groups, both as recorded when the peer connected.
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/peercred.h"

namespace ordaline {

namespace {

Error sockoptError(const char* option) {
  return Error(strf("getsockopt %s: %s", option, std::strerror(errno)));
}

// The supplementary groups, however many the kernel holds; the caller caps them.
Result<std::vector<gid_t>> peerGroups(int fd) {
  std::vector<gid_t> groups(kMaxPeerGroups);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return {std::move(groups), Error()};
    }
    // ERANGE: the buffer was short and len now holds the size the kernel needs.
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) {
      return Result<std::vector<gid_t>>::fail(sockoptError("SO_PEERGROUPS"));
    }
    groups.resize(len / sizeof(gid_t));
  }
}

}  // namespace

Result<peerCreds> peerCredentials(int fd) {
  if (fd < 0) return Result<peerCreds>::fail("invalid argument");
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Result<peerCreds>::fail(sockoptError("SO_PEERCRED"));
  }
  if (len != sizeof cred) return Result<peerCreds>::fail("getsockopt SO_PEERCRED: short record");
  auto supplementary = peerGroups(fd);
  if (supplementary.err) return Result<peerCreds>::fail(supplementary.err);

  peerCreds creds;
  creds.uid = cred.uid;
  creds.groups.push_back(cred.gid);
  for (gid_t g : supplementary.value) {
    if (creds.groups.size() == kMaxPeerGroups) break;
    creds.groups.push_back(g);
  }
  return {std::move(creds), Error()};
}

}  // namespace ordaline
