// The host's dscl, run as the daemon runs it, read with the daemon's own reader.
#include <gtest/gtest.h>

#include "daemon/auth.h"
#include "daemon/runner.h"

namespace ordaline {
namespace {

TEST(DsclTool, GroupRecordParsesWithTheDaemonsReader) {
  // The group "root" is in every system group database, with id 0.
  RunResult r = realRun("dscl", {".", "-read", "/Groups/root", "PrimaryGroupID"});
  ASSERT_FALSE(r.err) << r.err.message();
  parsedGid got = parsePrimaryGroupID(r.output);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.gid, 0);
}

TEST(DsclTool, RefusalsAreOneLineFailures) {
  struct {
    std::vector<std::string> args;
    const char* wantInMessage;
  } cases[] = {
      {{".", "-read", "/Groups/olab-no-such-group", "PrimaryGroupID"},
       "/Groups/olab-no-such-group"},
      {{".", "-read", "/Groups/0", "PrimaryGroupID"}, "invalid group name"},
      {{".", "-read", "/Users/root", "PrimaryGroupID"}, "unsupported record"},
      {{".", "-list", "/Groups"}, "unsupported arguments"},
      {{".", "-read", "/Groups/root", "GroupMembership"}, "unsupported arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = realRun("dscl", c.args);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(c.wantInMessage), std::string::npos) << r.err.message();
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    EXPECT_FALSE(parsePrimaryGroupID(r.output).found);
  }
}

}  // namespace
}  // namespace ordaline
