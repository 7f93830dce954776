/*
 * Checks the pf rule text, anchor naming, and the registry's lockDNS and unlockDNS, each fixture
 * test in a fresh temporary directory with a fakeRunner as the runner. lockDNS writes <name>.pf
 * with mode 0600, loads it into the anchor, enables pf and keeps the printed token in
 * <name>.pftoken; the .pf file is gone once it returns. A failed write or load stops before the
 * next step and leaves no file. unlockDNS flushes the anchor, releases any recorded token and
 * removes the token file, whatever those commands return.
 */
#include "netcfg/dnslock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_runner.h"
#include "tunnel/registry.h"

namespace ordaline {
namespace {

namespace fs = std::filesystem;
using testing::fakeRunner;
using strings = std::vector<std::string>;

IPAddr ip(const char* text) {
  return IPAddr::parse(text).value_or(IPAddr{});
}

// What "pfctl -E" prints on a host where pf was already enabled by someone else.
const char* const kEnableOutput =
    "No ALTQ support in kernel\n"
    "ALTQ related functions disabled\n"
    "pf already enabled\n"
    "Token : 1844674407370955161\n";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class DnsLock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "netcfg-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    reg.dir = dir.string();
    reg.run = fake.fn();
  }
  void TearDown() override { fs::remove_all(dir); }

  strings filesInDir() const {
    strings names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
  fakeRunner fake;
  tunnels reg;
};

TEST(PfRules, FourLinesInOrder) {
  // Addresses are printed in canonical lower-case form, an IPv4-mapped one kept as mapped; the
  // pass lines come before the final block, and quick makes the first matching rule win.
  EXPECT_EQ(pfRules("utun4", {ip("10.64.0.1"), ip("FD10:0:0::1"), ip("::ffff:10.64.0.9")}),
            "pass out quick on lo0 all\n"
            "pass out quick proto udp from any port 997 to any port 53 user root\n"
            "pass out quick on utun4 proto { udp tcp } from any to { 10.64.0.1 fd10::1 "
            "::ffff:10.64.0.9 } port { 53 853 }\n"
            "block return out quick proto { udp tcp } from any to any port { 53 853 }\n");
}

TEST(AnchorName, EveryOtherCharacterBecomesUnderscore) {
  // Every character other than letters, digits and underscore becomes an underscore, so work.1 and
  // work-1 name the same anchor.
  EXPECT_EQ(anchorName("home"), "com.apple/250.MORVANTISZivoruv.home");
  EXPECT_EQ(anchorName("a.b-c=d+e_F9"), "com.apple/250.MORVANTISZivoruv.a_b_c_d_e_F9");
  EXPECT_EQ(anchorName("work.1"), anchorName("work-1"));
}

TEST_F(DnsLock, LoadsRulesFromAPrivateFileAndKeepsTheToken) {
  const fs::path rules = dir / "home.pf";
  std::string seenRules;
  mode_t seenMode = 0;
  // The rules file is gone once lockDNS returns, so its text and mode are captured while the load
  // command runs; l[3] is read only after l[1] is -a, which only the load line has.
  fake.onRun = [&](const testing::line& l) {
    if (l.size() > 1 && l[1] == "-a" && l[3] == "-f") {
      seenRules = readAll(rules);
      seenMode = modeOf(rules);
    }
  };
  fake.answer("pfctl -E", testing::ok(kEnableOutput));

  std::vector<IPAddr> servers{ip("10.64.0.1"), ip("fd10::1")};
  Error e = reg.lockDNS("home", "utun4", servers);
  ASSERT_FALSE(e) << e.message();

  EXPECT_EQ(fake.calls(),
            (std::vector<testing::line>{
                {"pfctl", "-a", "com.apple/250.MORVANTISZivoruv.home", "-f", rules.string()},
                {"pfctl", "-E"},
            }));
  EXPECT_EQ(seenRules, pfRules("utun4", servers));
  EXPECT_EQ(seenMode, 0600u);
  EXPECT_EQ(filesInDir(), strings{"home.pftoken"});
  EXPECT_EQ(readAll(dir / "home.pftoken"), "1844674407370955161");
  EXPECT_EQ(modeOf(dir / "home.pftoken"), 0600u);
}

TEST_F(DnsLock, FailedLoadReportsTheLastLineAndEnablesNothing) {
  fake.answer("pfctl -a com.apple/250.MORVANTISZivoruv.home -f " + (dir / "home.pf").string(),
              testing::fail("pfctl -a ... : pf rules not loaded",
                            "pfctl: Syntax error in config file\npfctl: pf rules not loaded \n\n"));
  Error e = reg.lockDNS("home", "utun4", {ip("10.64.0.1")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "pf: pfctl: pf rules not loaded");
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_TRUE(filesInDir().empty());  // neither ".pf" nor ".pftoken"
}

TEST_F(DnsLock, NoTokenPrintedMeansNoTokenFile) {
  struct {
    const char* name;
    RunResult enable;
  } cases[] = {
      {"enable fails", testing::fail("pfctl -E: pfctl: /dev/pf: Permission denied",
                                     "pfctl: /dev/pf: Permission denied\n")},
      {"enable prints no token", testing::ok("pf enabled\n")},
      {"token not at a line start", testing::ok("pf enabled; Token : 99\n")},
  };
  for (const auto& c : cases) {
    // The cases run in one directory; each must succeed and leave no file, so a missing, failed or
    // misplaced token never leaves a token file behind.
    fake.answer("pfctl -E", c.enable);
    Error e = reg.lockDNS("home", "utun4", {ip("10.64.0.1")});
    EXPECT_FALSE(e) << c.name;
    EXPECT_TRUE(filesInDir().empty()) << c.name;
  }
}

TEST_F(DnsLock, RewritesStaleFilesPrivately) {
  // Files an earlier run left with a wider mode and longer content.
  std::ofstream(dir / "home.pf")
      << "stale rules that are much longer than the new ones ............................";
  std::ofstream(dir / "home.pftoken") << "123456789012345678901234567890";
  // The wider 0644 mode and the longer contents must both be replaced; the rules read at load time
  // are exactly the new text, so the old tail is gone.
  fs::permissions(dir / "home.pf", fs::perms(0644));
  fs::permissions(dir / "home.pftoken", fs::perms(0644));
  mode_t seenMode = 0;
  std::string seenRules;
  fake.onRun = [&](const testing::line& l) {
    if (l[1] == "-a") {
      seenMode = modeOf(dir / "home.pf");
      seenRules = readAll(dir / "home.pf");
    }
  };
  fake.answer("pfctl -E", testing::ok("Token : 7\n"));
  ASSERT_FALSE(reg.lockDNS("home", "utun9", {ip("10.64.0.1")}));
  EXPECT_EQ(seenMode, 0600u);
  EXPECT_EQ(seenRules, pfRules("utun9", {ip("10.64.0.1")}));
  EXPECT_EQ(readAll(dir / "home.pftoken"), "7");
  EXPECT_EQ(modeOf(dir / "home.pftoken"), 0600u);
  EXPECT_EQ(filesInDir(), strings{"home.pftoken"});
}

TEST_F(DnsLock, UnwritableRulesFileRunsNothing) {
  // A directory that does not exist makes opening the rules file fail, with the error naming the
  // path and the system message; no command runs.
  reg.dir = (dir / "missing").string();
  Error e = reg.lockDNS("home", "utun4", {ip("10.64.0.1")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "open " + (dir / "missing" / "home.pf").string() + ": No such file or directory");
  EXPECT_TRUE(fake.calls().empty());
}

// A file size limit of 0 bytes makes every write fail once the file exists.
class fileSizeLimit {
 public:
  explicit fileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ would otherwise end the process when a write passes the limit; with it ignored, the
    // write fails with File too large instead.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered, and the destructor restores both the limit and the old
    // handler, so the limit covers just the enclosing block.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~fileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(DnsLock, PartlyWrittenRulesFileIsRemoved) {
  Error e;
  {
    fileSizeLimit noRoom(0);
    e = reg.lockDNS("home", "utun4", {ip("10.64.0.1")});
  }
  ASSERT_TRUE(e);
  // With a limit of zero the first write fails; the partly written rules file is removed and no
  // command runs.
  EXPECT_EQ(e.message(), "write " + (dir / "home.pf").string() + ": File too large");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(filesInDir().empty());
}

TEST_F(DnsLock, UnwritableTokenIsIgnoredAndLeavesNoFile) {
  // Room for the rules, not for a token longer than they are: the lock stands, and no
  // partial token file is left for a later release.
  std::string rules = pfRules("utun4", {ip("10.64.0.1")});
  // The token is one character longer than the rules, so with the limit at the rules' size the
  // rules file can be written and the token file cannot.
  fake.answer("pfctl -E", testing::ok("Token : " + std::string(rules.size() + 1, '7') + "\n"));
  Error e;
  {
    fileSizeLimit room(rules.size());
    e = reg.lockDNS("home", "utun4", {ip("10.64.0.1")});
  }
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_TRUE(filesInDir().empty());
}

TEST_F(DnsLock, RulesFileIsNeverWrittenThroughALink) {
  const fs::path target = dir / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "home.pf");
  Error e = reg.lockDNS("home", "utun4", {ip("10.64.0.1")});
  ASSERT_TRUE(e);
  // rfind from position 0 is a prefix test: the error must come from opening, and the link's
  // target keeps its text.
  EXPECT_EQ(e.message().rfind("open ", 0), 0u) << e.message();
  EXPECT_EQ(readAll(target), "keep");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DnsLock, UnlockReleasesTheRecordedToken) {
  fake.answer("pfctl -E", testing::ok(kEnableOutput));
  // The anchor turns home.1 into home_1, while the file names keep the name as given.
  ASSERT_FALSE(reg.lockDNS("home.1", "utun4", {ip("10.64.0.1")}));
  reg.unlockDNS("home.1");
  EXPECT_EQ(fake.callTexts(),
            (strings{
                "pfctl -a com.apple/250.MORVANTISZivoruv.home_1 -f " + (dir / "home.1.pf").string(),
                "pfctl -E",
                "pfctl -a com.apple/250.MORVANTISZivoruv.home_1 -F all",
                "pfctl -X 1844674407370955161",
            }));
  EXPECT_TRUE(filesInDir().empty());
}

TEST_F(DnsLock, UnlockTokenFileCases) {
  struct {
    const char* name;
    const char* token;  // nullptr: no token file
    RunResult release;
    strings wantCalls;
  } cases[] = {
      {"no token file: flush only",
       nullptr,
       testing::ok(),
       {"pfctl -a com.apple/250.MORVANTISZivoruv.home -F all"}},
      {"blank token: removed without release",
       " \n\t",
       testing::ok(),
       {"pfctl -a com.apple/250.MORVANTISZivoruv.home -F all"}},
      {"token left by a crashed run, with a line end",
       " 42\n",
       testing::ok(),
       {"pfctl -a com.apple/250.MORVANTISZivoruv.home -F all", "pfctl -X 42"}},
      {"failed release still removes the file",
       "42",
       testing::fail("pfctl -X 42: bad token"),
       {"pfctl -a com.apple/250.MORVANTISZivoruv.home -F all", "pfctl -X 42"}},
  };
  for (const auto& c : cases) {
    fakeRunner local;
    // The token text is trimmed before release: a blank token is removed without any release, and
    // a token of a space, 42 and a line end is released as 42.
    local.answer("pfctl -X 42", c.release);
    local.answer("pfctl -a com.apple/250.MORVANTISZivoruv.home -F all",
                 testing::fail("flush failed"));
    // Each case gets its own runner, whose flush always fails, so every case also shows that a
    // failed flush does not stop the token release or the file removal.
    reg.run = local.fn();
    if (c.token) std::ofstream(dir / "home.pftoken") << c.token;
    reg.unlockDNS("home");
    EXPECT_EQ(local.callTexts(), c.wantCalls) << c.name;
    EXPECT_TRUE(filesInDir().empty()) << c.name;
  }
}

}  // namespace
}  // namespace ordaline
