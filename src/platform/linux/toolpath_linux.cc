/*
 * Finds the tools directory from the running executable's own path, and returns an empty string
 * when that path or the directory cannot be resolved.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/toolpath.h"

namespace ordaline {

std::string hostToolsDir() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string path(exe, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // For /opt/o/bin/ordalined this gives /opt/o/bin/../libexec/ordaline-macos, which realpath turns
  // into /opt/o/libexec/ordaline-macos.
  std::string candidate = path.substr(0, slash) + "/../libexec/ordaline-macos";
  char resolved[PATH_MAX];
  if (::realpath(candidate.c_str(), resolved) == nullptr) return "";
  return resolved;
}

}  // namespace ordaline
