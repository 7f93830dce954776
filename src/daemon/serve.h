// The control socket's server side: the accept loop, and one connection served from its
// request line to its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/secret.h"
#include "daemon/auth.h"
#include "daemon/protocol.h"
#include "tunnel/registry.h"

namespace ordaline {

// Bytes asked of the socket per read.
constexpr size_t kReadBufferBytes = 256 * 1024;
// The longest request line, its newline included: room for a 65,536-byte configuration
// text written as a JSON string with every byte escaped ("\u00XX", 6 bytes each), and
// the rest of the request.
constexpr size_t kMaxLineBytes = 1024 * 1024;
// A request line not complete within this time is closed without a reply.
constexpr std::chrono::milliseconds kReadTimeout{10'000};
// Connections served at once; further ones wait in the listen queue.
constexpr int kMaxConnections = 64;
// Pause before the next accept when descriptors or memory are exhausted.
constexpr std::chrono::milliseconds kAcceptPause{100};

enum class lineStatus {
  line,      // bytes up to and including the first newline, or all bytes before the end
  closed,    // the stream ended or failed before any byte
  tooLong,   // no newline within the bound
  timedOut,  // the line was not complete in time
};

struct lineResult {
  lineStatus status = lineStatus::closed;
  SecretString bytes;  // the line, when status is line
};

// Reads the first line from `fd`, waiting at most `timeout` in all.
lineResult readRequestLine(int fd, std::chrono::milliseconds timeout, size_t maxBytes);

// Decides one request. Never fails: every failure is a reply with ok false. `fd` is
// passed only so that the authorizer can read the caller's credentials.
response handle(const std::string& op, const std::string& name, const SecretString& config, int fd,
                tunnels& reg, authorizer& auth);

// Serves one connection completely (one request, one reply) and closes it.
void serve(int fd, tunnels& reg, authorizer& auth);

// Accepts connections for ever, each served on a task of its own, at most
// kMaxConnections at once. Once the listener is shut down it waits for the signal
// task to end the process.
[[noreturn]] void acceptLoop(int listener, tunnels& reg, authorizer& auth);

}  // namespace ordaline
