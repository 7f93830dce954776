/*
 * Tests that peerCredentials reports the peer's uid and a group list with the effective gid first
 * and then the supplementary groups, capped at kMaxPeerGroups entries. A socket pair checks the
 * test's own identity without privilege. As root, connectAs makes a child take each table identity
 * before connecting, and the accepted end is read.
 */
#include "platform/peercred.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_child.h"

namespace ordaline {
namespace {

using testing::connectAs;
using testing::groupRange;

// The expectation is built the same way: getegid first, then getgroups' order until the cap.
TEST(PeerCredentials, SocketPairReportsOwnIdentityEffectiveGroupFirst) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto creds = peerCredentials(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(creds.err) << creds.err.message();

  std::vector<gid_t> supplementary(NGROUPS_MAX);
  int n = ::getgroups(static_cast<int>(supplementary.size()), supplementary.data());
  ASSERT_GE(n, 0);
  std::vector<uint32_t> want{static_cast<uint32_t>(::getegid())};
  for (int i = 0; i < n && want.size() < kMaxPeerGroups; i++) want.push_back(supplementary[i]);
  EXPECT_EQ(creds.value.uid, ::geteuid());
  EXPECT_EQ(creds.value.groups, want);
}

// A descriptor of -1 reports "invalid argument", and a pipe fails with a message naming
// SO_PEERCRED.
TEST(PeerCredentials, UnreadableDescriptorsFail) {
  EXPECT_EQ(peerCredentials(-1).err.message(), "invalid argument");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  auto creds = peerCredentials(pipefd[0]);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  EXPECT_TRUE(creds.err);
  EXPECT_NE(creds.err.message().find("SO_PEERCRED"), std::string::npos) << creds.err.message();
}

// What a peer connected with given credentials is reported as.
struct identityCase {
  const char* name;
  testing::peerIdentity who;
  uint32_t wantUid;
  std::vector<uint32_t> wantGroups;
};

std::vector<uint32_t> concat(std::vector<uint32_t> head, const std::vector<gid_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The rows show the kernel's ascending group order and a total of 16 (the effective group plus 15)
// that 40 supplied groups do not exceed. They also show that an effective group which is also
// supplementary is listed twice.
TEST(PeerCredentials, ConnectedPeerTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
  const identityCase cases[] = {
      {"no supplementary groups", {60001, 60000, {}}, 60001, {60000}},
      {"kernel order is ascending",
       {60001, 60000, {61002, 61000, 61001}},
       60001,
       {60000, 61000, 61001, 61002}},
      {"exactly 16 in all",
       {60001, 60000, groupRange(61000, 15)},
       60001,
       concat({60000}, groupRange(61000, 15))},
      {"beyond 16 never seen",
       {60001, 60000, groupRange(61000, 40)},
       60001,
       concat({60000}, groupRange(61000, 15))},
      {"effective group also supplementary",
       {60001, 60000, {60000, 61000}},
       60001,
       {60000, 60000, 61000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectAs(c.who);
    ASSERT_GE(fd, 0);
    auto creds = peerCredentials(fd);
    ::close(fd);
    ASSERT_FALSE(creds.err) << creds.err.message();
    EXPECT_EQ(creds.value.uid, c.wantUid);
    EXPECT_EQ(creds.value.groups, c.wantGroups);
  }
}

}  // namespace
}  // namespace ordaline
