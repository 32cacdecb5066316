// Extended reports: RRTR, DLRR, VoIP metrics and target bitrate blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "webrtc/rtcp_test_support.h"

namespace {

using webrtc::rtcp::ExtendedReports;

// An XR from sender ssrc 0x42 followed by `blocks` (raw block bytes).
std::vector<uint8_t> XrTestPacket(const std::vector<std::vector<uint8_t>>& blocks) {
  // The sender ssrc comes first, as the blocks start only after those 4 payload bytes.
  std::vector<uint8_t> payload;
  rtcp_test::AppendBe32(&payload, 0x42);
  for (const auto& block : blocks) payload.insert(payload.end(), block.begin(), block.end());
  return rtcp_test::WrapPayload(0, 207, payload);
}

// A block header and `words` 32-bit words counting up from `first`.
std::vector<uint8_t> XrTestBlock(uint8_t type, uint16_t length, size_t words, uint32_t first = 1) {
  // The length is big-endian and counts the 32-bit words after this 4-byte header. It is separate
  // from `words`, so a test can make a block lie about its size: XrTestBlock(4, 3, 2) claims 12
  // bytes and carries 8.
  std::vector<uint8_t> block = {type, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  for (size_t i = 0; i < words; ++i) rtcp_test::AppendBe32(&block, first + static_cast<uint32_t>(i));
  return block;
}

TEST(ExtendedReports, RoundTripsEveryBlock) {
  ExtendedReports xr;
  xr.SetSenderSsrc(0x01020304);
  webrtc::rtcp::Rrtr rrtr;
  rrtr.SetNtp(0x1122334455667788ULL);
  xr.SetRrtr(rrtr);
  ASSERT_TRUE(xr.AddDlrrItem({1, 2, 3}));
  ASSERT_TRUE(xr.AddDlrrItem({4, 5, 6}));
  webrtc::rtcp::RTCPVoIPMetric metric;
  metric.lossRate = 1;
  metric.gapDensity = 4;
  // The two-byte fields get two different bytes each, so a swapped byte order would show in the
  // comparison after parsing.
  metric.burstDuration = 0x0506;
  metric.endSystemDelay = 0x0708;
  metric.RXconfig = 9;
  metric.JBabsMax = 0x0A0B;
  webrtc::rtcp::VoipMetric voip;
  voip.SetMediaSsrc(77);
  voip.SetVoipMetric(metric);
  xr.SetVoipMetric(voip);
  webrtc::rtcp::TargetBitrate target;
  target.AddTargetBitrate(1, 2, 0xABCDEF);
  xr.SetTargetBitrate(target);
  // Header and sender ssrc take 8 bytes, the RRTR 4 + 8, the DLRR 4 plus 12 for each of its two
  // items, the VoIP metric 4 + 32, and the target bitrate 4 plus one item of 4. That makes 92
  // bytes.
  EXPECT_EQ(xr.BlockLength(), 8u + 12 + (4 + 24) + 36 + 8);
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(xr);
  ASSERT_EQ(bytes.size(), xr.BlockLength());
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 207);

  ExtendedReports parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 0x01020304u);
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(parsed.rrtr());
  EXPECT_EQ(parsed.rrtr()->ntp(), 0x1122334455667788ULL);
  EXPECT_EQ(parsed.dlrr().sub_blocks(), xr.dlrr().sub_blocks());
  ASSERT_TRUE(parsed.voip_metric());
  EXPECT_EQ(*parsed.voip_metric(), voip);
  ASSERT_TRUE(parsed.target_bitrate());
  ASSERT_EQ(parsed.target_bitrate()->GetTargetBitrates().size(), 1u);
  EXPECT_EQ(parsed.target_bitrate()->GetTargetBitrates()[0],
            (webrtc::rtcp::TargetBitrate::BitrateItem{1, 2, 0xABCDEF}));
  rtcp_test::ExpectRawPrefixesRefused(bytes);
}

TEST(ExtendedReports, SenderSsrcAloneIsEightBytes) {
  ExtendedReports xr;
  xr.SetSenderSsrc(5);
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(xr);
  // The length field is the packet's words minus one: 8 / 4 - 1 = 1. Blocks that were never set
  // read back as absent, not as present with zero values.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 207, 0, 1, 0, 0, 0, 5}));
  ExtendedReports parsed;
  ASSERT_TRUE(rtcp_test::ParseSingle(bytes, &parsed));
  EXPECT_FALSE(parsed.rrtr());
  EXPECT_FALSE(parsed.dlrr());
  EXPECT_FALSE(parsed.voip_metric());
  EXPECT_FALSE(parsed.target_bitrate());
}

// A block that lies within the payload but has a wrong size, an unknown type or an earlier twin
// costs only itself: the parse still succeeds and logs a warning.
TEST(ExtendedReports, WrongOrRepeatedBlocksAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> blocks;
    const char* warning;
    bool has_rrtr;
    size_t dlrr_items;
  };
  // The first of the two DLRRs holds words 10, 11, 12, so one item with ssrc 10; the second holds
  // two items starting at 20. One item in the result thus shows that they were neither merged nor
  // replaced. A DLRR of length 4 fails because an item takes 3 words. The RRTR after the unknown
  // type shows that the parser steps over that block and reads on.
  const std::vector<Case> cases = {
      {"rrtr of length 3", {XrTestBlock(4, 3, 3)}, "Incorrect rrtr block size 3 Should be 2", false, 0},
      {"two rrtrs", {XrTestBlock(4, 2, 2), XrTestBlock(4, 2, 2)},
       "Two rrtr blocks found in same Extended Report packet", true, 0},
      {"two dlrrs", {XrTestBlock(5, 3, 3, 10), XrTestBlock(5, 6, 6, 20)},
       "Two Dlrr blocks found in same Extended Report packet", false, 1},
      {"dlrr of length 4", {XrTestBlock(5, 4, 4)}, "Invalid size for dlrr block.", false, 0},
      {"voip metric of length 7", {XrTestBlock(7, 7, 7)}, "Incorrect voip metric block size 7 Should be 8", false, 0},
      {"unknown type", {XrTestBlock(99, 1, 1), XrTestBlock(4, 2, 2)}, "Unknown extended report block type 99", true,
       0},
  };
  for (const Case& c : cases) {
    // A new capture for each case, made before the parse, so a warning from an earlier case can't
    // satisfy this one.
    rtcp_test::RtcpLogCapture log;
    ExtendedReports xr;
    ASSERT_TRUE(rtcp_test::ParseSingle(XrTestPacket(c.blocks), &xr)) << c.name;
    EXPECT_TRUE(log.Contains(c.warning)) << c.name;
    EXPECT_EQ(xr.rrtr().has_value(), c.has_rrtr) << c.name;
    // Ends the test on a mismatch, since the index below needs the item to exist.
    ASSERT_EQ(xr.dlrr().sub_blocks().size(), c.dlrr_items) << c.name;
    if (c.dlrr_items == 1) {
      EXPECT_EQ(xr.dlrr().sub_blocks()[0].ssrc, 10u) << "the first DLRR is used";
    }
  }
}

// Unlike a block of the wrong size inside the payload, one that runs past its end refuses the
// whole packet.
TEST(ExtendedReports, ABlockPastThePayloadFailsTheParse) {
  rtcp_test::RtcpLogCapture log;
  ExtendedReports xr;
  // An RRTR that claims 3 words but carries 2: 4 bytes too long.
  EXPECT_FALSE(rtcp_test::ParseSingle(XrTestPacket({XrTestBlock(4, 3, 2)}), &xr));
  EXPECT_TRUE(log.Contains("Report block in extended report packet is too big."));
  log.lines.clear();
  // An empty payload lacks even the 4 bytes of the sender ssrc.
  EXPECT_FALSE(rtcp_test::ParseSingle(rtcp_test::WrapPayload(0, 207, {}), &xr));
  EXPECT_TRUE(log.Contains("Packet is too small to be an ExtendedReports packet."));
}

TEST(ExtendedReports, SettersCapAndReplace) {
  rtcp_test::RtcpLogCapture log;
  ExtendedReports xr;
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(xr.AddDlrrItem({i, 0, 0}));
  // The 51st item is refused and leaves the 50 stored ones as they were.
  EXPECT_FALSE(xr.AddDlrrItem({50, 0, 0}));
  EXPECT_EQ(xr.dlrr().sub_blocks().size(), 50u);
  EXPECT_TRUE(log.Contains("Reached maximum number of DLRR items."));
  webrtc::rtcp::Rrtr first;
  first.SetNtp(1);
  webrtc::rtcp::Rrtr second;
  second.SetNtp(2);
  xr.SetRrtr(first);
  xr.SetRrtr(second);
  // A setter called twice keeps the later value, whereas the parser keeps the first of two DLRR
  // blocks.
  EXPECT_EQ(xr.rrtr()->ntp(), 2u);
  EXPECT_TRUE(log.Contains("Rrtr already set, overwriting."));
  webrtc::rtcp::VoipMetric voip;
  xr.SetVoipMetric(voip);
  xr.SetVoipMetric(voip);
  EXPECT_TRUE(log.Contains("Voip metric already set, overwriting."));
  // A full DLRR still builds within one block length field.
  ExtendedReports parsed;
  // 50 items of 3 words make a block length of 150, which needs only the low byte of the 16-bit
  // field.
  ASSERT_TRUE(rtcp_test::ParseSingle(rtcp_test::BuildBytes(xr), &parsed));
  EXPECT_EQ(parsed.dlrr().sub_blocks().size(), 50u);
}

}  // namespace
