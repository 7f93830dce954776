// ordaline-macos: the privileged daemon. launchd starts it as root with the single
// argument "daemon"; "version" prints the version text.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "daemon/auth.h"
#include "daemon/log.h"
#include "daemon/nodump.h"
#include "daemon/paths.h"
#include "daemon/runner.h"
#include "daemon/serve.h"
#include "daemon/signals.h"
#include "daemon/version.h"
#include "tunnel/registry.h"
#include "wg/engine_adapter.h"

using namespace ordaline;

namespace {

constexpr const char* kUsage = "usage: ordaline-macos daemon | version\n";
constexpr const char* kNotRoot = "ordaline-macos daemon must run as root (launchd)\n";

void writeText(int fd, const char* text) {
  ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
}

Error errnoError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

// Creates `path` and its missing parents, each with exactly `mode` whatever the
// process's file-creation mask. Existing directories are left as they are.
Error makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : errnoError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirs(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) == 0) {
    ::chmod(path.c_str(), mode);
  } else if (errno != EEXIST) {
    return errnoError("mkdir", path, errno);
  }
  return Error();
}

Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return Result<int>::fail(errnoError("listen unix", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result<int>::fail(errnoError("listen unix", path, errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Result<int>::fail(errnoError("listen unix", path, err));
  }
  return {fd, {}};
}

// The signal task's work before the process exits. Every tunnel is torn down, and the
// registry's lock is then kept until the exit: an up that was waiting for the lock
// could otherwise change the host after the teardown and leave it changed.
void shutDown(tunnels& reg, int listenFd) {
  std::unique_lock<std::mutex> held;
  for (;;) {
    reg.stopAll();
    held = std::unique_lock<std::mutex>(reg.mu);
    if (reg.up.empty()) break;
    held.unlock();  // a request brought a tunnel up in between: down it goes too
  }
  ::shutdown(listenFd, SHUT_RDWR);  // wakes the accept loop
  ::close(listenFd);
  ::unlink(kSocketPath);
  held.release();  // still locked when the process exits
}

[[noreturn]] void fatal(const Error& e) {
  logf("error: %s", e.message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The version, before anything else.
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::string line = std::string(versionText()) + "\n";
    writeText(STDOUT_FILENO, line.c_str());
    return 0;
  }
  // 2. No core files from here on.
  noDumps();
  // 3. The one argument.
  if (argc != 2 || std::strcmp(argv[1], "daemon") != 0) {
    writeText(STDERR_FILENO, kUsage);
    return 2;
  }
  // 4. Root only.
  if (::geteuid() != 0) {
    writeText(STDERR_FILENO, kNotRoot);
    return 1;
  }
  // 5. The daemon's own search path, the one every command gets.
  ::setenv("PATH", commandPath().c_str(), 1);
  // 6. The run directory and the control socket's directory; 7. the tunnels directory.
  if (Error e = makeDirs(kRunDir, kRunDirMode)) fatal(e);
  if (Error e = makeDirs(kSocketDir, kRunDirMode)) fatal(e);
  if (Error e = makeDirs(kTunnelsDir, kTunnelsDirMode)) fatal(e);
  // 8. An existing tunnels directory is set back to owner only at every start.
  ::chmod(kTunnelsDir, kTunnelsDirMode);
  // 9. A socket file left by a daemon that was killed.
  ::unlink(kSocketPath);
  // 10. Listen; 11. any local user may connect.
  Result<int> listener = listenUnix(kSocketPath);
  if (listener.err) fatal(listener.err);
  ::chmod(kSocketPath, kSocketMode);
  // 12. The registry; 13. the authorizer.
  std::unique_ptr<tunnels> reg = newTunnels(realRun, kTunnelsDir, logLine);
  reg->eng = wg::newEngine();
  std::unique_ptr<authorizer> auth = newAuthorizer(realRun);
  // 14. The signal task: tunnels down and host settings back, then the socket goes.
  int listenFd = listener.value;
  tunnels* registry = reg.get();
  startSignalTask([registry, listenFd] { shutDown(*registry, listenFd); });
  // 15. Every sealed tunnel comes back before the first request is read; connections
  // wait in the listen queue meanwhile.
  reg->restoreAll();
  // 16. The watcher, for the life of the process.
  std::thread([registry] { registry->watchNetwork(); }).detach();
  // 17. Serve.
  acceptLoop(listenFd, *reg, *auth);
}
