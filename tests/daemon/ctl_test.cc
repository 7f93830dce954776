// The client's own logic: request lines the daemon reads back exactly, replies read
// with missing keys, and the human forms of transfer and handshake.
#include <gtest/gtest.h>

#include "ctl/client.h"
#include "ctl/show.h"
#include "daemon/protocol.h"

namespace ordaline::ctl {
namespace {

// The configs cover empty text, newlines, every ASCII byte including NUL and control characters,
// multibyte UTF-8, and runs of quotes and backslashes. Whatever escaping the encoder applies,
// decodeRequest must undo it exactly.
TEST(CtlRequest, DaemonDecodesWhatTheClientEncodes) {
  std::string every;  // every ASCII byte, control characters and quotes included
  for (int c = 0; c < 0x80; c++) every += static_cast<char>(c);
  const std::vector<std::string> configs = {"", "[Interface]\nPrivateKey = x\n", every,
                                            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
                                            "\"\\\"\\\\"};
  for (const auto& config : configs) {
    SecretString line = requestLine("up", "home", config);
    // A request is one newline-terminated line, and the daemon side decodes that line with its
    // newline included.
    ASSERT_EQ(line.back(), '\n');
    std::optional<request> got = decodeRequest(line.view());
    ASSERT_TRUE(got.has_value()) << line.view();
    EXPECT_EQ(got->Op, "up");
    EXPECT_EQ(got->Name, "home");
    EXPECT_EQ(std::string(got->Config.view()), config);
  }
}

// Empty name and config are left out of the JSON, and a quote inside a value is escaped with a
// backslash.
TEST(CtlRequest, EmptyFieldsAreLeftOut) {
  EXPECT_EQ(std::string(requestLine("ping", "", "").view()), "{\"op\":\"ping\"}\n");
  EXPECT_EQ(std::string(requestLine("stats", "a\"b", "").view()),
            "{\"op\":\"stats\",\"name\":\"a\\\"b\"}\n");
}

// A reply carrying only ok parses, and every absent field keeps its default.
TEST(CtlReply, MissingKeysAreEmpty) {
  Result<reply> r = parseReply("{\"ok\":true}");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value.ok);
  EXPECT_TRUE(r.value.running.empty());
  EXPECT_EQ(r.value.rx, 0u);
  EXPECT_EQ(r.value.handshake, 0);
}

// rx at UINT64_MAX checks that the full unsigned range is read, and the unknown key "later" must
// be ignored rather than rejected.
TEST(CtlReply, EveryKeyIsRead) {
  Result<reply> r = parseReply(
      "{\"ok\":false,\"error\":\"e\",\"warning\":\"w\",\"running\":[\"a\"],\"version\":\"v\","
      "\"rx\":18446744073709551615,\"tx\":2,\"handshake\":1700000000000,\"later\":1}");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.value.ok);
  EXPECT_EQ(r.value.error, "e");
  EXPECT_EQ(r.value.warning, "w");
  EXPECT_EQ(r.value.running, std::vector<std::string>{"a"});
  EXPECT_EQ(r.value.version, "v");
  EXPECT_EQ(r.value.rx, UINT64_MAX);
  EXPECT_EQ(r.value.tx, 2u);
  EXPECT_EQ(r.value.handshake, 1700000000000);
}

// Empty text, non-JSON, an array, an object without ok, a non-boolean ok and a string rx must each
// give an error.
TEST(CtlReply, UnreadableRepliesAreErrors) {
  for (const char* line :
       {"", "not json", "[]", "{}", "{\"ok\":1}", "{\"ok\":true,\"rx\":\"many\"}"}) {
    EXPECT_TRUE(parseReply(line).err) << line;
  }
}

struct transferCase {
  uint64_t bytes;
  const char* want;
};

TEST(CtlShow, Transfer) {
  const transferCase cases[] = {{0, "0 B"},
                                {1023, "1023 B"},
                                {1024, "1.00 KiB"},
                                {1536, "1.50 KiB"},
                                {1024 * 1024 - 1, "1024.00 KiB"},
                                {1024 * 1024, "1.00 MiB"},
                                {5ull * 1024 * 1024 * 1024, "5.00 GiB"},
                                {UINT64_MAX, "16.00 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(transferText(c.bytes), c.want) << c.bytes;
}

// Times are milliseconds. now-1999 is 1.999 s and shows as 1 second, so seconds are truncated. A
// time ahead of now shows as 0, and 0 means never.
TEST(CtlShow, Handshake) {
  const int64_t now = 1'700'000'000'000;
  EXPECT_EQ(handshakeText(0, now), "never");
  EXPECT_EQ(handshakeText(now, now), "0 seconds ago");
  EXPECT_EQ(handshakeText(now - 1'999, now), "1 second ago");
  EXPECT_EQ(handshakeText(now - 12'000, now), "12 seconds ago");
  EXPECT_EQ(handshakeText(now + 5'000, now), "0 seconds ago");
}

// The names come out sorted whatever order the reply held them in.
TEST(CtlShow, ListIsSortedAndSaysWhenEmpty) {
  reply r;
  EXPECT_EQ(showList(r), "no tunnels running\n");
  r.running = {"work", "home"};
  EXPECT_EQ(showList(r), "home\nwork\n");
}

// 1,061,000 - 1,000,000 ms is 61 s, and 2048 bytes is exactly 2.00 KiB.
TEST(CtlShow, Stats) {
  reply r;
  r.rx = 2048;
  r.tx = 10;
  r.handshake = 1'000'000;
  EXPECT_EQ(showStats("home", r, 1'061'000),
            "tunnel: home\nreceived: 2.00 KiB\nsent: 10 B\nlatest handshake: 61 seconds ago\n");
}

}  // namespace
}  // namespace ordaline::ctl
