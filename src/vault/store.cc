// The registry's side of the sealed store: sealing a running tunnel's text, forgetting
// it, and reading every sealed tunnel back at daemon start, migrating plain copies that
// an older layout left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "daemon/patterns.h"
#include "tunnel/registry.h"
#include "vault/vault.h"

namespace ordaline {

namespace {

constexpr mode_t kDirMode = 0700;   // the tunnels directory: owner only
constexpr mode_t kFileMode = 0600;  // sealed files and their temporary copies
constexpr std::string_view kSealedSuffix = ".sealed";
constexpr std::string_view kLegacySuffix = ".conf";
constexpr std::string_view kTempSuffix = ".tmp";

Error sysError(const char* op, const std::string& path, int code) {
  return Error(strf("%s %s: %s", op, path.c_str(), std::strerror(code)));
}

std::string joinPath(const std::string& dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += file;
  return path;
}

// Creates path and any missing parents with mode; an existing directory stays as it is.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : sysError("mkdir", path, ENOTDIR);
  }
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  return Error();
}

bool writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes data to path, created with kFileMode or truncated, and flushes it to stable
// storage so that the rename that follows never publishes a file a power loss empties.
Error writeFileSynced(const std::string& path, const sealedBytes& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return sysError("open", path, errno);
  if (!writeAll(fd, data.data(), data.size()) || ::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return sysError("write", path, code);
  }
  if (::close(fd) != 0) return sysError("close", path, errno);
  return Error();
}

// The whole content of a file, into T (bytes or a secret text).
template <class T>
std::optional<T> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  T out;
  unsigned char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = n == 0;
      break;
    }
  }
  wipe(buf, sizeof buf);
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// The directory's entry names in ascending byte order; on a failure, those read before it.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Tunnel names of the entries that end in suffix, in the order listed.
std::vector<std::string> tunnelNames(const std::vector<std::string>& entries,
                                     std::string_view suffix) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    auto base = cutSuffix(entry, suffix);
    if (base && validTunnelName(*base)) names.emplace_back(*base);
  }
  return names;
}

std::string bootWarning(const Error& err) {
  return "the tunnel will not come back by itself after a reboot (" + err.message() + ")";
}

}  // namespace

std::optional<std::string_view> cutSuffix(std::string_view text, std::string_view suffix) {
  if (text.size() <= suffix.size() || !text.ends_with(suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

void wipeRemove(const std::string& path) {
  // Zero only a regular file, never through a link: a link would have the zeros land
  // on whatever it points to. The path itself is removed in every case.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      static const unsigned char zeros[4096] = {};
      off_t left = st.st_size;
      off_t at = 0;
      while (left > 0) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(left, sizeof zeros));
        ssize_t n = ::pwrite(fd, zeros, chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= n;
      }
      ::fsync(fd);
      ::close(fd);
    }
  }
  std::remove(path.c_str());
}

std::string tunnels::sealedPath(const std::string& name) const {
  return joinPath(dir, name + std::string(kSealedSuffix));
}

std::string tunnels::confPath(const std::string& name) const {
  return joinPath(dir, name + std::string(kLegacySuffix));
}

std::string tunnels::storeBoot(const std::string& name, std::string_view text) {
  // 1. The directory; when it cannot be made, an older sealed copy cannot be touched.
  if (Error err = mkdirAll(dir, kDirMode)) return bootWarning(err);

  // 2. Key, sealing, temporary file, rename: each only when the step before succeeded.
  const std::string sealed = sealedPath(name);
  const std::string temp = sealed + std::string(kTempSuffix);
  Error err;
  auto key = vaultKey();
  err = key.err;
  Result<sealedBytes> data;
  if (!err) {
    data = sealText(key.value, name, text);
    err = data.err;
  }
  if (!err) err = writeFileSynced(temp, data.value);
  if (!err && ::rename(temp.c_str(), sealed.c_str()) != 0) {
    err = Error(strf("rename %s %s: %s", temp.c_str(), sealed.c_str(), std::strerror(errno)));
  }
  if (!err) return "";

  // 3. No sealed copy of the name may outlive a failed sealing, an older one included:
  // it would bring back a text other than the running one.
  std::remove(sealed.c_str());
  return bootWarning(err);
}

void tunnels::forgetBoot(const std::string& name) {
  std::remove(sealedPath(name).c_str());
  wipeRemove(confPath(name));
}

std::map<std::string, SecretString> tunnels::bootConfigs() {
  std::map<std::string, SecretString> configs;
  auto note = [this](const std::string& line) {
    if (logf) logf(line);
  };

  // 1. Migration: every legacy plain copy is sealed, then destroyed. One whose sealing
  // fails still comes back this time, from its plain text.
  for (const std::string& name : tunnelNames(listNames(dir), kLegacySuffix)) {
    auto text = readWhole<SecretString>(confPath(name));
    if (!text) continue;
    std::string warning = storeBoot(name, text->view());
    if (!warning.empty()) {
      note(strf("migrate %s: %s", name.c_str(), warning.c_str()));
      configs[name] = std::move(*text);
    }
    wipeRemove(confPath(name));
  }

  // 2. The key, once, sealed files or not: the first start on a machine creates it.
  auto key = vaultKey();

  // 3. Opening: every sealed file that opens under its own name.
  for (const std::string& name : tunnelNames(listNames(dir), kSealedSuffix)) {
    if (key.err) {
      note(strf("restore %s: %s", name.c_str(), key.err.message().c_str()));
      continue;
    }
    auto data = readWhole<sealedBytes>(sealedPath(name));
    if (!data) continue;
    auto text = openText(key.value, name, *data);
    if (text.err) {
      note(strf("restore %s: %s", name.c_str(), text.err.message().c_str()));
      continue;
    }
    configs[name] = std::move(text.value);
  }
  return configs;
}

}  // namespace ordaline
