/*
 * Checks the bodies of four channel packets in three ways: a round trip through the shared codec
 * helper, a byte-for-byte comparison with hand-built frames, and a decode of a malformed body. The
 * first two complement each other, since a round trip cannot notice an error made alike in writing
 * and reading. The number given to the helper is the packet's uri, and it returns in the expected
 * frames under service 410.
 */
#include "pyx/channel/channel_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "packet_test_support.h"

namespace zorva::pyx {
namespace {

using ::zorva::pyx::testing::ByteBuilder;
using ::zorva::pyx::testing::Bytes;
using ::zorva::pyx::testing::checkCodec;
using ::zorva::pyx::testing::packed;
using ::zorva::pyx::testing::roundTrip;

TEST(ChannelPacketsTest, EveryPacketRoundTripsAndRejectsPrefixes) {
  PyxJoinChannelRequestPacket join;
  // Eight different bytes, so a lost or misplaced half would change the value.
  join.seq = 0x0102030405060708ull;
  join.channel = "room";
  checkCodec(join, 31);

  PyxJoinChannelResponsePacket response;
  response.seq = 77;
  response.channel = "room";
  // Above the signed 32-bit range, so the code has to come back as unsigned.
  response.code = 0xfffffffe;
  checkCodec(response, 33);
  EXPECT_EQ(0xfffffffeu, roundTrip(response).code);

  PyxChannelKickedOutPacket kicked;
  kicked.channel = "room";
  kicked.code = 5;
  checkCodec(kicked, 35);

  PyxLeaveChannelRequestPacket leave;
  leave.channel = "room";
  leave.seq = 9;
  checkCodec(leave, 230);
}

// The exact layouts: u64 and string order differ between the join and the
// leave, which a swapped pair of fields would still round-trip.
TEST(ChannelPacketsTest, LayoutsAreTheWireTables) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  PyxJoinChannelRequestPacket join;
  join.seq = 5;
  join.channel = "c1";
  PyxJoinChannelResponsePacket response;
  response.seq = 6;
  response.channel = "c1";
  response.code = 2;
  PyxChannelKickedOutPacket kicked;
  kicked.channel = "c1";
  kicked.code = 3;
  PyxLeaveChannelRequestPacket leave;
  leave.channel = "c1";
  leave.seq = 7;
  // The join puts the u64 5 before "c1", while the leave puts "c1" before the u64 7.
  const Case cases[] = {
      {"join", packed(join), ByteBuilder::framed(410, 31, ByteBuilder().u64(5).str("c1"))},
      {"response", packed(response),
       ByteBuilder::framed(410, 33, ByteBuilder().u64(6).str("c1").u32(2))},
      {"kicked", packed(kicked), ByteBuilder::framed(410, 35, ByteBuilder().str("c1").u32(3))},
      {"leave", packed(leave), ByteBuilder::framed(410, 230, ByteBuilder().str("c1").u64(7))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.actual);
  }
}

// A name length past the bytes that remain fails the read without reading
// past them.
TEST(ChannelPacketsTest, OverLongNameLengthFailsTheRead) {
  // The name claims 0x7000 = 28672 bytes, but only 6 follow: "ab" and the u32. There is no frame
  // header, as unmarshallBody is called directly.
  const Bytes body = ByteBuilder().u64(1).u16(0x7000).raw("ab", 2).u32(0).bytes();
  ::commons::unpacker up(body.data(), body.size());
  PyxJoinChannelResponsePacket decoded;
  decoded.unmarshallBody(up);
  // The failure is read from the unpacker, which keeps it after the body call.
  EXPECT_FALSE(up.ok());
}

}  // namespace
}  // namespace zorva::pyx
