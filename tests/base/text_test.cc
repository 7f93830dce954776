/*
 * Table-driven gtest checks for the text helpers: trimSpace removing ASCII and Unicode white space
 * only at the two ends, split keeping empty pieces, parseInt64 and parseUint64 returning a value
 * or an error that quotes the input, and splitHostPort separating host and port or refusing with a
 * reason. Each row runs under SCOPED_TRACE, so a failure names the input that caused it. Error
 * rows compare the exact message text, so any change in the helpers' wording must be made here as
 * well.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace ordaline {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  // The last rows pin down the edges: malformed UTF-8 at either end is kept byte for byte rather
  // than dropped, and a string made only of one multibyte space trims to empty.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rx \t\n\v\f\r", "x"},
      {"\xc2\xa0key = value\xc2\xa0", "key = value"},                 // U+00A0
      {"\xc2\x85x\xc2\x85", "x"},                                     // U+0085
      {"\xe1\x9a\x80x\xe1\x9a\x80", "x"},                             // U+1680
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\x8a", "x"},                 // U+2000, U+200A
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                             // U+2028, U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},                             // U+202F, U+205F
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},                             // U+3000
      {"a b", "a b"},                                                 // inner space kept
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},     // U+200B is not space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                             // nor is a byte-order mark
      {"x\xc2", "x\xc2"},                                             // a cut sequence stays
      {"\xa0x\xa0", "\xa0x\xa0"},                                     // a lone continuation byte too
      {"\xe3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    // Printing the raw input with each failure is what separates rows that differ only in
    // invisible bytes.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(SplitTest, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // The separator may be several characters ("\r\n" is one separator here). Empty input yields one
  // empty piece, and a lone separator yields two.
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split(",", ","), (V{"", ""}));
  EXPECT_EQ(split("a\r\nb", "\r\n"), (V{"a", "b"}));
}

// Only plain decimal digits with at most one leading sign are accepted, and leading zeros are
// fine. A trailing space, a hex prefix, an underscore, a letter or a second sign is a syntax
// error. A magnitude past the int64 range is an out-of-range error however many digits it has. The
// last row shows that quotes inside the input are escaped in the message.
TEST(ParseInt64Test, ValuesAndMessages) {
  struct Case {
    const char* in;
    int64_t value;
    const char* err;  // nullptr: success
  } cases[] = {
      {"0", 0, nullptr},
      {"+25", 25, nullptr},
      {"-1", -1, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 0, "parsing \"99999999999999999999999\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"--1", 0, "parsing \"--1\": invalid syntax"},
      {"1 ", 0, "parsing \"1 \": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
      {"12a", 0, "parsing \"12a\": invalid syntax"},
      {"\"q\"", 0, "parsing \"\\\"q\\\"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseInt64(c.in);
    // The value is compared only on success. The streamed message shows what went wrong if an
    // unexpected error appears.
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, c.value);
    } else {
      // ASSERT stops the row here, so the message of a result without an error is never read.
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
}

TEST(ParseUint64Test, ValuesAndMessages) {
  EXPECT_EQ(parseUint64("18446744073709551615").value, UINT64_MAX);
  EXPECT_EQ(parseUint64("18446744073709551616").err.message(),
            "parsing \"18446744073709551616\": value out of range");
  // Unlike the signed parser, the unsigned one refuses any sign, even '+'.
  EXPECT_EQ(parseUint64("+1").err.message(), "parsing \"+1\": invalid syntax");
  EXPECT_EQ(parseUint64("-1").err.message(), "parsing \"-1\": invalid syntax");
  EXPECT_EQ(parseUint64("").err.message(), "parsing \"\": invalid syntax");
  EXPECT_EQ(parseUint64("300").value, 300u);
}

// Brackets are allowed only around the whole host, and their content is kept as written, zone
// included. An empty host or an empty port is accepted. Each refusal is prefixed with "address
// <input>: ", except for empty input, which carries the bare reason.
TEST(SplitHostPortTest, SplitsAndRefuses) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: success
  } cases[] = {
      {"vpn.example.com:51820", "vpn.example.com", "51820", nullptr},
      {"1.2.3.4:51820", "1.2.3.4", "51820", nullptr},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820", nullptr},
      {"[fe80::1%en0]:1", "fe80::1%en0", "1", nullptr},
      {"host:", "host", "", nullptr},
      {":80", "", "80", nullptr},
      {"host:port", "host", "port", nullptr},
      {"[]:1", "", "1", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"2001:db8::1:51820", nullptr, nullptr, "address 2001:db8::1:51820: too many colons in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"[::1:51820", nullptr, nullptr, "address [::1:51820: missing ']' in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"[a[b]:1", nullptr, nullptr, "address [a[b]:1: unexpected '[' in address"},
      {"a]b:1", nullptr, nullptr, "address a]b:1: unexpected ']' in address"},
      {"[ab]:1]", nullptr, nullptr, "address [ab]:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = splitHostPort(c.in);
    if (c.err == nullptr) {
      // ASSERT keeps host and port from being read out of a failed result.
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.host, c.host);
      EXPECT_EQ(r.value.port, c.port);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
}

}  // namespace
}  // namespace ordaline
