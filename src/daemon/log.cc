#include "daemon/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace ordaline {

void logLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  // One write per line, so lines from several tasks never interleave; errors ignored.
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  logLine(line);
}

}  // namespace ordaline
