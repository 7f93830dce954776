// The engine as the registry uses it, over a TUN it did not make (so no root is
// needed): configure, bring up, read the status, close; reads after close fail.
#include "wg/engine_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fakes.h"

namespace ordaline::wg::testing {
namespace {

class foreignTun final : public tunInterface {
 public:
  Result<std::string> name() override { return {"utun9", {}}; }
  void close() override {}
};

TEST(EngineAdapter, DeviceLifecycleAndStatusAfterClose) {
  auto eng = newEngine();
  std::vector<std::string> lines;
  auto dev = eng->createDevice(std::make_unique<foreignTun>(), "home",
                               [&](std::string_view l) { lines.emplace_back(l); });
  keyPair self = newKeyPair(), other = newKeyPair();
  Error refused = dev->ipcSet("private_key=" + self.privHex() + "\nendpoint=1.2.3.4:5\n");
  EXPECT_EQ(refused.message(), "unknown key \"endpoint\"");
  ASSERT_FALSE(dev->ipcSet("private_key=" + self.privHex() + "\npublic_key=" + other.pubHex() +
                           "\nallowed_ip=10.0.0.0/8\n"));
  ASSERT_FALSE(dev->up());
  auto status = dev->ipcGet();
  ASSERT_FALSE(status.err);
  EXPECT_NE(status.value.view().find("public_key=" + other.pubHex() + "\n"), std::string::npos);
  EXPECT_NE(status.value.view().find("rx_bytes=0\n"), std::string::npos);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)dev->ipcGet();
  });
  dev->close();
  dev->close();
  stop = true;
  reader.join();
  EXPECT_EQ(dev->ipcGet().err.message(), "device is closed");
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace ordaline::wg::testing
