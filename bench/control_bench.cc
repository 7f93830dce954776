// Control socket throughput and the daemon's footprint: ping round trips per second
// with 1 and 32 clients at once, and the daemon's resident memory when idle (after
// start, and again after the load). Prints figures; passes or fails nothing.
//
// The daemon listens on its fixed socket path, so this runs as root in a private
// mount namespace:   scripts/privns build/bin/control_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kDaemon = ORDALINE_DAEMON_BIN;
constexpr const char* kSocket = "/var/run/morvantis-zivoruv/manager.sock";
constexpr const char kPing[] = "{\"op\":\"ping\"}\n";

bool insidePrivns() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" /run ") != std::string::npos && line.find(" privns-run ") != std::string::npos)
      return true;
  }
  return false;
}

// One whole exchange: connect, request, reply, close. True when a reply came back.
bool ping() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kPing - 1)) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ok = n > 0 && buf[n - 1] == '\n' &&
         std::string_view(buf, static_cast<size_t>(n)).find("\"ok\":true") == 1;
  }
  ::close(fd);
  return ok;
}

void PingRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (!ping()) {
      state.SkipWithError("no reply from the daemon");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PingRoundTrip)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

pid_t startDaemon() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(kDaemon, kDaemon, "daemon", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 400; i++) {
    if (ping()) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0 || !insidePrivns()) {
    std::fprintf(stderr, "run as root in a private mount namespace: scripts/privns %s\n", argv[0]);
    return 1;
  }
  pid_t daemon = startDaemon();
  if (daemon < 0) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  constexpr auto kSettle = std::chrono::seconds(1);
  std::this_thread::sleep_for(kSettle);
  std::printf("daemon resident memory, idle after start: %ld KiB\n", residentKiB(daemon));
  benchmark::RunSpecifiedBenchmarks();
  std::this_thread::sleep_for(kSettle);
  std::printf("daemon resident memory, idle after the load: %ld KiB\n", residentKiB(daemon));
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  benchmark::Shutdown();
  return 0;
}
