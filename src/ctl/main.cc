// ordalinectl: the control protocol of ordaline-macos for people and scripts.
//
//   ordalinectl [--json] up NAME FILE|-
//   ordalinectl [--json] down NAME
//   ordalinectl [--json] list
//   ordalinectl [--json] stats NAME
//   ordalinectl [--json] ping
//
// Exit status: 0 when the daemon answered ok, 1 when it answered with an error (shown
// on standard error) or could not be reached, 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ctl/client.h"
#include "ctl/show.h"

using namespace ordaline;
using namespace ordaline::ctl;

namespace {

constexpr const char* kUsage =
    "usage: ordalinectl [--json] COMMAND\n"
    "  up NAME FILE|-   bring tunnel NAME up from a configuration file (- for standard input)\n"
    "  down NAME        take tunnel NAME down\n"
    "  list             the running tunnels\n"
    "  stats NAME       transfer and latest handshake of tunnel NAME\n"
    "  ping             the daemon's version\n";

constexpr int kExitOK = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "ordalinectl: %s\n", message.c_str());
  return kExitError;
}

// The configuration text from a file or standard input, read straight into wiped
// storage.
Result<SecretString> readConfig(const std::string& file) {
  int fd = file == "-" ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Result<SecretString>::fail("cannot read " + file + ": " + std::strerror(errno));
  SecretString text;
  constexpr size_t kChunkBytes = 64 * 1024;
  for (;;) {
    size_t have = text.size();
    text.resize(have + kChunkBytes);
    ssize_t n = ::read(fd, text.data() + have, kChunkBytes);
    if (n < 0 && errno == EINTR) {
      text.resize(have);
      continue;
    }
    text.resize(have + static_cast<size_t>(n > 0 ? n : 0));
    if (n == 0) break;
    if (n < 0) {
      int err = errno;
      if (fd != STDIN_FILENO) ::close(fd);
      return Result<SecretString>::fail("cannot read " + file + ": " + std::strerror(err));
    }
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return {std::move(text), {}};
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct command {
  const char* name;
  size_t args;  // after the command word
};

const command kCommands[] = {{"up", 2}, {"down", 1}, {"list", 0}, {"stats", 1}, {"ping", 0}};

std::string humanText(const std::string& op, const std::string& name, const reply& r) {
  if (op == "up") return name + " is up\n";
  if (op == "down") return name + " is down\n";
  if (op == "list") return showList(r);
  if (op == "stats") return showStats(name, r, nowMs());
  return showPing(r);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool json = false;
  // Options come before the command word: "--json" is also a valid tunnel name.
  while (!args.empty() && args.front().rfind("-", 0) == 0 && args.front() != "-") {
    if (args.front() != "--json") return usage();
    json = true;
    args.erase(args.begin());
  }
  if (args.empty()) return usage();
  const std::string op = args.front();
  const command* cmd = nullptr;
  for (const auto& c : kCommands) {
    if (op == c.name) cmd = &c;
  }
  if (cmd == nullptr || args.size() != cmd->args + 1) return usage();
  const std::string name = cmd->args >= 1 ? args[1] : "";

  Result<std::string> answer;
  {
    SecretString config;
    if (op == "up") {
      Result<SecretString> text = readConfig(args[2]);
      if (text.err) return fail(text.err.message());
      config = std::move(text.value);
    }
    SecretString line = requestLine(op, name, config.view());
    answer = roundTrip(kSocketPath, line.view());
  }  // the configuration text and the request holding it are wiped here
  if (answer.err) return fail(answer.err.message());

  Result<reply> r = parseReply(answer.value);
  if (r.err) return fail(r.err.message());
  if (json) std::printf("%s\n", answer.value.c_str());
  if (!r.value.ok) return fail(r.value.error);
  if (!json) std::fputs(humanText(op, name, r.value).c_str(), stdout);
  return kExitOK;
}
