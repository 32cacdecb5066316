// The RTP packet in its wire buffer and the header-extension id map.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/logging.h"

namespace {

using webrtc::RtpHeaderExtensionMap;
using webrtc::RtpPacket;
using webrtc::RtpPacketReceived;
using webrtc::RtpPacketToSend;

// Collects messages for as long as it lives. Nothing clears the list between steps, so a line from
// an earlier step of the same test can also satisfy a later Contains.
class RtpPacketLogCapture : public rtc::RtcLogSink {
 public:
  RtpPacketLogCapture() { rtc::addRtcLogSink(this, rtc::kRtcLogVerbose); }
  ~RtpPacketLogCapture() override { rtc::removeRtcLogSink(this); }
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    lines.emplace_back(message);
  }
  bool Contains(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Ids used by the packets of this file: every typed writer has one, and the
// MID sits above the one-byte range only where a test asks for it.
RtpHeaderExtensionMap RtpPacketTestMap(bool allow_mixed, int mid_id = 11) {
  RtpHeaderExtensionMap map;
  // Decides whether a packet using this map may change to the two-byte element form. Without it,
  // an id above 14 or a text over 16 bytes cannot be written.
  map.SetExtmapAllowMixed(allow_mixed);
  EXPECT_TRUE(map.RegisterType(1, webrtc::kRtpExtensionTransmissionTimeOffset));
  EXPECT_TRUE(map.RegisterType(2, webrtc::kRtpExtensionAudioLevel));
  EXPECT_TRUE(map.RegisterType(3, webrtc::kRtpExtensionAbsoluteSendTime));
  EXPECT_TRUE(map.RegisterType(4, webrtc::kRtpExtensionVideoRotation));
  EXPECT_TRUE(map.RegisterType(5, webrtc::kRtpExtensionTransportSequenceNumber));
  EXPECT_TRUE(map.RegisterType(6, webrtc::kRtpExtensionPlayoutDelay));
  EXPECT_TRUE(map.RegisterType(8, webrtc::kRtpExtensionVideoTiming));
  EXPECT_TRUE(map.RegisterType(9, webrtc::kRtpExtensionRtpStreamId));
  EXPECT_TRUE(map.RegisterType(10, webrtc::kRtpExtensionRepairedRtpStreamId));
  EXPECT_TRUE(map.RegisterType(mid_id, webrtc::kRtpExtensionMid));
  return map;
}

// Takes a copy of the current bytes, so a test can compare the packet before and after a refused
// call.
std::vector<uint8_t> RtpPacketBytes(const RtpPacket& packet) {
  return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

// Parses from a buffer of exactly `size` bytes, so that the sanitizer sees
// any read past it.
bool RtpPacketParseExact(RtpPacket& packet, const uint8_t* data, size_t size) {
  // The size is passed as the capacity too, so no spare bytes lie behind the packet.
  return packet.Parse(rtc::CopyOnWriteBuffer(data, size, size));
}

// Every parsed view stays inside the packet and the parts add up.
void RtpPacketExpectConsistent(const RtpPacket& packet, size_t size) {
  EXPECT_EQ(packet.headers_size() + packet.payload_size() + packet.padding_size(), size);
  EXPECT_EQ(packet.Buffer().size(), size);
  for (int type = 1; type < webrtc::kRtpExtensionNumberOfExtensions; ++type) {
    auto view = packet.FindExtension(static_cast<webrtc::HeaderExtensionType>(type));
    // An empty view may mean a missing element or one of length zero; neither has bytes to check.
    if (view.empty()) continue;
    EXPECT_GE(view.data(), packet.data());
    // The upper bound is the end of the headers, not of the packet, so an element reaching into
    // the payload is caught as well.
    EXPECT_LE(view.data() + view.size(), packet.data() + packet.headers_size());
  }
}

TEST(RtpHeaderExtensionMap, RegistrationRules) {
  RtpPacketLogCapture log;
  RtpHeaderExtensionMap map;
  const std::string mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
  // Ids run from 1 to 255, so the test takes the values next to both ends. Neither attempt may
  // leave the MID registered.
  EXPECT_FALSE(map.RegisterUri(0, mid));
  EXPECT_FALSE(map.RegisterUri(256, mid));
  EXPECT_TRUE(log.Contains("Failed to register extension uri:'" + mid + "' with invalid id:256."));
  EXPECT_FALSE(map.IsRegistered(webrtc::kRtpExtensionMid));

  EXPECT_TRUE(map.RegisterUri(20, mid));
  // Repeating the same pair is accepted and changes nothing, unlike giving a used id to another
  // type.
  EXPECT_TRUE(map.RegisterUri(20, mid));
  EXPECT_EQ(map.GetId(webrtc::kRtpExtensionMid), 20);
  EXPECT_EQ(map.GetType(20), webrtc::kRtpExtensionMid);

  // Id 20 belongs to the MID, so the request is refused and the log reports the id as taken.
  EXPECT_FALSE(map.RegisterType(20, webrtc::kRtpExtensionAudioLevel));
  EXPECT_TRUE(log.Contains("Id already in use by extension type 11"));
  EXPECT_FALSE(map.RegisterUri(3, "urn:example:nothing"));
  EXPECT_TRUE(log.Contains("Unknown extension uri:'urn:example:nothing', id: 3"));
  EXPECT_FALSE(map.RegisterType(3, webrtc::kRtpExtensionNone));

  // A registered type moves to a new id.
  EXPECT_TRUE(map.RegisterType(7, webrtc::kRtpExtensionMid));
  // The move released the old id, so looking up 20 no longer finds the MID.
  EXPECT_EQ(map.GetType(20), webrtc::kRtpExtensionNone);
  EXPECT_EQ(map.GetType(7), webrtc::kRtpExtensionMid);
  EXPECT_EQ(map.Deregister(webrtc::kRtpExtensionMid), 0);
  EXPECT_EQ(map.GetType(7), webrtc::kRtpExtensionNone);
  // Id 0 cannot be registered, and looking it up answers as for a free id.
  EXPECT_EQ(map.GetType(0), webrtc::kRtpExtensionNone);
}

TEST(RtpHeaderExtensionMap, EveryKnownUriRegistersItsType) {
  int registered = 0;
  for (const webrtc::RtpExtensionUri& known : webrtc::RtpKnownExtensions()) {
    // A fresh map per entry keeps one registration from hiding a conflict with another. The ids
    // count up from 1 with the entries.
    RtpHeaderExtensionMap map;
    const int id = 1 + registered;
    EXPECT_TRUE(map.RegisterUri(id, known.uri)) << known.uri;
    EXPECT_EQ(map.GetType(id), known.type) << known.uri;
    if (known.uri.starts_with("http")) {
      EXPECT_TRUE(known.uri.starts_with(webrtc::kRtpExtensionUrlBase)) << known.uri;
    }
    ++registered;
  }
  // A fixed count makes an entry added to or lost from the known list show up here.
  EXPECT_EQ(registered, 18);
  // An unknown URI in the list is passed over and the others are kept. This constructor leaves
  // mixed forms off, while the default one has them on.
  const RtpHeaderExtensionMap from_list(
      {{"urn:ietf:params:rtp-hdrext:ssrc-audio-level", 1}, {"urn:example:nothing", 2}});
  EXPECT_FALSE(from_list.ExtmapAllowMixed());
  EXPECT_EQ(from_list.GetId(webrtc::kRtpExtensionAudioLevel), 1);
  EXPECT_EQ(from_list.GetType(2), webrtc::kRtpExtensionNone);
  EXPECT_TRUE(RtpHeaderExtensionMap().ExtmapAllowMixed());
}

TEST(RtpHeaderExtensionMap, TotalSizeOf) {
  const webrtc::RtpExtensionSize sizes[] = {{webrtc::kRtpExtensionTransportSequenceNumber, 2},
                                            {webrtc::kRtpExtensionMid, 16}};
  RtpHeaderExtensionMap map;
  // Types without a registered id add nothing, and with none registered even the block header is
  // not counted.
  EXPECT_EQ(map.TotalSizeOf(sizes), 0);
  ASSERT_TRUE(map.RegisterType(3, webrtc::kRtpExtensionTransportSequenceNumber));
  // The 4-byte block header, one element header byte and 2 bytes of data make 7, padded to 8.
  EXPECT_EQ(map.TotalSizeOf(sizes), 8);
  ASSERT_TRUE(map.RegisterType(20, webrtc::kRtpExtensionMid));
  // Id 20 does not fit the one-byte form, so both elements are counted with two header bytes: 4 +
  // (2 + 2) + (2 + 16) is 26, padded to 28.
  EXPECT_EQ(map.TotalSizeOf(sizes), 28);
  // The same block, built, has the predicted size.
  RtpPacket packet(&map);
  ASSERT_TRUE(packet.SetTransportSequenceNumber(1));
  ASSERT_TRUE(packet.SetMid("0123456789abcdef"));
  EXPECT_EQ(packet.headers_size(), 12u + 28u);
}

// The first byte carries the cases: 0x80 is version 2, 0xA0 adds the padding bit, 0x90 the
// extension bit and 0x8F fifteen CSRCs. Those would need 12 + 60 bytes where 20 are given. With
// the padding bit set, the last byte counts the padding including itself, so zero is invalid and 2
// may use up the rest.
TEST(RtpPacket, FixedHeaderAndPaddingEdges) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool parses;
  } cases[] = {
      {"bare header", {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, true},
      {"11 bytes", {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0}, false},
      {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, false},
      {"padding byte zero", {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0}, false},
      {"padding past packet", {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 5}, false},
      {"padding fills packet", {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 2}, true},
      {"CC 15 in 20 bytes", std::vector<uint8_t>{0x8F, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"extension header past packet", {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE}, false},
      {"extension block past packet",
       {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0},
       false},
  };
  for (const auto& c : cases) {
    RtpPacketReceived packet;
    // A value the input does not contain, so the check after a failed parse can tell a cleared
    // packet from an untouched one.
    packet.SetSequenceNumber(99);
    const bool parsed = RtpPacketParseExact(packet, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parsed, c.parses) << c.name;
    if (parsed) {
      EXPECT_EQ(packet.SequenceNumber(), 1) << c.name;
      EXPECT_EQ(packet.Timestamp(), 2u) << c.name;
      EXPECT_EQ(packet.Ssrc(), 3u) << c.name;
      EXPECT_EQ(packet.PayloadType(), 0x60) << c.name;
      EXPECT_EQ(packet.payload_size(), 0u) << c.name;
      RtpPacketExpectConsistent(packet, c.bytes.size());
    } else {
      // A failed parse leaves a cleared packet behind.
      EXPECT_EQ(packet.SequenceNumber(), 0) << c.name;
      // Cleared means a bare 12-byte header with the version bits already set, not an empty
      // buffer.
      EXPECT_EQ(packet.size(), 12u) << c.name;
      EXPECT_EQ(packet.data()[0], 0x80) << c.name;
    }
  }
  RtpPacketLogCapture log;
  RtpPacket packet;
  // The padding bit is set and the last byte is 0, though the padding count has to include that
  // byte itself.
  const uint8_t zero_padding[] = {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0};
  EXPECT_FALSE(packet.Parse(zero_padding, sizeof(zero_padding)));
  EXPECT_TRUE(log.Contains("Padding was set, but padding size is zero"));
}

TEST(RtpPacket, OneByteWalkPaddingAndTerminator) {
  const RtpHeaderExtensionMap map = RtpPacketTestMap(false);
  // Audio level, two zero bytes, transport sequence number, then id 15
  // followed by what would be a transmission offset.
  const uint8_t bytes[] = {0x90, 0x6F, 0x12, 0x34, 0, 0, 0, 9, 0, 0, 0, 7,
                           0xBE, 0xDE, 0, 3,
                           0x20, 0x85, 0x00, 0x00, 0x51, 0xAB, 0xCD, 0xF0, 0x12, 0x00, 0x00, 0x01,
                           0xEE, 0xFF};
  RtpPacketReceived packet(&map);
  // The walk reads 0x20 as id 2 with one byte, steps over the two zeros, reads 0x51 as id 5 with
  // two bytes and stops at 0xF0, which is id 15. The 0x12 behind it would have been id 1 with
  // three bytes.
  ASSERT_TRUE(RtpPacketParseExact(packet, bytes, sizeof(bytes)));
  // 0x85 has the top bit set for voice and 5 in the lower seven bits.
  EXPECT_EQ(packet.GetAudioLevel(), std::make_pair(true, uint8_t{5}));
  EXPECT_EQ(packet.GetTransportSequenceNumber(), 0xABCD);
  EXPECT_FALSE(packet.HasExtension(webrtc::kRtpExtensionTransmissionTimeOffset));
  // The length comes from the block header, 12 + 4 + 12, so the payload begins in the right place
  // although the walk stopped early.
  EXPECT_EQ(packet.headers_size(), 28u);
  ASSERT_EQ(packet.payload_size(), 2u);
  EXPECT_EQ(packet.payload()[0], 0xEE);
  RtpPacketExpectConsistent(packet, sizeof(bytes));
}

TEST(RtpPacket, TwoByteProfileExactAndUnsupported) {
  RtpHeaderExtensionMap map;
  ASSERT_TRUE(map.RegisterType(20, webrtc::kRtpExtensionMid));
  ASSERT_TRUE(map.RegisterType(2, webrtc::kRtpExtensionAudioLevel));
  // Two-byte elements: id 20 with length 0, id 2 with the single byte 0x7F, then zeros up to two
  // words.
  uint8_t bytes[] = {0x90, 0x6F, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                     0x10, 0x00, 0, 2,
                     20, 0, 2, 1, 0x7F, 0, 0, 0, 0xAA};
  RtpPacketReceived packet(&map);
  ASSERT_TRUE(RtpPacketParseExact(packet, bytes, sizeof(bytes)));
  EXPECT_TRUE(packet.FindExtension(webrtc::kRtpExtensionMid).empty());  // length 0
  // An element of length zero is still recorded. Its view is empty but points behind its header,
  // at 12 + 4 + 2.
  EXPECT_EQ(packet.FindExtension(webrtc::kRtpExtensionMid).data(), packet.data() + 18);
  EXPECT_EQ(packet.GetAudioLevel(), std::make_pair(false, uint8_t{127}));
  EXPECT_EQ(packet.payload_size(), 1u);

  bytes[13] = 0x01;  // profile 0x1001: elements ignored, packet still parses
  RtpPacketLogCapture log;
  // The same object is parsed again, so the elements found the first time must not survive into
  // the second result.
  ASSERT_TRUE(RtpPacketParseExact(packet, bytes, sizeof(bytes)));
  EXPECT_FALSE(packet.HasExtension(webrtc::kRtpExtensionAudioLevel));
  // The unread block is passed over by its length: 12 + 4 + 8.
  EXPECT_EQ(packet.headers_size(), 24u);
  EXPECT_TRUE(log.Contains("Unsupported rtp extension 4097"));
}

TEST(RtpPacket, HostileElementsAreSkipped) {
  RtpHeaderExtensionMap map;
  ASSERT_TRUE(map.RegisterType(1, webrtc::kRtpExtensionAudioLevel));
  ASSERT_TRUE(map.RegisterType(2, webrtc::kRtpExtensionTransportSequenceNumber));
  ASSERT_TRUE(map.RegisterType(30, webrtc::kRtpExtensionMid));
  // Each block is one word long. 0x2F announces 16 bytes for id 2 with one left, and id 30
  // announces 255 with two left, so neither is recorded. 0x01 is id 0 with a length, which ends
  // the walk before the audio level behind it.
  const struct {
    const char* name;
    std::vector<uint8_t> block;  // after the 12-byte header
    int audio_level;             // -1 when absent
    bool has_seq;
  } cases[] = {
      {"one-byte element past the block", {0xBE, 0xDE, 0, 1, 0x10, 0x55, 0x2F, 0}, 0x55, false},
      {"duplicate id overwrites", {0xBE, 0xDE, 0, 1, 0x10, 0x01, 0x10, 0x02}, 0x02, false},
      {"two-byte length 255", {0x10, 0x00, 0, 1, 30, 255, 1, 2}, -1, false},
      {"id 0 with a length ends the walk", {0xBE, 0xDE, 0, 1, 0x01, 0x10, 0x05, 0}, -1, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = {0x90, 0x6F, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    bytes.insert(bytes.end(), c.block.begin(), c.block.end());
    RtpPacketReceived packet(&map);
    ASSERT_TRUE(RtpPacketParseExact(packet, bytes.data(), bytes.size())) << c.name;
    auto level = packet.GetAudioLevel();
    // The level is a byte, so -1 cannot collide with one that was read.
    EXPECT_EQ(level ? level->second : -1, c.audio_level) << c.name;
    EXPECT_EQ(packet.HasExtension(webrtc::kRtpExtensionTransportSequenceNumber), c.has_seq)
        << c.name;
    EXPECT_FALSE(packet.HasExtension(webrtc::kRtpExtensionMid)) << c.name;
    RtpPacketExpectConsistent(packet, bytes.size());
  }
}

TEST(RtpPacket, LongMidNeedsMixedFormsAndPromotionKeepsElements) {
  // One byte more than a one-byte element can hold, so the length alone calls for the two-byte
  // form although id 11 would fit.
  const std::string mid17 = "0123456789abcdefg";
  {
    const RtpHeaderExtensionMap map = RtpPacketTestMap(false);
    RtpPacketToSend packet(&map);
    EXPECT_TRUE(packet.AllocateExtension(webrtc::kRtpExtensionMid, 17).empty());
    EXPECT_FALSE(packet.SetMid(mid17));
    // The refusal came before anything was written: not even an empty extension block was added.
    EXPECT_EQ(packet.size(), 12u);
  }
  const RtpHeaderExtensionMap map = RtpPacketTestMap(true);
  RtpPacketToSend packet(&map);
  // Three elements of different lengths go in first, so the change of form has to shift each by a
  // different distance.
  ASSERT_TRUE(packet.SetAudioLevel(true, 33));
  ASSERT_TRUE(packet.SetTransportSequenceNumber(0xBEEF));
  ASSERT_TRUE(packet.SetAbsoluteSendTime(0x123456));
  EXPECT_EQ(packet.data()[12], 0xBE);
  ASSERT_TRUE(packet.SetMid(mid17));
  // The block has changed from 0xBEDE to 0x1000. The elements already there gained a header byte
  // apiece, which moved their data.
  EXPECT_EQ(packet.data()[12], 0x10);
  EXPECT_EQ(packet.data()[13], 0x00);
  // Still readable in place, and after a round trip through the wire form.
  EXPECT_EQ(packet.GetAudioLevel(), std::make_pair(true, uint8_t{33}));
  EXPECT_EQ(packet.GetTransportSequenceNumber(), 0xBEEF);
  EXPECT_EQ(packet.GetAbsoluteSendTime(), 0x123456u);
  // 3 + 4 + 5 + 19 element bytes, padded to 32.
  EXPECT_EQ(packet.headers_size(), 12u + 4u + 32u);
  const std::vector<uint8_t> wire = RtpPacketBytes(packet);
  RtpPacketReceived received(&map);
  ASSERT_TRUE(RtpPacketParseExact(received, wire.data(), wire.size()));
  EXPECT_EQ(received.GetAudioLevel(), std::make_pair(true, uint8_t{33}));
  EXPECT_EQ(received.GetTransportSequenceNumber(), 0xBEEF);
  EXPECT_EQ(received.GetAbsoluteSendTime(), 0x123456u);
  auto mid = received.FindExtension(webrtc::kRtpExtensionMid);
  EXPECT_EQ(std::string(mid.begin(), mid.end()), mid17);
  // 17 bytes is too long for the header record's text field.
  webrtc::RTPHeader header;
  received.FillHeader(&header);
  // The text is left out as a whole rather than cut to the 16 bytes the field can hold.
  EXPECT_TRUE(header.extension.mid.empty());
}

TEST(RtpPacket, PromotionAfterParseDropsGaps) {
  RtpHeaderExtensionMap map;
  ASSERT_TRUE(map.RegisterType(1, webrtc::kRtpExtensionAudioLevel));
  ASSERT_TRUE(map.RegisterType(2, webrtc::kRtpExtensionTransportSequenceNumber));
  ASSERT_TRUE(map.RegisterType(20, webrtc::kRtpExtensionMid));
  // The audio level is followed by two padding zeros, and the sequence number by one more. The
  // entries after parsing are therefore not adjacent in the block.
  const uint8_t bytes[] = {0x80 | 0x10, 0x6F, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                           0xBE, 0xDE, 0, 2, 0x10, 0x44, 0, 0, 0x21, 0x12, 0x34, 0};
  RtpPacketReceived packet(&map);
  ASSERT_TRUE(RtpPacketParseExact(packet, bytes, sizeof(bytes)));
  // Id 20 forces the two-byte form. Packed without the old gaps, the elements take 3 + 4 + 5 = 12
  // bytes.
  ASSERT_FALSE(packet.AllocateExtension(webrtc::kRtpExtensionMid, 3).empty());
  const std::vector<uint8_t> wire = RtpPacketBytes(packet);
  RtpPacketReceived again(&map);
  // Parsing the bytes afresh checks the rewritten block itself; the entries kept inside the packet
  // could be right while the bytes were not.
  ASSERT_TRUE(RtpPacketParseExact(again, wire.data(), wire.size()));
  EXPECT_EQ(again.GetAudioLevel(), std::make_pair(false, uint8_t{0x44}));
  EXPECT_EQ(again.GetTransportSequenceNumber(), 0x1234);
  EXPECT_EQ(again.FindExtension(webrtc::kRtpExtensionMid).size(), 3u);
}

TEST(RtpPacket, AllocationRefusals) {
  const RtpHeaderExtensionMap map = RtpPacketTestMap(true);
  RtpPacketLogCapture log;
  RtpPacketToSend packet(&map);
  ASSERT_TRUE(packet.SetTransportSequenceNumber(7));
  const std::vector<uint8_t> before = RtpPacketBytes(packet);
  // Id 5 already holds two bytes, and an element cannot change its length. The packet must come
  // out of the refusal byte for byte the same.
  EXPECT_TRUE(packet.AllocateExtensionById(5, 3).empty());
  EXPECT_TRUE(log.Contains("Length mismatch for extension id 5: expected 2. received 3"));
  EXPECT_EQ(RtpPacketBytes(packet), before);
  // The same length gives the element back.
  EXPECT_EQ(packet.AllocateExtensionById(5, 2).size(), 2u);

  // Works on a copy so that the payload and padding cases start from the same packet with one
  // extension.
  RtpPacketToSend with_payload = packet;
  ASSERT_NE(with_payload.SetPayloadSize(10), nullptr);
  // A new element would have to push the payload back, so extensions are fixed once a payload or
  // padding follows them.
  EXPECT_FALSE(with_payload.SetAudioLevel(false, 1));
  EXPECT_TRUE(log.Contains("Can't add new extension id 2 after payload was set."));

  RtpPacketToSend with_padding = packet;
  ASSERT_TRUE(with_padding.SetPadding(4));
  EXPECT_FALSE(with_padding.SetAudioLevel(false, 1));
  EXPECT_TRUE(log.Contains("Can't add new extension id 2 after padding was set."));
  // Copies share bytes until written: the original is unchanged.
  EXPECT_EQ(RtpPacketBytes(packet), before);

  // Capacity bounds the block, its 32-bit padding included: 7 element
  // bytes would fit 23, the padded 8 do not.
  RtpPacketToSend small(&map, 23);
  EXPECT_FALSE(small.SetMid("abcdef"));
  EXPECT_TRUE(log.Contains("Extension cannot be registered: Not enough space left in buffer."));
  // The block header was not written either, so the refused packet still has its bare 12 bytes.
  EXPECT_EQ(small.size(), 12u);
  RtpPacketToSend exact(&map, 24);
  // 12 + 4 + 8 fits 24 exactly, so the limit itself is allowed.
  EXPECT_TRUE(exact.SetMid("abcdef"));
  EXPECT_EQ(exact.size(), 24u);

  // Promotion: 3 + 19 two-byte element bytes pad to 24, so 39 bytes of
  // capacity are refused before the block changes, and 40 suffice.
  const std::string mid17 = "0123456789abcdefg";
  RtpPacketToSend tight(&map, 39);
  ASSERT_TRUE(tight.SetAudioLevel(false, 9));
  // In one-byte form the packet takes 12 + 4 + 4 = 20 bytes. It is recorded here to show that the
  // refused change leaves both the form and the element alone.
  const std::vector<uint8_t> one_byte = RtpPacketBytes(tight);
  EXPECT_FALSE(tight.SetMid(mid17));
  EXPECT_TRUE(log.Contains("Not enough space left in buffer to change to two-byte header"));
  EXPECT_EQ(RtpPacketBytes(tight), one_byte);
  EXPECT_EQ(tight.GetAudioLevel(), std::make_pair(false, uint8_t{9}));
  RtpPacketToSend roomy(&map, 40);
  ASSERT_TRUE(roomy.SetAudioLevel(false, 9));
  EXPECT_TRUE(roomy.SetMid(mid17));
  EXPECT_EQ(roomy.size(), 40u);
}

// The entries live in the packet with room for every id: a block naming all
// 255 two-byte ids (and a duplicate) keeps each element, in the packet and in
// its copies.
TEST(RtpPacket, EveryTwoByteIdFitsTheEntriesAndSurvivesACopy) {
  // The last two bytes are the block length, filled in once the elements are known. 255 elements
  // of 3 bytes and the duplicate make 768 bytes, which is 192 words.
  std::vector<uint8_t> bytes = {0x90, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x10, 0x00, 0, 0};
  // The value depends on the id, so an entry pointing at another id's element is noticed.
  for (int id = 1; id <= 255; ++id) bytes.insert(bytes.end(), {static_cast<uint8_t>(id), 1, static_cast<uint8_t>(id ^ 0x5A)});
  bytes.insert(bytes.end(), {7, 1, 0xEE});  // overwrites id 7's entry
  while ((bytes.size() - 16) % 4 != 0) bytes.push_back(0);
  const size_t words = (bytes.size() - 16) / 4;
  bytes[14] = static_cast<uint8_t>(words >> 8);
  bytes[15] = static_cast<uint8_t>(words);
  // Added after the word count was taken, so these two bytes are payload and not part of the
  // block.
  bytes.insert(bytes.end(), {0xAB, 0xCD});  // payload

  // No map is given, so the elements have to be kept by id even though no type is known for them.
  RtpPacketReceived parsed;
  ASSERT_TRUE(parsed.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(parsed.payload_size(), 2u);
  // Copy construction and assignment are checked separately, the assignment going onto an existing
  // packet.
  RtpPacketReceived copy = parsed;
  RtpPacketReceived assigned;
  assigned = copy;
  for (RtpPacketReceived* packet : {&parsed, &copy, &assigned}) {
    for (int id = 1; id <= 255; ++id) {
      // An existing element of the same length comes back for writing.
      const auto element = packet->AllocateExtensionById(static_cast<uint8_t>(id), 1);
      ASSERT_EQ(element.size(), 1u) << id;
      EXPECT_EQ(element[0], id == 7 ? 0xEE : (id ^ 0x5A)) << id;
    }
  }
}

TEST(RtpPacket, PaddingAndPayloadLimits) {
  RtpPacketLogCapture log;
  RtpPacketToSend packet(nullptr, 200);
  ASSERT_NE(packet.SetPayloadSize(20), nullptr);
  // 12 + 20 of the 200 bytes are used, which leaves 168. The padding is refused as a whole, not
  // cut to what fits.
  EXPECT_FALSE(packet.SetPadding(255));
  EXPECT_TRUE(log.Contains("Cannot set padding size 255, only 168 bytes left in buffer."));
  EXPECT_EQ(packet.size(), 32u);
  // 12 + 189 is 201, one byte over the capacity. The payload of 20 stays, as the sizes further
  // down show.
  EXPECT_EQ(packet.SetPayloadSize(189), nullptr);
  EXPECT_TRUE(log.Contains("Cannot set payload, not enough space in buffer."));

  ASSERT_TRUE(packet.SetPadding(50));
  // 12 + 20 + 50. The last byte, at index 81, holds the padding count that the parser reads back.
  EXPECT_EQ(packet.size(), 82u);
  EXPECT_EQ(packet.data()[0] & 0x20, 0x20);
  EXPECT_EQ(packet.data()[81], 50);
  RtpPacketReceived parsed;
  ASSERT_TRUE(parsed.Parse(packet.data(), packet.size()));
  EXPECT_EQ(parsed.padding_size(), 50u);
  EXPECT_EQ(parsed.payload_size(), 20u);
  // A new payload drops the padding rather than leave the P bit over it.
  ASSERT_NE(packet.SetPayloadSize(30), nullptr);
  EXPECT_EQ(packet.data()[0] & 0x20, 0);
  EXPECT_EQ(packet.size(), 42u);
  // Zero padding is accepted and adds no byte.
  ASSERT_TRUE(packet.SetPadding(0));
  EXPECT_EQ(packet.size(), 42u);
}

TEST(RtpPacket, CsrcLists) {
  RtpPacketToSend packet(nullptr, 100);
  packet.SetMarker(true);
  packet.SetPayloadType(111);
  const uint32_t three[] = {0x01020304, 0xA0B0C0D0, 7};
  ASSERT_TRUE(packet.SetCsrcs(three));
  // The count of 3 sits in the low four bits beside the version, and the list adds 12 bytes to the
  // header.
  EXPECT_EQ(packet.data()[0], 0x83);
  EXPECT_EQ(packet.Csrcs(), std::vector<uint32_t>(std::begin(three), std::end(three)));
  EXPECT_EQ(packet.headers_size(), 24u);

  // Sixteen would overwrite the P and X bits; a list that does not fit the
  // capacity is refused too. Both leave the packet as it was.
  const std::vector<uint32_t> sixteen(16, 9);
  const std::vector<uint32_t> fifteen(15, 9);
  const std::vector<uint8_t> before = RtpPacketBytes(packet);
  EXPECT_FALSE(packet.SetCsrcs(sixteen));
  // Fifteen entries need 12 + 60 bytes, more than the 40 here. The same list fits the packet of
  // 100.
  RtpPacketToSend tiny(nullptr, 40);
  EXPECT_FALSE(tiny.SetCsrcs(fifteen));
  EXPECT_EQ(tiny.size(), 12u);
  EXPECT_EQ(RtpPacketBytes(packet), before);
  EXPECT_TRUE(packet.SetCsrcs(fifteen));
  // The new list replaces the three entries instead of adding to them, and 15 is the largest count
  // the four bits can hold.
  EXPECT_EQ(packet.data()[0], 0x8F);
  EXPECT_EQ(packet.data()[1], 0x80 | 111);
}

// Writes the fields, parses the bytes as a receiver would and compares the filled header, so
// writer and reader are tested against each other through the wire form.
TEST(RtpPacket, TypedWritersRoundTripThroughFillHeader) {
  const RtpHeaderExtensionMap map = RtpPacketTestMap(true, 20);
  RtpPacketToSend packet(&map);
  packet.SetMarker(true);
  packet.SetPayloadType(111);
  packet.SetSequenceNumber(65535);
  packet.SetTimestamp(0xDEADBEEF);
  packet.SetSsrc(0x11223344);
  const uint32_t csrcs[] = {1, 2, 3};
  ASSERT_TRUE(packet.SetCsrcs(csrcs));
  // A negative offset shows that the 24-bit field gets its sign back when read.
  ASSERT_TRUE(packet.SetTransmissionTimeOffset(-5));
  ASSERT_TRUE(packet.SetAbsoluteSendTime(0x1ABCDEF));  // kept to 24 bits
  ASSERT_TRUE(packet.SetTransportSequenceNumber(4242));
  ASSERT_TRUE(packet.SetAudioLevel(true, 127));
  ASSERT_TRUE(packet.SetMid("audio"));
  // The delays are stored in 12 bits in steps of 10 ms, so 40950 is the largest that can be
  // written.
  ASSERT_TRUE(packet.SetPlayoutDelay(100, 40950));
  // A negative delta is written as 0, and the 70000 below as 65535, the ends of an unsigned 16-bit
  // field.
  ASSERT_TRUE(packet.SetVideoTimingPacerExitDelta(-3));
  ASSERT_TRUE(packet.SetVideoTimingNetwork2Delta(70000));
  auto rotation = packet.AllocateExtension(webrtc::kRtpExtensionVideoRotation, 1);
  ASSERT_FALSE(rotation.empty());
  rotation[0] = 0x07;  // three quarter turns
  // Sixteen characters fill the element with no closing zero, so the reader must stop at the
  // element length.
  auto rsid = packet.AllocateExtension(webrtc::kRtpExtensionRtpStreamId, 16);
  ASSERT_FALSE(rsid.empty());
  std::memcpy(rsid.data(), "0123456789abcdef", 16);
  auto repaired = packet.AllocateExtension(webrtc::kRtpExtensionRepairedRtpStreamId, 2);
  ASSERT_FALSE(repaired.empty());
  repaired[0] = 0;  // a leading zero byte means no text
  // Comes after the last extension, because the packet takes no new ones once it has a payload.
  uint8_t* payload = packet.AllocatePayload(160);
  ASSERT_NE(payload, nullptr);
  std::memset(payload, 0x5A, 160);
  ASSERT_TRUE(packet.SetPadding(3));

  const std::vector<uint8_t> wire = RtpPacketBytes(packet);
  RtpPacketReceived received(&map);
  // This value is not part of the packet bytes. It is set before parsing to show that Parse keeps
  // it and FillHeader passes it on.
  received.payload_type_frequency = 48000;
  ASSERT_TRUE(RtpPacketParseExact(received, wire.data(), wire.size()));
  webrtc::RTPHeader header;
  received.FillHeader(&header);
  EXPECT_TRUE(header.markerBit);
  EXPECT_EQ(header.payloadType, 111);
  EXPECT_EQ(header.sequenceNumber, 65535);
  EXPECT_EQ(header.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(header.ssrc, 0x11223344u);
  ASSERT_EQ(header.numCSRCs, 3);
  EXPECT_EQ(header.arrOfCSRCs[2], 3u);
  EXPECT_EQ(header.paddingLength, 3u);
  EXPECT_EQ(header.headerLength, packet.headers_size());
  EXPECT_EQ(header.payload_type_frequency, 48000);
  const webrtc::RTPHeaderExtension& ext = header.extension;
  EXPECT_TRUE(ext.hasTransmissionTimeOffset);
  EXPECT_EQ(ext.transmissionTimeOffset, -5);
  EXPECT_TRUE(ext.hasAbsoluteSendTime);
  EXPECT_EQ(ext.absoluteSendTime, 0xABCDEFu);
  EXPECT_TRUE(ext.hasTransportSequenceNumber);
  EXPECT_EQ(ext.transportSequenceNumber, 4242);
  EXPECT_TRUE(ext.hasAudioLevel);
  EXPECT_TRUE(ext.voiceActivity);
  EXPECT_EQ(ext.audioLevel, 127);
  EXPECT_EQ(ext.mid.view(), "audio");
  EXPECT_EQ(ext.playout_delay.min_ms, 100);
  EXPECT_EQ(ext.playout_delay.max_ms, 40950);
  EXPECT_TRUE(ext.has_video_timing);
  EXPECT_EQ(ext.video_timing.pacer_exit_delta_ms, 0);
  EXPECT_EQ(ext.video_timing.network2_timestamp_delta_ms, 65535);
  EXPECT_EQ(ext.video_timing.flags, 0);
  EXPECT_TRUE(ext.hasVideoRotation);
  EXPECT_EQ(ext.videoRotation, 270);
  EXPECT_EQ(ext.stream_id.view(), "0123456789abcdef");
  // The element is present with two bytes, but its leading zero makes the text empty.
  EXPECT_TRUE(ext.repaired_stream_id.empty());
  EXPECT_FALSE(ext.hasVideoContentType);
  EXPECT_FALSE(ext.hasBFrameInfo);
  EXPECT_EQ(received.payload().size(), 160u);
  EXPECT_EQ(received.payload()[159], 0x5A);
  RtpPacketExpectConsistent(received, wire.size());
}

// Covers forms that the typed setters used in these tests do not produce, by writing raw elements
// and reading them through FillHeader.
TEST(RtpPacket, ReadOnlyExtensionForms) {
  RtpHeaderExtensionMap map;
  ASSERT_TRUE(map.RegisterType(6, webrtc::kRtpExtensionPlayoutDelay));
  ASSERT_TRUE(map.RegisterType(8, webrtc::kRtpExtensionVideoTiming));
  ASSERT_TRUE(map.RegisterType(1, webrtc::kRtpExtensionTransmissionTimeOffset));
  {
    RtpPacketReceived packet(&map);
    // Seven bytes under the playout delay type are read as B-frame information. field3 is the
    // third byte and field4 the last four, high byte first, and the playout delay stays at its
    // unset -1.
    auto bframe = packet.AllocateExtension(webrtc::kRtpExtensionPlayoutDelay, 7);
    const uint8_t info[] = {1, 2, 3, 0x89, 0xAB, 0xCD, 0xEF};
    std::memcpy(bframe.data(), info, 7);
    // Twelve bytes hold just the 16-bit deltas, without a flags byte. The first is therefore read
    // from bytes 1 and 2, the last from 11 and 12, and flags stays 0.
    auto timing = packet.AllocateExtension(webrtc::kRtpExtensionVideoTiming, 12);
    for (size_t i = 0; i < 12; ++i) timing[i] = static_cast<uint8_t>(i + 1);
    webrtc::RTPHeader header;
    packet.FillHeader(&header);
    EXPECT_TRUE(header.extension.hasBFrameInfo);
    EXPECT_EQ(header.extension.bframe_info.field3, 3);
    EXPECT_EQ(header.extension.bframe_info.field4, 0x89ABCDEFu);
    EXPECT_EQ(header.extension.playout_delay.min_ms, -1);
    EXPECT_EQ(header.extension.video_timing.encode_start_delta_ms, 0x0102);
    EXPECT_EQ(header.extension.video_timing.network2_timestamp_delta_ms, 0x0B0C);
    EXPECT_EQ(header.extension.video_timing.flags, 0);
  }
  RtpPacketReceived packet(&map);
  // The setter accepts the reversed pair; it is the reader that leaves the delays unset.
  ASSERT_TRUE(packet.SetPlayoutDelay(200, 100));  // maximum below minimum
  // The largest positive value of a signed 24-bit field, one below where the sign would turn.
  ASSERT_TRUE(packet.SetTransmissionTimeOffset(0x7FFFFF));
  webrtc::RTPHeader header;
  packet.FillHeader(&header);
  EXPECT_EQ(header.extension.playout_delay.min_ms, -1);
  EXPECT_EQ(header.extension.transmissionTimeOffset, 0x7FFFFF);
}

// The headers take 12 + 12 + 4 + 12 = 40 bytes of 77. Prefixes shorter than 40 cannot hold them.
// Beyond that, the last byte left is read as the padding count, so either outcome is possible.
TEST(RtpPacket, EveryStrictPrefixFailsOrStaysInside) {
  const RtpHeaderExtensionMap map = RtpPacketTestMap(true, 20);
  RtpPacketToSend packet(&map);
  packet.SetSequenceNumber(5);
  const uint32_t csrcs[] = {10, 20, 30};
  ASSERT_TRUE(packet.SetCsrcs(csrcs));
  ASSERT_TRUE(packet.SetAudioLevel(false, 20));
  ASSERT_TRUE(packet.SetMid("m"));
  ASSERT_TRUE(packet.SetTransportSequenceNumber(9));
  ASSERT_NE(packet.AllocatePayload(30), nullptr);
  ASSERT_TRUE(packet.SetPadding(7));
  const std::vector<uint8_t> wire = RtpPacketBytes(packet);
  RtpPacketReceived full(&map);
  ASSERT_TRUE(RtpPacketParseExact(full, wire.data(), wire.size()));
  for (size_t size = 0; size < wire.size(); ++size) {
    RtpPacketReceived prefix(&map);
    std::vector<uint8_t> bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size));
    if (size == 0) {
      // An empty vector may have a null data pointer, so length zero goes through the pointer form
      // of Parse.
      EXPECT_FALSE(prefix.Parse(bytes.data(), 0));
      continue;
    }
    if (RtpPacketParseExact(prefix, bytes.data(), size)) {
      RtpPacketExpectConsistent(prefix, size);
      webrtc::RTPHeader header;
      // The values are not compared. The call makes the readers touch the elements of a cut
      // packet, where the sanitizer would see a read out of bounds.
      prefix.FillHeader(&header);
    } else {
      EXPECT_EQ(prefix.size(), 12u) << size;
    }
  }
}

TEST(RtpPacket, SeededRandomBuffers) {
  const RtpHeaderExtensionMap map = RtpPacketTestMap(true, 20);
  RtpPacketToSend model(&map);
  const uint32_t csrcs[] = {1, 2};
  ASSERT_TRUE(model.SetCsrcs(csrcs));
  ASSERT_TRUE(model.SetAudioLevel(true, 1));
  ASSERT_TRUE(model.SetMid("0123456789abcdef"));
  ASSERT_NE(model.AllocatePayload(8), nullptr);
  ASSERT_TRUE(model.SetPadding(4));
  const std::vector<uint8_t> valid = RtpPacketBytes(model);

  std::mt19937 rng(20261216);
  // One object takes all the buffers, so state left over from an earlier parse would show in a
  // later one.
  RtpPacketReceived reused(&map);
  size_t parsed = 0;
  for (int i = 0; i < 100000; ++i) {
    std::vector<uint8_t> bytes;
    if (i % 2 == 0) {
      // A valid packet with a few bytes flipped, a quarter of them cut short.
      bytes = valid;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        // Flips one bit of a random byte. Two flips can hit the same bit and cancel out, which
        // leaves the packet valid.
        bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
    } else {
      bytes.resize(rng() % 64);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      // Sets the version to 2 and leaves the lower six bits random. Otherwise most of these
      // buffers would be turned away at the version check.
      if (!bytes.empty()) bytes[0] = static_cast<uint8_t>(0x80 | (bytes[0] & 0x3F));
    }
    if (bytes.empty()) continue;
    const bool ok = RtpPacketParseExact(reused, bytes.data(), bytes.size());
    if (!ok) {
      ASSERT_EQ(reused.size(), 12u);
      continue;
    }
    ++parsed;
    // ASSERT ends the test at the first mismatch, so one broken rule does not print thousands of
    // failures.
    ASSERT_EQ(reused.headers_size() + reused.payload_size() + reused.padding_size(),
              bytes.size());
    webrtc::RTPHeader header;
    reused.FillHeader(&header);
    // The text field holds 16 bytes, so no damaged length may make it report more.
    ASSERT_LE(header.extension.mid.size, 16);
  }
  // Both outcomes are exercised.
  EXPECT_GT(parsed, 10000u);
  // A limit on each side keeps the loop from passing while it tests just refusals or just
  // successes.
  EXPECT_LT(parsed, 90000u);
}

// The second byte is tried at 192, 195, 200 and 207 as RTCP and at 199 and 208 as not. 0x40 and
// 0xC0 carry versions 1 and 3 and are refused, as is a buffer of three bytes, while the count bits
// in 0x81 make no difference.
TEST(RtpPacket, LooksLikeRtcp) {
  const struct {
    std::vector<uint8_t> bytes;
    bool rtcp;
  } cases[] = {
      {{0x80, 200, 0, 6}, true},   {{0x81, 201, 0, 1}, true},   {{0x80, 207, 0, 1}, true},
      {{0x80, 192, 0, 1}, true},   {{0x80, 195, 0, 1}, true},   {{0x80, 208, 0, 1}, false},
      {{0x80, 199, 0, 1}, false},  {{0x80, 111, 0, 1}, false},  {{0x40, 200, 0, 1}, false},
      {{0x80, 200, 0}, false},     {{0xC0, 200, 0, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webrtc::LooksLikeRtcp(c.bytes.data(), c.bytes.size()), c.rtcp)
        << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << c.bytes.size();
  }
}

}  // namespace
