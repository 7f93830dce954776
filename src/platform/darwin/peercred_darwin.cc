// Peer credentials on macOS: the xucred record of LOCAL_PEERCRED, whose group list
// starts with the effective group and holds at most 16 entries.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/peercred.h"

namespace ordaline {

Result<peerCreds> peerCredentials(int fd) {
  if (fd < 0) return Result<peerCreds>::fail("invalid argument");
  struct xucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    return Result<peerCreds>::fail(strf("getsockopt LOCAL_PEERCRED: %s", std::strerror(errno)));
  }
  int n = std::clamp<int>(cred.cr_ngroups, 0, static_cast<int>(kMaxPeerGroups));
  peerCreds creds;
  creds.uid = cred.cr_uid;
  creds.groups.assign(cred.cr_groups, cred.cr_groups + n);
  return {std::move(creds), Error()};
}

}  // namespace ordaline
