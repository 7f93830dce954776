/*
 * Tests the authorization check on callers: reading a group id out of lookup output, the allowed()
 * decision over a uid and its group list, the cached lookup of the custom group's id, and check()
 * on socket descriptors. Each authorizer is built around a runner closure, so the tests choose
 * what the group lookup returns and count how often it runs. The tests expect uid 0 to be admitted
 * with no lookup. They expect a lookup to be repeated until it yields a usable id and then kept,
 * and concurrent callers to share one lookup. CheckConnectedPeers needs root to create peers with
 * chosen credentials.
 */
#include "daemon/auth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "../platform/peer_child.h"

namespace ordaline {
namespace {

// The exact refusal text check() is expected to return; it is compared whole, so any change of
// wording in the authorizer must be mirrored here.
constexpr const char* kNotAuthorized =
    "not authorized: an administrator account (or the morvantis-connect group) is required";

// A dscl stand-in: answers from a script of replies (the last one repeats) and
// records every call.
struct fakeDscl {
  // Must never be empty: the runner calls front() on every call, and front() on an empty deque is
  // undefined.
  std::deque<RunResult> replies;
  // Lets tests assert both how many lookups ran and the exact command line each one used.
  std::vector<std::vector<std::string>> calls;  // name followed by the arguments

  // The closure captures this, so the fakeDscl must outlive every authorizer holding the returned
  // runner; each test keeps both in the same scope.
  runner asRunner() {
    return [this](const std::string& name, const std::vector<std::string>& args) {
      std::vector<std::string> call{name};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      // Copied before popping, so the returned reply does not refer to a destroyed element.
      RunResult r = replies.front();
      if (replies.size() > 1) replies.pop_front();
      return r;
    };
  }
};

// A successful run whose text the parser accepts; found("700") yields "PrimaryGroupID: 700" plus a
// newline with an empty Error.
RunResult found(const std::string& gid) {
  return {"PrimaryGroupID: " + gid + "\n", Error()};
}
// A failed run that carries both output text and an error, so tests see that the error alone
// decides failure.
RunResult missing() {
  return {"<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n",
          Error("dscl . -read: no such record")};
}

// Rows that are not found expect gid 0, so the parser must leave gid at zero on failure. The table
// expects spaces and a trailing CR around key and value to be trimmed and a sign on the value to
// be accepted. It expects a value that overflows int64 to be rejected.
TEST(ParsePrimaryGroupID, Table) {
  struct {
    const char* text;
    int64_t gid;
    bool found;
  } cases[] = {
      {"PrimaryGroupID: 501", 501, true},
      {"  PrimaryGroupID  :   501  \n", 501, true},
      {"PrimaryGroupID:501\r\n", 501, true},
      {"RecordName: morvantis-connect\nPrimaryGroupID: 20\n", 20, true},
      {"PrimaryGroupID: +12", 12, true},
      {"PrimaryGroupID: -7", -7, true},
      {"PrimaryGroupID: 0", 0, true},
      {"PrimaryGroupID:\nPrimaryGroupID: 501\n", 0, false},  // the first line decides
      {"PrimaryGroupID: abc\nPrimaryGroupID: 501", 0, false},
      {"PrimaryGroupID: 501 502", 0, false},
      {"PrimaryGroupID: 1:2", 0, false},  // cut at the first colon only
      {"PrimaryGroupID: 99999999999999999999", 0, false},
      {"primarygroupid: 5", 0, false},  // the key is compared exactly
      {"PrimaryGroupIDs: 5", 0, false},
      {"PrimaryGroupID 5\nGroup: 9", 0, false},  // a line without a colon is skipped
      {"No such key: PrimaryGroupID", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    // Labels a failing row with its input text, since the loop gives no row number.
    SCOPED_TRACE(c.text);
    parsedGid got = parsePrimaryGroupID(c.text);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.gid, c.gid);
  }
}

TEST(Authorizer, AllowedTable) {
  // The matching id 700 is the last of sixteen entries, so the whole group list must be scanned.
  std::vector<uint32_t> sixteenth{20,  12,  61,  79,  81,  98,  33,  100,
                                  101, 204, 395, 399, 400, 401, 701, 700};
  ASSERT_EQ(sixteenth.size(), 16u);
  struct {
    const char* name;
    uint32_t uid;
    // 4294967291 is -5 wrapped to 32 bits, and 4294967996 is 2^32 + 700, which truncates to 700;
    // both rows check that a gid outside the uint32 range is never compared after conversion.
    std::vector<uint32_t> groups;
    RunResult dscl;
    bool want;
    // Expected runner calls: 0 for uid 0, otherwise 1, even when a group in the list already
    // decides the result.
    size_t wantRuns;
  } cases[] = {
      {"root, no lookup", 0, {}, found("700"), true, 0},
      {"root even with dscl failing", 0, {20}, missing(), true, 0},
      {"administrator with dscl failing", 501, {20, 80}, missing(), true, 1},
      {"custom group in the 16th slot", 501, sixteenth, found("700"), true, 1},
      {"unprivileged user", 501, {20, 12, 61}, found("700"), false, 1},
      {"no groups still looks the group up", 501, {}, found("700"), false, 1},
      {"negative id never matches", 501, {20, 4294967291u}, found("-5"), false, 1},
      {"output without the value", 501, {20, 700}, {"RecordName: x\n", Error()}, false, 1},
      {"value on a failed run is ignored",
       501,
       {700},
       {"PrimaryGroupID: 700\n", Error("exit status 1")},
       false,
       1},
      {"id beyond 32 bits never matches", 501, {700}, found("4294967996"), false, 1},
      {"custom group 0 is a group like any other", 501, {0}, found("0"), true, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake and authorizer per row, so a group id cached in one row cannot carry into the
    // next.
    fakeDscl dscl{{c.dscl}, {}};
    authorizer auth(dscl.asRunner());
    EXPECT_EQ(auth.allowed(c.uid, c.groups), c.want);
    EXPECT_EQ(dscl.calls.size(), c.wantRuns);
  }
}

// Reads customGid and fetched directly: a new authorizer starts at -1 and false, and groupGid()
// performs the lookup on first use.
TEST(Authorizer, LookupIsExactlyTheGroupRecordRead) {
  fakeDscl dscl{{found("700")}, {}};
  auto auth = newAuthorizer(dscl.asRunner());
  EXPECT_EQ(auth->customGid, -1);
  EXPECT_FALSE(auth->fetched);
  EXPECT_EQ(auth->groupGid(), 700);
  ASSERT_EQ(dscl.calls.size(), 1u);
  EXPECT_EQ(dscl.calls[0],
            (std::vector<std::string>{"dscl", ".", "-read", "/Groups/morvantis-connect",
                                      "PrimaryGroupID"}));
}

// The script gives four unusable results before 700: two failed runs, an empty value and a
// negative id. Each one sets fetched yet leads to a new run on the next check. Once 700 is cached,
// the 800 queued after it is never read.
TEST(Authorizer, RepeatsUntilFoundThenNeverAgain) {
  fakeDscl dscl{{missing(),
                 missing(),
                 {"PrimaryGroupID:\n", Error()},
                 found("-3"),
                 found("700"),
                 found("800")},
                {}};
  authorizer auth(dscl.asRunner());
  std::vector<uint32_t> member{20, 700};
  for (int i = 1; i <= 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(auth.allowed(501, member));
    EXPECT_EQ(dscl.calls.size(), static_cast<size_t>(i));
    EXPECT_TRUE(auth.fetched);
  }
  EXPECT_EQ(auth.customGid, -3);  // a negative value is kept but counts as not found
  EXPECT_TRUE(auth.allowed(501, member));
  EXPECT_EQ(dscl.calls.size(), 5u);
  // Found: the id stays although dscl would now say otherwise.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(auth.allowed(501, member));
    // 800 is what the script would return next, so refusing it shows the cached 700 is used with
    // no further run.
    EXPECT_FALSE(auth.allowed(501, {20, 800}));
  }
  EXPECT_EQ(auth.groupGid(), 700);
  EXPECT_EQ(dscl.calls.size(), 5u);
}

// The runner records how many calls ran and the most callers inside it at once. With 8 threads
// racing on a cold authorizer, both staying at 1 shows the lookup is done once under exclusion and
// its result shared.
TEST(Authorizer, ConcurrentChecksShareOneLookup) {
  std::atomic<int> inside{0}, most{0}, runs{0};
  authorizer auth([&](const std::string&, const std::vector<std::string>&) {
    int now = ++inside;
    most = std::max(most.load(), now);
    runs++;
    // The sleep widens the window in which other threads would enter the runner if the lookup were
    // not exclusive.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside--;
    return found("700");
  });
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (auth.allowed(501, {700})) admitted++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 8);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(most, 1);
}

// A descriptor of -1 and a pipe end both have no peer credentials; check() is expected to refuse
// them before any group lookup.
TEST(Authorizer, CheckWithoutCredentials) {
  fakeDscl dscl{{found("700")}, {}};
  authorizer auth(dscl.asRunner());
  EXPECT_EQ(auth.check(-1).message(), "cannot identify caller");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_EQ(auth.check(pipefd[0]).message(), "cannot identify caller");
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  EXPECT_TRUE(dscl.calls.empty());
}

// check() over real connections whose peers the kernel reports with chosen credentials.
TEST(Authorizer, CheckConnectedPeers) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
  using testing::groupRange;
  struct {
    const char* name;
    testing::peerIdentity who;
    RunResult dscl;
    const char* want;  // empty: admitted
  } cases[] = {
      {"root", {0, 0, {}}, missing(), ""},
      {"administrator, dscl failing", {60001, 60000, {80}}, missing(), ""},
      {"administrator as primary group", {60001, 80, {}}, missing(), ""},
      // 60000 is the first slot, 61000..61014 the next fifteen.
      {"custom group in the 16th slot", {60001, 60000, groupRange(61000, 15)}, found("61014"), ""},
      {"custom group in the 17th slot",
       {60001, 60000, groupRange(61000, 16)},
       found("61015"),
       kNotAuthorized},
      {"unprivileged", {60001, 60000, {61000}}, found("61999"), kNotAuthorized},
      {"custom group missing", {60001, 60000, {61000}}, missing(), kNotAuthorized},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDscl dscl{{c.dscl}, {}};
    authorizer auth(dscl.asRunner());
    int fd = testing::connectAs(c.who);
    ASSERT_GE(fd, 0);
    Error err = auth.check(fd);
    ::close(fd);
    EXPECT_EQ(err.message(), c.want);
    // A set Error converts to true, and an empty want stands for admission, so message and truth
    // value must agree.
    EXPECT_EQ(static_cast<bool>(err), *c.want != '\0');
    // Only uid 0 is required to skip the lookup; for other rows the run count is not checked.
    if (c.who.uid == 0) {
      EXPECT_TRUE(dscl.calls.empty());
    }
  }
}

}  // namespace
}  // namespace ordaline
