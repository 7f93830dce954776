// What the registry needs of a WireGuard engine: seven operations, in the order a
// tunnel's start uses them. The daemon uses the in-process engine (wg/); unit tests
// use fakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "daemon/log.h"

namespace ordaline {

// A TUN interface created for one tunnel, before an engine device owns it.
class tunInterface {
 public:
  virtual ~tunInterface() = default;
  // 2. The name the system gave the interface ("utun" and a number).
  virtual Result<std::string> name() = 0;
  // Closes the interface (it disappears); used when a later step of start fails
  // before a device owns it.
  virtual void close() = 0;
};

// One engine device: a TUN interface, its UDP sockets and the protocol's tasks.
class engineDevice {
 public:
  virtual ~engineDevice() = default;
  // 4. Applies a configuration text (key=value lines); an error when refused, in
  // which case nothing of the text took effect.
  virtual Error ipcSet(std::string_view text) = 0;
  // 5. Brings the device up.
  virtual Error up() = 0;
  // 6. The status text (the get form); an error once the device is closed. Safe to
  // call while another task closes the device.
  virtual Result<SecretString> ipcGet() = 0;
  // 7. Closes the TUN (the interface disappears) and the UDP sockets. Idempotent.
  virtual void close() = 0;
};

class engine {
 public:
  virtual ~engine() = default;
  // 1. Creates a TUN interface named from the template "utun" (the system picks the
  // number) with the given MTU.
  virtual Result<std::unique_ptr<tunInterface>> createTun(int mtu) = 0;
  // 3. Creates the device over the TUN with the standard UDP transport and an
  // error-level logger whose lines start with "[" + tunnel name + "] ". Cannot fail.
  virtual std::shared_ptr<engineDevice> createDevice(std::unique_ptr<tunInterface> tun,
                                                     const std::string& tunnelName, logger log) = 0;
};

}  // namespace ordaline
