#include "rtc/signaling/rexfer_stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/xpal_wrappers.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::rexfer_tests {
namespace {

void onMainQueue(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

// The statistics of one link, made and ended on the main queue, driven by
// the virtual clock.
class RexferStats : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    onMainQueue([&] { stats_ = std::make_unique<rtc::RexferStats>(3); });
  }
  void TearDown() override {
    onMainQueue([&] { stats_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Sends `bytes` of resent video, resent audio and control traffic.
  void traffic(uint64_t video, uint64_t audio, uint64_t control) {
    onMainQueue([&] {
      if (video) stats_->videoMeter().onPacketSent(video, false, true);
      if (audio) stats_->audioMeter().onPacketSent(audio, false, true);
      if (control) stats_->controlMeter().onPacketSent(control, false, false);
    });
  }

  std::unique_ptr<rtc::RexferStats> stats_;
};

TEST_F(RexferStats, FirstTickOnlySetsTheTimeThenRatesFollowTheCounters) {
  traffic(1000, 1000, 1000);
  xpal_vclock_advance(1999);
  EXPECT_EQ(0, stats_->lastReportTime());
  xpal_vclock_advance(1);  // first tick
  const int64_t first = stats_->lastReportTime();
  EXPECT_EQ(12000 * 1000, first);
  EXPECT_EQ(0u, stats_->videoResendKbps());
  EXPECT_EQ(0u, stats_->controlKbps());
  // 2 s later: everything sent so far counts over the 2 s span.
  traffic(1500, 250, 0);
  xpal_vclock_advance(2000);
  EXPECT_EQ(first + 2000000, stats_->lastReportTime());
  EXPECT_EQ(10u, stats_->videoResendKbps());  // 2500 B * 8 / 2 s = 10 kbps
  EXPECT_EQ(5u, stats_->audioResendKbps());   // 1250 B
  EXPECT_EQ(4u, stats_->controlKbps());       // 1000 B
  // Nothing new: rates back to 0.
  xpal_vclock_advance(2000);
  EXPECT_EQ(0u, stats_->videoResendKbps());
  EXPECT_EQ(0u, stats_->controlKbps());
}

TEST_F(RexferStats, ATickTooSoonAfterAReportDoesNothing) {
  xpal_vclock_advance(2000);
  traffic(2500, 0, 0);
  const int64_t first = stats_->lastReportTime();
  // A drifting timer: called 900 ms after the last report.
  xpal_vclock_advance(900);
  onMainQueue([&] { stats_->onReportTimer(); });
  EXPECT_EQ(first, stats_->lastReportTime());
  EXPECT_EQ(0u, stats_->videoResendKbps());
  // At exactly 1 s the report is made, over that span.
  xpal_vclock_advance(100);
  onMainQueue([&] { stats_->onReportTimer(); });
  EXPECT_EQ(first + 1000000, stats_->lastReportTime());
  EXPECT_EQ(20u, stats_->videoResendKbps());
}

TEST_F(RexferStats, ResetRestartsMediaCountsButKeepsControlContinuous) {
  xpal_vclock_advance(2000);
  traffic(5000, 5000, 500);
  xpal_vclock_advance(2000);
  EXPECT_EQ(20u, stats_->videoResendKbps());
  EXPECT_EQ(2u, stats_->controlKbps());
  onMainQueue([&] {
    stats_->meterFor(7).onPacketReceived(100, false);
    stats_->reset();
    EXPECT_EQ(0u, stats_->meterFor(7).receivedPackets);
    EXPECT_EQ(0u, stats_->videoMeter().resentBytes);
    EXPECT_EQ(500u, stats_->controlMeter().sentBytes);
  });
  // After the reset resends count from zero (not negative against the old
  // snapshot), and control keeps counting against its own snapshot.
  traffic(250, 0, 500);
  xpal_vclock_advance(2000);
  EXPECT_EQ(1u, stats_->videoResendKbps());
  EXPECT_EQ(0u, stats_->audioResendKbps());
  EXPECT_EQ(2u, stats_->controlKbps());
}

TEST_F(RexferStats, ANegativeDifferenceCountsAsZero) {
  xpal_vclock_advance(2000);
  traffic(5000, 5000, 0);
  xpal_vclock_advance(2000);
  ASSERT_EQ(20u, stats_->videoResendKbps());
  // The meters drop below their snapshots without a reset of the snapshot
  // (a stream that restarted its counters).
  onMainQueue([&] {
    stats_->videoMeter().resetCounters();
    stats_->audioMeter().resetCounters();
  });
  traffic(100, 0, 0);
  xpal_vclock_advance(2000);
  EXPECT_EQ(0u, stats_->videoResendKbps());
  EXPECT_EQ(0u, stats_->audioResendKbps());
}

TEST_F(RexferStats, PongFillsTheFourEntriesAndAMissingKeyReadsZero) {
  onMainQueue([&] {
    for (int i = 0; i < 100; ++i) {
      stats_->audioMeter().onPacketReceived(10, false);
      if (i < 95) stats_->videoMeter().onPacketReceived(10, false);
    }
    protocol::VosPong1 pong;
    pong.optionsA = {{28, 100}, {32, 100}};  // no key 30: server got nothing
    pong.optionsB = {{29, 200}, {31, 200}, {33, 100}};
    LinkStatsRecord record;
    stats_->onPong(pong, &record);
    EXPECT_EQ(100, record.audioUp.sent);
    EXPECT_EQ(0, record.audioUp.received);
    EXPECT_EQ(100, record.audioUp.loss);
    EXPECT_EQ(100, record.audioDown.received);
    EXPECT_EQ(0, record.audioDown.loss);
    EXPECT_EQ(200, record.videoUp.sent);
    EXPECT_EQ(0, record.videoUp.loss);
    EXPECT_EQ(95, record.videoDown.received);
    EXPECT_EQ(5, record.videoDown.loss);
    EXPECT_GT(record.videoDown.level, record.videoUp.level);
    stats_->onPong(pong, nullptr);  // no record: nothing to fill, no crash
  });
}

TEST_F(RexferStats, UserMetersAreMadeOnDemandAndRemoved) {
  onMainQueue([&] {
    StreamTrafficMeter& m = stats_->meterFor(9);
    m.onPacketReceived(40, true);
    EXPECT_EQ(&m, &stats_->meterFor(9));
    EXPECT_EQ(40u, stats_->meterFor(9).flaggedReceivedBytes);
    EXPECT_EQ(1u, stats_->userMeterCount());
    stats_->removeMeter(9);
    stats_->removeMeter(10);
    EXPECT_EQ(0u, stats_->userMeterCount());
  });
}

}  // namespace
}  // namespace zorva::rtc::rexfer_tests
