#include "daemon/log.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "base/format.h"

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
  std::string line = vstrf(format, args);
  va_end(args);
  logLine(line);
}

}  // namespace ordaline
