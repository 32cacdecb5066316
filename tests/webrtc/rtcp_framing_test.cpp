// RTCP framing: the common header, the Create/Build pattern with its
// chunked form, compound packets, and the records shared by the RTP and
// RTCP code.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_records.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/rtcp_any_packet.h"
#include "webrtc/rtcp_test_support.h"

namespace {

using webrtc::rtcp::RtcpCommonHeader;

TEST(RtcpCommonHeader, ParsesTheFieldsAndFindsTheNextPacket) {
  // Two packets back to back. The first has length field 1, so it is (1 + 1) * 4 = 8 bytes long
  // and the second starts at offset 8. Bytes after the first packet are no error; they are how a
  // compound packet is walked.
  const std::vector<uint8_t> bytes = {0x81, 201, 0, 1, 1, 2, 3, 4, 0x80, 200, 0, 0};
  RtcpCommonHeader header;
  ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(header.type(), 201);
  EXPECT_EQ(header.count(), 1);
  EXPECT_EQ(header.payload_size_bytes(), 4u);
  // The payload pointer points into the caller's bytes, not to a copy, so the buffer has to
  // outlive the header's use.
  EXPECT_EQ(header.payload(), bytes.data() + 4);
  EXPECT_EQ(header.NextPacket(), bytes.data() + 8);
  EXPECT_EQ(header.packet_size(), 8u);
}

TEST(RtcpCommonHeader, RefusesWithTheWarningOfEachFault) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* warning;
  };
  // 0x40 puts 1 in the two version bits, and 0xA0 is version 2 with the padding bit. A length
  // field of 2 asks for 12 bytes where only 8 are there. The last byte of a padded packet gives
  // the padding size and counts itself, so 0 is refused, as is 5 in a payload of 4.
  const std::vector<Case> cases = {
      {"3 bytes", {0x80, 200, 0},
       "Too little data (3 bytes) remaining in buffer to parse RTCP header (4 bytes)."},
      {"1 byte", {0x80}, "Too little data (1 byte) remaining in buffer to parse RTCP header (4 bytes)."},
      {"version 1", {0x40, 200, 0, 0}, "Invalid RTCP header: Version must be 2 but was 1"},
      {"length past the end", {0x80, 200, 0, 2, 0, 0, 0, 0},
       "Buffer too small (8 bytes) to fit an RtcpPacket with a header and 8 bytes."},
      {"padding on an empty payload", {0xA0, 200, 0, 0},
       "Invalid RTCP header: Padding bit set but 0 payload size specified."},
      {"padding size 0", {0xA0, 200, 0, 1, 0, 0, 0, 0},
       "Invalid RTCP header: Padding bit set but 0 padding size specified."},
      {"padding above the payload", {0xA0, 200, 0, 1, 0, 0, 0, 5},
       "Invalid RTCP header: Too many padding bytes (5) for a packet payload size of 4 bytes."},
  };
  for (const Case& c : cases) {
    rtcp_test::RtcpLogCapture log;
    RtcpCommonHeader header;
    EXPECT_FALSE(header.Parse(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_TRUE(log.Contains(c.warning)) << c.name << ": " << (log.lines.empty() ? "" : log.lines.back());
  }
}

TEST(RtcpCommonHeader, PaddingEqualToThePayloadLeavesItEmpty) {
  // The length field 2 gives 8 bytes after the header, and the last byte declares all 8 as
  // padding. NextPacket() must still step over them, or a walk would read padding as the next
  // header.
  const std::vector<uint8_t> bytes = {0xA0, 204, 0, 2, 0, 0, 0, 0, 0, 0, 0, 8};
  RtcpCommonHeader header;
  ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(header.payload_size_bytes(), 0u);
  EXPECT_EQ(header.padding_size(), 8u);
  EXPECT_EQ(header.NextPacket(), bytes.data() + bytes.size());
}

// Receiver reports of `blocks` blocks each, from ssrcs 1, 2, ...
std::vector<webrtc::rtcp::ReceiverReport> FramingReports(size_t count, size_t blocks) {
  std::vector<webrtc::rtcp::ReceiverReport> reports(count);
  for (size_t i = 0; i < count; ++i) {
    reports[i].SetSenderSsrc(static_cast<uint32_t>(i + 1));
    // Default report blocks are enough, as only their 24 bytes each matter here: a report with two
    // is 8 + 48 = 56 bytes.
    reports[i].SetReportBlocks(std::vector<webrtc::rtcp::ReportBlock>(blocks));
  }
  return reports;
}

TEST(RtcpCommonHeader, ChunkedBuildHandsWholePacketsToEachCallback) {
  // Five reports of 56 bytes; at most 120 bytes per chunk gives 2 + 2 + 1.
  const auto reports = FramingReports(5, 2);
  webrtc::rtcp::CompoundPacket compound;
  // Append() gets the address of each report, so the loop has to bind by reference; a copy made
  // per pass would be gone before Build() runs.
  for (const auto& report : reports) compound.Append(&report);
  ASSERT_EQ(compound.BlockLength(), 5u * 56);
  std::vector<std::vector<uint8_t>> chunks;
  // Two reports take 112 bytes and a third would make 168, above the limit of 120, so the chunk is
  // handed over first. The callback copies the bytes, because the chunks are examined after
  // Build() has returned.
  ASSERT_TRUE(compound.Build(120, [&](const uint8_t* data, size_t length) { chunks.emplace_back(data, data + length); }));
  ASSERT_EQ(chunks.size(), 3u);
  // Runs on across the chunks and is not reset, so a report lost, repeated or moved at a chunk
  // border breaks the sequence. After five reports it stands at 6.
  uint32_t next_ssrc = 1;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.size(), 120u);
    // The walk ends exactly at the chunk's end: whole packets only.
    const uint8_t* at = chunk.data();
    const uint8_t* const end = chunk.data() + chunk.size();
    while (at < end) {
      RtcpCommonHeader header;
      // ASSERT ends the test on a bad header, since NextPacket() would then have no valid packet
      // to step over.
      ASSERT_TRUE(header.Parse(at, static_cast<size_t>(end - at)));
      webrtc::rtcp::ReceiverReport rr;
      ASSERT_TRUE(rr.Parse(header));
      EXPECT_EQ(rr.sender_ssrc(), next_ssrc++);
      at = header.NextPacket();
    }
    EXPECT_EQ(at, end);
  }
  EXPECT_EQ(next_ssrc, 6u);
  // The owned form is the chunks back to back.
  std::vector<uint8_t> joined;
  for (const auto& chunk : chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(rtcp_test::BuildBytes(compound), joined);
}

// A packet is not split over two callbacks: 56 bytes against a limit of 40 make Build() return
// false, and the callback is not run even once.
TEST(RtcpCommonHeader, BuildFailsWhenOnePacketCannotFit) {
  const auto reports = FramingReports(2, 2);
  webrtc::rtcp::CompoundPacket compound;
  for (const auto& report : reports) compound.Append(&report);
  int calls = 0;
  // The first packet does not fit in 40 bytes with nothing to hand over.
  EXPECT_FALSE(compound.Build(40, [&](const uint8_t*, size_t) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

TEST(RtcpCommonHeader, AnEmptyCompoundBuildsNothing) {
  webrtc::rtcp::CompoundPacket compound;
  EXPECT_EQ(compound.BlockLength(), 0u);
  EXPECT_EQ(compound.Build().size(), 0u);
  int calls = 0;
  // False here means that there was nothing to hand over, not that the limit was too small. The
  // owned form returns an empty buffer for the same compound.
  EXPECT_FALSE(compound.Build(1500, [&](const uint8_t*, size_t) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

TEST(RtcpCommonHeader, CreateHeaderWritesNoPaddingBitAndTheWordCount) {
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(7);
  const std::vector<uint8_t> bytes = rtcp_test::BuildBytes(sr);
  // A sender report without blocks is 28 bytes, or 7 words, and the length field holds one less,
  // 6.
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 200);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 6);
}

TEST(RtcpCommonHeader, SeededRandomBytesWalkAndRewriteUnderEveryParser) {
  // A fixed seed makes each run of the same build draw the same packets, so the case number in a
  // failure message can be reproduced.
  std::mt19937 rng(1003);
  const uint8_t kTypes[] = {200, 201, 202, 203, 204, 205, 206, 207};
  // These go into the low five bits, which are the FMT for types 205 and 206 and the item count
  // for most other types. 0 and 2 match no feedback class, so they also cover the path where no
  // parser is chosen.
  const uint8_t kFmts[] = {1, 3, 4, 5, 15, 0, 2};
  int parsed_count = 0;
  for (int i = 0; i < 6000; ++i) {
    // A compound of 1 to 3 packets with plausible headers and random
    // payloads, then a random byte flipped now and then.
    std::vector<uint8_t> bytes;
    const int packets = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < packets; ++p) {
      // At most 11 words, so the length fits the low byte and the high byte can stay 0.
      const size_t words = rng() % 12;
      // One packet in eight gets the padding bit, whose size is then whatever the last random byte
      // says.
      bytes.push_back(static_cast<uint8_t>(0x80 | kFmts[rng() % 7] | (rng() % 8 == 0 ? 0x20 : 0)));
      bytes.push_back(kTypes[rng() % 8]);
      bytes.push_back(0);
      bytes.push_back(static_cast<uint8_t>(words));
      // A quarter of the bytes are drawn from 0 to 3, which makes small inner counts and lengths
      // more common, so that more payloads get past the parsers' size checks.
      for (size_t b = 0; b < words * 4; ++b) bytes.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng()));
    }
    if (rng() % 3 == 0) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    const uint8_t* at = bytes.data();
    const uint8_t* const end = bytes.data() + bytes.size();
    while (at < end) {
      RtcpCommonHeader header;
      // A bad header gives no length to step by, so the walk ends here. An accepted one lies
      // within the buffer and is at least 4 bytes long, so `at` moves forward and doesn't pass
      // `end`.
      if (!header.Parse(at, static_cast<size_t>(end - at))) break;
      bool parsed = false;
      const char* fault = rtcp_any::RtcpAnyPacketFault(header, &parsed);
      // The message is streamed only when the assertion fails, and `fault` is not null then.
      ASSERT_EQ(fault, nullptr) << "case " << i << ": " << fault;
      parsed_count += parsed;
      at = header.NextPacket();
    }
  }
  // Refused packets count as no fault, so without this floor the test would pass even if the
  // parsers refused everything.
  EXPECT_GT(parsed_count, 1000);
}

TEST(RtcpCommonHeader, NackStatsCountUniqueRequestsAcrossTheWrap) {
  webrtc::RtcpNackStats stats;
  // All seven add to the requests. The unique ones are 10, 11, 0x800B and 0x800C: a number counts
  // only when it is newer than the highest so far, so the repeated 10 is left out, and so is 9,
  // although it was not asked for before. The last entry adds up to 0x800C.
  const uint16_t requests[] = {10, 10, 9, 11, 0xFFFF, 0x800B, 0x000B + 0x8000 + 1};
  for (uint16_t seq : requests) stats.ReportRequest(seq);
  // 10 first; 11 newer; 0xFFFF is 0xFFF4 ahead (older); 0x800B is exactly
  // 0x8000 ahead of 11 and greater, so newer; 0x800C newer again.
  EXPECT_EQ(stats.requests(), 7u);
  EXPECT_EQ(stats.unique_requests(), 4u);
  EXPECT_EQ(stats.max_sequence_number(), 0x800C);
  webrtc::RtcpNackStats high;
  high.ReportRequest(0x9000);
  high.ReportRequest(0x1000);  // 0x8000 ahead but smaller: older
  // At a distance of exactly 0x8000 both directions are equally long, and the greater number
  // counts as newer. Here that is the one already held, so the highest stays 0x9000.
  EXPECT_EQ(high.unique_requests(), 1u);
  EXPECT_EQ(high.max_sequence_number(), 0x9000);
}

TEST(RtcpCommonHeader, RecordsStartEmptyAndStreamIdKeepsSixteenCharacters) {
  const webrtc::StreamDataCounters counters;
  // The time starts at -1 while the counters start at 0, so code that reads it has to expect a
  // negative value.
  EXPECT_EQ(counters.first_packet_time_ms, -1);
  EXPECT_EQ(counters.transmitted.packets + counters.retransmitted.packets + counters.fec.packets, 0u);
  const webrtc::RtcpPacketTypeCounter packet_types;
  EXPECT_EQ(packet_types.first_packet_time_ms, -1);
  EXPECT_EQ(packet_types.nack_packets, 0u);

  webrtc::StreamId id;
  EXPECT_TRUE(id.empty());
  id.Set("0123456789abcdef");
  EXPECT_EQ(id.size(), 16u);
  // A shorter id replaces the longer one completely: the size shrinks to 3, and data() must end
  // after "abc", with none of the earlier 16 characters behind it.
  id.Set("abc");
  EXPECT_EQ(id.size(), 3u);
  EXPECT_STREQ(id.data(), "abc");
  webrtc::StreamId same;
  same.Set("abc");
  // `id` held a longer value before and `same` did not, so equality has to depend on the current
  // characters alone.
  EXPECT_TRUE(id == same);
}

}  // namespace
