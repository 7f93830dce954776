/*
 * Tests the command runner. lastLine picks the last line of command output that has any content.
 * realRun starts a program with the given arguments and returns its mixed output together with an
 * error. The RealRun fixture writes small shell scripts into a fresh temporary directory, so each
 * case controls the program's output, exit status and way of ending. The cases fix the error
 * message's form, the environment and standard input a command gets, and that a signal mask
 * blocked in the caller is not passed on.
 */
#include "daemon/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ordaline {
namespace {

struct lastLineCase {
  std::string text;
  std::string want;
};

class LastLine : public ::testing::TestWithParam<lastLineCase> {};

TEST_P(LastLine, Table) {
  EXPECT_EQ(lastLine(GetParam().text), GetParam().want) << GetParam().text;
}

// The chosen line is trimmed at its end, and at its start only when nothing precedes it. So "one\n
// two  \n\n" keeps "  two", the lone "  one  " becomes "one", and a trailing \r goes with the
// other white space.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastLine,
    ::testing::Values(lastLineCase{"", ""}, lastLineCase{" \t\n ", ""}, lastLineCase{"\n\n\n", ""},
                      lastLineCase{"one", "one"}, lastLineCase{"one\ntwo\n", "two"},
                      lastLineCase{"one\n  two  \n\n", "  two"}, lastLineCase{"  one  ", "one"},
                      lastLineCase{"a\r\nb\r\n", "b"}, lastLineCase{"a\n\nb", "b"},
                      lastLineCase{"a\n \nb ", "b"}));

// A directory of small scripts, removed at the end.
class RealRun : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X in tmpl in place, so tmpl then holds the new directory's path; the
  // ASSERT stops the test if the directory could not be made.
  void SetUp() override {
    char tmpl[] = "/tmp/ordaline-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary ofstream is flushed and closed at the end of this statement, before chmod
    // makes the file executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
};

// Standard error is mixed into output in order. The message is the program, its arguments joined
// by spaces (so "b c" is not quoted), a colon and the last output line.
TEST_F(RealRun, TwoLinesAndStatusOne) {
  std::string prog = script("twolines", "echo first\necho second >&2\nexit 1\n");
  RunResult r = realRun(prog, {"a", "b c"});
  EXPECT_EQ(r.output, "first\nsecond\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), prog + " a b c: second");
}

TEST_F(RealRun, SuccessReturnsOutputAndNoError) {
  std::string prog = script("ok", "printf 'x\\ny'\n");
  RunResult r = realRun(prog, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "x\ny");
}

// The marker variable shows the caller's environment is not inherited, since env must print only
// PATH from commandPath() and LC_ALL=C.
TEST_F(RealRun, EnvironmentIsExactlyPathAndLocale) {
  ::setenv("ORDALINE_SHOULD_NOT_PASS", "1", 1);
  RunResult r = realRun("/usr/bin/env", {});
  ::unsetenv("ORDALINE_SHOULD_NOT_PASS");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "PATH=" + commandPath() + "\nLC_ALL=C\n");
  EXPECT_NE(commandPath().find("/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos);
}

// cat returns only at end of input, so reaching "end" shows the command's standard input is empty.
TEST_F(RealRun, StandardInputIsEmpty) {
  std::string prog = script("stdin", "cat; echo end\n");
  RunResult r = realRun(prog, {});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.output, "end\n");
}

// A command killed by a signal still fails, and its message uses the output it wrote before it
// died.
TEST_F(RealRun, KilledCommandFailsWithItsOutput) {
  std::string prog = script("killed", "echo partial\nkill -9 $$\n");
  RunResult r = realRun(prog, {"x"});
  EXPECT_EQ(r.output, "partial\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), prog + " x: partial");
}

// When the program cannot start, the message still ends in a colon and a space with nothing after
// them. With no arguments the space before the colon remains.
TEST_F(RealRun, ProgramThatCannotStartEndsWithColonSpace) {
  RunResult r = realRun(dir_ + "/missing", {"-n"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), dir_ + "/missing -n: ");
  RunResult bare = realRun("ordaline-no-such-program", {});
  ASSERT_TRUE(bare.err);
  EXPECT_EQ(bare.err.message(), "ordaline-no-such-program : ");
}

// SigBlk in /proc/self/status is the blocked mask in hex, so all zeros shows that the SIGTERM
// blocked here did not reach the script; the old mask is restored before any assertion can end the
// test.
TEST_F(RealRun, SignalsAreNotBlockedInCommands) {
  // The daemon blocks SIGTERM in its threads; a command must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::string prog = script("mask", "grep SigBlk /proc/self/status\n");
  RunResult r = realRun(prog, {});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace ordaline
