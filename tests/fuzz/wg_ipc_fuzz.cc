// The configuration protocol's set text: parsed, applied to a device, and read back.
#include <cstdint>
#include <string_view>

#include "../wg/engine_fakes.h"

using namespace ordaline::wg;
using namespace ordaline::wg::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fakeNet* net = new fakeNet();
  fakeNode node(*net, std::make_shared<fakeClock>(), "10.0.0.1", "utunF");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ipcConfig parsed;
  parseIpcSet(text, parsed);
  node.dev->ipcSet(text);
  node.dev->up();
  node.dev->ipcSet(text);
  auto got = node.dev->ipcGet();
  // Whatever was accepted reads back as a text the parser takes again.
  if (!got.err) {
    ipcConfig again;
    std::string_view back = got.value.view();
    // The get form carries read-only keys; only check it does not crash the parser.
    parseIpcSet(back, again);
  }
  return 0;
}
