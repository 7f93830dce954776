/*
 * Checks the control protocol's two conversions against tables: decodeRequest turns one client
 * line into a request, and encodeResponse turns a response into the JSON text the daemon sends.
 * Each row names its case in what, which is printed on failure so the broken row can be found. The
 * decode rows fix what counts as readable: one JSON object or null, with op, name and config as
 * texts or null, keys compared without case and unknown keys skipped. The encode rows fix the key
 * order, and that fields other than ok are left out at their empty or zero value.
 */
#include "daemon/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace ordaline {
namespace {

// One decode row: readable says whether decodeRequest must return a value, and op, name and config
// are compared only when it does, so unreadable rows leave them empty.
struct decodeCase {
  const char* what;
  std::string line;
  bool readable;
  std::string op, name, config;
};

class DecodeRequest : public ::testing::TestWithParam<decodeCase> {};

// The ASSERT on has_value stops a mismatched row before got is dereferenced, and a row that is
// rightly unreadable returns right after that check.
TEST_P(DecodeRequest, Table) {
  const decodeCase& c = GetParam();
  std::optional<request> got = decodeRequest(c.line);
  ASSERT_EQ(got.has_value(), c.readable) << c.what;
  if (!got) return;
  EXPECT_EQ(got->Op, c.op) << c.what;
  EXPECT_EQ(got->Name, c.name) << c.what;
  // Config is compared through its view(), copied into a std::string so gtest can print both sides
  // on failure.
  EXPECT_EQ(std::string(got->Config.view()), c.config) << c.what;
}

// The rows show several rules: a missing final newline is accepted, and the later of two repeated
// keys wins unless it is null. A bare null decodes to an empty request. A wrong type for a known
// key, trailing bytes, a second value, a comment, single quotes or invalid UTF-8 make the whole
// line unreadable.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRequest,
    ::testing::Values(
        decodeCase{"ping with newline", "{\"op\":\"ping\"}\n", true, "ping", "", ""},
        decodeCase{"cut short by the end of the stream", "{\"op\":\"ping\"}", true, "ping", "", ""},
        decodeCase{"all three fields",
                   "{\"op\":\"up\",\"name\":\"home\",\"config\":\"[Interface]\\nA=1\"}\n", true,
                   "up", "home", "[Interface]\nA=1"},
        decodeCase{"keys match without regard to case",
                   "{\"OP\":\"down\",\"NaMe\":\"x\",\"Config\":\"c\"}\n", true, "down", "x", "c"},
        decodeCase{"op values keep their case", "{\"op\":\"PING\"}\n", true, "PING", "", ""},
        decodeCase{"the later of two keys wins", "{\"op\":\"ping\",\"Op\":\"list\"}\n", true,
                   "list", "", ""},
        decodeCase{"unknown keys ignored, whatever their value",
                   "{\"x\":1,\"op\":\"list\",\"y\":{\"a\":[1,{\"op\":\"no\"}]},\"z\":true,\"w\":-1."
                   "5e300}\n",
                   true, "list", "", ""},
        decodeCase{"null leaves a field empty", "{\"op\":null,\"name\":null}\n", true, "", "", ""},
        decodeCase{"null after a value leaves the value", "{\"op\":\"ping\",\"op\":null}\n", true,
                   "ping", "", ""},
        decodeCase{"null as the whole line is an empty request", "null\n", true, "", "", ""},
        decodeCase{"white space around the value", " \t{ \"op\" : \"ping\" } \r\n", true, "ping",
                   "", ""},
        decodeCase{"escapes in texts", "{\"op\":\"p\\u0069ng\",\"name\":\"a\\\"b\"}\n", true,
                   "ping", "a\"b", ""},
        decodeCase{"empty object", "{}\n", true, "", "", ""},
        decodeCase{"empty line", "\n", false, "", "", ""},
        decodeCase{"nothing at all", "", false, "", "", ""},
        decodeCase{"only white space", "  \n", false, "", "", ""},
        decodeCase{"a number for op", "{\"op\":1}\n", false, "", "", ""},
        decodeCase{"a boolean for name", "{\"op\":\"stats\",\"name\":true}\n", false, "", "", ""},
        decodeCase{"an object for config", "{\"op\":\"up\",\"config\":{}}\n", false, "", "", ""},
        decodeCase{"an array for op", "{\"op\":[\"ping\"]}\n", false, "", "", ""},
        decodeCase{"an array as the whole line", "[]\n", false, "", "", ""},
        decodeCase{"a text as the whole line", "\"ping\"\n", false, "", "", ""},
        decodeCase{"a number as the whole line", "7\n", false, "", "", ""},
        decodeCase{"trailing data", "{\"op\":\"ping\"}x\n", false, "", "", ""},
        decodeCase{"two values", "{\"op\":\"ping\"}{\"op\":\"list\"}\n", false, "", "", ""},
        decodeCase{"null then more", "null null\n", false, "", "", ""},
        decodeCase{"unterminated object", "{\"op\":\"ping\"\n", false, "", "", ""},
        decodeCase{"single quotes", "{'op':'ping'}\n", false, "", "", ""},
        decodeCase{"a comment", "{\"op\":\"ping\"} // hi\n", false, "", "", ""},
        decodeCase{"invalid UTF-8 in a text", "{\"op\":\"p\xffng\"}\n", false, "", "", ""}));

// One encode row: the response built by make, and the exact text encodeResponse must return.
struct encodeCase {
  const char* what;
  response r;
  std::string want;
};

// Sets every field in one call so each table row fits in a single expression; the strings and the
// vector are moved into place.
response make(bool ok, std::string error, std::string warning, std::vector<std::string> running,
              std::string version, uint64_t rx, uint64_t tx, int64_t handshake) {
  response r;
  r.OK = ok;
  r.Error = std::move(error);
  r.Warning = std::move(warning);
  r.Running = std::move(running);
  r.Version = std::move(version);
  r.Rx = rx;
  r.Tx = tx;
  r.Handshake = handshake;
  return r;
}

class EncodeResponse : public ::testing::TestWithParam<encodeCase> {};

// The whole encoded text is compared, so key order and escaping are checked as well as content.
TEST_P(EncodeResponse, Table) {
  const encodeCase& c = GetParam();
  EXPECT_EQ(encodeResponse(c.r), c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeResponse,
    ::testing::Values(
        encodeCase{"ok alone", make(true, "", "", {}, "", 0, 0, 0), "{\"ok\":true}"},
        encodeCase{"an error", make(false, "unknown op", "", {}, "", 0, 0, 0),
                   "{\"ok\":false,\"error\":\"unknown op\"}"},
        encodeCase{"every field, in order", make(true, "e", "w", {"a", "b"}, "v", 1, 2, 3),
                   "{\"ok\":true,\"error\":\"e\",\"warning\":\"w\",\"running\":[\"a\",\"b\"],"
                   "\"version\":\"v\",\"rx\":1,\"tx\":2,\"handshake\":3}"},
        encodeCase{"the version", make(true, "", "", {}, "20261106.0001", 0, 0, 0),
                   "{\"ok\":true,\"version\":\"20261106.0001\"}"},
        encodeCase{"largest counters",
                   make(true, "", "", {}, "", UINT64_MAX, UINT64_MAX, INT64_MAX),
                   "{\"ok\":true,\"rx\":18446744073709551615,\"tx\":18446744073709551615,"
                   "\"handshake\":9223372036854775807}"},
        encodeCase{"negative handshake is still written", make(true, "", "", {}, "", 0, 0, -5),
                   "{\"ok\":true,\"handshake\":-5}"},
        encodeCase{"escapes", make(false, "a \"q\"\\\n\x01", "", {}, "", 0, 0, 0),
                   "{\"ok\":false,\"error\":\"a \\\"q\\\"\\\\\\n\\u0001\"}"},
        encodeCase{"invalid UTF-8 is replaced", make(false, "x\xff", "", {}, "", 0, 0, 0),
                   "{\"ok\":false,\"error\":\"x\xef\xbf\xbd\"}"}));

// The encoded reply carries no newline of its own, and the serve table's replies show the line end
// added after it; a single running name is still written as an array.
TEST(Protocol, EncodedReplyIsReadBackAsJSONWithoutNewline) {
  std::string out = encodeResponse(make(true, "", "", {"home"}, "", 0, 0, 0));
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out, "{\"ok\":true,\"running\":[\"home\"]}");
}

// A 65536-byte config with a newline at index 100: the line holds the first 100 bytes, the
// two-character escape, then the rest, and decoding must give back all 65536 bytes.
TEST(Protocol, LargeConfigIsDecodedWhole) {
  std::string config(65536, 'k');
  config[100] = '\n';
  std::string line = "{\"op\":\"up\",\"name\":\"n\",\"config\":\"" + config.substr(0, 100) + "\\n" +
                     config.substr(101) + "\"}\n";
  std::optional<request> got = decodeRequest(line);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->Config.view()), config);
}

}  // namespace
}  // namespace ordaline
