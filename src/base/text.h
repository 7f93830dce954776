// Small text helpers shared by the parsers of configuration and tool output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ordaline {

// Removes Unicode white space (as Unicode defines it: ASCII space, \t \n \v \f \r,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at both ends.
std::string_view trimSpace(std::string_view s);

// Splits at every occurrence of sep; n pieces for n-1 separators (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Signed decimal 64-bit integer: optional "+" or "-", then decimal digits only.
// Errors quote the text: `strconv.ParseInt: parsing "x": invalid syntax` style is not
// required; the message is: parsing "<text>": invalid syntax | value out of range.
Result<int64_t> parseInt64(std::string_view s);
Result<uint64_t> parseUint64(std::string_view s);  // digits only, no sign

// Host and port split: "host:port", "[v6]:port". Messages as
// "address <text>: missing port in address" and the four others; an empty text gives
// the bare reason ("missing port in address").
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view text);

}  // namespace ordaline
