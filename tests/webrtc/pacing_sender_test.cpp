// The paced sender on the virtual clock: its step run by hand where a test
// looks at single steps, and on its own process timer where it runs
// against the clock. The packet sender is a recorder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr uint64_t kPacerStartTick = 90000;

struct PacerSentPacket {
  uint32_t ssrc;
  uint16_t sequence_number;
  int64_t capture_time_ms;
  bool retransmission;
  webrtc::PacedPacketInfo pacing_info;
  int64_t at_ms;
};

struct PacerSentPadding {
  size_t bytes;
  webrtc::PacedPacketInfo pacing_info;
  int64_t at_ms;
};

class PacerRecordingSender : public webrtc::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const webrtc::PacedPacketInfo& pacing_info) override {
    packets.push_back(
        {ssrc, sequence_number, capture_time_ms, retransmission, pacing_info, rtc::TimeMillis()});
    return true;
  }
  size_t TimeToSendPadding(size_t bytes, const webrtc::PacedPacketInfo& pacing_info) override {
    paddings.push_back({bytes, pacing_info, rtc::TimeMillis()});
    return bytes;
  }
  std::vector<PacerSentPacket> packets;
  std::vector<PacerSentPadding> paddings;
};

class PacerLogLines : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    lines.emplace_back(message);
  }
  bool has(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

class PacedSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kPacerStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    pacer_ = webrtc::createPacedSender(webrtc::Clock::GetRealTimeClock(), &sender_, nullptr);
    start_ms_ = rtc::TimeMillis();
  }
  void TearDown() override {
    pacer_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void insert(int count, size_t bytes, int32_t priority = webrtc::RtpPacketSender::kNormalPriority,
              uint32_t ssrc = 1111, bool retransmission = false) {
    for (int i = 0; i < count; ++i) {
      pacer_->InsertPacket(priority, ssrc, seq_++, rtc::TimeMillis(), bytes, retransmission);
    }
  }
  // Moves the clock, then runs one step by hand (the pacer is not started).
  void step(uint64_t ms) {
    xpal_vclock_advance(ms);
    pacer_->Process();
  }
  // Lets the pacer's own timer run for `ms`; each step runs at its due time.
  void runFor(uint64_t ms) { xpal_vclock_advance(ms); }
  int64_t sinceStart() const { return rtc::TimeMillis() - start_ms_; }

  PacerRecordingSender sender_;
  std::unique_ptr<webrtc::PacedSender> pacer_;
  int64_t start_ms_ = 0;
  uint16_t seq_ = 1;
};

using PacedSender = PacedSenderTest;

TEST_F(PacedSender, NoPaddingBeforeAFirstPacketThenPaddingFillsItsBudget) {
  pacer_->SetPacingRates(800000, 400000);  // padding: 250 bytes per 5 ms
  for (int i = 0; i < 20; ++i) step(5);
  EXPECT_TRUE(sender_.paddings.empty());

  insert(1, 200);
  step(5);
  ASSERT_EQ(1u, sender_.packets.size());
  // The packet's 200 bytes came out of this step's padding budget too.
  ASSERT_EQ(1u, sender_.paddings.size());
  EXPECT_EQ(50u, sender_.paddings[0].bytes);
  for (int i = 0; i < 200; ++i) step(5);
  size_t padding = 0;
  for (const PacerSentPadding& p : sender_.paddings) {
    padding += p.bytes;
    EXPECT_EQ(webrtc::PacedPacketInfo(), p.pacing_info);
  }
  EXPECT_EQ(50u + 200u * 250u, padding);  // 400 kbit/s for one second

  // Padding switched off sends none, budget or not.
  pacer_->EnablePadding(false);
  step(5);
  EXPECT_EQ(201u, sender_.paddings.size());
}

TEST_F(PacedSender, PausedWaitsADayAndOnlyKeepsAlive) {
  pacer_->SetPacingRates(800000, 0);
  insert(1, 200);
  step(5);
  ASSERT_EQ(1u, sender_.packets.size());
  const int64_t last_send_ms = rtc::TimeMillis();
  insert(5, 200);
  pacer_->Pause();
  EXPECT_EQ(86400000, pacer_->TimeUntilNextProcess());
  step(499);
  EXPECT_TRUE(sender_.paddings.empty());
  EXPECT_EQ(1u, sender_.packets.size());
  step(1);  // 500 ms since the last send
  ASSERT_EQ(1u, sender_.paddings.size());
  EXPECT_EQ(1u, sender_.paddings[0].bytes);
  EXPECT_EQ(last_send_ms + 500, sender_.paddings[0].at_ms);
  step(499);
  EXPECT_EQ(1u, sender_.paddings.size());
  step(1);
  EXPECT_EQ(2u, sender_.paddings.size());
  EXPECT_EQ(1u, sender_.packets.size());
  EXPECT_EQ(5u, pacer_->QueueSizePackets());

  // Resuming restarts the timer; the queue drains.
  pacer_->Resume();
  runFor(20);
  EXPECT_EQ(6u, sender_.packets.size());
  EXPECT_EQ(0, pacer_->QueueInMs());
}

TEST_F(PacedSender, LongGapsAddThirtyMsOfBudgetWithAWarning) {
  PacerLogLines sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  pacer_->SetPacingRates(800000, 0);
  step(5);
  xpal_vclock_advance(5000);
  insert(20, 200);
  pacer_->Process();
  // 30 ms at 800 kbit/s: 3000 bytes.
  EXPECT_EQ(15u, sender_.packets.size());
  EXPECT_TRUE(sink.has("Elapsed time (5000 ms) longer than expected, limiting to 2000 ms"));

  // Hours: the five left have waited so long that the drain rule lets the
  // whole queue go; nothing overflows.
  insert(20, 200);
  step(4ull * 3600 * 1000);
  EXPECT_EQ(40u, sender_.packets.size());
  EXPECT_TRUE(sink.has("Elapsed time (14400000 ms)"));
  // A clock that stops: steps of 0 ms add no budget; what the last step
  // left still sends.
  insert(3, 200);
  pacer_->Process();
  pacer_->Process();
  EXPECT_EQ(43u, sender_.packets.size());
  EXPECT_EQ(5, pacer_->TimeUntilNextProcess());
  rtc::removeRtcLogSink(&sink);
}

TEST_F(PacedSender, DrainRuleRaisesTheTargetForAnOldQueue) {
  const struct {
    uint64_t wait_ms;
    int32_t target_kbps;
    size_t packets_sent;
  } cases[] = {
      {1000, 1000, 4},   // needs 800 kbit/s: the rate stands; 3750 bytes
      {1900, 8000, 30},  // 100000 bytes in the 100 ms left: 30 ms at 8000 kbit/s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait_ms);
    pacer_ = webrtc::createPacedSender(webrtc::Clock::GetRealTimeClock(), &sender_, nullptr);
    sender_.packets.clear();
    pacer_->SetPacingRates(1000000, 0);
    insert(100, 1000);
    step(c.wait_ms);
    webrtc::PacerStatistics stats;
    pacer_->GetStatistics(&stats);
    EXPECT_EQ(c.target_kbps, stats.target_pacing_rate_kbps);
    EXPECT_EQ(c.packets_sent, sender_.packets.size());
  }
}

TEST_F(PacedSender, AudioIsHeldOnAnEmptyBudgetButNotCharged) {
  for (const bool account : {false, true}) {
    SCOPED_TRACE(account);
    pacer_ = webrtc::createPacedSender(webrtc::Clock::GetRealTimeClock(), &sender_, nullptr);
    sender_.packets.clear();
    pacer_->SetAccountForAudioPackets(account);
    pacer_->SetPacingRates(800000, 0);  // 500 bytes per 5 ms
    insert(1, 1000);
    step(5);  // leaves 500 bytes of debt
    insert(1, 100, webrtc::RtpPacketSender::kHighPriority, 2222);
    step(5);  // the debt is paid, nothing is left
    EXPECT_EQ(1u, sender_.packets.size());

    insert(2, 100, webrtc::RtpPacketSender::kHighPriority, 2222);
    insert(2, 300);
    step(5);
    // Audio first; uncharged it leaves the whole 500 bytes to the video.
    ASSERT_GE(sender_.packets.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(2222u, sender_.packets[i].ssrc);
    EXPECT_EQ(account ? 5u : 6u, sender_.packets.size());
  }
}

TEST_F(PacedSender, StatisticsOfFramesAndSendRate) {
  pacer_->SetPacingRates(800000, 0);
  webrtc::PacerStatistics stats;
  pacer_->GetStatistics(&stats);  // starts the window now
  for (int64_t capture : {100, 100, 200, 200}) {
    pacer_->InsertPacket(2, 1111, seq_++, capture, 200, false);
  }
  step(10);
  ASSERT_EQ(4u, sender_.packets.size());
  xpal_vclock_advance(90);
  pacer_->GetStatistics(&stats);
  EXPECT_EQ(800, stats.target_pacing_rate_kbps);
  EXPECT_EQ(800 * 8 / 100, stats.send_bitrate_kbps);
  EXPECT_EQ(10 / 2, stats.avg_frame_delay_ms);  // one frame ended, 10 ms
  pacer_->GetStatistics(&stats);
  EXPECT_EQ(0, stats.send_bitrate_kbps);
  EXPECT_EQ(0, stats.avg_frame_delay_ms);
}

TEST_F(PacedSender, DynamicPacingFactor) {
  // Not allowed: deactivation is ignored, updates change nothing.
  pacer_->SetPacerActive(false);
  EXPECT_TRUE(pacer_->IsPacing());
  pacer_->UpdatePacingFactor(1);
  EXPECT_FLOAT_EQ(2.5f, pacer_->pacing_factor_for_test());

  pacer_->SetDynamicPacer(true);
  EXPECT_FLOAT_EQ(10.0f, pacer_->pacing_factor_for_test());
  pacer_->UpdatePacingFactor(0);
  EXPECT_FLOAT_EQ(10.0f, pacer_->pacing_factor_for_test());
  for (const float expected : {9.25f, 8.575f, 7.9675f}) {
    pacer_->UpdatePacingFactor(1);
    EXPECT_NEAR(expected, pacer_->pacing_factor_for_test(), 1e-5);
  }
  // The transport's hint counts as activity too.
  pacer_->SetFixedPacingRate(1000000, 1);
  pacer_->UpdatePacingFactor(0);
  EXPECT_NEAR(7.9675 * 0.9 + 0.25, pacer_->pacing_factor_for_test(), 1e-5);
  pacer_->SetPacingRates(5000000, 0);  // a fixed rate stands: 1000 kbit/s x 7.9675
  EXPECT_EQ(7967u, pacer_->pacing_bitrate_kbps_for_test());

  // Inactive: the factor doubles up to 10, packets may bypass an empty
  // queue, and the next step pauses the pacer.
  pacer_->SetPacerActive(false);
  EXPECT_FLOAT_EQ(10.0f, pacer_->pacing_factor_for_test());
  EXPECT_FALSE(pacer_->IsPacing());
  pacer_->SetFixedPacingRate(1000000, 0);  // inactive and empty: 20 x
  EXPECT_EQ(20000u, pacer_->pacing_bitrate_kbps_for_test());
  step(5);
  EXPECT_EQ(86400000, pacer_->TimeUntilNextProcess());
  pacer_->SetPacerActive(true);
  EXPECT_LE(pacer_->TimeUntilNextProcess(), 5);
  EXPECT_TRUE(pacer_->IsPacing());

  pacer_->SetPacingFactor(300, 3.0f);
  pacer_->UpdateDynamicMode(false);
  EXPECT_FLOAT_EQ(3.0f, pacer_->pacing_factor_for_test());
}

TEST_F(PacedSender, RetransmissionsLeaveAtThePacingRate) {
  pacer_->SetPacingRates(800000, 0);
  insert(1000, 200, webrtc::RtpPacketSender::kNormalPriority, 1111, true);
  pacer_->StartProcess();
  runFor(2100);
  ASSERT_EQ(1000u, sender_.packets.size());
  for (size_t i = 0; i < sender_.packets.size(); ++i) {
    // Packet i is due 2 i ms after the start at 800 kbit/s.
    ASSERT_GE(sender_.packets[i].at_ms - start_ms_, static_cast<int64_t>(2 * i) - 5) << i;
    ASSERT_TRUE(sender_.packets[i].retransmission);
  }
  const int64_t last_ms = sender_.packets.back().at_ms - start_ms_;
  EXPECT_GE(last_ms, 1960);
  EXPECT_LE(last_ms, 2040);
  EXPECT_EQ(start_ms_ + 5, pacer_->FirstSentPacketTimeMs());
  pacer_->StopProcess();
}

TEST_F(PacedSender, CongestionWindowHoldsMediaAndKeepsAlive) {
  pacer_->SetPacingRates(8000000, 0);
  pacer_->SetCongestionWindow(1000);
  insert(10, 200);
  step(5);
  EXPECT_EQ(5u, sender_.packets.size());  // 1000 bytes outstanding
  const int64_t last_send_ms = rtc::TimeMillis();
  for (int i = 0; i < 99; ++i) step(5);
  step(4);
  EXPECT_TRUE(sender_.paddings.empty());
  step(1);
  ASSERT_EQ(1u, sender_.paddings.size());
  EXPECT_EQ(1u, sender_.paddings[0].bytes);
  EXPECT_EQ(last_send_ms + 500, sender_.paddings[0].at_ms);
  EXPECT_EQ(5u, sender_.packets.size());

  pacer_->UpdateOutstandingData(0);
  step(5);
  EXPECT_EQ(10u, sender_.packets.size());

  // A window of 0 holds everything; the largest one never closes, and an
  // outstanding count at the top saturates.
  pacer_->SetCongestionWindow(0);
  insert(2, 200);
  step(5);
  EXPECT_EQ(10u, sender_.packets.size());
  pacer_->SetCongestionWindow(std::numeric_limits<int64_t>::max());
  pacer_->UpdateOutstandingData(std::numeric_limits<int64_t>::max() - 10);
  step(5);
  EXPECT_EQ(11u, sender_.packets.size());
  step(5);
  EXPECT_EQ(11u, sender_.packets.size());
}

TEST_F(PacedSender, ProbeClusterIsSentAtItsRate) {
  pacer_->SetPacingRates(100000, 0);
  pacer_->CreateProbeCluster(900000);
  pacer_->CreateProbeCluster(0);  // refused
  insert(10, 1000);
  pacer_->StartProcess();
  runFor(60);
  ASSERT_GE(sender_.packets.size(), 5u);
  const webrtc::PacedPacketInfo cluster(0, 5, 900000 * 15 / 8000);
  const int64_t first_ms = sender_.packets[0].at_ms;
  const int64_t expected_offsets[] = {0, 9, 18, 27, 36};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(first_ms + expected_offsets[i], sender_.packets[i].at_ms) << i;
    EXPECT_EQ(0, sender_.packets[i].pacing_info.probe_cluster_id);
    EXPECT_EQ(900000, sender_.packets[i].pacing_info.send_bitrate_bps);
    EXPECT_EQ(cluster.probe_cluster_min_bytes, sender_.packets[i].pacing_info.probe_cluster_min_bytes);
    EXPECT_EQ(5, sender_.packets[i].pacing_info.probe_cluster_min_probes);
  }
  // The cluster is done; what follows is paced media.
  runFor(2000);
  ASSERT_EQ(10u, sender_.packets.size());
  EXPECT_EQ(webrtc::PacedPacketInfo(), sender_.packets[5].pacing_info);
  EXPECT_GT(sender_.packets[5].at_ms - first_ms, 36 + 5);
  pacer_->StopProcess();
}

TEST_F(PacedSender, BadRatesFactorsAndCaptureTimes) {
  PacerLogLines sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  pacer_->InsertPacket(2, 1111, 7, -5, 1000, false);
  EXPECT_EQ(8000, pacer_->ExpectedQueueTimeMs());  // rate 0 divides by 1
  pacer_->SetEstimatedBitrate(0);
  EXPECT_TRUE(sink.has("PacedSender is not designed to handle 0 bitrate."));

  // Factor NaN and negative: refused. 0 and above 10: taken.
  for (const float bad : {std::nanf(""), -1.0f}) {
    pacer_->SetPacingFactor(0, bad);
    pacer_->UpdateDynamicMode(false);
    EXPECT_FLOAT_EQ(10.0f, pacer_->pacing_factor_for_test());
  }
  EXPECT_TRUE(sink.has("refused"));
  const struct {
    float factor;
    uint32_t estimate_bps;
    uint32_t pacing_kbps;
  } cases[] = {
      {0.0f, 1000000, 0},
      {25.0f, 1000000, 25000},
      {1e9f, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases) {
    pacer_->SetPacingFactor(0, c.factor);
    pacer_->UpdateDynamicMode(false);
    pacer_->SetEstimatedBitrate(c.estimate_bps);
    EXPECT_EQ(c.pacing_kbps, pacer_->pacing_bitrate_kbps_for_test()) << c.factor;
  }
  // The largest rate plus one must not wrap to a zero divisor.
  EXPECT_EQ(0, pacer_->ExpectedQueueTimeMs());
  pacer_->SetFixedPacingRate(std::numeric_limits<uint32_t>::max(), 0);
  EXPECT_EQ(std::numeric_limits<uint32_t>::max(), pacer_->pacing_bitrate_kbps_for_test());
  pacer_->SetPacingRates(std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max());
  step(5);
  ASSERT_EQ(1u, sender_.packets.size());
  // A negative capture time stands for the insertion time.
  EXPECT_EQ(start_ms_, sender_.packets[0].capture_time_ms);
  EXPECT_EQ(7, sender_.packets[0].sequence_number);
  EXPECT_FALSE(sender_.paddings.empty());
  rtc::removeRtcLogSink(&sink);
}

// A seeded mix of every entry point with the extreme values of each; then
// sane settings. Each packet leaves exactly once and the queue's invariants
// (fatal checks) hold throughout.
TEST_F(PacedSender, SeededCallMixSendsEveryPacketOnce) {
  std::mt19937 rng(20261216);
  auto pick = [&rng](auto... values) {
    const std::vector<std::common_type_t<decltype(values)...>> options{values...};
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng)];
  };
  constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  size_t inserted = 0;
  pacer_->StartProcess();
  for (int op = 0; op < 400; ++op) {
    switch (std::uniform_int_distribution<int>(0, 15)(rng)) {
      case 0: case 1: case 2: case 3: case 4:
        pacer_->InsertPacket(pick(0, 1, 2, 3), pick(1u, 2u, 3u, 4u), seq_++, pick(-100, 0, 5000),
                             pick(size_t{0}, size_t{1}, size_t{200}, size_t{1200}, size_t{100000}),
                             pick(false, true));
        ++inserted;
        break;
      case 5: case 6: case 7:
        xpal_vclock_advance(pick(0, 1, 5, 40, 200));
        break;
      case 8: pacer_->SetPacingRates(pick(0u, 1u, 800000u, kU32Max), pick(0u, 300000u, kU32Max)); break;
      case 9: pacer_->SetEstimatedBitrate(pick(0u, 1000u, 2000000u, kU32Max)); break;
      case 10: pacer_->SetCongestionWindow(pick(int64_t{-1}, int64_t{0}, int64_t{5000}, kI64Max)); break;
      case 11: pacer_->UpdateOutstandingData(pick(int64_t{0}, int64_t{4000}, kI64Max - 1)); break;
      case 12:
        pacer_->SetPacingFactor(pick(0, 100), pick(0.0f, std::nanf(""), 2.5f, 50.0f));
        pacer_->UpdateDynamicMode(pick(false, true));
        break;
      case 13:
        pacer_->SetDynamicPacer(pick(false, true));
        pacer_->SetPacerActive(pick(false, true));
        pacer_->UpdatePacingFactor(pick(0, 1));
        break;
      case 14: pacer_->CreateProbeCluster(pick(-5, 0, 900000, std::numeric_limits<int32_t>::max())); break;
      default:
        if (pick(false, true)) {
          pacer_->Pause();
        } else {
          pacer_->Resume();
        }
        pacer_->EnablePadding(pick(false, true));
        break;
    }
    // A call may wake the pacer, whose step then runs on the main queue:
    // let it finish before counting what the sender got.
    xpal_vclock_run_until_idle();
    ASSERT_EQ(inserted, sender_.packets.size() + pacer_->QueueSizePackets());
    ASSERT_GE(pacer_->ExpectedQueueTimeMs(), 0);
  }
  pacer_->SetCongestionWindow(-1);
  pacer_->SetPacingFactor(0, 2.5f);
  pacer_->SetDynamicPacer(false);
  pacer_->SetPacerActive(true);
  pacer_->SetEstimatedBitrate(100000000);
  pacer_->Resume();
  pacer_->StopProcess();
  // Steps by hand: an oversized packet sent as a probe puts the next probe,
  // and with it the pacer's timer, far out (bytes x 8 / cluster rate).
  for (int i = 0; i < 400 && pacer_->QueueSizePackets() > 0; ++i) step(5);
  EXPECT_EQ(0u, pacer_->QueueSizePackets());
  std::map<std::pair<uint32_t, uint16_t>, int> sent;
  for (const PacerSentPacket& p : sender_.packets) ++sent[{p.ssrc, p.sequence_number}];
  EXPECT_EQ(inserted, sent.size());
  for (const auto& [key, count] : sent) EXPECT_EQ(1, count) << key.first << "/" << key.second;
}

}  // namespace
