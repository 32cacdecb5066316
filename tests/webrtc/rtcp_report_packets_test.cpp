// RTCP report packets: sender and receiver reports with their blocks, SDES,
// BYE, APP and the presentation-time report carried in APP.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/bye.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/rtcp_test_support.h"

namespace {

using webrtc::rtcp::RtcpCommonHeader;
using webrtc::rtcp::ReportBlock;

// Derives each field from the seed by a different rule, so a field written or read in the wrong
// place shows up as a mismatch. Seed 2 gives fraction lost 6, cumulative lost -2000 and jitter 14.
// Seeds above 85 wrap the 8-bit fraction, and seeds above 8388 leave the 24-bit range of
// cumulative lost.
ReportBlock ReportTestBlock(uint32_t seed) {
  ReportBlock block;
  block.SetMediaSsrc(0x10000000 + seed);
  block.SetFractionLost(static_cast<uint8_t>(seed * 3));
  // The negative value makes round trips cover sign extension from 24 bits. EXPECT is used because
  // ASSERT returns without a value, which does not compile in a function that returns a block.
  EXPECT_TRUE(block.SetCumulativeLost(-static_cast<int32_t>(seed) * 1000));
  block.SetExtHighestSeqNum(0x20000 + seed);
  block.SetJitter(seed * 7);
  block.SetLastSr(0xABCD0000 + seed);
  block.SetDelayLastSr(seed * 65536);
  return block;
}

// Returns a callable that parses one header into a new Packet on each call, so state left by one
// attempt cannot influence the next.
template <typename Packet>
auto ReportParser() {
  return [](const RtcpCommonHeader& header) {
    Packet packet;
    return packet.Parse(header);
  };
}

TEST(RtcpReportPackets, SenderReportRoundTripsWithEveryField) {
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(0x11223344);
  sr.SetNtp(0x0102030405060708ULL);
  sr.SetRtpTimestamp(0x0A0B0C0D);
  sr.SetPacketCount(1234);
  sr.SetOctetCount(567890);
  ASSERT_TRUE(sr.SetReportBlocks({ReportTestBlock(1), ReportTestBlock(2)}));
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(sr);
  // 4 bytes of common header, 24 of sender SSRC and sender info, and two blocks of 24 bytes, 76 in
  // total.
  ASSERT_EQ(bytes.size(), 4u + 24 + 48);
  // 0x82 is version 2 in the top two bits, a clear padding bit, and the block count 2 in the low
  // five bits.
  EXPECT_EQ(bytes[0], 0x82);
  webrtc::rtcp::SenderReport parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 0x11223344u);
  EXPECT_EQ(parsed.ntp(), 0x0102030405060708ULL);
  EXPECT_EQ(parsed.rtp_timestamp(), 0x0A0B0C0Du);
  EXPECT_EQ(parsed.sender_packet_count(), 1234u);
  EXPECT_EQ(parsed.sender_octet_count(), 567890u);
  EXPECT_EQ(parsed.report_blocks(), sr.report_blocks());
  rtcp_test::ExpectEveryPrefixRefused(bytes, ReportParser<webrtc::rtcp::SenderReport>());
}

TEST(RtcpReportPackets, SenderReportNeedsEveryByteOfItsBlocks) {
  // Count 2 needs 24 + 48 = 72 payload bytes; padding of 1 leaves 71.
  std::vector<uint8_t> payload(72, 0);
  // 200 is the RTCP packet type of a sender report; the all-zero payload is valid because only its
  // size matters here.
  const std::vector<uint8_t> full = rtcp_test::WrapPayload(2, 200, payload);
  webrtc::rtcp::SenderReport sr;
  ASSERT_TRUE(rtcp_test::ParseSingle(full, &sr));
  EXPECT_EQ(sr.report_blocks().size(), 2u);
  std::vector<uint8_t> short_by_one = full;
  // 0x20 is the padding bit. With it set, the last byte of the packet tells how many trailing
  // bytes are padding, so the buffer keeps its size while the usable payload shrinks from 72 to
  // 71.
  short_by_one[0] |= 0x20;
  short_by_one.back() = 1;
  rtcp_test::RtcpLogCapture log;
  EXPECT_FALSE(rtcp_test::ParseSingle(short_by_one, &sr));
  EXPECT_TRUE(log.Contains("Packet is too small to contain all the data."));
}

TEST(RtcpReportPackets, ReceiverReportRoundTripsAndRefusesShortPayloads) {
  webrtc::rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(42);
  ASSERT_TRUE(rr.SetReportBlocks({ReportTestBlock(5)}));
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(rr);
  // 4 bytes of header, 4 of sender SSRC and one 24-byte block; a receiver report has no sender
  // info.
  ASSERT_EQ(bytes.size(), 32u);
  webrtc::rtcp::ReceiverReport parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 42u);
  EXPECT_EQ(parsed.report_blocks(), rr.report_blocks());
  rtcp_test::ExpectEveryPrefixRefused(bytes, ReportParser<webrtc::rtcp::ReceiverReport>());
}

TEST(RtcpReportPackets, ReportBlockLimits) {
  rtcp_test::RtcpLogCapture log;
  ReportBlock block;
  // Cumulative lost is a signed 24-bit field, so it runs from -2^23 to 2^23 - 1. Both ends are
  // accepted and the next value past either is refused.
  EXPECT_TRUE(block.SetCumulativeLost(-8388608));
  EXPECT_TRUE(block.SetCumulativeLost(8388607));
  EXPECT_FALSE(block.SetCumulativeLost(8388608));
  EXPECT_FALSE(block.SetCumulativeLost(-8388609));
  // The two refused calls leave the last accepted value in place.
  EXPECT_EQ(block.cumulative_lost_signed(), 8388607);
  EXPECT_TRUE(log.Contains("Cumulative lost is too big to fit into Report Block"));

  uint8_t wire[24] = {};
  // Bytes 5 to 7 hold cumulative lost, after the 4-byte SSRC and the 1-byte fraction lost.
  // 0xFFFFFF has its top bit set, so it must read as -1 and not as 16777215.
  wire[5] = wire[6] = wire[7] = 0xFF;
  ASSERT_TRUE(block.Parse(wire, sizeof(wire)));
  EXPECT_EQ(block.cumulative_lost_signed(), -1);
  EXPECT_FALSE(block.Parse(wire, 23));
  EXPECT_TRUE(log.Contains("Report Block should be 24 bytes long"));

  // Negative limits survive the 24-bit wire form.
  ASSERT_TRUE(block.SetCumulativeLost(-8388608));
  block.Create(wire);
  ReportBlock back;
  ASSERT_TRUE(back.Parse(wire, sizeof(wire)));
  EXPECT_EQ(back.cumulative_lost_signed(), -8388608);

  webrtc::rtcp::SenderReport sr;
  webrtc::rtcp::ReceiverReport rr;
  // The count field of the header has five bits, so 31 blocks is the most a report can announce.
  ASSERT_TRUE(sr.SetReportBlocks(std::vector<ReportBlock>(31)));
  EXPECT_FALSE(sr.SetReportBlocks(std::vector<ReportBlock>(32)));
  EXPECT_FALSE(rr.SetReportBlocks(std::vector<ReportBlock>(32)));
  // The refused list of 32 does not replace the 31 blocks set before.
  EXPECT_EQ(sr.report_blocks().size(), 31u);
  EXPECT_TRUE(log.Contains("Too many report blocks (32) for sender report."));
  EXPECT_TRUE(log.Contains("Too many report blocks (32) for receiver report."));
}

TEST(RtcpReportPackets, SdesChunksAlignWithAtLeastOneZeroByte) {
  // A chunk is 4 bytes of SSRC, a type byte, a length byte, the text and at least one zero,
  // rounded up to a multiple of 4. Length 1 needs 4 + 2 + 1 + 1 = 8 and fits exactly; length 2
  // needs 9 and grows to 12. Lengths 5 and 6 are the same edge one word later, and 255 is the
  // longest text a length byte can give.
  const struct {
    size_t cname_length;
    size_t chunk_size;
  } kSizes[] = {{0, 8}, {1, 8}, {2, 12}, {5, 12}, {6, 16}, {255, 264}};
  for (const auto& size : kSizes) {
    webrtc::rtcp::Sdes sdes;
    ASSERT_TRUE(sdes.AddCName(0x01020304, std::string(size.cname_length, 'c')));
    EXPECT_EQ(sdes.BlockLength(), 4 + size.chunk_size) << size.cname_length;
    const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(sdes);
    ASSERT_EQ(bytes.size(), 4 + size.chunk_size);
    // The text ends after the 4-byte packet header and the 6 bytes of SSRC, type and length, so
    // this index is the first byte behind it.
    EXPECT_EQ(bytes[4 + 6 + size.cname_length], 0) << "terminator";
    webrtc::rtcp::Sdes parsed;
    ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed)) << size.cname_length;
    EXPECT_EQ(parsed.chunks(), sdes.chunks());
    EXPECT_EQ(parsed.BlockLength(), sdes.BlockLength());
  }
}

TEST(RtcpReportPackets, SdesRoundTripsSeveralChunksAndRefusesPrefixes) {
  webrtc::rtcp::Sdes sdes;
  ASSERT_TRUE(sdes.AddCName(1, "alice@host.test"));
  ASSERT_TRUE(sdes.AddCName(2, "b"));
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(sdes);
  webrtc::rtcp::Sdes parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.chunks(), sdes.chunks());
  rtcp_test::ExpectEveryPrefixRefused(bytes, ReportParser<webrtc::rtcp::Sdes>());
  // Two chunks are already present and this adds 29, reaching the 31 that the five-bit count can
  // express; the next one is refused.
  for (uint32_t i = 2; i < 31; ++i) ASSERT_TRUE(sdes.AddCName(i + 1, "x"));
  rtcp_test::RtcpLogCapture log;
  EXPECT_FALSE(sdes.AddCName(99, "x"));
  EXPECT_TRUE(log.Contains("Max SDES chunks reached."));
}

TEST(RtcpReportPackets, SdesSkipsAChunkWithoutACnameAndRefusesBrokenItems) {
  // Two chunks declared: ssrc 7 with only a NAME item, then ssrc 8 with a
  // CNAME "ab".
  const std::vector<uint8_t> payload = {0, 0, 0, 7, 2, 2, 'n', 'm', 0, 0, 0, 0,
                                        0, 0, 0, 8, 1, 2, 'a', 'b', 0, 0, 0, 0};
  {
    rtcp_test::RtcpLogCapture log;
    webrtc::rtcp::Sdes sdes;
    ASSERT_TRUE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(2, 202, payload), &sdes));
    ASSERT_EQ(sdes.chunks().size(), 1u);
    EXPECT_EQ(sdes.chunks()[0].ssrc, 8u);
    EXPECT_EQ(sdes.chunks()[0].cname, "ab");
    // 4 bytes of header plus the 12-byte chunk of ssrc 8. The skipped chunk took another 12 bytes
    // in the received packet but is not counted.
    EXPECT_EQ(sdes.BlockLength(), 16u);
    EXPECT_TRUE(log.Contains("CNAME not found for ssrc 7"));
  }
  struct Case {
    const char* name;
    uint8_t count;
    std::vector<uint8_t> payload;
    const char* warning;
  };
  // Item type 1 is CNAME and 2 is NAME. Each payload is a whole number of 32-bit words, so the
  // fault lies in the chunk contents and not in the packet length. In "no length byte", a complete
  // NAME item "x" uses 7 bytes and the eighth is a CNAME type with nothing after it.
  const std::vector<Case> cases = {
      {"second chunk missing", 2, {0, 0, 0, 8, 1, 2, 'a', 'b', 0, 0, 0, 0}, "Not enough space left for chunk #2"},
      {"text without its terminator", 1, {0, 0, 0, 8, 1, 2, 'a', 'b'},
       "Unexpected end of packet while reading chunk #1. Expected to find text of size 2"},
      {"text longer than the chunk", 1, {0, 0, 0, 8, 1, 200, 'a', 'b'},
       "Unexpected end of packet while reading chunk #1. Expected to find text of size 200"},
      {"no length byte", 1, {0, 0, 0, 8, 2, 1, 'x', 1}, "Expected to find size of the text."},
      {"two CNAMEs", 1, {0, 0, 0, 8, 1, 1, 'a', 1, 1, 'b', 0, 0}, "Found extra CNAME for same ssrc in chunk #1"},
  };
  for (const Case& c : cases) {
    rtcp_test::RtcpLogCapture log;
    webrtc::rtcp::Sdes sdes;
    // Puts a known chunk into the packet first, so that the checks after the refused parse can
    // tell an untouched packet from a cleared or half-filled one.
    ASSERT_TRUE(sdes.AddCName(5, "kept"));
    EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(c.count, 202, c.payload), &sdes)) << c.name;
    // The last captured line is added to the failure message; the empty check is needed because
    // back() on an empty container is undefined.
    EXPECT_TRUE(log.Contains(c.warning)) << c.name << ": " << (log.lines.empty() ? "" : log.lines.back());
    ASSERT_EQ(sdes.chunks().size(), 1u) << c.name << ": a refused parse leaves the packet";
    EXPECT_EQ(sdes.chunks()[0].cname, "kept");
  }
}

// One Sdes reads packet after packet into the chunks it keeps: each parse
// gives exactly that packet's chunks and block length, whatever came before.
TEST(RtcpReportPackets, SdesReusedForPacketAfterPacketGivesEachOnesChunks) {
  // A long name followed by shorter ones makes text left over from an earlier packet visible.
  const std::string long_cname(200, 'L');
  std::vector<std::vector<std::pair<uint32_t, std::string>>> packets = {
      {{1, long_cname}, {2, "short"}},
      {{3, "a"}},
      {},
      {{4, "sixteen-bytes-ab"}, {5, ""}, {6, long_cname.substr(0, 17)}},
  };
  // The fifth packet has the maximum of 31 chunks with names of 0 to 30 characters, so every
  // alignment remainder occurs. It follows packets of 2, 1, 0 and 3 chunks, which makes the reused
  // list both shrink and grow.
  packets.emplace_back();
  for (uint32_t i = 0; i < 31; ++i) packets.back().emplace_back(100 + i, std::string(i, 'c'));
  // Declared outside the loop so it carries its state from packet to packet, while the expected
  // packet is built anew each time.
  webrtc::rtcp::Sdes reused;
  for (size_t p = 0; p < packets.size(); ++p) {
    webrtc::rtcp::Sdes written;
    for (const auto& [ssrc, cname] : packets[p]) ASSERT_TRUE(written.AddCName(ssrc, cname));
    ASSERT_TRUE(rtcp_test::ParseSingle(rtcp_test::BuildBytes(written), &reused)) << p;
    EXPECT_EQ(reused.chunks(), written.chunks()) << p;
    EXPECT_EQ(reused.BlockLength(), written.BlockLength()) << p;
    EXPECT_EQ(rtcp_test::BuildBytes(reused), rtcp_test::BuildBytes(written)) << p;
  }
}

TEST(RtcpReportPackets, ByeRoundTripsAndReadsAReasonWithoutSources) {
  webrtc::rtcp::Bye bye;
  bye.SetSenderSsrc(0xAABBCCDD);
  ASSERT_TRUE(bye.SetCsrcs({1, 2, 3}));
  bye.SetReason("gone");
  // 8 bytes of header and sender SSRC, 12 for three CSRCs, and 8 for the reason: one length byte
  // and four characters make 5, padded to 8.
  EXPECT_EQ(bye.BlockLength(), 8u + 12 + 8);
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(bye);
  webrtc::rtcp::Bye parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 0xAABBCCDDu);
  EXPECT_EQ(parsed.csrcs(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(parsed.reason(), "gone");
  rtcp_test::ExpectRawPrefixesRefused(bytes);

  // Count 0 and a 4-byte payload starting with 3: a 3-byte reason.
  ASSERT_TRUE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(0, 203, {3, 'a', 'b', 'c'}), &parsed));
  // The same object held a sender, three CSRCs and "gone" from the parse above, so zero and empty
  // show that a packet without sources resets them.
  EXPECT_EQ(parsed.sender_ssrc(), 0u);
  EXPECT_TRUE(parsed.csrcs().empty());
  EXPECT_EQ(parsed.reason(), "abc");

  rtcp_test::RtcpLogCapture log;
  // The length byte claims 4 characters but only 3 bytes follow it.
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(0, 203, {4, 'a', 'b', 'c'}), &parsed));
  EXPECT_TRUE(log.Contains("Invalid reason length: 4"));
  // Count 2 stands for the sender SSRC and one CSRC, 8 bytes, and the payload has 4.
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(2, 203, {0, 0, 0, 1}), &parsed));
  EXPECT_TRUE(log.Contains("Packet is too small to contain CSRCs it promise to have."));
  // The sender SSRC takes one of the 31 places in the count, which leaves room for 30 CSRCs. The
  // refused call keeps the earlier three.
  EXPECT_FALSE(bye.SetCsrcs(std::vector<uint32_t>(31)));
  EXPECT_TRUE(log.Contains("Too many CSRCs for Bye packet."));
  EXPECT_EQ(bye.csrcs().size(), 3u);
}

TEST(RtcpReportPackets, AppRoundTripsAndCarriesThePresentationTimeReport) {
  webrtc::rtcp::PtsReport report;
  report.stream_id = 0x5151;
  report.presentation_time = 0xE1234567'89ABCDEFULL;
  report.rtp_timestamp = 0x00C0FFEE;
  std::vector<uint8_t> data;
  report.Write(&data);
  ASSERT_EQ(data.size(), 16u);
  webrtc::rtcp::App app;
  app.SetSubType(webrtc::rtcp::PtsReport::kAppSubType);
  app.SetSsrc(77);
  app.SetName(webrtc::rtcp::PtsReport::kAppName);
  app.SetData(data.data(), data.size());
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(app);
  // 4 bytes of header, 4 of SSRC, 4 of name and the 16 bytes of report data.
  ASSERT_EQ(bytes.size(), 28u);
  // In an APP packet the low five bits of the first byte carry the sub type instead of a count,
  // here 2.
  EXPECT_EQ(bytes[0], 0x82);
  webrtc::rtcp::App parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.sub_type(), 2);
  EXPECT_EQ(parsed.ssrc(), 77u);
  EXPECT_EQ(parsed.name(), 0u);
  webrtc::rtcp::PtsReport back;
  ASSERT_TRUE(back.Read(parsed.data().data(), parsed.data().size()));
  EXPECT_EQ(back, report);
  // One byte less than the 16 that Write produces is refused.
  EXPECT_FALSE(back.Read(parsed.data().data(), 15));
  rtcp_test::ExpectRawPrefixesRefused(bytes);
}

TEST(RtcpReportPackets, AppRefusesShortAndUnalignedPayloads) {
  rtcp_test::RtcpLogCapture log;
  webrtc::rtcp::App app;
  // 12 payload bytes of which 2 are padding: a 10-byte payload.
  std::vector<uint8_t> ten = rtcp_test::WrapPayload(0, 204, {0, 0, 0, 1, 'n', 'a', 'm', 'e', 1, 2, 0, 2});
  // Turns on the padding bit, so the final byte 2 is taken as the padding size and 12 - 2 = 10
  // bytes remain, which is not a multiple of 4.
  ten[0] |= 0x20;
  EXPECT_FALSE(rtcp_test::ParseSingle(ten, &app));
  EXPECT_TRUE(log.Contains("Packet payload must be 32 bits aligned to make a valid APP packet"));
  // An APP payload needs at least 8 bytes, SSRC and name. These 4 are aligned, so the size check
  // is the one that refuses them.
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(0, 204, {0, 0, 0, 1}), &app));
  EXPECT_TRUE(log.Contains("Packet is too small to be a valid APP packet"));
}

}  // namespace
