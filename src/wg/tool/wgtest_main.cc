// ordaline-wgtest: runs one engine device on its own, for the lab and benchmarks.
//
//   ordaline-wgtest [--mtu N] [--socket-dir DIR] < configuration-text
//
// Creates a TUN interface "utun%d", applies the configuration text read from standard
// input (never from the arguments: it holds keys), brings the device up, prints the
// interface name on standard output and serves the configuration protocol on
// DIR/NAME.sock (default /var/run/wireguard, where standard tools look). Exits
// cleanly on SIGTERM or SIGINT: the interface disappears and the socket file goes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/secret.h"
#include "base/text.h"
#include "daemon/log.h"
#include "platform/tun.h"
#include "wg/device.h"
#include "wg/ipcsocket.h"

namespace {

constexpr int kDefaultMtu = 1420;
constexpr const char* kDefaultSocketDir = "/var/run/wireguard";

int usage() {
  std::fprintf(stderr, "usage: ordaline-wgtest [--mtu N] [--socket-dir DIR] < config\n");
  return 2;
}

ordaline::SecretString readAll(int fd) {
  ordaline::SecretString text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ordaline::wipe(buf, sizeof buf);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ordaline;
  int mtu = kDefaultMtu;
  std::string socketDir = kDefaultSocketDir;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--mtu" && i + 1 < argc) {
      auto v = parseInt64(argv[++i]);
      if (v.err || v.value < 576 || v.value > 65535) return usage();
      mtu = static_cast<int>(v.value);
    } else if (a == "--socket-dir" && i + 1 < argc) {
      socketDir = argv[++i];
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below, so every thread starts with them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto tun = createTunDevice("utun%d", mtu);
  if (tun.err) {
    logf("utun: %s", tun.err.message().c_str());
    return 1;
  }
  std::string name = tun.value->name();
  wg::deviceOptions opts;
  opts.log = [name](std::string_view line) {
    logf("[%s] %.*s", name.c_str(), int(line.size()), line.data());
  };
  wg::device dev(std::move(tun.value), wg::newUdpBind(), std::move(opts));

  SecretString text = readAll(STDIN_FILENO);
  if (wg::ipcError e = dev.ipcSet(text.view())) {
    logf("configure: %s", e.message.c_str());
    return 1;
  }
  if (Error e = dev.up()) {
    logf("up: %s", e.message().c_str());
    return 1;
  }
  ::mkdir(socketDir.c_str(), 0755);
  auto server = wg::ipcServer::listen(socketDir + "/" + name + ".sock", dev);
  if (server.err) {
    logf("%s", server.err.message().c_str());
    return 1;
  }
  std::printf("%s\n", name.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  server.value.reset();
  dev.close();
  return 0;
}
