// The buffers one thread of a device works through: a fixed set, made once, so the
// packet path allocates nothing per packet.
#pragma once

#include <memory>

#include "wg/device.h"

namespace ordaline::wg {

constexpr int kBatchPackets = 128;  // packets per batch (TUN reads, UDP calls)
// Room for the largest datagram the network may hand us (a peer's MTU may exceed ours).
constexpr size_t kReceiveBufferBytes = 65536;

struct device::txBatch {
  explicit txBatch(size_t mtu)
      // Header before the packet; padding and the tag after it.
      : capacity(kDataHeaderSize + mtu + kPaddingMultiple + kAeadTagSize),
        storage(new uint8_t[capacity * kBatchPackets]) {
    for (int i = 0; i < kBatchPackets; i++) {
      buf[i] = storage.get() + capacity * static_cast<size_t>(i);
      plain[i] = buf[i] + kDataHeaderSize;
    }
  }
  size_t plainCapacity() const {
    return capacity - kDataHeaderSize - kPaddingMultiple - kAeadTagSize;
  }

  size_t capacity;
  std::unique_ptr<uint8_t[]> storage;
  uint8_t* buf[kBatchPackets];
  uint8_t* plain[kBatchPackets];
  size_t size[kBatchPackets];

  // Packets that go out, by buffer: the session, its counter, where to.
  int count = 0;
  int which[kBatchPackets];
  std::shared_ptr<session> sess[kBatchPackets];
  uint64_t counter[kBatchPackets];
  datagram out[kBatchPackets];
};

struct device::rxBatch {
  rxBatch() : storage(new uint8_t[kReceiveBufferBytes * kBatchPackets]) {}
  void reset() {
    for (int i = 0; i < kBatchPackets; i++) {
      in[i].data = storage.get() + kReceiveBufferBytes * static_cast<size_t>(i);
      in[i].size = kReceiveBufferBytes;
      in[i].truncated = false;
    }
  }

  std::unique_ptr<uint8_t[]> storage;
  datagram in[kBatchPackets];

  // Data messages of the batch.
  int dataCount = 0;
  int which[kBatchPackets];
  std::shared_ptr<session> sess[kBatchPackets];
  bool opened[kBatchPackets];

  // Packets for the TUN.
  int tunCount = 0;
  const uint8_t* tunPacket[kBatchPackets];
  size_t tunSize[kBatchPackets];
};

}  // namespace ordaline::wg
