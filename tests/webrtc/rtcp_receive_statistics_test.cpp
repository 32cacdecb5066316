// Receive statistics: sequence tracking (reorder, wrap, restart), RFC 3550
// jitter, the loss of report blocks, round-robin over active streams, and
// hostile header values.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/modules/rtp_rtcp/receive_statistics.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

constexpr uint32_t kRsSsrc = 0x1234;

class RsCounterRecorder : public webrtc::StreamDataCountersCallback, public webrtc::RtcpStatisticsCallback {
 public:
  explicit RsCounterRecorder(webrtc::ReceiveStatistics* stats) : stats_(stats) {}
  void DataCountersUpdated(const webrtc::StreamDataCounters& counters, uint32_t ssrc) override {
    last_counters = counters;
    last_ssrc = ssrc;
    // Calls back in: no lock of the statistics is held here.
    reentered = stats_->GetStatistician(ssrc) != nullptr;
  }
  void StatisticsUpdated(const webrtc::RtcpStatistics& statistics, uint32_t ssrc) override {
    last_stats = statistics;
    last_ssrc = ssrc;
    ++stats_updates;
  }
  void CNameChanged(std::string_view, uint32_t) override {}

  webrtc::ReceiveStatistics* stats_;
  webrtc::StreamDataCounters last_counters;
  webrtc::RtcpStatistics last_stats;
  uint32_t last_ssrc = 0;
  int stats_updates = 0;
  bool reentered = false;
};

class ReceiveStatisticsFixture : public testing::Test {
 protected:
  ReceiveStatisticsFixture() : clock_(1234567000), stats_(webrtc::ReceiveStatistics::Create(&clock_)) {}

  // One 8 kHz packet: 12 header bytes and 160 payload bytes.
  void Receive(uint16_t seq, uint32_t ts, uint32_t ssrc = kRsSsrc, int frequency = 8000, bool retransmit = false) {
    webrtc::RTPHeader header;
    header.sequenceNumber = seq;
    header.timestamp = ts;
    header.ssrc = ssrc;
    header.headerLength = 12;
    header.payload_type_frequency = frequency;
    stats_->IncomingPacket(header, 172, retransmit);
  }
  webrtc::RtcpStatistics Report() {
    webrtc::RtcpStatistics s;
    EXPECT_TRUE(stats_->GetStatistician(kRsSsrc)->GetStatistics(&s, true));
    return s;
  }

  webrtc::SimulatedClock clock_;
  std::unique_ptr<webrtc::ReceiveStatistics> stats_;
};

using ReceiveStatistics = ReceiveStatisticsFixture;

TEST_F(ReceiveStatistics, ALateSequenceNumberIsNotInOrderAndLeavesJitterAlone) {
  // 1, 2, 3, 5 on time (20 ms, 160 ticks apart); 4 arrives 15 ms after 5
  // with its own timestamp: taken as in order it would add transit jitter.
  const int64_t start = clock_.TimeInMilliseconds();
  for (uint16_t seq : {1, 2, 3, 5}) {
    clock_.AdvanceTimeMilliseconds(start + seq * 20 - clock_.TimeInMilliseconds());
    Receive(seq, seq * 160u);
  }
  clock_.AdvanceTimeMilliseconds(15);
  Receive(4, 4 * 160u);
  const webrtc::RtcpStatistics s = Report();
  EXPECT_EQ(s.extended_highest_sequence_number, 5u);
  EXPECT_EQ(s.jitter, 0u);
  EXPECT_EQ(s.packets_lost, 0u);
  webrtc::RTPHeader late;
  late.sequenceNumber = 4;
  late.timestamp = 4 * 160;
  late.payload_type_frequency = 8000;
  EXPECT_TRUE(stats_->GetStatistician(kRsSsrc)->IsRetransmitOfOldPacket(late));
}

TEST_F(ReceiveStatistics, SequenceTrackingTable) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint32_t extended_highest;
  };
  const Case cases[] = {
      {"wrap", {65534, 65535, 0, 1}, 65537},
      // 980 is within the reordering threshold of 1000: late, not in order.
      {"reordered", {998, 999, 1000, 980}, 1000},
      // 900 is more than 50 behind: the remote side restarted, which the
      // wrap count takes as a cycle.
      {"restart", {998, 999, 1000, 900}, 65536 + 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stats_ = webrtc::ReceiveStatistics::Create(&clock_);
    uint32_t ts = 0;
    for (uint16_t seq : c.seqs) {
      Receive(seq, ts += 160);
      clock_.AdvanceTimeMilliseconds(20);
    }
    EXPECT_EQ(Report().extended_highest_sequence_number, c.extended_highest);
  }
}

TEST_F(ReceiveStatistics, JitterFollowsTheRfcEstimator) {
  // Steps that are whole binary fractions of a second keep the NTP arrival
  // times exact. Packets 125 ms (1000 ticks) apart; packet 3 is 62.5 ms
  // (500 ticks) late, packet 4 on time again: J = 500/16 = 31.25, then
  // 31.25 + (500 - 31.25)/16 = 60.55.
  clock_.AdvanceTimeMicroseconds(1000000000 - clock_.TimeInMicroseconds());
  Receive(1, 1000);
  clock_.AdvanceTimeMicroseconds(125000);
  Receive(2, 2000);
  clock_.AdvanceTimeMicroseconds(187500);
  Receive(3, 3000);
  EXPECT_EQ(Report().jitter, 31u);
  clock_.AdvanceTimeMicroseconds(62500);
  Receive(4, 4000);
  EXPECT_EQ(Report().jitter, 60u);
}

TEST_F(ReceiveStatistics, TenOfTwentyGiveFraction127AndTenLost) {
  RsCounterRecorder recorder(stats_.get());
  stats_->RegisterRtcpStatisticsCallback(&recorder);
  stats_->RegisterRtpStatisticsCallback(&recorder);
  for (uint16_t seq = 1; seq <= 20; ++seq) {
    if (seq > 5 && seq <= 15) continue;
    Receive(seq, seq * 160u);
    clock_.AdvanceTimeMilliseconds(20);
  }
  EXPECT_EQ(recorder.last_counters.transmitted.packets, 10u);
  EXPECT_EQ(recorder.last_counters.transmitted.payload_bytes, 1600u);
  EXPECT_TRUE(recorder.reentered);
  const std::vector<webrtc::rtcp::ReportBlock> blocks = stats_->RtcpReportBlocks(31);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].source_ssrc(), kRsSsrc);
  EXPECT_EQ(blocks[0].fraction_lost(), 127);
  EXPECT_EQ(blocks[0].cumulative_lost_signed(), 10);
  EXPECT_EQ(blocks[0].extended_high_seq_num(), 20u);
  EXPECT_EQ(recorder.stats_updates, 1);
  EXPECT_EQ(recorder.last_stats.packets_lost, 10u);
  // Nothing new since: no loss in the next interval, the total stays.
  webrtc::RtcpStatistics s = Report();
  EXPECT_EQ(s.fraction_lost, 0);
  EXPECT_EQ(s.packets_lost, 10u);
  ASSERT_TRUE(stats_->GetStatistician(kRsSsrc)->GetStatistics(&s, false));
  EXPECT_EQ(s.packets_lost, 10u);
}

TEST_F(ReceiveStatistics, ReportBlocksGoRoundRobinOverActiveStreams) {
  const uint32_t a = 100, b = 200, c = 300;
  for (uint32_t ssrc : {c, a, b}) Receive(1, 160, ssrc);
  auto ssrcs_of = [](const std::vector<webrtc::rtcp::ReportBlock>& blocks) {
    std::vector<uint32_t> out;
    for (const auto& block : blocks) out.push_back(block.source_ssrc());
    return out;
  };
  EXPECT_EQ(ssrcs_of(stats_->RtcpReportBlocks(2)), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(ssrcs_of(stats_->RtcpReportBlocks(2)), (std::vector<uint32_t>{c, a}));
  EXPECT_EQ(ssrcs_of(stats_->RtcpReportBlocks(2)), (std::vector<uint32_t>{b, c}));
}

TEST_F(ReceiveStatistics, AStreamSilentForEightSecondsGivesNoBlock) {
  Receive(1, 160);
  clock_.AdvanceTimeMilliseconds(7999);
  EXPECT_EQ(stats_->RtcpReportBlocks(31).size(), 1u);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(stats_->RtcpReportBlocks(31).empty());
  EXPECT_TRUE(webrtc::ReceiveStatistics::Create(&clock_)->RtcpReportBlocks(31).empty());
}

TEST_F(ReceiveStatistics, SurvivesHostileHeaders) {
  // Timestamps jumping by 2^31, a zero and a negative clock rate,
  // duplicates, a restart and a header longer than its packet.
  uint32_t ts = 0;
  const int frequencies[] = {8000, 0, -48000};
  for (int i = 0; i < 60; ++i) {
    ts += 0x80000000u;
    Receive(static_cast<uint16_t>(i % 7 == 0 ? 40000 + i : i), ts, kRsSsrc, frequencies[i % 3], i % 5 == 0);
    Receive(static_cast<uint16_t>(i), ts, kRsSsrc, frequencies[i % 3]);
    clock_.AdvanceTimeMilliseconds(i % 4);
  }
  webrtc::RTPHeader odd;
  odd.ssrc = kRsSsrc;
  odd.headerLength = 1000;
  odd.paddingLength = 1000;
  stats_->IncomingPacket(odd, 10, false);
  stats_->FecPacketReceived(odd, 10);
  odd.ssrc = 99;
  stats_->FecPacketReceived(odd, 10);  // unknown: ignored
  EXPECT_EQ(stats_->GetStatistician(99), nullptr);
  webrtc::StreamDataCounters counters;
  stats_->GetStatistician(kRsSsrc)->GetReceiveStreamDataCounters(&counters);
  EXPECT_EQ(counters.transmitted.packets, 121u);
  EXPECT_EQ(counters.fec.packets, 1u);
  EXPECT_EQ(counters.transmitted.payload_bytes, 120u * 160u);
  webrtc::RTPHeader probe;
  probe.sequenceNumber = 3;
  probe.payload_type_frequency = 0;
  EXPECT_FALSE(stats_->GetStatistician(kRsSsrc)->IsRetransmitOfOldPacket(probe));
  const webrtc::RtcpStatistics s = Report();
  EXPECT_LT(s.jitter, 450000u);
  EXPECT_LE(s.fraction_lost, 255);
}

}  // namespace
