// A TUN interface: the operating system's side of a tunnel. Packets the system routes
// into the interface are read here; packets written here enter the system's stack.
// Reads and writes work in batches so the engine pays per batch, not per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace ordaline {

class tunDevice {
 public:
  virtual ~tunDevice() = default;

  // The name the system gave the interface (the template's "%d" filled in).
  virtual const std::string& name() const = 0;
  virtual int mtu() const = 0;

  // Reads up to `count` waiting packets without blocking. bufs[i] has room for
  // `capacity` bytes; sizes[i] receives the length of packet i. Returns how many
  // packets were read (0 when none waits), or -1 when the device failed or is closed.
  virtual int readPackets(uint8_t* const* bufs, size_t capacity, size_t* sizes, int count) = 0;

  // Writes `count` packets (each one IP packet); returns how many were written, or -1
  // when the device failed or is closed. A packet the system refuses is skipped.
  virtual int writePackets(const uint8_t* const* packets, const size_t* sizes, int count) = 0;

  // A descriptor that polls readable while packets wait, or -1 when the device has
  // none (in-memory fakes, which are driven directly).
  virtual int pollFd() const = 0;

  // Closes the device; the interface disappears. Idempotent. No other call may run
  // concurrently with close(): the owner stops its readers first.
  virtual void close() = 0;
};

// Creates a TUN interface from a name template ("utun%d": the system picks the
// number), sets its MTU, and returns it non-blocking. Errors say what failed.
Result<std::unique_ptr<tunDevice>> createTunDevice(const std::string& nameTemplate, int mtu);

}  // namespace ordaline
