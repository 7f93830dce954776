/*
 * Tests request handling at three levels: readRequestLine reads one bounded line, handle answers
 * one decoded request against a registry and an authorizer, and serve runs a whole exchange on a
 * connection. socketPair gives a connected Unix stream pair whose client end the test drives and
 * whose server end goes to the code under test. In the Handle fixture every command fails, so
 * nothing can start and group lookups fail. The cases check which ops need authorization, that
 * authorization comes before name checks, and what a client receives for good, bad and missing
 * input.
 */
#include "daemon/serve.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../platform/peer_child.h"
#include "daemon/version.h"

namespace ordaline {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotAuthorized =
    "not authorized: an administrator account (or the morvantis-connect group) is required";

// Both ends are closed on destruction unless set to -1, as Serve does after handing its end on; if
// socketpair fails, both stay -1.
struct socketPair {
  int client = -1;
  int server = -1;
  socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = fds[0];
      server = fds[1];
    }
  }
  ~socketPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  // Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer an error
  // return instead of SIGPIPE, and any error or zero ends the loop without a report.
  void send(const std::string& data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(client, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Half-closes the client end, so the server sees end of stream while the client can still read
  // the reply.
  void endSending() const { ::shutdown(client, SHUT_WR); }
  // Reads until the server closes or an error, so it returns only after the server end is closed.
  std::string receiveAll() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// endStream half-closes after sending; without it a short input leaves the reader waiting for the
// 200 ms timeout.
struct lineCase {
  const char* what;
  std::string sent;
  bool endStream;
  lineStatus status;
  std::string line;
};

class ReadRequestLine : public ::testing::TestWithParam<lineCase> {};

// The bound in these cases is 16 bytes, the newline included.
TEST_P(ReadRequestLine, Table) {
  const lineCase& c = GetParam();
  socketPair p;
  p.send(c.sent);
  if (c.endStream) p.endSending();
  lineResult got = readRequestLine(p.server, 200ms, 16);
  EXPECT_EQ(got.status, c.status) << c.what;
  EXPECT_EQ(std::string(got.bytes.view()), c.line) << c.what;
}

// A 16-byte bound counts the newline, so 15 a's plus a newline fit but 16 a's plus a newline do
// not. Without a newline, 16 bytes then end of stream is still a line, while 40 bytes overflow. A
// partial line that times out returns no bytes, and end of stream before any byte is closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequestLine,
    ::testing::Values(
        lineCase{"one line", "abc\n", false, lineStatus::line, "abc\n"},
        lineCase{"only the first of two lines", "abc\ndef\n", false, lineStatus::line, "abc\n"},
        lineCase{"empty line", "\n", false, lineStatus::line, "\n"},
        lineCase{"cut short by the end", "abc", true, lineStatus::line, "abc"},
        lineCase{"nothing before the end", "", true, lineStatus::closed, ""},
        lineCase{"line exactly at the bound", std::string(15, 'a') + "\n", false, lineStatus::line,
                 std::string(15, 'a') + "\n"},
        lineCase{"newline one past the bound", std::string(16, 'a') + "\n", false,
                 lineStatus::tooLong, ""},
        lineCase{"no newline beyond the bound", std::string(40, 'a'), false, lineStatus::tooLong,
                 ""},
        lineCase{"bound reached, then the end", std::string(16, 'a'), true, lineStatus::line,
                 std::string(16, 'a')},
        lineCase{"incomplete line, client silent", "abc", false, lineStatus::timedOut, ""},
        lineCase{"client silent", "", false, lineStatus::timedOut, ""}));

// Exactly kMaxLineBytes must arrive whole with the newline last, and one byte more is tooLong. The
// writer has its own thread because send may block until the reader drains the socket.
TEST(ReadRequestLineLarge, MegabyteLineIsReadWholeAndOneMoreByteIsTooLong) {
  for (size_t size : {kMaxLineBytes, kMaxLineBytes + 1}) {
    socketPair p;
    std::string line(size - 1, 'x');
    line += '\n';
    std::thread writer([&] { p.send(line); });
    lineResult got = readRequestLine(p.server, 10s, kMaxLineBytes);
    ::shutdown(p.server, SHUT_RDWR);  // releases a writer still blocked on the rest
    writer.join();
    if (size == kMaxLineBytes) {
      EXPECT_EQ(got.status, lineStatus::line);
      EXPECT_EQ(got.bytes.size(), size);
    } else {
      EXPECT_EQ(got.status, lineStatus::tooLong);
    }
  }
}

// A registry with nothing running and an authorizer whose group lookup fails, so that
// only root is admitted.
class Handle : public ::testing::Test {
 protected:
  // Every command fails with "<name>: not here", so the registry cannot start anything and the
  // authorizer's lookups fail.
  Handle() {
    runner refuse = [](const std::string& name, const std::vector<std::string>&) {
      return RunResult{"", Error(name + ": not here")};
    };
    reg = newTunnels(refuse, "/nonexistent/tunnels", [](std::string_view) {});
    auth = newAuthorizer(refuse);
  }

  // Sends a fixed config text and, unless fd is given, the server end of self, whose peer is this
  // process; handle reads the caller's credentials from that descriptor.
  response ask(const std::string& op, const std::string& name = "", int fd = -1) {
    return handle(op, name, SecretString("[Interface]"), fd < 0 ? self.server : fd, *reg, *auth);
  }

  // A connection whose peer is the unprivileged user nobody (taking that identity
  // needs root).
  int nobody() { return testing::connectAs({65534, 65534, {}}); }
  bool root() const { return ::geteuid() == 0; }

  std::unique_ptr<tunnels> reg;
  std::unique_ptr<authorizer> auth;
  socketPair self;  // the peer is this test process
};

TEST_F(Handle, PingAnswersTheVersion) {
  response r = ask("ping");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Version, versionText());
  EXPECT_EQ(encodeResponse(r), std::string("{\"ok\":true,\"version\":\"") + versionText() + "\"}");
}

// An empty Running list is left out of the encoding, like the other empty fields.
TEST_F(Handle, ListWithNothingRunningHasNoRunningKey) {
  response r = ask("list");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(encodeResponse(r), "{\"ok\":true}");
}

TEST_F(Handle, ListNamesTheRunningTunnels) {
  for (const char* name : {"home", "work"}) {
    auto t = std::make_unique<tunnel>();
    t->name = name;
    reg->up[name] = std::move(t);
  }
  response r = ask("list");
  // Sorted before comparing, since this test does not rely on the order running() returns.
  EXPECT_TRUE(r.OK);
  std::vector<std::string> names = r.Running;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"home", "work"}));
}

// Ops match case-sensitively and without trimming, and an empty op is unknown too.
TEST_F(Handle, OpsMatchExactly) {
  for (const char* op : {"", "PING", "Ping", "pong", "list ", "up\n"}) {
    response r = ask(op, "home");
    EXPECT_FALSE(r.OK) << op;
    EXPECT_EQ(r.Error, "unknown op") << op;
  }
}

// The sixteen-letter name is refused along with empty, slash and space names, so a valid name is
// at most fifteen characters.
TEST_F(Handle, StatsChecksTheName) {
  for (const char* name : {"", "abcdefghijklmnop", "a/b", "a b"}) {
    response r = ask("stats", name);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "invalid tunnel name") << name;
  }
}

// The error is compared with a direct call, so the test holds whatever the registry's wording is.
TEST_F(Handle, StatsPassesTheRegistryErrorOn) {
  Result<statsResult> direct = reg->stats("home");
  ASSERT_TRUE(direct.err);
  response r = ask("stats", "home");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, direct.err.message());
}

// As root the caller passes authorization, so the name check is what fails.
TEST_F(Handle, DownChecksTheNameAfterAuthorization) {
  if (!root()) GTEST_SKIP() << "the test process must be an admitted caller";
  response r = ask("down", "abcdefghijklmnop");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "invalid tunnel name");
}

// For up and down, a valid and an invalid name both get the authorizer's message, so authorization
// is checked before the name.
TEST_F(Handle, UnauthorizedCallerGetsTheAuthorizerMessageFirst) {
  if (!root()) GTEST_SKIP() << "needs root to connect as another user";
  for (const char* op : {"up", "down"}) {
    for (const char* name : {"home", "abcdefghijklmnop"}) {
      int fd = nobody();
      ASSERT_GE(fd, 0);
      response r = ask(op, name, fd);
      ::close(fd);
      EXPECT_FALSE(r.OK);
      EXPECT_EQ(r.Error, kNotAuthorized) << op << " " << name;
    }
  }
}

// ping, list and stats skip authorization: stats with a bad name reports the name, not the caller.
TEST_F(Handle, UnauthorizedCallerMayStillPingListAndStats) {
  if (!root()) GTEST_SKIP() << "needs root to connect as another user";
  int fd = nobody();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ask("ping", "", fd).OK);
  EXPECT_TRUE(ask("list", "", fd).OK);
  EXPECT_EQ(ask("stats", "abcdefghijklmnop", fd).Error, "invalid tunnel name");
  ::close(fd);
}

// A pipe has no peer credentials, so down is refused before any registry work.
TEST_F(Handle, CallerWithoutCredentialsCannotChangeAnything) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not a socket: no peer credentials to read
  response r = ask("down", "home", fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(r.Error, "cannot identify caller");
}

// Compared with a direct upFromText on the same name and text, so the test holds whichever outcome
// the registry gives.
TEST_F(Handle, UpReportsTheRegistryOutcome) {
  if (!root()) GTEST_SKIP() << "the test process must be an admitted caller";
  // up reports what the registry did, never a bare ok for work that was not done.
  response up = ask("up", "home");
  Error direct = reg->upFromText("home", "[Interface]");
  EXPECT_EQ(up.OK, !direct);
  EXPECT_EQ(up.Error, direct.message());
}

// serve over a connected pair: the whole exchange as a client sees it.
struct serveCase {
  const char* what;
  std::string sent;
  bool endStream;
  std::string reply;  // empty: no reply at all
};

// Reuses Handle's registry and authorizer and adds the table parameter.
class Serve : public Handle, public ::testing::WithParamInterface<serveCase> {};

// serve closes the server descriptor itself, so p.server is cleared to keep ~socketPair from
// closing it twice; serve finishes before the client reads.
TEST_P(Serve, Table) {
  const serveCase& c = GetParam();
  socketPair p;
  p.send(c.sent);
  if (c.endStream) p.endSending();
  int server = p.server;
  p.server = -1;  // serve closes it
  serve(server, *reg, *auth);
  EXPECT_EQ(p.receiveAll(), c.reply) << c.what;
}

// The replies show several rules. Each reply ends in a newline, and only the first request on a
// connection is answered. An unreadable line gives "bad request", while null decodes to an empty
// op and gives "unknown op". A connection closed before any byte gets no reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, Serve,
    ::testing::Values(
        serveCase{"ping", "{\"op\":\"ping\"}\n", false,
                  std::string("{\"ok\":true,\"version\":\"") + "20261106.0001" + "\"}\n"},
        serveCase{"ping without newline, then half-close", "{\"op\":\"ping\"}", true,
                  "{\"ok\":true,\"version\":\"20261106.0001\"}\n"},
        serveCase{"two requests: only the first", "{\"op\":\"list\"}\n{\"op\":\"ping\"}\n", false,
                  "{\"ok\":true}\n"},
        serveCase{"empty line", "\n", false, "{\"ok\":false,\"error\":\"bad request\"}\n"},
        serveCase{"not JSON", "hello\n", false, "{\"ok\":false,\"error\":\"bad request\"}\n"},
        serveCase{"null", "null\n", false, "{\"ok\":false,\"error\":\"unknown op\"}\n"},
        serveCase{"capital key, capital op", "{\"OP\":\"PING\"}\n", false,
                  "{\"ok\":false,\"error\":\"unknown op\"}\n"},
        serveCase{"closed before any byte", "", true, ""}));

}  // namespace
}  // namespace ordaline
