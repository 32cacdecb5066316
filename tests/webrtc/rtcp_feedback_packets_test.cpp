// RTCP feedback packets: NACK, PLI, FIR, rapid resync, REMB, TMMBR/TMMBN and
// the engine's own PSFB FMT 16 and 17.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/pli.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/remb.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/rtcp_test_support.h"

namespace {

using webrtc::rtcp::RtcpCommonHeader;

// Wraps Parse() in a callable for the prefix checks. Each call parses into a new Packet, so no
// state carries over from one prefix to the next.
template <typename Packet>
auto FeedbackParser() {
  return [](const RtcpCommonHeader& header) {
    Packet packet;
    return packet.Parse(header);
  };
}

// The common feedback header of every packet here.
std::vector<uint8_t> FeedbackCommon(uint32_t sender, uint32_t media) {
  // These 8 bytes are the whole payload of a PLI or rapid resync request and the start of the
  // others. Tests that need a broken entry lengthen the result with resize(), which appends zero
  // bytes.
  std::vector<uint8_t> bytes;
  rtcp_test::AppendBe32(&bytes, sender);
  rtcp_test::AppendBe32(&bytes, media);
  return bytes;
}

TEST(RtcpFeedbackPackets, NackPacksAcrossTheWrapAndRoundTrips) {
  webrtc::rtcp::Nack nack;
  nack.SetSenderSsrc(1);
  nack.SetMediaSsrc(2);
  nack.SetPacketIds({65535, 0, 1});
  ASSERT_EQ(nack.packed().size(), 1u);
  EXPECT_EQ(nack.packed()[0].first_pid, 65535);
  // Bit i of the mask stands for first_pid + i + 1 modulo 65536. From 65535, id 0 is bit 0 and id
  // 1 is bit 1, so all three ids fit one item.
  EXPECT_EQ(nack.packed()[0].bitmask, 0b11);
  // An item reaches 16 ids past its first one. 117 is 17 past 100 and so needs a second item.
  nack.SetPacketIds({100, 117});
  ASSERT_EQ(nack.packed().size(), 2u);
  // 101 sets bit 0 and 116 sets bit 15 of the first item, giving 0x8001. 117 is out of its reach
  // and opens the second item, and 200 is 83 past 117 and opens the third. SetPacketIds() replaces
  // the earlier list, so nothing of {100, 117} is left over.
  nack.SetPacketIds({100, 101, 116, 117, 200});
  ASSERT_EQ(nack.packed().size(), 3u);
  EXPECT_EQ(nack.packed()[0].bitmask, 0x8001);
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(nack);
  // 4 bytes of header and 8 of common feedback fields, then 4 for each of the three items.
  ASSERT_EQ(bytes.size(), 12u + 12);
  // Version 2 in the top two bits, no padding bit, and FMT 1 in the low five.
  EXPECT_EQ(bytes[0], 0x81);
  EXPECT_EQ(bytes[1], 205);
  webrtc::rtcp::Nack parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 1u);
  EXPECT_EQ(parsed.media_ssrc(), 2u);
  EXPECT_EQ(parsed.packet_ids(), (std::vector<uint16_t>{100, 101, 116, 117, 200}));
  rtcp_test::ExpectRawPrefixesRefused(bytes);
  rtcp_test::RtcpLogCapture log;
  // The two ssrcs without a single item are refused: a NACK has to name at least one id.
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(1, 205, FeedbackCommon(1, 2)), &parsed));
  EXPECT_TRUE(log.Contains("Payload length 8 is too small for a Nack."));
}

// One Nack reads packet after packet: the ids are each packet's own, not
// added to the last one's.
TEST(RtcpFeedbackPackets, NackReusedForPacketAfterPacketGivesEachOnesIds) {
  // The first list is the longest, so ids left from it would show in the two shorter ones. It
  // packs into four items: 1 to 17, 18 alone, 40 to 56 with a full mask, and 1000.
  const std::vector<std::vector<uint16_t>> lists = {
      {1, 2, 3, 17, 18, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 1000},
      {65535},
      {7, 9, 11, 300, 301},
  };
  webrtc::rtcp::Nack reused;
  for (const std::vector<uint16_t>& ids : lists) {
    // The writer is new on each pass; only the reader is kept, so a difference can come only from
    // what the reader held before.
    webrtc::rtcp::Nack written;
    written.SetSenderSsrc(1);
    written.SetMediaSsrc(2);
    written.SetPacketIds(ids);
    ASSERT_TRUE(rtcp_test::ParseSingle(rtcp_test::BuildBytes(written), &reused));
    EXPECT_EQ(reused.packet_ids(), ids);
    EXPECT_EQ(reused.packed().size(), written.packed().size());
  }
}

TEST(RtcpFeedbackPackets, ALongNackIsSplitIntoWholePacketsPerCallback) {
  // Ids 17 apart: 300 items of one id each.
  std::vector<uint16_t> ids;
  // 17 is one more than a mask can reach, so no two ids share an item. The largest id is 299 * 17
  // = 5083, so the list doesn't wrap.
  for (uint16_t i = 0; i < 300; ++i) ids.push_back(static_cast<uint16_t>(i * 17));
  webrtc::rtcp::Nack nack;
  nack.SetPacketIds(ids);
  ASSERT_EQ(nack.packed().size(), 300u);
  std::vector<uint16_t> received;
  int callbacks = 0;
  // 100 bytes hold the 12 fixed bytes and exactly 22 items of 4. An ASSERT in this lambda leaves
  // only the callback, not the test, so Build() goes on; the checks on `callbacks` and `received`
  // after it catch what such a part would have added.
  ASSERT_TRUE(nack.Build(100, [&](const uint8_t* data, size_t length) {
    ++callbacks;
    EXPECT_LE(length, 100u);
    RtcpCommonHeader header;
    ASSERT_TRUE(header.Parse(data, length));
    EXPECT_EQ(header.packet_size(), length) << "one packet per callback";
    webrtc::rtcp::Nack part;
    ASSERT_TRUE(part.Parse(header));
    EXPECT_LE(part.packed().size(), 22u);
    // Appended in the order of the callbacks, so the comparison at the end finds ids that are
    // lost, repeated or out of order.
    received.insert(received.end(), part.packet_ids().begin(), part.packet_ids().end());
  }));
  EXPECT_EQ(callbacks, 14);  // 13 x 22 + 14
  EXPECT_EQ(received, ids);
}

TEST(RtcpFeedbackPackets, PliAndRapidResyncAreTheCommonHeaderAlone) {
  webrtc::rtcp::Pli pli;
  pli.SetSenderSsrc(3);
  pli.SetMediaSsrc(4);
  const std::vector<uint8_t> pli_bytes = rtcp_test::BuildBytes(pli);
  // The expected bytes are put together without the Pli class, so an error made alike in its
  // writer and its parser still shows.
  EXPECT_EQ(pli_bytes, rtcp_test::WrapPayload(1, 206, FeedbackCommon(3, 4)));
  webrtc::rtcp::Pli pli_parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(pli_bytes, &pli_parsed));
  EXPECT_EQ(pli_parsed.media_ssrc(), 4u);
  rtcp_test::ExpectEveryPrefixRefused(pli_bytes, FeedbackParser<webrtc::rtcp::Pli>());

  webrtc::rtcp::RapidResyncRequest rrr;
  rrr.SetSenderSsrc(5);
  rrr.SetMediaSsrc(6);
  const std::vector<uint8_t> rrr_bytes = rtcp_test::BuildBytes(rrr);
  EXPECT_EQ(rrr_bytes, rtcp_test::WrapPayload(5, 205, FeedbackCommon(5, 6)));
  webrtc::rtcp::RapidResyncRequest rrr_parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(rrr_bytes, &rrr_parsed));
  EXPECT_EQ(rrr_parsed.sender_ssrc(), 5u);
  rtcp_test::ExpectEveryPrefixRefused(rrr_bytes, FeedbackParser<webrtc::rtcp::RapidResyncRequest>());
  std::vector<uint8_t> twelve = FeedbackCommon(5, 6);
  // Four zero bytes more than the common fields. The request must be exactly 8 bytes long, so
  // extra payload is refused rather than ignored.
  twelve.resize(12);
  rtcp_test::RtcpLogCapture log;
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(5, 205, twelve), &rrr_parsed));
  EXPECT_TRUE(log.Contains(
      "Packet payload size should be 8 instead of 12 to be a valid Rapid Resynchronisation Request"));
}

TEST(RtcpFeedbackPackets, FirRoundTripsAndRefusesPartialEntries) {
  webrtc::rtcp::Fir fir;
  fir.SetSenderSsrc(9);
  fir.AddRequestTo(0x11111111, 7);
  // 255 is the largest value of the one-byte sequence number.
  fir.AddRequestTo(0x22222222, 255);
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(fir);
  // 12 fixed bytes and two entries of 8: the ssrc, one byte of sequence number and three reserved
  // bytes. The first entry starts at byte 12, so its number is byte 16 and the reserved bytes
  // follow from 17.
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes[17], 0);  // reserved bytes after the first sequence number
  webrtc::rtcp::Fir parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.requests(), fir.requests());
  EXPECT_EQ(parsed.sender_ssrc(), 9u);
  rtcp_test::ExpectRawPrefixesRefused(bytes);
  rtcp_test::RtcpLogCapture log;
  std::vector<uint8_t> partial = FeedbackCommon(1, 0);
  // 20 bytes are the common fields and one and a half entries. The payload below with no entry at
  // all takes a different path and gives another message.
  partial.resize(20);
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(4, 206, partial), &parsed));
  EXPECT_TRUE(log.Contains("Invalid size for a valid FIR packet."));
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(4, 206, FeedbackCommon(1, 0)), &parsed));
  EXPECT_TRUE(log.Contains("Packet is too small to be a valid FIR packet."));
}

// The bitrate travels as an 18-bit mantissa and a 6-bit exponent. Byte 13 holds the exponent in
// its upper six bits and the mantissa's top two bits below: for 0x40000 that is 1 << 2 | 2 = 0x06.
// For 10^12 the exponent is 22 and the mantissa 238418 (0x3A352), so the byte is 22 << 2 | 3 =
// 0x5B.
TEST(RtcpFeedbackPackets, RembWritesTheSmallestExponent) {
  const struct {
    uint64_t bitrate;
    uint8_t byte13;
    uint8_t byte14;
    uint8_t byte15;
  } kCases[] = {
      {0x3FFFF, 0x03, 0xFF, 0xFF},               // exponent 0
      {0x40000, 0x06, 0x00, 0x00},               // exponent 1, mantissa 0x20000
      {1'000'000'000'000ULL, 0x5B, 0xA3, 0x52},  // exponent 22 loses low bits
  };
  for (const auto& c : kCases) {
    webrtc::rtcp::Remb remb;
    remb.SetSenderSsrc(1);
    remb.SetBitrateBps(c.bitrate);
    ASSERT_TRUE(remb.SetSsrcs({10, 11}));
    const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(remb);
    ASSERT_EQ(bytes.size(), 28u);
    // The 4 is the RTCP header, and the second number is the offset in the payload: 8 bytes of
    // ssrcs, 4 of identifier, the ssrc count at 12, the bitrate at 13 to 15, and the ssrc list
    // from 16.
    EXPECT_EQ(bytes[4 + 12], 2);
    EXPECT_EQ(bytes[4 + 13], c.byte13) << c.bitrate;
    EXPECT_EQ(bytes[4 + 14], c.byte14) << c.bitrate;
    EXPECT_EQ(bytes[4 + 15], c.byte15) << c.bitrate;
    webrtc::rtcp::Remb parsed;
    ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
    // The expected value is worked out from the written bytes, not from `c.bitrate`, because the
    // last case is rounded down: 238418 << 22 is 999997571072, not 10^12.
    const uint64_t mantissa = (uint64_t{c.byte13 & 3u} << 16) | (c.byte14 << 8) | c.byte15;
    EXPECT_EQ(parsed.bitrate_bps(), mantissa << (c.byte13 >> 2));
    EXPECT_EQ(parsed.ssrcs(), (std::vector<uint32_t>{10, 11}));
    rtcp_test::ExpectEveryPrefixRefused(bytes, FeedbackParser<webrtc::rtcp::Remb>());
  }
}

TEST(RtcpFeedbackPackets, RembRefusesWhatItCannotRead) {
  // `count` is written as given and `ssrcs` sets how many really follow, so the two can disagree.
  // The low mantissa bytes are always 0xFFFF.
  auto remb_payload = [](uint8_t count, uint8_t b13, size_t ssrcs, uint32_t id = 0x52454D42) {
    std::vector<uint8_t> payload = FeedbackCommon(1, 0);
    rtcp_test::AppendBe32(&payload, id);
    payload.insert(payload.end(), {count, b13, 0xFF, 0xFF});
    for (size_t i = 0; i < ssrcs; ++i) rtcp_test::AppendBe32(&payload, 100);
    return rtcp_test::WrapPayload(15, 206, payload);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Each case passes the checks that the ones before it fail. The count of 2 comes with one ssrc,
  // so the payload is 16 + 4 = 20 bytes. In the last case byte 13 is 63 << 2 | 3, which makes the
  // mantissa 2^18 - 1; shifted by 63 it no longer fits 64 bits, and the parser refuses it instead
  // of returning a truncated rate.
  const std::vector<Case> cases = {
      {"too short", rtcp_test::WrapPayload(15, 206, FeedbackCommon(1, 0)), "Payload length 8 is too small for Remb packet."},
      {"no identifier", remb_payload(0, 0, 0, 0x52454D43), "REMB identifier not found, not a REMB packet."},
      {"count above the ssrcs", remb_payload(2, 0, 1), "Payload size 20 does not match 2 ssrcs."},
      {"mantissa shifted out", remb_payload(0, 63 << 2 | 3, 0), "Invalid remb bitrate value : 262143*2^63"},
  };
  for (const Case& c : cases) {
    rtcp_test::RtcpLogCapture log;
    webrtc::rtcp::Remb remb;
    EXPECT_FALSE(rtcp_test::ParseSingle(c.bytes, &remb)) << c.name;
    EXPECT_TRUE(log.Contains(c.message)) << c.name << ": " << (log.lines.empty() ? "" : log.lines.back());
  }
  webrtc::rtcp::Remb remb;
  // The ssrc count is a single byte, so 255 is the most a packet can state.
  EXPECT_FALSE(remb.SetSsrcs(std::vector<uint32_t>(256)));
}

TEST(RtcpFeedbackPackets, TmmbrAndTmmbnRoundTripTheirItems) {
  webrtc::rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(1);
  // The mantissa has 17 bits, at most 131071, so 300000 is stored as 75000 with exponent 2 and
  // loses nothing. The second item takes the largest mantissa with exponent 0 and the largest
  // 9-bit overhead, 511.
  tmmbr.AddTmmbr(webrtc::rtcp::TmmbItem(0x1234, 300000, 40));
  tmmbr.AddTmmbr(webrtc::rtcp::TmmbItem(0x5678, 0x1FFFF, 511));
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(tmmbr);
  ASSERT_EQ(bytes.size(), 28u);
  // 0x80 for version 2 and FMT 3 for a TMMBR; a TMMBN differs only by its FMT 4, as the wrapped
  // payloads below show.
  EXPECT_EQ(bytes[0], 0x83);
  webrtc::rtcp::Tmmbr parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.requests(), tmmbr.requests());  // both bitrates survive exactly
  EXPECT_EQ(parsed.sender_ssrc(), 1u);
  EXPECT_EQ(parsed.media_ssrc(), 0u);
  rtcp_test::ExpectRawPrefixesRefused(bytes);

  webrtc::rtcp::Tmmbn tmmbn;
  tmmbn.AddTmmbr(webrtc::rtcp::TmmbItem(7, 64000, 28));
  webrtc::rtcp::Tmmbn tmmbn_parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(rtcp_test::BuildBytes(tmmbn), &tmmbn_parsed));
  EXPECT_EQ(tmmbn_parsed.items(), tmmbn.items());
  // An empty notification is fine; an empty request is not.
  ASSERT_TRUE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(4, 205, FeedbackCommon(1, 0)), &tmmbn_parsed));
  EXPECT_TRUE(tmmbn_parsed.items().empty());
  rtcp_test::RtcpLogCapture log;
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(3, 205, FeedbackCommon(1, 0)), &parsed));
  EXPECT_TRUE(log.Contains("Payload length 8 is too small for a TMMBR."));
  std::vector<uint8_t> partial = FeedbackCommon(1, 0);
  // The 8 common bytes and half of an 8-byte item. An empty list is allowed in a TMMBN, but a cut
  // item is not.
  partial.resize(12);
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(4, 205, partial), &tmmbn_parsed));
  EXPECT_TRUE(log.Contains("Payload length 12 is not valid for TMMBN."));
}

TEST(RtcpFeedbackPackets, TmmbItemRefusesAnExponentThatShiftsBitsOut) {
  // Exponent 63: mantissa 1 gives 2^63; mantissa 3 loses its high bit.
  const struct {
    uint32_t mantissa;
    bool accepted;
  } kCases[] = {{1, true}, {3, false}};
  for (const auto& c : kCases) {
    std::vector<uint8_t> payload = FeedbackCommon(1, 0);
    rtcp_test::AppendBe32(&payload, 0xAB);
    // The second word of an item, from the top: 6 bits of exponent, 17 of mantissa and 9 of
    // overhead, hence the shifts by 26 and 9.
    rtcp_test::AppendBe32(&payload, 63u << 26 | c.mantissa << 9 | 40);
    rtcp_test::RtcpLogCapture log;
    webrtc::rtcp::Tmmbr tmmbr;
    EXPECT_EQ(rtcp_test::ParseSingle(rtcp_test::WrapPayload(3, 205, payload), &tmmbr), c.accepted);
    if (c.accepted) {
      ASSERT_EQ(tmmbr.requests().size(), 1u);
      EXPECT_EQ(tmmbr.requests()[0].bitrate_bps(), uint64_t{1} << 63);
      EXPECT_EQ(tmmbr.requests()[0].packet_overhead(), 40);
    } else {
      // 3 * 2^63 needs 65 bits. Without the refusal the shift would leave 2^63, the same rate as
      // the accepted case.
      EXPECT_TRUE(log.Contains("Invalid tmmb bitrate value : 3*2^63"));
    }
  }
}

TEST(RtcpFeedbackPackets, OwnPsfbMessagesKeepTheirFciIntact) {
  webrtc::rtcp::SsrcBitrateReport report;
  report.SetSenderSsrc(1);
  report.SetMediaSsrc(2);
  report.SetBitrate(0x30, 0x1'0000'0005ULL);  // only the low 32 bits travel
  report.SetBitrate(0x20, 64000);
  std::vector<uint8_t> expected_payload = FeedbackCommon(1, 2);
  // The item count comes first, then pairs of ssrc and bitrate in ascending ssrc order, although
  // 0x30 was set before 0x20. Its bitrate 0x100000005 is cut to 5.
  for (uint32_t word : {2u, 0x20u, 64000u, 0x30u, 5u}) rtcp_test::AppendBe32(&expected_payload, word);
  EXPECT_EQ(rtcp_test::BuildBytes(report), rtcp_test::WrapPayload(16, 206, expected_payload));

  webrtc::rtcp::StringFeedback text;
  text.SetSenderSsrc(3);
  text.SetValue(0x0102);
  text.SetKind(9);
  text.SetText("hello");
  // The header takes 4 bytes and the common fields 8. Five bytes ahead of the text and the five
  // letters make 10, and two zero bytes fill them up to a multiple of 4, so 12 more.
  EXPECT_EQ(text.BlockLength(), 24u);
  std::vector<uint8_t> text_payload = FeedbackCommon(3, 0);
  text_payload.insert(text_payload.end(), {0x01, 0x02, 9, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0});
  EXPECT_EQ(rtcp_test::BuildBytes(text), rtcp_test::WrapPayload(17, 206, text_payload));
}

}  // namespace
