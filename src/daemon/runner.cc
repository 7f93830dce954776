/*
 * Starts system commands with posix_spawn, never through a shell, and collects their combined
 * output. realRun resolves the program in commandPath, spawns it with one pipe as both standard
 * output and standard error, reads until end of file, and then waits for the exit status. Any
 * failure becomes an error built by errorText.
 */
#include "daemon/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"
#include "platform/toolpath.h"

namespace ordaline {

namespace {

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::mutex toolsMu;
std::string toolsOverride;

std::string errorText(const std::string& name, const std::vector<std::string>& args,
                      const std::string& output) {
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  // Only the last line of the output is kept, so the error message stays on one line.
  return name + " " + joined + ": " + lastLine(output);
}

// Looks a bare name up in the search path; a name with a "/" is taken as it is.
std::string findProgram(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return "";
  for (std::string_view dir : split(path, ":")) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    // A candidate must be a regular, executable file, and the first directory in path order wins.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace

void initChildSignals(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::string lastLine(std::string_view text) {
  std::string_view t = trimSpace(text);
  size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

void setHostToolsDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(toolsMu);
  toolsOverride = dir;
}

const std::string& commandPath() {
  // Computed on the first call and kept for the life of the process, so setHostToolsDir only has
  // an effect before that first call.
  static const std::string path = [] {
    std::string tools;
    {
      std::lock_guard<std::mutex> lock(toolsMu);
      tools = toolsOverride;
    }
    if (tools.empty()) tools = hostToolsDir();
    return tools.empty() ? std::string(kSystemPath) : tools + ":" + kSystemPath;
  }();
  return path;
}

RunResult realRun(const std::string& name, const std::vector<std::string>& args) {
  RunResult result;
  const std::string& path = commandPath();
  std::string program = findProgram(name, path);

  int fds[2];
  // A program that is not found, or a failed pipe, gives an error whose trailing text is empty,
  // since no output exists yet.
  if (program.empty() || ::pipe2(fds, O_CLOEXEC) != 0) {
    result.err = Error(errorText(name, args, result.output));
    return result;
  }

  // argv[0] is the name as given, not the resolved path.
  std::vector<std::string> storage = {name};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string envPath = "PATH=" + path;
  std::string envLang = "LC_ALL=C";
  char* envp[] = {envPath.data(), envLang.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  initChildSignals(attr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  // The parent's write end is already closed, so reading ends when the child's side closes.
  // Reading before waiting keeps a full pipe from blocking the child.
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  ::close(fds[0]);

  int status = 0;
  bool ok = false;
  if (rc == 0) {
    // Retries on EINTR. A failed spawn skips the wait and leaves ok false.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit or death by a signal both fail, and the output gathered so far stays in the
    // result.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) result.err = Error(errorText(name, args, result.output));
  return result;
}

}  // namespace ordaline
