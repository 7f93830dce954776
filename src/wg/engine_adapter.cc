/*
 * Adapts the in-process device to the registry's engine interface. createTun opens a system TUN
 * and wraps it in a tunHandle. createDevice takes the TUN back out of that handle and builds a
 * device on it with a new UDP bind and a logger that prefixes the tunnel name. It returns a
 * deviceHandle that turns an ipcError into an Error and closes the device when it is destroyed.
 */
#include "wg/engine_adapter.h"

#include "platform/tun.h"
#include "wg/device.h"

namespace ordaline::wg {
namespace {

constexpr const char* kTunNameTemplate = "utun%d";  // the system picks the number

class tunHandle final : public tunInterface {
 public:
  explicit tunHandle(std::unique_ptr<tunDevice> dev) : dev_(std::move(dev)) {}
  Result<std::string> name() override {
    if (!dev_) return Result<std::string>::fail("interface is closed");
    return {dev_->name(), {}};
  }
  void close() override { dev_.reset(); }  // the descriptor closes; the interface goes
  // Hands the TUN over to createDevice; afterwards name() fails as it does after close().
  std::unique_ptr<tunDevice> release() { return std::move(dev_); }

 private:
  std::unique_ptr<tunDevice> dev_;
};

// Stands in for a TUN that was closed, or that another engine made, so that making a
// device cannot fail; such a device carries no packets.
class closedTun final : public tunDevice {
 public:
  const std::string& name() const override { return name_; }
  int mtu() const override { return 1420; }
  int readPackets(uint8_t* const*, size_t, size_t*, int) override { return -1; }
  int writePackets(const uint8_t* const*, const size_t*, int) override { return -1; }
  int pollFd() const override { return -1; }
  void close() override {}

 private:
  std::string name_;
};

class deviceHandle final : public engineDevice {
 public:
  explicit deviceHandle(std::unique_ptr<device> dev) : dev_(std::move(dev)) {}
  // Closing here means that dropping the last shared reference stops the device; an earlier
  // close() is harmless because device::close is idempotent.
  ~deviceHandle() override { dev_->close(); }

  Error ipcSet(std::string_view text) override {
    ipcError e = dev_->ipcSet(text);
    // Only the message is carried into the Error; the errno code of the refusal is not.
    if (e) return Error(e.message);
    return {};
  }
  Error up() override { return dev_->up(); }
  Result<SecretString> ipcGet() override { return dev_->ipcGet(); }
  void close() override { dev_->close(); }

 private:
  std::unique_ptr<device> dev_;
};

class inProcessEngine final : public engine {
 public:
  Result<std::unique_ptr<tunInterface>> createTun(int mtu) override {
    auto tun = createTunDevice(kTunNameTemplate, mtu);
    if (tun.err) return Result<std::unique_ptr<tunInterface>>::fail(tun.err);
    return {std::make_unique<tunHandle>(std::move(tun.value)), {}};
  }

  std::shared_ptr<engineDevice> createDevice(std::unique_ptr<tunInterface> tun,
                                             const std::string& tunnelName, logger log) override {
    std::unique_ptr<tunDevice> dev;
    // Only a tunHandle yields a TUN. An interface of another type, or a handle already closed or
    // released, leaves dev empty and falls through to closedTun.
    if (auto* ours = dynamic_cast<tunHandle*>(tun.get())) dev = ours->release();
    if (!dev) dev = std::make_unique<closedTun>();
    deviceOptions opts;
    std::string prefix = "[" + tunnelName + "] ";
    // The prefix and the outer logger are captured by value. With an empty outer logger every line
    // is dropped; with tunnel "home" a line reads "[home] " followed by the text.
    opts.log = [prefix, log](std::string_view line) {
      if (log) log(prefix + std::string(line));
    };
    return std::make_shared<deviceHandle>(
        std::make_unique<device>(std::move(dev), newUdpBind(), std::move(opts)));
  }
};

}  // namespace

std::unique_ptr<engine> newEngine() {
  return std::make_unique<inProcessEngine>();
}

}  // namespace ordaline::wg
