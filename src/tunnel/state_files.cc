/*
 * Saves a tunnel's saved settings as one JSON object, a member per service, and reads it back.
 * Writing goes to a sibling ".tmp" file that is renamed over the target, so a reader finds the old
 * file or the new one whole. Reading parses without exceptions and keeps only members whose values
 * are arrays of strings.
 */
#include "tunnel/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ordaline {

namespace {

// Loops because write may take fewer bytes than asked; a zero or negative return stops it with
// false.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void writeSettingsFile(const std::string& path, const savedSettings& saved) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [service, list] : saved) doc[service] = list;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool ok = writeAll(fd, doc.dump());
  // close can report a deferred write error, so its result counts as well.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

std::optional<savedSettings> readSettingsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  savedSettings saved;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_array()) continue;
    std::vector<std::string> list;
    bool texts = true;
    for (const auto& v : it.value()) {
      if (!v.is_string()) {
        texts = false;
        break;
      }
      list.push_back(v.get<std::string>());
    }
    if (texts) saved[it.key()] = std::move(list);
  }
  return saved;
}

}  // namespace ordaline
