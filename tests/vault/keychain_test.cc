// The command-line keychain operations against a recording stand-in tool, and the
// keychain counterpart tool itself over a temporary key store.
#include "vault/keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The test process's own environment, handed to posix_spawn in runSecurity so the spawned tool
// sees the same variables.
extern char** environ;

namespace ordaline {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Reads the whole file as bytes. A file that does not exist yields an empty string, so args() or
// input() read before any run return "".
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The unnamed stream truncates or creates the file and is closed at the end of the statement, so
// the content is on disk before the next line runs.
void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Each instance owns a fresh directory whose name is unique per call; the destructor removes it
// and everything under it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vault-keychain-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A stand-in for the keychain tool: records its arguments (one a line) and its
// standard input, then prints the configured output on standard output, a noise line on
// standard error, and exits with the configured status.
class RecordingTool {
 public:
  RecordingTool() {
    // The script is named "security" inside its own directory, so the code under test runs it by
    // this full path.
    tool = dir.path / "security";
    // printf '%s\n' writes each argument on its own line. cat saves all of standard input. The out
    // and err files are printed only if present, and a missing status file makes the script exit
    // 0.
    writeFile(tool,
              "#!/bin/bash\n"
              "d=" +
                  dir.path.string() +
                  "\n"
                  "printf '%s\\n' \"$@\" >\"$d/args\"\n"
                  "cat >\"$d/stdin\"\n"
                  "[[ -f $d/out ]] && cat \"$d/out\"\n"
                  "[[ -f $d/err ]] && cat \"$d/err\" >&2\n"
                  "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
    // owner_all sets rwx for the owner and clears group and other bits, so the script can be run
    // directly.
    fs::permissions(tool, fs::perms::owner_all);
  }
  // All three files are rewritten on each call, so an omitted err argument clears standard error
  // text left by an earlier answer.
  void answer(std::string out, int status = 0, std::string err = "") {
    writeFile(dir.path / "out", out);
    writeFile(dir.path / "err", err);
    writeFile(dir.path / "status", std::to_string(status));
  }
  // Only meaningful after the tool has run, since the script creates the args and stdin files.
  std::string args() const { return readFile(dir.path / "args"); }
  std::string input() const { return readFile(dir.path / "stdin"); }

  TempDir dir;
  fs::path tool;
};

// The identifier is fixed at build time by ORDALINE_SERVICE_ID and must not be empty, because it
// is the item's account in every find and add line below.
TEST(KeychainCommandTest, TheServiceIdentifierIsTheBuildSetting) {
  EXPECT_EQ(serviceIdentifier(), ORDALINE_SERVICE_ID);
  EXPECT_FALSE(serviceIdentifier().empty());
}

TEST(KeychainCommandTest, FindAsksForThePasswordAloneAndTrimsIt) {
  RecordingTool rec;
  // Leading spaces, two trailing newlines and text on standard error: the value must be the
  // password alone, so output is trimmed at both ends and standard error is kept out of it.
  rec.answer("  " + kPassword + "\n\n", 0, "noise on standard error\n");
  auto found = keychainFindWith(rec.tool);
  ASSERT_FALSE(found.err) << found.err.message();
  EXPECT_EQ(found.value.view(), kPassword);
  // The account is the service identifier, the service is the fixed tunnel label, -w asks for the
  // password only, and the store is the System keychain path.
  EXPECT_EQ(rec.args(),
            "find-generic-password\n-a\n" + serviceIdentifier() +
                "\n-s\nMORVANTIS Zivoruv tunnels\n-w\n/Library/Keychains/System.keychain\n");
  // A find passes everything as arguments and writes nothing to the tool's standard input.
  EXPECT_EQ(rec.input(), "");
}

TEST(KeychainCommandTest, FindFailsWhenTheToolDoes) {
  RecordingTool rec;
  // Status 44 is what the counterpart tool returns for a missing item. The error names the tool
  // path, the subcommand and the status, and leaves out the standard error text.
  rec.answer("", 44, "security: the specified item could not be found in the keychain\n");
  auto found = keychainFindWith(rec.tool);
  ASSERT_TRUE(found.err);
  EXPECT_EQ(found.err.message(), rec.tool.string() + " find-generic-password: exit status 44");

  // A tool that cannot be started gives an error that carries the system's message, checked here
  // by its "No such file" part.
  auto missing = keychainFindWith((rec.dir.path / "no-such-tool").string());
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.message().find("No such file"), std::string::npos) << missing.err.message();
}

TEST(KeychainCommandTest, TheToolInheritsTheDaemonsEnvironment) {
  RecordingTool rec;
  // Overwriting the script makes it print the variable and nothing else. Setting the variable only
  // just before the call shows it reaches the child through the current environment.
  writeFile(rec.tool, "#!/bin/bash\nprintf '%s' \"$VAULT_TEST_MARK\"\n");
  ::setenv("VAULT_TEST_MARK", "inherited", 1);
  auto found = keychainFindWith(rec.tool);
  ::unsetenv("VAULT_TEST_MARK");
  EXPECT_EQ(found.value.view(), "inherited");
}

TEST(KeychainCommandTest, AddSendsThePasswordOnStandardInputOnly) {
  RecordingTool rec;
  // Empty output, status 0 and empty standard error, which is a quiet success.
  rec.answer("");
  SecretString password(kPassword);
  // An Error converts to false when there is no failure.
  EXPECT_FALSE(keychainAddWith(rec.tool, password));
  // The argument list holds only -i, so the password never shows in the process's arguments. The
  // whole command travels as one line on standard input.
  EXPECT_EQ(rec.args(), "-i\n");
  // The service label is double-quoted because it contains spaces. The password goes bare, which
  // works because it has no spaces or quotes.
  EXPECT_EQ(rec.input(), "add-generic-password -a " + serviceIdentifier() +
                             " -s \"MORVANTIS Zivoruv tunnels\" -w " + kPassword +
                             " /Library/Keychains/System.keychain\n");
}

TEST(KeychainCommandTest, AddReadsFailuresFromStatusAndOutput) {
  struct outcome {
    const char* what;
    std::string out, err;
    int status;
    std::string message;  // empty: success
  } cases[] = {
      {"quiet success", "", "", 0, ""},
      {"chatty success", "item added\n", "", 0, ""},
      // The whole output is trimmed, not the last line on its own.
      {"error on standard output",
       "security: adding\nSecKeychainItemCreate: Error -25299\n  duplicate item  \n", "", 0,
       "  duplicate item"},
      {"ERROR in any case on standard error", "", "security: ERROR: already exists\n", 0,
       "security: ERROR: already exists"},
      {"failing status", "", "something broke\n", 1, "-i: something broke"},
      {"failing status, silent", "", "", 3, "-i: exit status 3"},
  };
  // With status 0, an error is reported only when the output contains the word error in any case;
  // "SecKeychainItemCreate: Error -25299" counts. The output is trimmed as a whole and its last
  // line taken, so "  duplicate item  \n" becomes "  duplicate item".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTool rec;
    rec.answer(c.out, c.status, c.err);
    Error err = keychainAddWith(rec.tool, SecretString(kPassword));
    // An empty expected message stands for success.
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (c.status != 0) {
      // With a failing status the message is the tool path, a space, "-i: ", then the trimmed
      // standard error. When standard error is empty it ends in the status instead: status 3 gives
      // "<tool> -i: exit status 3".
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), rec.tool.string() + " " + c.message);
    } else {
      // A zero status with an error word gives the trimmed text alone, with no tool path in front.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.message);
    }
  }
}

// The keychain counterpart tool, run directly.
struct toolResult {
  // Everything the tool wrote to each stream, read back from files after it exited.
  std::string out, err;
  // Stays -1 when the spawn fails or the child ends without a normal exit, for example by a
  // signal.
  int status = -1;
};

// Runs the build's SECURITY_TOOL with the given arguments. Standard input is a file holding input,
// so the tool sees end of file after it, and standard output and error go to files in a private
// directory that is removed on return.
toolResult runSecurity(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir io;
  writeFile(io.path / "in", input);
  // argv points into these strings, so storage must stay alive until posix_spawn has copied them.
  // argv[0] is the tool path itself.
  std::vector<std::string> storage = {SECURITY_TOOL};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Since C++17, std::string::data() returns a non-const char*, which is what posix_spawn's argv
  // needs.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions open descriptors 0, 1 and 2 in the child before exec, so the parent's own
  // streams are never redirected.
  posix_spawn_file_actions_addopen(&actions, 0, (io.path / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io.path / "out").c_str(), O_WRONLY | O_CREAT,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io.path / "err").c_str(), O_WRONLY | O_CREAT,
                                   0600);
  pid_t pid;
  toolResult result;
  // posix_spawn returns 0 on success. On failure the status stays -1 and the output files were
  // never made, so both reads return empty strings.
  if (::posix_spawn(&pid, SECURITY_TOOL, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS is only valid after a normal exit. Any other ending is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after waitpid, when the child has exited and everything it wrote is in the files.
  result.out = readFile(io.path / "out");
  result.err = readFile(io.path / "err");
  return result;
}

// Each test gets its own home directory. The store path under it does not exist until the first
// successful add.
class SecurityToolTest : public ::testing::Test {
 protected:
  // The same line format keychainAddWith sends, aimed at the fixture's store instead of the System
  // keychain.
  std::string addLine(const std::string& account, const std::string& password) {
    return "add-generic-password -a " + account + " -s \"MORVANTIS Zivoruv tunnels\" -w " +
           password + " " + keychain.string() + "\n";
  }
  toolResult add(const std::string& account, const std::string& password) {
    return runSecurity({"-i"}, addLine(account, password));
  }
  // Looks up under the fixed tunnel label unless another service is given.
  toolResult find(const std::string& account,
                  const std::string& service = "MORVANTIS Zivoruv tunnels") {
    return runSecurity(
        {"find-generic-password", "-a", account, "-s", service, "-w", keychain.string()});
  }

  TempDir home;
  // home is declared first, so it is built before this initializer reads home.path.
  fs::path keychain = home.path / "Keychains" / "System.keychain";
};

TEST_F(SecurityToolTest, TheFirstAddCreatesAnOwnerOnlyStore) {
  toolResult added = add("daemon", kPassword);
  EXPECT_EQ(added.status, 0) << added.err;
  // A successful add prints nothing on either stream.
  EXPECT_EQ(added.out + added.err, "");
  // The first add creates the directory as 0700 and the store file as 0600.
  EXPECT_EQ(fs::status(keychain.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(keychain).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  toolResult found = find("daemon");
  EXPECT_EQ(found.status, 0);
  // find-generic-password -w prints the password followed by one newline.
  EXPECT_EQ(found.out, kPassword + "\n");
}

TEST_F(SecurityToolTest, AMissingItemFailsWithOneLineAndNoOutput) {
  // In round 0 no store exists. The add at the end of round 0 creates one without "daemon", so
  // round 1 checks a store that is present but lacks the item; both give status 44 and the same
  // single line.
  for (int round = 0; round < 2; round++) {  // no store yet, then a store without it
    toolResult found = find("daemon");
    EXPECT_EQ(found.status, 44);
    EXPECT_EQ(found.out, "");
    EXPECT_EQ(found.err, "security: the specified item could not be found in the keychain\n");
    add("someone-else", "x");
  }
  add("daemon", "x");
  // A lookup must match both account and service: the same account under another label is missing.
  EXPECT_EQ(find("daemon", "another service").status, 44);
}

TEST_F(SecurityToolTest, AnExistingItemIsNeverChangedByAnAdd) {
  ASSERT_EQ(add("daemon", kPassword).status, 0);
  toolResult again = add("daemon", "replacement-password");
  // A second add for the same account and service fails and leaves the stored password as it was,
  // as the last line checks.
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("error"), std::string::npos) << again.err;
  // The refusal does not echo the rejected password.
  EXPECT_EQ(again.err.find("replacement-password"), std::string::npos);
  // The first newline is the last character, so the error is exactly one line.
  EXPECT_EQ(again.err.find('\n'), again.err.size() - 1) << "one line";
  EXPECT_EQ(find("daemon").out, kPassword + "\n");
}

TEST_F(SecurityToolTest, WordsAreDataQuotedOrNot) {
  fs::path marker = home.path / "marker";
  // The account holds a command substitution, backticks, a semicolon and a glob. If the tool
  // handed the line to a shell, the marker file would appear.
  std::string hostile = "$(touch " + marker.string() + ")`touch " + marker.string() + "`;*";
  // The service holds backslash-escaped quotes and the password a space, each inside double
  // quotes.
  std::string line = "add-generic-password -a \"" + hostile +
                     "\" -s \"a \\\"quoted\\\" service\" -w \"pass word\" " + keychain.string() +
                     "\n";
  toolResult added = runSecurity({"-i"}, line);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_FALSE(fs::exists(marker));
  // Looking up with the unescaped forms as plain arguments finds the item, so quotes and escapes
  // were removed before storing.
  toolResult found = runSecurity({"find-generic-password", "-a", hostile, "-s",
                                  "a \"quoted\" service", "-w", keychain.string()});
  EXPECT_EQ(found.out, "pass word\n");
  EXPECT_FALSE(fs::exists(marker));
}

// For each case the tool must exit non-zero, say something on standard error, never print
// "hunter2", and create no store file.
TEST_F(SecurityToolTest, RefusesWhatItCannotStoreSafely) {
  struct refusal {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"password in the argument list",
       {"add-generic-password", "-a", "d", "-s", "s", "-w", "hunter2"},
       ""},
      {"unclosed quote", {"-i"}, "add-generic-password -a \"d -w hunter2\n"},
      {"control character",
       {"-i"},
       "add-generic-password -a d -s s -w \"hun\tter2\" " + keychain.string() + "\n"},
      {"no password", {"-i"}, "add-generic-password -a d -s s " + keychain.string() + "\n"},
      {"other command", {"-i"}, "delete-generic-password -a d -s s hunter2\n"},
      {"unknown option",
       {"-i"},
       "add-generic-password -a d -s s -w hunter2 -Q " + keychain.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    toolResult r = runSecurity(c.args, c.input);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.err;
    // No store file appears, so each refusal happens before anything is written.
    EXPECT_FALSE(fs::exists(keychain));
  }
}

// Eight separate tool processes run at once on one store. Adders i and i+4 share an account but
// send different passwords.
TEST_F(SecurityToolTest, ConcurrentAddsKeepEveryItemAndOneWinnerPerItem) {
  constexpr int kAdders = 8;
  std::vector<toolResult> results(kAdders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdders; i++) {
    // Four accounts, each added twice with different passwords.
    threads.emplace_back(
        [&, i] { results[i] = add("acct" + std::to_string(i % 4), "pw" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (int account = 0; account < 4; account++) {
    // For account a the contenders are a and a+4. Exactly one may succeed, and its password is the
    // one stored: if results[1] succeeded, results[5] must fail and acct1 must read "pw1\n".
    int winner = results[account].status == 0 ? account : account + 4;
    int loser = winner == account ? account + 4 : account;
    EXPECT_EQ(results[winner].status, 0);
    EXPECT_NE(results[loser].status, 0);
    EXPECT_EQ(find("acct" + std::to_string(account)).out, "pw" + std::to_string(winner) + "\n");
  }
}

}  // namespace
}  // namespace ordaline
