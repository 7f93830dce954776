#include "base/format.h"

#include <gtest/gtest.h>

namespace ordaline {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"10.0.0.1/33", "\"10.0.0.1/33\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},              // printable Unicode kept
      {"\xff", "\"\\xff\""},                           // invalid UTF-8
      {"\xc3", "\"\\xc3\""},                           // cut sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                  // overlong form
      {"\xc2\x85", "\"\\u0085\""},                     // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"1.2.3.4\xc2\xa0x", "\"1.2.3.4\\u00a0x\""},       // no-break space
      {"a\xe2\x80\x8b" "b", "\"a\\u200bb\""},               // zero-width space
      {"\xe3\x80\x80", "\"\\u3000\""},                   // ideographic space
      {"\xee\x80\x80", "\"\\ue000\""},                   // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},          // language tag
      {"\xe2\x82\xac\xe4\xb8\xad", "\"\xe2\x82\xac\xe4\xb8\xad\""},  // euro sign, CJK kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Labels any failure with its input, because the cases are checked in one loop.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

TEST(StrfTest, Formats) {
  EXPECT_EQ(strf("line %d: %s", 3, "unknown section"), "line 3: unknown section");
  EXPECT_EQ(strf("%s", ""), "");
  // A 5000-character argument checks that a long result comes back whole, not cut short.
  std::string big(5000, 'x');
  EXPECT_EQ(strf("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace ordaline
