// The classic path's RTP record: what parses, what stays invalid, and that
// building a header back in front of a payload gives the same packet.
#include "audio/nodes/rtp_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zorva::audio_test::rtp_packet_record {
namespace {

using audio::classic::RtpExtensionElement;
using audio::classic::RtpPacket;

std::vector<uint8_t> fixedHeader(uint8_t byte0, uint8_t byte1 = 0x80 | 111) {
  return {byte0, byte1, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
}

void append(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) {
  v.insert(v.end(), bytes.begin(), bytes.end());
}

RtpPacket parsed(const std::vector<uint8_t>& bytes) {
  RtpPacket p;
  p.parse(bytes.data(), bytes.size());
  return p;
}

// Two CSRCs, the extension bit, two elements and a 3-byte payload.
std::vector<uint8_t> twoCsrcPacket() {
  std::vector<uint8_t> v = fixedHeader(0x80 | 0x10 | 2);
  append(v, {0, 0, 0, 7, 0, 0, 0, 9});
  append(v, {0x00, 0x05, 0x00, 0x02, 'h', 'i'});
  append(v, {0x01, 0x00, 0x00, 0x00});
  append(v, {'a', 'b', 'c'});
  return v;
}

TEST(RtpPacketRecord, ShortAndWrongVersionPacketsStayInvalid) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> versionOne = fixedHeader(0x40);
  versionOne.push_back(1);
  const Case cases[] = {
      {"empty", {}},
      {"twelve bytes", fixedHeader(0x80)},
      {"version 1", versionOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RtpPacket p = parsed(c.bytes);
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(p.buffer().size(), c.bytes.size());
    EXPECT_EQ(p.payloadSize(), 0u);
  }
}

TEST(RtpPacketRecord, ThirteenBytesGiveAOneBytePayloadWithEveryHeaderField) {
  std::vector<uint8_t> v = fixedHeader(0x80, 0x80 | 111);
  v.push_back(0x5A);
  const RtpPacket p = parsed(v);
  ASSERT_TRUE(p.valid());
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.marker, 1);
  EXPECT_EQ(p.payloadType, 111);
  EXPECT_EQ(p.sequenceNumber, 0x1234);
  EXPECT_EQ(p.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(p.ssrc, 0x01020304u);
  EXPECT_EQ(p.headerSize, 12u);
  ASSERT_EQ(p.payloadSize(), 1u);
  EXPECT_EQ(p.payload()[0], 0x5A);
}

TEST(RtpPacketRecord, PaddingIsTakenOffThePayloadAndAnOversizedCountIsInvalid) {
  struct Case {
    uint8_t count;
    bool valid;
    size_t payload;
  };
  // Eight bytes follow the header.
  for (const Case& c : {Case{3, true, 5}, Case{8, true, 0}, Case{9, false, 0}, Case{255, false, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.count));
    std::vector<uint8_t> v = fixedHeader(0x80 | 0x20);
    append(v, {1, 2, 3, 4, 5, 0, 0, c.count});
    const RtpPacket p = parsed(v);
    EXPECT_EQ(p.valid(), c.valid);
    EXPECT_EQ(p.padding, 1);
    EXPECT_EQ(p.payloadSize(), c.payload);
  }
}

TEST(RtpPacketRecord, TwoCsrcsCarryTwoExtensionElements) {
  const RtpPacket p = parsed(twoCsrcPacket());
  ASSERT_TRUE(p.valid());
  EXPECT_EQ(p.csrcCount, 2);
  EXPECT_EQ(p.csrcs, (std::vector<uint32_t>{7, 9}));
  ASSERT_EQ(p.extensions.size(), 2u);
  EXPECT_EQ(p.extensions[0], (RtpExtensionElement{5, 2, "hi"}));
  EXPECT_EQ(p.extensions[1], (RtpExtensionElement{0x100, 0, ""}));
  EXPECT_EQ(p.headerSize, 12u + 8u + 6u + 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload()), p.payloadSize()), "abc");
}

TEST(RtpPacketRecord, AnElementReachingTheEndOfThePacketIsInvalid) {
  // The element's data would end exactly at the end: nothing is left for a
  // payload, which the element form does not allow.
  std::vector<uint8_t> v = fixedHeader(0x80 | 0x10 | 1);
  append(v, {0, 0, 0, 7, 0x00, 0x01, 0x00, 0x02, 'h', 'i'});
  EXPECT_FALSE(parsed(v).valid());
  v.push_back('x');
  EXPECT_TRUE(parsed(v).valid());
}

TEST(RtpPacketRecord, EveryStrictPrefixParsesInvalidOrShorterAndNeverPastItsEnd) {
  for (const std::vector<uint8_t>& whole : {twoCsrcPacket(), [] {
         std::vector<uint8_t> v = fixedHeader(0x80 | 0x20 | 1);
         append(v, {0, 0, 0, 1, 9, 9, 9, 2});
         return v;
       }()}) {
    const RtpPacket full = parsed(whole);
    ASSERT_TRUE(full.valid());
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      // A buffer of exactly n bytes, so the sanitizer sees any read past it.
      std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
      RtpPacket p;
      p.parse(prefix.data(), prefix.size());
      if (!p.valid()) continue;
      EXPECT_LE(p.headerSize + p.payloadSize(), n);
      EXPECT_LT(p.payloadSize(), full.payloadSize() + (whole.size() - n) + 1);
      EXPECT_LE(p.payloadSize(), n - p.headerSize);
    }
  }
}

TEST(RtpPacketRecord, BuildThenParseGivesTheSameHeaderAndPayload) {
  for (const std::vector<uint8_t>& source : {twoCsrcPacket(), [] {
         std::vector<uint8_t> v = fixedHeader(0x80);
         v.push_back(1);
         return v;
       }()}) {
    const RtpPacket header = parsed(source);
    ASSERT_TRUE(header.valid());
    std::vector<uint8_t> payload(100);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    RtpPacket built;
    built.build(header, payload.data(), payload.size());
    ASSERT_TRUE(built.valid());
    EXPECT_EQ(built.buffer().size(), header.headerSize + payload.size());
    RtpPacket back;
    back.parse(reinterpret_cast<const uint8_t*>(built.buffer().data()), built.buffer().size());
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(back.sequenceNumber, header.sequenceNumber);
    EXPECT_EQ(back.timestamp, header.timestamp);
    EXPECT_EQ(back.ssrc, header.ssrc);
    EXPECT_EQ(back.marker, header.marker);
    EXPECT_EQ(back.payloadType, header.payloadType);
    EXPECT_EQ(back.csrcs, header.csrcs);
    EXPECT_EQ(back.extensions, header.extensions);
    EXPECT_EQ(back.headerSize, header.headerSize);
    EXPECT_EQ(std::vector<uint8_t>(back.payload(), back.payload() + back.payloadSize()), payload);
  }
}

TEST(RtpPacketRecord, TheFixedHeaderAloneIsWrittenBackToo) {
  std::vector<uint8_t> v = fixedHeader(0x80);
  v.push_back(1);
  const RtpPacket header = parsed(v);
  ASSERT_EQ(header.headerSize, 12u);
  const uint8_t payload[] = {9, 8, 7};
  RtpPacket built;
  built.build(header, payload, sizeof payload);
  ASSERT_TRUE(built.valid());
  EXPECT_EQ(built.buffer().size(), 15u);
  EXPECT_EQ(built.buffer().substr(0, 12), std::string(v.begin(), v.begin() + 12));
}

TEST(RtpPacketRecord, BuildWithoutAHeaderKeepsThePayloadAloneAndItsValidity) {
  RtpPacket empty;
  const std::string payload = "payload";
  RtpPacket built;
  built.build(empty, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  EXPECT_EQ(built.buffer(), payload);
  EXPECT_EQ(built.payloadSize(), payload.size());
  EXPECT_EQ(built.payload(), reinterpret_cast<const uint8_t*>(built.buffer().data()));
  EXPECT_FALSE(built.valid());

  // A record rebuilt from its own payload (the bytes live in its buffer).
  RtpPacket self = parsed(twoCsrcPacket());
  self.build(self, self.payload(), self.payloadSize());
  ASSERT_TRUE(self.valid());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(self.payload()), self.payloadSize()), "abc");
}

TEST(RtpPacketRecord, AHeaderThatCannotBeWrittenWithinItsSizeLeavesTheRecordInvalid) {
  RtpPacket header = parsed(twoCsrcPacket());
  ASSERT_TRUE(header.valid());
  // Elements that no longer fit: the limit is the header size plus payload.
  header.extensions[0].data.assign(40, 'x');
  RtpPacket built;
  built.build(header, nullptr, 0);
  EXPECT_FALSE(built.valid());
  const std::vector<uint8_t> payload(64, 1);
  built.build(header, payload.data(), payload.size());
  EXPECT_TRUE(built.valid());
}

TEST(RtpPacketRecord, CopiesAndMovesKeepThePayloadInTheirOwnBuffer) {
  RtpPacket original = parsed(twoCsrcPacket());
  RtpPacket copy = original;
  EXPECT_EQ(copy.payload(), reinterpret_cast<const uint8_t*>(copy.buffer().data()) + copy.headerSize);
  RtpPacket moved = std::move(original);
  EXPECT_TRUE(moved.valid());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.payload()), moved.payloadSize()), "abc");
  EXPECT_FALSE(original.valid());  // NOLINT: the moved-from state is specified
  EXPECT_EQ(original.payloadSize(), 0u);
}

TEST(RtpPacketRecord, SeededRandomBytesNeverReadPastThePacket) {
  std::mt19937 rng(1106);
  RtpPacket p;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes(rng() % 80);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    if (!bytes.empty() && (round & 1) != 0) bytes[0] = static_cast<uint8_t>(0x80 | (bytes[0] & 0x3F));
    p.parse(bytes.data(), bytes.size());
    if (!p.valid()) continue;
    ASSERT_LE(p.headerSize + p.payloadSize(), bytes.size());
    ASSERT_EQ(p.extensions.size(), p.extension != 0 ? p.csrcCount : 0u);
    RtpPacket rebuilt;
    rebuilt.build(p, p.payload(), p.payloadSize());
    if (!rebuilt.valid()) {
      // Only padding can take the payload's last bytes away from under an
      // element that ended just before them.
      ASSERT_TRUE(p.padding != 0 && p.extension != 0);
      continue;
    }
    {
      RtpPacket again;
      again.parse(reinterpret_cast<const uint8_t*>(rebuilt.buffer().data()), rebuilt.buffer().size());
      if (p.padding == 0) {
        ASSERT_TRUE(again.valid());
        ASSERT_EQ(again.payloadSize(), p.payloadSize());
      }
    }
  }
}

}  // namespace
}  // namespace zorva::audio_test::rtp_packet_record
