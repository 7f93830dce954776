// Wire layout of the messages and the padding rule of transport packets.
#include "wg/messages.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace ordaline::wg {
namespace {

TEST(Messages, FieldOffsetsOnTheWire) {
  // Offsets as the protocol lays the messages out; mac1 and mac2 close both handshakes.
  EXPECT_EQ(offsetof(MessageInitiation, sender), 4u);
  EXPECT_EQ(offsetof(MessageInitiation, ephemeral), 8u);
  EXPECT_EQ(offsetof(MessageInitiation, encryptedStatic), 40u);
  EXPECT_EQ(offsetof(MessageInitiation, encryptedTimestamp), 88u);
  EXPECT_EQ(offsetof(MessageInitiation, mac1), kInitiationMac1Offset);
  EXPECT_EQ(offsetof(MessageInitiation, mac2), 132u);
  EXPECT_EQ(offsetof(MessageResponse, sender), 4u);
  EXPECT_EQ(offsetof(MessageResponse, receiver), 8u);
  EXPECT_EQ(offsetof(MessageResponse, ephemeral), 12u);
  EXPECT_EQ(offsetof(MessageResponse, encryptedNothing), 44u);
  EXPECT_EQ(offsetof(MessageResponse, mac1), kResponseMac1Offset);
  EXPECT_EQ(offsetof(MessageCookieReply, receiver), 4u);
  EXPECT_EQ(offsetof(MessageCookieReply, nonce), 8u);
  EXPECT_EQ(offsetof(MessageCookieReply, encryptedCookie), 32u);
  EXPECT_EQ(offsetof(MessageDataHeader, counter), 8u);
}

TEST(Messages, IntegersAreLittleEndianAfterTheTypeByte) {
  uint8_t header[kDataHeaderSize];
  writeDataHeader(header, 0x11223344, 0x0102030405060708);
  const uint8_t want[kDataHeaderSize] = {4,    0,    0,    0,    0x44, 0x33, 0x22, 0x11,
                                         0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  for (size_t i = 0; i < kDataHeaderSize; i++) EXPECT_EQ(header[i], want[i]) << "byte " << i;
  EXPECT_EQ(messageTypeOf(header), uint32_t(MessageType::data));
  EXPECT_EQ(loadLe32(header + 4), 0x11223344u);
  EXPECT_EQ(loadLe64(header + 8), 0x0102030405060708u);

  MessageInitiation init;
  init.type.set(uint32_t(MessageType::initiation));
  init.sender.set(0xa1b2c3d4);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&init);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0) << "reserved bytes are zero";
  EXPECT_EQ(bytes[4], 0xd4);
  EXPECT_EQ(bytes[7], 0xa1);
}

TEST(Messages, PaddingToSixteenWithinTheMtu) {
  struct Case {
    size_t length, mtu, padding;
  };
  // clang-format off
  const Case cases[] = {
      {0, 1420, 0},      // keepalive: nothing to pad
      {1, 1420, 15},
      {16, 1420, 0},
      {17, 1420, 15},
      {1404, 1420, 4},   // 1408
      {1417, 1420, 3},   // 1432 would pass the MTU: pad only to it
      {1420, 1420, 0},
      {1500, 1420, 0},   // larger than the MTU: never negative
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(paddingFor(c.length, c.mtu), c.padding) << c.length << " in MTU " << c.mtu;
  }
}

}  // namespace
}  // namespace ordaline::wg
