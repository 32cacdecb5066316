#include "pyx/message/message_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/fixed_prefix_check.h"
#include "packet_test_support.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/pyx_message.h"

namespace zorva::pyx {
namespace {

using ::zorva::pyx::testing::ByteBuilder;
using ::zorva::pyx::testing::Bytes;
using ::zorva::pyx::testing::checkCodec;
using ::zorva::pyx::testing::expectEveryPrefixRejected;
using ::zorva::pyx::testing::packed;
using ::zorva::pyx::testing::roundTrip;

PyxMessagePacket sampleMessage() {
  PyxMessagePacket p;
  p.instanceId = 0x1'0000'0000ull;
  p.dialogId = 77;
  p.seq = 3;
  p.flags = 0x4000'1004ull;
  p.publisher = "alice";
  p.target = "room-1";
  p.payload = std::string("\x00\x01hello", 7);
  p.properties = {{"customType", "chat"}};
  p.timestamp = 1700000000000ull;
  return p;
}

PyxHistoryResponsePacket sampleHistory() {
  PyxHistoryResponsePacket p;
  p.requestKey = "17_4294967296";
  p.reserved1 = 1;
  p.reserved2 = 2;
  p.channel = "room-1";
  p.entries = {{"alice", "one", 1, 1000, {{"customType", "a"}}}, {"bob", "two", 4, 2000, {}}};
  p.reserved3 = 3;
  p.code = 0;
  p.hasMore = 1;
  p.reserved4 = 4;
  p.newStart = 999;
  return p;
}

TEST(PyxMessagePacketsTest, EveryPacketRoundTripsAndRejectsPrefixes) {
  checkCodec(sampleMessage(), 31);

  PyxMessageAckPacket ack;
  ack.instanceId = 5;
  ack.dialogId = 6;
  ack.seq = 7;
  ack.code = 8;
  checkCodec(ack, 32);

  PyxHistoryRequestPacket req;
  req.requestKey = "17_4294967296";
  req.start = 2000;
  req.end = 1000;
  req.channel = "room-1";
  req.count = 100;
  req.channelKind = 1;
  checkCodec(req, 33);

  checkCodec(sampleHistory(), 34);
  PyxHistoryResponsePacket empty;
  checkCodec(empty, 35);
}

TEST(PyxMessagePacketsTest, MessageAndAckReadAndWriteTheSameThroughTheCheckedOncePath) {
  auto sameMessage = [](const PyxMessagePacket& a, const PyxMessagePacket& b) {
    return a.instanceId == b.instanceId && a.dialogId == b.dialogId && a.seq == b.seq &&
           a.flags == b.flags && a.publisher == b.publisher && a.target == b.target &&
           a.payload == b.payload && a.properties == b.properties && a.timestamp == b.timestamp;
  };
  PyxMessagePacket big = sampleMessage();
  big.payload.assign(40000, 'p');  // the three-byte prefixes
  for (const PyxMessagePacket& m : {PyxMessagePacket(), sampleMessage(), big}) {
    EXPECT_TRUE(testing_fixed_prefix::bothPathsAgree(m, sameMessage));
  }
  auto sameAck = [](const PyxMessageAckPacket& a, const PyxMessageAckPacket& b) {
    return a.instanceId == b.instanceId && a.dialogId == b.dialogId && a.seq == b.seq &&
           a.code == b.code;
  };
  PyxMessageAckPacket ack;
  ack.instanceId = UINT64_MAX;
  ack.dialogId = 0x0102030405060708ull;
  ack.seq = 7;
  ack.code = 0xfffffffe;
  EXPECT_TRUE(testing_fixed_prefix::bothPathsAgree(PyxMessageAckPacket(), sameAck));
  EXPECT_TRUE(testing_fixed_prefix::bothPathsAgree(ack, sameAck));
}

TEST(PyxMessagePacketsTest, MessagePacketHasTheExactLayout) {
  PyxMessagePacket p = sampleMessage();
  ByteBuilder body;
  body.u64(0x1'0000'0000ull)
      .u64(77)
      .u64(3)
      .u64(0x4000'1004ull)
      .str("alice")
      .str("room-1")
      .str(std::string("\x00\x01hello", 7))
      .length(1)
      .str("customType")
      .str("chat")
      .u64(1700000000000ull);
  EXPECT_EQ(ByteBuilder::framed(410, 100, body), packed(p));

  PyxMessageAckPacket ack;
  ack.instanceId = 1;
  ack.dialogId = 2;
  ack.seq = 3;
  ByteBuilder ackBody;
  ackBody.u64(1).u64(2).u64(3).u32(0);
  EXPECT_EQ(ByteBuilder::framed(410, 101, ackBody), packed(ack));
}

TEST(PyxMessagePacketsTest, HistoryResponseHasTheExactLayout) {
  PyxHistoryResponsePacket p;
  p.requestKey = "2_5";
  p.channel = "c";
  p.entries = {{"u", "m", 0x1001, 7, {}}};
  p.code = 4;
  p.hasMore = 1;
  p.newStart = 9;
  ByteBuilder body;
  body.str("2_5").u64(0).u64(0).str("c").length(1);
  body.str("u").str("m").u64(0x1001).u64(7).length(0);
  body.u64(0).u32(4).u8(1).u64(0).u64(9);
  EXPECT_EQ(ByteBuilder::framed(410, 634, body), packed(p));
}

TEST(PyxMessagePacketsTest, LongStringsUseTheThreeByteLengthForm) {
  struct Case {
    size_t size;
    size_t lengthBytes;
  };
  for (const Case c : {Case{32767, 2}, Case{40000, 3}}) {
    PyxMessagePacket p;
    p.payload.assign(c.size, 'x');
    const Bytes bytes = packed(p);
    // The payload's length sits after the prefix, the header, four u64 and two
    // empty strings.
    const size_t prefix = bytes.size() > 0x7fff ? 3 : 2;
    const size_t at = prefix + 4 + 32 + 2 + 2;
    if (c.lengthBytes == 2) {
      EXPECT_EQ(c.size, static_cast<size_t>(bytes[at] | (bytes[at + 1] << 8)));
      EXPECT_EQ('x', bytes[at + 2]);
    } else {
      EXPECT_EQ(0x80, bytes[at + 1] & 0x80);
      const size_t value = (bytes[at] | ((bytes[at + 1] & 0x7f) << 8)) | (bytes[at + 2] << 15);
      EXPECT_EQ(c.size, value);
      EXPECT_EQ('x', bytes[at + 3]);
    }
    EXPECT_EQ(c.size, roundTrip(p).payload.size());
  }
}

TEST(PyxMessagePacketsTest, OversizedCountsAndLengthsFail) {
  // An entry count of 40000 with one entry behind it.
  ByteBuilder body;
  body.str("1_2").u64(0).u64(0).str("c").length(40000);
  body.str("u").str("m").u64(0).u64(0).length(0);
  body.u64(0).u32(0).u8(0).u64(0).u64(0);
  ::commons::unpacker up(body.bytes().data(), body.bytes().size());
  PyxHistoryResponsePacket p;
  p.unmarshallBody(up);
  EXPECT_FALSE(up.ok());
  EXPECT_TRUE(p.entries.empty());

  // A property map claiming more pairs than the bytes hold.
  ByteBuilder msg;
  msg.u64(1).u64(2).u64(3).u64(0).str("a").str("b").str("p").length(0x7fff).str("k").str("v");
  msg.u64(0);
  ::commons::unpacker up2(msg.bytes().data(), msg.bytes().size());
  PyxMessagePacket m;
  m.unmarshallBody(up2);
  EXPECT_FALSE(up2.ok());
  EXPECT_TRUE(m.properties.empty());

  // A payload length beyond the body.
  ByteBuilder cut;
  cut.u64(1).u64(2).u64(3).u64(0).str("a").str("b").length(0x7fffff).raw("zz", 2);
  ::commons::unpacker up3(cut.bytes().data(), cut.bytes().size());
  PyxMessagePacket m2;
  m2.unmarshallBody(up3);
  EXPECT_FALSE(up3.ok());
  EXPECT_TRUE(m2.payload.empty());
}

TEST(PyxMessagePacketsTest, RequestIdIsTheLeadingDigitsOfTheKey) {
  EXPECT_EQ(17u, requestIdFromKey("17_4294967296"));
  EXPECT_EQ(18446744073709551615ull, requestIdFromKey("18446744073709551615_1"));
  EXPECT_EQ(0u, requestIdFromKey("18446744073709551616_1"));
  EXPECT_EQ(0u, requestIdFromKey("_17"));
  EXPECT_EQ(0u, requestIdFromKey(""));
  EXPECT_EQ(42u, requestIdFromKey("42"));
}

// ---- the message record and its flags ----

TEST(PyxMessageCodecTest, SenderFlagsPlaceEveryAttribute) {
  PyxMessage m;
  m.kind = kPyxKindChannelBinary;
  m.compression = kPyxCompressionZlib;
  m.encrypted = 1;
  m.overhead = 22;
  m.iteration = 2;
  const uint64_t expected = 4 | (1ull << 12) | (2ull << 14) | (1ull << 24) | (22ull << 25);
  EXPECT_EQ(expected, encodeMessageFlags(m));
  m.storeInHistory = 1;
  EXPECT_EQ(expected | (1ull << 30), encodeMessageFlags(m));

  // Sender-side offline and reservedMark go to bits 10 and 19; wide values
  // are masked to their fields.
  PyxMessage wide;
  wide.kind = 0x1ff;
  wide.offline = 1;
  wide.reservedMark = 1;
  wide.compression = 7;
  wide.iteration = 0x13;
  wide.overhead = 0x3f;
  EXPECT_EQ(0xffull | (1ull << 10) | (3ull << 12) | (3ull << 14) | (1ull << 19) | (31ull << 25),
            encodeMessageFlags(wide));
}

TEST(PyxMessageCodecTest, ReceiverReadsItsOwnBits) {
  struct Case {
    uint64_t flags;
    uint8_t offline;
    uint8_t reservedMark;
    uint8_t offlineBatch;
  };
  const Case cases[] = {
      {1ull << 10, 0, 0, 0},  // the sender's offline bit means nothing here
      {1ull << 11, 1, 0, 0}, {1ull << 19, 0, 0, 0}, {1ull << 20, 0, 1, 0}, {1ull << 18, 0, 0, 1},
  };
  for (const Case& c : cases) {
    PyxMessagePacket p;
    p.flags = c.flags | kPyxKindUserString;
    const PyxMessage m = messageFromPacket(p, 5);
    EXPECT_EQ(c.offline, m.offline) << std::hex << c.flags;
    EXPECT_EQ(c.reservedMark, m.reservedMark) << std::hex << c.flags;
    EXPECT_EQ(c.offlineBatch, m.offlineBatch) << std::hex << c.flags;
  }
}

TEST(PyxMessageCodecTest, FromPacketCopiesAndSplitsThePayload) {
  PyxMessagePacket p = sampleMessage();
  p.flags = kPyxKindChannelBinary | (1ull << 24) | (17ull << 25) | (3ull << 14) | (1ull << 30);
  PyxMessage m = messageFromPacket(p, 1234);
  EXPECT_EQ("alice", m.publisher);
  EXPECT_EQ((PyxMessageKey{0x1'0000'0000ull, 77, 3}), m.key());
  EXPECT_EQ("room-1", m.target);
  EXPECT_EQ(kPyxKindChannelBinary, m.kind);
  EXPECT_EQ(1u, m.encrypted);
  EXPECT_EQ(17u, m.overhead);
  EXPECT_EQ(0u, m.iteration) << "iteration is not read back";
  EXPECT_EQ(0u, m.storeInHistory) << "store-in-history is not read back";
  EXPECT_EQ(1234u, m.rxTick);
  EXPECT_EQ(1700000000000ull, m.timestamp);
  EXPECT_EQ(p.payload, m.payload);
  EXPECT_TRUE(m.compressedPayload.empty());
  EXPECT_EQ("chat", m.properties.at("customType"));
  EXPECT_EQ(0u, m.requestId);

  // Any non-zero algorithm keeps the bytes as they travelled.
  for (uint64_t algo : {1, 2, 3}) {
    p.flags = algo << 12;
    m = messageFromPacket(p, 0);
    EXPECT_EQ(algo, m.compression);
    EXPECT_EQ(p.payload, m.compressedPayload);
    EXPECT_TRUE(m.payload.empty());
  }
}

TEST(PyxMessageCodecTest, FillSendsTheCompressedBytesOnlyForZlib) {
  PyxMessage m;
  m.instanceId = 9;
  m.dialogId = 8;
  m.seq = 7;
  m.target = "bob";
  m.kind = kPyxKindUserString;
  m.publisher = "ignored";
  m.payload = "plain";
  m.compressedPayload = "deflated";
  m.properties = {{"customType", "t"}, {"description", "d"}};
  m.compression = kPyxCompressionZlib;
  PyxMessagePacket p;
  p.timestamp = 55;
  fillMessagePacket(m, "me", p);
  EXPECT_EQ("deflated", p.payload);
  EXPECT_EQ("me", p.publisher);
  EXPECT_EQ("bob", p.target);
  EXPECT_EQ(0u, p.timestamp);
  EXPECT_EQ(9u, p.instanceId);
  EXPECT_EQ(8u, p.dialogId);
  EXPECT_EQ(7u, p.seq);
  EXPECT_EQ(encodeMessageFlags(m), p.flags);
  EXPECT_EQ((PyxProperties{{"customType", "t"}, {"description", "d"}}), p.properties);

  m.compression = kPyxCompressionNone;
  fillMessagePacket(m, "me", p);
  EXPECT_EQ("plain", p.payload);

  // What one client fills, another reads back.
  const PyxMessage back = messageFromPacket(roundTrip(p), 0);
  EXPECT_EQ(m.key(), back.key());
  EXPECT_EQ("plain", back.payload);
  EXPECT_EQ(m.properties, back.properties);
}

TEST(PyxMessageCodecTest, KeysAndKinds) {
  EXPECT_EQ("4294967296-12#1", keyToString({4294967296ull, 12, 1}));
  EXPECT_EQ("18446744073709551615-0#0", keyToString({~0ull, 0, 0}));
  for (int32_t k : {0, 3, 6, 9, 99, -3, -99}) EXPECT_TRUE(isUserKind(k)) << k;
  for (int32_t k : {1, 2, 4, 5, 100, 102, 300, -1, -4}) EXPECT_FALSE(isUserKind(k)) << k;

  std::unordered_set<PyxMessageKey, PyxMessageKeyHash> keys;
  keys.insert({1, 2, 3});
  keys.insert({1, 2, 3});
  keys.insert({3, 2, 1});
  EXPECT_EQ(2u, keys.size());
}

}  // namespace
}  // namespace zorva::pyx
