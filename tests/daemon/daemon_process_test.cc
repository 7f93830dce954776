// The real daemon binary as a process: its command line, its directories and socket,
// the control protocol over the real socket, and its shutdown. Runs as root under
// scripts/privns, so the daemon's /run, /Library and /etc are private copies.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Paths to the built daemon and client binaries come from build-time macros.
constexpr const char* kDaemon = ORDALINE_DAEMON_BIN;
constexpr const char* kCtl = ORDALINE_CTL_BIN;
// The socket path both the daemon binds and the client connects to; the tests build their own
// stale sockets at this same path.
constexpr const char* kSocket = "/var/run/morvantis-zivoruv/manager.sock";
constexpr const char* kSocketDir = "/var/run/morvantis-zivoruv";
constexpr const char* kRunDir = "/var/run/morvantis-connect";
constexpr const char* kTunnels = "/Library/Application Support/MORVANTIS Zivoruv/tunnels";
constexpr const char* kProduct = "/Library/Application Support/MORVANTIS Zivoruv";
// The conventional unprivileged nobody uid, used to run programs without root.
constexpr uid_t kNobody = 65534;

// True when /run is the tmpfs that scripts/privns mounts: the only place where this
// test may remove the daemon's directories.
bool insidePrivns() {
  // Looks in mountinfo for a line with /run as a field and privns-run as a field. With any other
  // mount layout the fixture refuses to run.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" /run ") != std::string::npos && line.find(" privns-run ") != std::string::npos)
      return true;
  }
  return false;
}

// remove_all on an absent path removes nothing, so this can run before and after every test
// whatever the previous one left.
void removeDaemonFiles() {
  fs::remove_all(kSocketDir);
  fs::remove_all(kRunDir);
  fs::remove_all(kProduct);
}

// lstat, so a symlink reports its own mode. A missing path gives 0, which fails every mode
// comparison.
mode_t modeOf(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return 0;
  return st.st_mode;
}

// Reads until end of file or an error, retrying only when a read is interrupted by a signal.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test process.
void sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the daemon may close early (an over-long line)
    done += static_cast<size_t>(n);
  }
}

struct identity {
  uid_t uid = 0;  // 0: stay root
  mode_t umask = 022;
};

// In the child, before exec: the identity and file-creation mask asked for.
void become(const identity& who) {
  ::umask(who.umask);
  // Groups and gid are dropped before the uid, because after leaving uid 0 the process may no
  // longer change them. Status 120 tells a failed identity change apart from a failed exec (127).
  if (who.uid != 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0) {
      _exit(120);
    }
  }
}

struct finished {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// Runs a program to completion with `args` and `input` on its standard input.
finished runProgram(const char* program, const std::vector<std::string>& args, identity who = {},
                    const std::string& input = "") {
  int in[2], out[2], err[2];
  // Any pipe failure returns a default finished, so the status reads -1.
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    // The identity changes before exec, so the program starts already as the requested user.
    become(who);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(in[1]);
    // execv takes non-const pointers; the strings live in args, which stays valid until exec
    // replaces the process.
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // stdin is fed from its own thread, and the child's copy of the write end was closed, so closing
  // in[1] here gives the program end of input. stdout and stderr are drained on separate threads,
  // so a program blocked on one full pipe cannot deadlock the test.
  std::thread feeder([&] {
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  finished f;
  std::thread errReader([&] { f.err = readAll(err[0]); });
  f.out = readAll(out[0]);
  errReader.join();
  feeder.join();
  ::close(out[0]);
  ::close(err[0]);
  // Waits only after both outputs reached end of file; a program killed by a signal maps to -1.
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

finished runDaemon(const std::vector<std::string>& args, identity who = {}) {
  return runProgram(kDaemon, args, who);
}

finished runCtl(const std::vector<std::string>& args, const std::string& input = "") {
  return runProgram(kCtl, args, {}, input);
}

// Returns -1 when nothing listens at the path, including a leftover socket file with no daemon
// behind it.
int connectSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the daemon writes back until it closes the connection.
std::string receiveAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after 30 s without data, so a daemon that never closes cannot hang the test.
    if (::poll(&p, 1, 30'000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // end, or a reset after the reply when input was left unread
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One exchange on a fresh connection: send, optionally half-close, read to the end.
std::string exchange(const std::string& data, bool halfClose = false) {
  int fd = connectSocket();
  if (fd < 0) return "<no connection>";
  sendAll(fd, data);
  // The half-close lets the daemon see end of input when the request has no trailing newline.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string reply = receiveAll(fd);
  ::close(fd);
  return reply;
}

// The exact ping reply; ready() uses it as the readiness probe and the tests compare against it.
const std::string kPingReply = "{\"ok\":true,\"version\":\"" ORDALINE_VERSION_TEXT "\"}\n";
const std::string kBadRequest = "{\"ok\":false,\"error\":\"bad request\"}\n";

// A daemon started in the background; stopped with SIGTERM at the end of the test.
class runningDaemon {
 public:
  explicit runningDaemon(identity who = {}) {
    // The pid in the name keeps concurrent test processes from sharing a log. The daemon's stderr
    // goes there and is printed when readiness fails.
    logPath_ = "/tmp/ordaline-daemon-test." + std::to_string(::getpid()) + ".log";
    pid_ = ::fork();
    // In the child: take the identity and umask, send stderr to the log, then exec the daemon
    // subcommand.
    if (pid_ == 0) {
      become(who);
      int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      ::execl(kDaemon, kDaemon, "daemon", nullptr);
      _exit(127);
    }
  }
  ~runningDaemon() {
    // Only a daemon not yet reaped is killed; ready() and terminate() set pid_ to -1 once they
    // reap it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(logPath_.c_str());
  }

  // Waits until the daemon answers ping; false when it exited or never answered.
  bool ready() {
    // Up to 400 tries 25 ms apart, about 10 s, each first checking whether the daemon already
    // exited.
    for (int i = 0; i < 400; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (exchange("{\"op\":\"ping\"}\n") == kPingReply) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // The signal (SIGTERM by default), then the exit status (-1 when killed by it or not
  // ended within 20 s).
  int terminate(int sig = SIGTERM) {
    ::kill(pid_, sig);
    // 800 polls 25 ms apart make the 20 s limit.
    for (int i = 0; i < 800; i++) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(25ms);
    }
    return -1;
  }

  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

class DaemonProcess : public ::testing::Test {
 protected:
  // Refuses to run outside privns because it deletes the daemon's directories, then clears them so
  // every test starts from nothing.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_TRUE(insidePrivns())
        << "run under scripts/privns: this test removes the daemon's directories";
    removeDaemonFiles();
  }
  void TearDown() override { removeDaemonFiles(); }
};

// --- the command line ---------------------------------------------------------------

struct commandCase {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

// Only "version" or "daemon" alone is accepted. Extra arguments, other capitalisation and an empty
// argument each give status 2 and the usage line on stderr, and none may create the socket
// directory.
TEST_F(DaemonProcess, CommandLine) {
  const std::string usage = "usage: ordaline-macos daemon | version\n";
  const std::vector<commandCase> cases = {
      {{"version"}, 0, ORDALINE_VERSION_TEXT "\n", ""},
      {{}, 2, "", usage},
      {{"version", "x"}, 2, "", usage},
      {{"daemon", "x"}, 2, "", usage},
      {{"Daemon"}, 2, "", usage},
      {{""}, 2, "", usage},
  };
  for (const auto& c : cases) {
    finished f = runDaemon(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(f.status, c.status) << what;
    EXPECT_EQ(f.out, c.out) << what;
    EXPECT_EQ(f.err, c.err) << what;
  }
  EXPECT_FALSE(fs::exists(kSocketDir));
}

// The check for root must come before any directory is created.
TEST_F(DaemonProcess, NonRootIsRefusedAndCreatesNothing) {
  finished f = runDaemon({"daemon"}, identity{kNobody, 022});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "ordaline-macos daemon must run as root (launchd)\n");
  EXPECT_EQ(f.out, "");
  EXPECT_FALSE(fs::exists(kSocketDir));
  EXPECT_FALSE(fs::exists(kRunDir));
  EXPECT_FALSE(fs::exists(kProduct));
  // version needs no privilege.
  EXPECT_EQ(runDaemon({"version"}, identity{kNobody, 022}).status, 0);
}

// A regular file where the socket directory belongs must end startup with status 1 and an error
// naming that path.
TEST_F(DaemonProcess, UnusableSocketDirectoryIsFatal) {
  // A file where the socket's directory belongs.
  fs::create_directories(fs::path(kSocketDir).parent_path());
  std::ofstream(kSocketDir) << "not a directory";
  finished f = runDaemon({"daemon"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err.rfind("error: ", 0), 0u) << f.err;
  EXPECT_NE(f.err.find(kSocketDir), std::string::npos) << f.err;
  fs::remove(kSocketDir);
}

// --- directories and socket ---------------------------------------------------------

TEST_F(DaemonProcess, ModesWhateverTheUmask) {
  // Umask 077 would strip group and other bits, so getting 0666 and 0755 shows that the daemon
  // sets these modes explicitly.
  runningDaemon d(identity{0, 077});
  ASSERT_TRUE(d.ready()) << d.log();
  mode_t sock = modeOf(kSocket);
  EXPECT_TRUE(S_ISSOCK(sock));
  EXPECT_EQ(sock & 07777, 0666u);
  EXPECT_EQ(modeOf(kSocketDir) & 07777, 0755u);
  EXPECT_EQ(modeOf(kRunDir) & 07777, 0755u);
  EXPECT_EQ(modeOf(kTunnels) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(modeOf(kTunnels)));
  EXPECT_EQ(d.terminate(), 0);
}

// Binding then closing without unlinking leaves a socket file with no listener. connectSocket
// failing confirms it is stale before the daemon starts.
TEST_F(DaemonProcess, StaleSocketIsReplaced) {
  fs::create_directories(kSocketDir);
  // A socket file whose daemon is gone: bound, then closed without removal.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  ASSERT_EQ(connectSocket(), -1);

  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  EXPECT_EQ(modeOf(kSocket) & 07777, 0666u);
  EXPECT_EQ(d.terminate(), 0);
}

// The tunnels directory is loosened to 0755 and given a file; after start it must be 0700 again
// with the file kept.
TEST_F(DaemonProcess, TunnelsDirectoryModeIsRepairedAtEveryStart) {
  fs::create_directories(kTunnels);
  ::chmod(kTunnels, 0755);
  std::ofstream(std::string(kTunnels) + "/keep.dns") << "{}";
  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  EXPECT_EQ(modeOf(kTunnels) & 07777, 0700u);
  EXPECT_TRUE(fs::exists(std::string(kTunnels) + "/keep.dns"));
  EXPECT_EQ(d.terminate(), 0);
}

// SIGTERM and SIGINT must each give status 0 and unlink the socket, while the tunnels directory
// remains.
TEST_F(DaemonProcess, SigtermExitsZeroAndRemovesTheSocket) {
  for (int sig : {SIGTERM, SIGINT}) {
    runningDaemon d;
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(fs::exists(kSocket));
    EXPECT_EQ(d.terminate(sig), 0) << sig;
    EXPECT_FALSE(fs::exists(kSocket)) << sig;
    EXPECT_TRUE(fs::exists(kTunnels)) << "state stays for the next start";
  }
}

// --- the protocol over the real socket ----------------------------------------------

struct exchangeCase {
  const char* what;
  std::string sent;
  bool halfClose;
  std::string reply;
};

// Each case uses a fresh connection. Only the first line on a connection is answered, as the
// two-request case shows, and a connection closed before any byte gets no reply.
TEST_F(DaemonProcess, Exchanges) {
  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  const std::vector<exchangeCase> cases = {
      {"ping", "{\"op\":\"ping\"}\n", false, kPingReply},
      {"ping without newline, then half-close", "{\"op\":\"ping\"}", true, kPingReply},
      {"list with nothing running", "{\"op\":\"list\"}\n", false, "{\"ok\":true}\n"},
      {"bad line", "ping please\n", false, kBadRequest},
      {"empty line", "\n", false, kBadRequest},
      {"null", "null\n", false, "{\"ok\":false,\"error\":\"unknown op\"}\n"},
      {"unknown op", "{\"op\":\"reboot\"}\n", false, "{\"ok\":false,\"error\":\"unknown op\"}\n"},
      {"op in capitals", "{\"Op\":\"PING\"}\n", false, "{\"ok\":false,\"error\":\"unknown op\"}\n"},
      {"two requests on one connection", "{\"op\":\"ping\"}\n{\"op\":\"list\"}\n", false,
       kPingReply},
      {"stats with a 16-character name", "{\"op\":\"stats\",\"name\":\"abcdefghijklmnop\"}\n",
       false, "{\"ok\":false,\"error\":\"invalid tunnel name\"}\n"},
      {"closed before any byte", "", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.sent, c.halfClose), c.reply) << c.what;
  EXPECT_EQ(d.terminate(), 0);
}

// A 1 MiB config must exceed the daemon's line limit. 65,536 escapes of 6 bytes each, 393,216
// bytes or 384 KiB of line, must still be accepted.
TEST_F(DaemonProcess, OverLongLineGetsBadRequest) {
  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  std::string huge =
      "{\"op\":\"up\",\"name\":\"n\",\"config\":\"" + std::string(1024 * 1024, 'a') + "\"}\n";
  EXPECT_EQ(exchange(huge), kBadRequest);
  // A configuration of 65,536 bytes, every byte escaped, still fits.
  std::string escaped;
  for (int i = 0; i < 65536; i++) escaped += "\\u0041";
  std::string big = "{\"op\":\"ping\",\"config\":\"" + escaped + "\"}\n";
  EXPECT_EQ(exchange(big), kPingReply);
  // The daemon still serves after both.
  EXPECT_EQ(exchange("{\"op\":\"ping\"}\n"), kPingReply);
  EXPECT_EQ(d.terminate(), 0);
}

TEST_F(DaemonProcess, AnyLocalUserMayPing) {
  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  // The child becomes nobody, pings, and writes the reply into the pipe for the parent to check.
  int sv[2];
  ASSERT_EQ(::pipe(sv), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    become(identity{kNobody, 022});
    std::string reply = exchange("{\"op\":\"ping\"}\n");
    ::write(sv[1], reply.data(), reply.size());
    _exit(0);
  }
  ::close(sv[1]);
  std::string reply = readAll(sv[0]);
  ::close(sv[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(reply, kPingReply);
  EXPECT_EQ(d.terminate(), 0);
}

TEST_F(DaemonProcess, ManyClientsAtOnceAreAllAnswered) {
  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  constexpr int kClients = 200;  // beyond the 64 served at once: the rest wait
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    // Each thread writes only its own index of replies, and the vector is sized before any thread
    // starts.
    clients.emplace_back([&replies, i] { replies[i] = exchange("{\"op\":\"ping\"}\n"); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; i++) EXPECT_EQ(replies[i], kPingReply) << i;
  EXPECT_EQ(d.terminate(), 0);
}

TEST_F(DaemonProcess, SilentClientsAreClosedAndCannotStarveOthers) {
  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  // Every serving slot taken by a client that never writes.
  std::vector<int> silent;
  // Opens 64 connections that never send a byte.
  for (int i = 0; i < 64; i++) {
    int fd = connectSocket();
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The pause gives the daemon time to accept all 64 before the ping connects.
  std::this_thread::sleep_for(200ms);
  // This request waits in the listen queue until the read limit frees the slots.
  EXPECT_EQ(exchange("{\"op\":\"ping\"}\n"), kPingReply);
  for (int fd : silent) {
    EXPECT_EQ(receiveAll(fd), "") << "a silent client gets no reply, only the close";
    ::close(fd);
  }
  EXPECT_EQ(d.terminate(), 0);
}

// --- the client against the real daemon -------------------------------------------

struct ctlCase {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

// With --json the raw reply line goes to stdout. On a daemon error the client exits 1 and also
// writes the error to stderr.
TEST_F(DaemonProcess, ClientAgainstTheDaemon) {
  runningDaemon d;
  ASSERT_TRUE(d.ready()) << d.log();
  const std::string usagePrefix = "usage: ordalinectl";
  const std::vector<ctlCase> cases = {
      {{"ping"}, 0, "ordaline-macos " ORDALINE_VERSION_TEXT "\n", ""},
      {{"--json", "ping"}, 0, kPingReply, ""},
      {{"list"}, 0, "no tunnels running\n", ""},
      {{"--json", "list"}, 0, "{\"ok\":true}\n", ""},
      {{"stats", "abcdefghijklmnop"}, 1, "", "ordalinectl: invalid tunnel name\n"},
      {{"--json", "stats", "abcdefghijklmnop"},
       1,
       "{\"ok\":false,\"error\":\"invalid tunnel name\"}\n",
       "ordalinectl: invalid tunnel name\n"},
      {{"up", "home", "/nonexistent/home.conf"},
       1,
       "",
       "ordalinectl: cannot read /nonexistent/home.conf: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    finished f = runCtl(c.args);
    EXPECT_EQ(f.status, c.status) << c.args.back();
    EXPECT_EQ(f.out, c.out) << c.args.back();
    EXPECT_EQ(f.err, c.err) << c.args.back();
  }
  // The configuration text from standard input and from a file reaches the daemon
  // whole: the configuration parser's own messages come back.
  EXPECT_EQ(runCtl({"up", "home", "-"}, "[Interface]\nPrivateKey = abc\n").err,
            "ordalinectl: line 2: key must be 32 bytes base64\n");
  // The file-based config gets a different parser message than the stdin one, so it was the file's
  // contents that reached the daemon.
  std::string file = "/tmp/ordaline-ctl-test." + std::to_string(::getpid()) + ".conf";
  std::ofstream(file) << "[Interface]\nAddress = 10.0.0.2/32\n";
  finished fromFile = runCtl({"up", "home", file});
  fs::remove(file);
  EXPECT_EQ(fromFile.status, 1);
  EXPECT_EQ(fromFile.err, "ordalinectl: config: [Interface] needs PrivateKey and Address\n");
  // down on a tunnel that was never brought up is expected to report success.
  finished down = runCtl({"down", "home"});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, "home is down\n");

  // Each malformed command, including an option placed after the command, must exit 2 with stderr
  // starting with the usage text.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{},
                                                                            {"up", "home"},
                                                                            {"down"},
                                                                            {"list", "x"},
                                                                            {"--yaml", "ping"},
                                                                            {"reboot"},
                                                                            {"ping", "--json"}}) {
    finished f = runCtl(bad);
    EXPECT_EQ(f.status, 2) << bad.size();
    EXPECT_EQ(f.err.rfind(usagePrefix, 0), 0u) << f.err;
  }
  EXPECT_EQ(d.terminate(), 0);
}

// The client must tell a missing socket file apart from a socket file with no listener. The second
// case reuses the stale-socket setup from StaleSocketIsReplaced.
TEST_F(DaemonProcess, ClientSaysWhenTheDaemonIsNotThere) {
  finished missing = runCtl({"ping"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, std::string("ordalinectl: cannot reach the daemon at ") + kSocket +
                             ": the socket does not exist (is ordaline-macos running?)\n");

  fs::create_directories(kSocketDir);
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  finished refused = runCtl({"list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, std::string("ordalinectl: cannot reach the daemon at ") + kSocket +
                             ": nothing is listening on the socket (is ordaline-macos running?)\n");
}

}  // namespace
