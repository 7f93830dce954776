// printf-style formatting into a std::string, and Go-style quoting for "%q".
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace ordaline {

std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The text in double quotes with special characters escaped, as "%q" writes it:
// \" \\ \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as \xNN,
// printable Unicode kept as it is.
std::string quote(std::string_view text);

}  // namespace ordaline
