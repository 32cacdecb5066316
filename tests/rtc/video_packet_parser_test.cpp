/*
 * Builds video messages byte by byte and checks that the parser reads their fields back and
 * refuses messages whose length or inner counts do not fit. A test fills a VideoMessageFields,
 * videoMessage() lays it out, setLength() or a direct write may then falsify the bytes, and the
 * fixture's parse() hands them over with fixed call arguments. The tests index the bytes by
 * literal offsets: flags at 30, then either the payload length at 34, or the extension value at
 * 34, its word count at 36 and its words from 38. A field added to the builder shifts the literal
 * offsets behind it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rtc/signaling/video_packet_parser.h"

namespace zorva::rtc {
namespace {

// Builds a video message; L is written last so tests can lie about it.
struct VideoMessageFields {
  uint32_t uid = 4242;
  uint16_t seq = 0xBEEF;
  uint16_t ts = 0x1234;
  uint32_t addedWord = 0xA1B2C3D4;
  uint16_t s1 = 0x0102;
  uint16_t s2 = 0x0304;
  uint8_t bits = 0x9C;
  uint8_t b[3] = {7, 8, 9};
  // 0x02 leaves the extension bit clear, so extValue and words are written just when a test sets
  // 0x40 as well.
  uint32_t flags = 0x02;
  uint16_t extValue = 0x5566;
  std::vector<uint32_t> words;
  std::vector<uint8_t> payload{'f', 'r', 'a', 'm', 'e'};
};

// Low byte first: 0xBEEF goes out as EF BE. The tests that patch lengths and counts by hand follow
// the same order.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The fixed part takes 34 bytes and the payload length two more, so an empty payload without
// extension gives 36. With the extension, the payload length moves to 38 + 4 * words.
std::vector<uint8_t> videoMessage(const VideoMessageFields& s) {
  std::vector<uint8_t> v;
  // Holds the place of L, which is known once the payload has been appended.
  put16(v, 0);
  put16(v, 1);    // service
  put16(v, 200);  // uri
  put32(v, 0xFFFFFFFF);
  put32(v, s.uid);
  put16(v, s.seq);
  put16(v, s.ts);
  put32(v, s.addedWord);
  put16(v, s.s1);
  put16(v, s.s2);
  v.push_back(s.bits);
  v.insert(v.end(), s.b, s.b + 3);
  put32(v, s.flags);
  if (s.flags & VideoPacketParser::kExtensionFlag) {
    put16(v, s.extValue);
    put16(v, static_cast<uint16_t>(s.words.size()));
    for (uint32_t w : s.words) put32(v, w);
  }
  put16(v, static_cast<uint16_t>(s.payload.size()));
  v.insert(v.end(), s.payload.begin(), s.payload.end());
  v[0] = static_cast<uint8_t>(v.size());
  v[1] = static_cast<uint8_t>(v.size() >> 8);
  return v;
}

// Changes what the message claims and not how many bytes it has. The vector must already hold two
// bytes.
void setLength(std::vector<uint8_t>& v, uint16_t length) {
  v[0] = static_cast<uint8_t>(length);
  v[1] = static_cast<uint8_t>(length >> 8);
}

class VideoPacketParserTest : public ::testing::Test {
 protected:
  // Channel index 3, receive time 987654 and source 2 are the values the first test expects back
  // in the record.
  bool parse(const std::vector<uint8_t>& bytes, VideoPacketRecord& record) {
    return parser.parse(bytes, &record, 3, 987654, 2);
  }
  VideoPacketParser parser{77, 1000, "room", true};
};

TEST_F(VideoPacketParserTest, ReadsEveryFieldAndTheExtension) {
  VideoMessageFields fields;
  // 0x42 is the extension bit 0x40 plus 0x02, to show that the record keeps the whole flags word.
  fields.flags = 0x42;
  fields.words = {0x11111111, 0x22222222};
  const auto bytes = videoMessage(fields);
  // With two extension words the payload length stands at offset 46.
  ASSERT_EQ(fields.payload.size(), bytes[46] | (bytes[47] << 8));
  VideoPacketRecord r;
  ASSERT_TRUE(parse(bytes, r));
  EXPECT_EQ(4242u, r.uid);
  EXPECT_EQ(0xBEEFu, r.seq);
  EXPECT_EQ(0x1234u, r.sentTime);
  EXPECT_EQ(0xA1B2C3D4u, r.addedWord);
  EXPECT_EQ(0x0102, r.addedShort1);
  EXPECT_EQ(0x0304, r.addedShort2);
  // One byte carries two fields: 0x9C splits into 9 from the upper four bits and 0xC from the
  // lower four.
  EXPECT_EQ(0x9, r.highBits);
  EXPECT_EQ(0xC, r.lowBits);
  EXPECT_EQ(7, r.addedBytes[0]);
  EXPECT_EQ(9, r.addedBytes[2]);
  EXPECT_EQ(0x42u, r.flags);
  EXPECT_TRUE(r.hasExtension);
  EXPECT_EQ(0x5566, r.extensionValue);
  EXPECT_EQ((std::vector<uint32_t>{0x11111111, 0x22222222}), r.extensionWords);
  EXPECT_EQ("frame", r.payload);
  EXPECT_EQ(5, r.length);
  EXPECT_EQ(987654u, r.receiveTs);
  EXPECT_EQ(3u, r.channelIndex);
  EXPECT_EQ(2, r.source);
  // The parser keeps the call it was made for and reads none of it.
  EXPECT_EQ("room", parser.channelName());
}

TEST_F(VideoPacketParserTest, ShortestMessageHasAnEmptyPayload) {
  VideoMessageFields fields;
  fields.payload.clear();
  const auto bytes = videoMessage(fields);
  ASSERT_EQ(36u, bytes.size());
  VideoPacketRecord r;
  // A reused record must lose its old payload even when the new one has no bytes.
  r.payload = "stale";
  ASSERT_TRUE(parse(bytes, r));
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(0, r.length);
  EXPECT_FALSE(r.hasExtension);
}

TEST_F(VideoPacketParserTest, LengthBelowThirtySixFailsWhateverFollows) {
  VideoMessageFields fields;
  fields.payload.clear();
  // At 34 the payload length is missing altogether, at 35 half of it. The buffer always has 64
  // bytes, so the refusal can come from L alone, and the two tails show that the bytes behind L do
  // not matter.
  for (uint16_t length : {0, 2, 33, 34, 35}) {
    for (uint8_t tail : {0x00, 0xFF}) {
      auto bytes = videoMessage(fields);
      bytes.resize(64, tail);
      setLength(bytes, length);
      VideoPacketRecord r;
      EXPECT_FALSE(parse(bytes, r)) << length << " tail " << int(tail);
    }
  }
  VideoPacketRecord r;
  EXPECT_FALSE(parser.parse(videoMessage(fields), nullptr, 0, 0, 2));
}

TEST_F(VideoPacketParserTest, EveryStrictPrefixFails) {
  VideoMessageFields plain;
  VideoMessageFields extended;
  extended.flags = 0x40;
  extended.words = {1, 2, 3};
  for (const auto& fields : {plain, extended}) {
    const auto whole = videoMessage(fields);
    for (size_t n = 0; n < whole.size(); ++n) {
      // A cut message whose L still claims the whole.
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
      VideoPacketRecord r;
      EXPECT_FALSE(parse(cut, r)) << n;
      // A cut message whose L tells the truth: the inner counts then lie.
      if (n >= 2) {
        setLength(cut, static_cast<uint16_t>(n));
        VideoPacketRecord r2;
        EXPECT_FALSE(parse(cut, r2)) << "honest L " << n;
      }
    }
  }
}

TEST_F(VideoPacketParserTest, CountsThatOverrunLengthFail) {
  struct Case {
    uint16_t words;   // announced extension words
    uint16_t payload; // announced payload bytes
  };
  // Zero means leave that count as built. The message has 57 bytes with its payload length at 50.
  // Four words instead of three would end at 54, where 'a' and 'm' are then read as a payload
  // length of 28001. A payload count of 6 is one more than the five bytes present.
  for (const Case c : {Case{0xFFFF, 0}, Case{4, 0}, Case{0, 0xFFFF}, Case{0, 6}}) {
    VideoMessageFields fields;
    fields.flags = 0x40;
    fields.words = {5, 6, 7};
    auto bytes = videoMessage(fields);
    if (c.words != 0) {
      bytes[36] = static_cast<uint8_t>(c.words);
      bytes[37] = static_cast<uint8_t>(c.words >> 8);
    }
    if (c.payload != 0) {
      bytes[50] = static_cast<uint8_t>(c.payload);
      bytes[51] = static_cast<uint8_t>(c.payload >> 8);
    }
    VideoPacketRecord r;
    EXPECT_FALSE(parse(bytes, r)) << c.words << "/" << c.payload;
  }
}

TEST_F(VideoPacketParserTest, BytesPastLengthAreIgnored) {
  VideoMessageFields fields;
  const auto whole = videoMessage(fields);
  auto padded = whole;
  padded.insert(padded.end(), 100, 0xAB);
  VideoPacketRecord a;
  VideoPacketRecord b;
  ASSERT_TRUE(parse(whole, a));
  ASSERT_TRUE(parse(padded, b));
  EXPECT_EQ(a.payload, b.payload);
}

TEST_F(VideoPacketParserTest, SeededRandomBytesNeverReadPastLength) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 4000; ++round) {
    // Gives 34 to 123 bytes, so lengths just below the minimum of 36 occur too. The fixed seed
    // makes a failing round repeatable.
    const size_t length = 34 + rng() % 90;
    // Exactly L bytes on the heap: a read past them is caught by the
    // address sanitizer; the copy with garbage behind L must agree.
    std::vector<uint8_t> exact(length);
    for (auto& x : exact) x = static_cast<uint8_t>(rng());
    setLength(exact, static_cast<uint16_t>(length));
    // Byte 30 is the low byte of flags, so odd rounds are sure to take the extension path.
    if (round % 2) exact[30] |= 0x40;
    if (round % 3 == 0 && length >= 38) {  // small counts so that some parses succeed
      exact[36] = static_cast<uint8_t>(rng() % 4);
      exact[37] = 0;
    }
    auto padded = exact;
    for (int i = 0; i < 40; ++i) padded.push_back(static_cast<uint8_t>(rng()));
    VideoPacketRecord a;
    VideoPacketRecord b;
    const bool okA = parse(exact, a);
    const bool okB = parse(padded, b);
    ASSERT_EQ(okA, okB) << round;
    if (okA) {
      EXPECT_EQ(a.payload, b.payload);
      EXPECT_EQ(a.extensionWords, b.extensionWords);
      // What was read must fit into L: 36 fixed bytes, the payload, and for an extension four
      // bytes plus four per word.
      EXPECT_LE(36 + a.payload.size() + (a.hasExtension ? 4 + 4 * a.extensionWords.size() : 0),
                length);
    }
  }
}

}  // namespace
}  // namespace zorva::rtc
