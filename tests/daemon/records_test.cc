/*
 * Tests the tunnel registry with a runner that runs nothing: its starting state, the paths it
 * builds for per-tunnel state files, that running() takes the registry's mutex, and hexKey's
 * conversion of base64 keys to hex.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tunnel/registry.h"

namespace ordaline {
namespace {

// The runner returns an empty RunResult for every command and the third argument ignores the text
// it gets, so no test here starts a program.
std::unique_ptr<tunnels> emptyRegistry(const std::string& dir) {
  return newTunnels([](const std::string&, const std::vector<std::string>&) { return RunResult{}; },
                    dir, [](std::string_view) {});
}

TEST(Records, NewRegistryRunsNothing) {
  auto reg = emptyRegistry("/d");
  EXPECT_TRUE(reg->running().empty());
  EXPECT_TRUE(reg->up.empty());
  EXPECT_EQ(reg->dir, "/d");
  ASSERT_TRUE(reg->now);
  EXPECT_NE(reg->now(), timePoint{});
}

// Each path is the directory, a slash, the tunnel name and a suffix; spaces in the directory are
// kept as they are.
TEST(Records, StatePaths) {
  auto reg = emptyRegistry("/Library/Application Support/MORVANTIS Zivoruv/tunnels");
  EXPECT_EQ(reg->dnsPath("home"),
            "/Library/Application Support/MORVANTIS Zivoruv/tunnels/home.dns");
  EXPECT_EQ(reg->searchPath("home"),
            "/Library/Application Support/MORVANTIS Zivoruv/tunnels/home.search");
}

// The main thread holds reg->mu before the reader starts. If running() takes the lock, the reader
// can only finish after unlock, when the entry added here already exists, so it must see exactly
// "late".
TEST(Records, RunningWaitsForTheLock) {
  auto reg = emptyRegistry("/d");
  std::unique_lock<std::mutex> held(reg->mu);
  std::vector<std::string> seen;
  std::thread reader([&] { seen = reg->running(); });
  reg->up["late"] = std::make_unique<tunnel>();  // added while the lock is held
  held.unlock();
  reader.join();
  EXPECT_EQ(seen, std::vector<std::string>{"late"});
}

struct hexKeyCase {
  std::string text;
  std::string want;
};

class HexKey : public ::testing::TestWithParam<hexKeyCase> {};

TEST_P(HexKey, Table) {
  EXPECT_EQ(hexKey(GetParam().text), GetParam().want) << GetParam().text;
}

// Only 44 base64 characters ending in one padding sign, decoding to 32 bytes, give a result of 64
// lowercase hex digits. Any other decoded length, missing padding, non-base64 text or an empty
// input gives an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexKey,
    ::testing::Values(
        hexKeyCase{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::string(64, '0')},
        hexKeyCase{"//////////////////////////////////////////8=", std::string(64, 'f')},
        hexKeyCase{"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                   "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"},
        hexKeyCase{"AAAA", ""},                                              // 3 bytes
        hexKeyCase{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", ""},  // 35 bytes
        hexKeyCase{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},       // no padding
        hexKeyCase{"not base64 at all!", ""}, hexKeyCase{"", ""}));

}  // namespace
}  // namespace ordaline
