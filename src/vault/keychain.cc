// The command-line forms of the keychain operations: the keychain tool started
// directly by its path, with the daemon's own environment.
#include "vault/keychain.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "daemon/runner.h"
#include "platform/toolpath.h"

extern char** environ;

namespace ordaline {

namespace {

constexpr const char* kSystemSecurityTool = "/usr/bin/security";

struct toolRun {
  SecretString output;
  Error err;
};

// Reads the pipe to its end into out, through a buffer that is wiped afterwards.
void readAll(int fd, SecretString& out) {
  unsigned char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  wipe(buf, sizeof buf);
}

// A pipe holding the whole input, its write end closed, so the child reads it and then
// end of file. It is filled before the child starts: no write can meet a closed reader.
int inputPipe(const SecretString& text) {
  if (text.size() > PIPE_BUF) {
    errno = E2BIG;
    return -1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ssize_t n = ::write(fds[1], text.data(), text.size());
  ::close(fds[1]);
  if (n != static_cast<ssize_t>(text.size())) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return strf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return strf("killed by signal %d", WTERMSIG(status));
  return "stopped";
}

// Runs tool with args and input (or nothing) on its standard input; captures standard
// output, and standard error with it when withStderr (otherwise it is discarded).
// err holds how a failed run ended ("exit status N"), or why it could not start.
toolRun runTool(const std::string& tool, const std::vector<std::string>& args,
                const SecretString* input, bool withStderr) {
  toolRun run;
  int in = input ? inputPipe(*input) : -1;
  int out[2];
  if ((input && in < 0) || ::pipe2(out, O_CLOEXEC) != 0) {
    if (in >= 0) ::close(in);
    run.err = Error(strf("cannot feed %s: %s", tool.c_str(), std::strerror(errno)));
    return run;
  }

  std::vector<std::string> storage = {tool};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (withStderr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  initChildSignals(attr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (in >= 0) ::close(in);

  if (rc != 0) {
    ::close(out[0]);
    run.err = Error(strf("%s: %s", tool.c_str(), std::strerror(rc)));
    return run;
  }
  readAll(out[0], run.output);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.err = Error(exitText(status));
  return run;
}

Result<SecretString> findWithTool() {
  return keychainFindWith(securityToolPath());
}
Error addWithTool(const SecretString& password) {
  return keychainAddWith(securityToolPath(), password);
}

}  // namespace

keychainFindFunc keychainFind = findWithTool;
keychainAddFunc keychainAdd = addWithTool;

const std::string& serviceIdentifier() {
  static const std::string id = ORDALINE_SERVICE_ID;
  return id;
}

std::string securityToolPath() {
  std::string tools = hostToolsDir();
  return tools.empty() ? kSystemSecurityTool : tools + "/security";
}

Result<SecretString> keychainFindWith(const std::string& tool) {
  toolRun run = runTool(tool,
                        {"find-generic-password", "-a", serviceIdentifier(), "-s",
                         std::string(kKeychainService), "-w", std::string(kSystemKeychain)},
                        nullptr, false);
  if (run.err) {
    return Result<SecretString>::fail(run.err.wrap(tool + " find-generic-password: "));
  }
  return {SecretString(trimSpace(run.output.view())), Error()};
}

Error keychainAddWith(const std::string& tool, const SecretString& password) {
  // One command line on standard input; the password is in no argument list.
  SecretString line;
  line += "add-generic-password -a ";
  line += serviceIdentifier();
  line += " -s \"";
  line += kKeychainService;
  line += "\" -w ";
  line += password.view();
  line += " ";
  line += kSystemKeychain;
  line += "\n";

  toolRun run = runTool(tool, {"-i"}, &line, true);
  if (run.err) {
    std::string last = lastLine(run.output.view());
    return Error(tool + " -i: " + (last.empty() ? run.err.message() : last));
  }
  SecretString lower = run.output;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.view().find("error") != std::string_view::npos)
    return Error(lastLine(run.output.view()));
  return Error();
}

}  // namespace ordaline
