// The edge-server-side congestion controller, "ZorvaCC" variant, driven
// with parsed acc feedback on a timeline of its own (times are arguments).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/service_log_capture.h"
#include "webrtc/modules/congestion_controller/vos/vos_cc2.h"
#include "webrtc/modules/congestion_controller/vos/vos_congestion_controller.h"

namespace {

struct VosCcReport {
  int32_t receive_kbps = 500;
  std::optional<int32_t> delay_ms = std::nullopt;  // queuing above a base of 100000
  std::optional<int32_t> rtt_ms = std::nullopt;
  std::optional<double> loss = std::nullopt;
};

webrtc::AccFeedbackInfo vosCcInfo(const VosCcReport& r) {
  webrtc::AccFeedbackInfo info;
  info.receive_bitrate_kbps = r.receive_kbps;
  if (r.delay_ms) info.delay_sample_ms = 100000 + *r.delay_ms;
  if (r.rtt_ms) info.rtt_ms = *r.rtt_ms;
  if (r.loss) info.loss_rate = *r.loss;
  return info;
}

struct VosCcOptions {
  int32_t level = 3;
  bool jump_limit = false;
  int64_t min_bps = 0;
  int64_t max_bps = 0;
  int64_t start_bps = 0;
  bool cc2 = false;
  bool shallow = true;
};

}  // namespace

struct VosCcFixture : ::testing::Test {
  void make(const VosCcOptions& o = {}) {
    if (o.cc2) {
      cc2 = new webrtc::VosCc2Controller(o.level, o.jump_limit, {}, true, o.shallow);
      cc.reset(cc2);
    } else {
      cc = std::make_unique<webrtc::VosCongestionController>(
          o.level, o.jump_limit, webrtc::VosCongestionController::HeldValues{}, true);
      cc2 = nullptr;
    }
    cc->SetBitrates(o.min_bps, o.max_bps, o.start_bps);
  }
  // One report 200 ms after the last; the target in kbit/s afterwards.
  int64_t feed(const VosCcReport& r) {
    now_ms += 200;
    cc->OnFeedback(vosCcInfo(r), now_ms);
    return targetKbps();
  }
  int64_t targetKbps() {
    int64_t bps = 0;
    int32_t loss = 0, rtt = 0, delay = 0;
    cc->GetTarget(bps, loss, rtt, delay);
    return bps / 1000;
  }
  std::unique_ptr<webrtc::VosCongestionController> cc;
  webrtc::VosCc2Controller* cc2 = nullptr;  // cc, when it is the second variant
  int64_t now_ms = 10000;
};
using VosCongestionController = VosCcFixture;
using VosCc2 = VosCcFixture;

TEST_F(VosCongestionController, ConversionsAtTheirEdges) {
  EXPECT_EQ(webrtc::VosKbpsFromBps(999), 0);
  EXPECT_EQ(webrtc::VosKbpsFromBps(1999), 1);
  EXPECT_EQ(webrtc::VosKbpsFromBps(2000), 2);
  EXPECT_EQ(webrtc::VosBpsFromKbps(49), 49000);
  EXPECT_EQ(webrtc::VosLossTo255(1.0), 255);
  EXPECT_EQ(webrtc::VosLossTo255(0.999), 254);
  EXPECT_EQ(webrtc::VosLossTo255(3.0), 255);
  EXPECT_EQ(webrtc::VosLossTo255(-1.0), 0);
  EXPECT_EQ(webrtc::VosClampLoss(std::nan("")), 0.0);
  EXPECT_EQ(webrtc::VosClampLoss(1.5), 1.0);
}

TEST_F(VosCongestionController, StartBitrates) {
  struct Case {
    int64_t max_bps;
    int64_t start_bps;
    int64_t expect_kbps;
  };
  const Case cases[] = {
      {0, 0, 388},              // trunc(350 / 0.9)
      {1200000, 0, 444},        // trunc(min(600, 400) / 0.9)
      {800000, 900000, 888},    // the start capped at the maximum
      {500000, 0, 222},         // 200 under 600
      {5000000, 900000, 1000},  // an explicit start
  };
  for (const Case& c : cases) {
    make({.max_bps = c.max_bps, .start_bps = c.start_bps});
    EXPECT_EQ(feed({}), c.expect_kbps) << c.max_bps << " " << c.start_bps;
  }
}

TEST_F(VosCongestionController, DelayRuleRaisesAndCuts) {
  // 1000 kbit/s, then 10 ms of queuing with the round trip under the
  // threshold: + 1000/64 + 15.
  make({.max_bps = 5000000, .start_bps = 900000});
  ASSERT_EQ(feed({.delay_ms = 0}), 1000);
  EXPECT_EQ(feed({.delay_ms = 10}), 1030);
  make({.max_bps = 5000000, .start_bps = 900000});
  ASSERT_EQ(feed({.delay_ms = 0}), 1000);
  EXPECT_EQ(feed({.delay_ms = 90}), 920);
  EXPECT_TRUE(cc->StateForTest().backoff_seen);
  EXPECT_TRUE(cc->IsInBackoff(now_ms));
}

TEST_F(VosCongestionController, DelayJumpReplacesTheBase) {
  make();
  feed({.delay_ms = 0});
  feed({.delay_ms = 50});
  EXPECT_EQ(cc->StateForTest().base_delay_ms, 100000);
  EXPECT_EQ(cc->StateForTest().QueuingDelayMs(), 50);
  feed({.delay_ms = 20050});
  EXPECT_EQ(cc->StateForTest().base_delay_ms, 120050);
  EXPECT_EQ(cc->StateForTest().QueuingDelayMs(), 0);
  // A sample 2^31 away is a jump too, without overflow.
  webrtc::AccFeedbackInfo info;
  info.delay_sample_ms = std::numeric_limits<int32_t>::min();
  cc->OnFeedback(info, now_ms += 200);
  EXPECT_EQ(cc->StateForTest().base_delay_ms, std::numeric_limits<int32_t>::min());
  info.delay_sample_ms = std::numeric_limits<int32_t>::max();
  cc->OnFeedback(info, now_ms += 200);
  EXPECT_EQ(cc->StateForTest().QueuingDelayMs(), 0);
}

TEST_F(VosCongestionController, GetTargetReportsChangesOnly) {
  make();
  int64_t bps = 0;
  int32_t loss = 0, rtt = 0, delay = 0;
  cc->OnFeedback(vosCcInfo({.delay_ms = 0}), now_ms += 200);
  EXPECT_TRUE(cc->GetTarget(bps, loss, rtt, delay));
  EXPECT_FALSE(cc->GetTarget(bps, loss, rtt, delay));
  EXPECT_EQ(bps, 388000);
  cc->OnFeedback(vosCcInfo({.delay_ms = 0, .loss = 0.5}), now_ms += 200);  // the average loss moves
  EXPECT_TRUE(cc->GetTarget(bps, loss, rtt, delay));
  EXPECT_EQ(loss, static_cast<int32_t>(0.5 * 3 / 8 * 255));
}

TEST_F(VosCongestionController, JumpLimitHoldsOneReport) {
  make({.jump_limit = true, .max_bps = 10000000, .start_bps = 1000000});
  EXPECT_EQ(targetKbps(), 1000);  // before any update: the start rate
  cc->SetBitrates(0, 0, 2700000);
  cc->OnFeedback(vosCcInfo({.delay_ms = 0}), now_ms += 200);
  int64_t bps = 0;
  int32_t loss = 0, rtt = 0, delay = 0;
  ASSERT_TRUE(cc->GetTarget(bps, loss, rtt, delay));
  EXPECT_EQ(bps, 1000000);  // 3000 after 1000: held back once
  EXPECT_EQ(feed({.delay_ms = 0}) > 1000, true);
  // Without the limit the same rise passes at once.
  make({.max_bps = 10000000, .start_bps = 1000000});
  EXPECT_EQ(targetKbps(), 1000);
  cc->SetBitrates(0, 0, 2700000);
  cc->OnFeedback(vosCcInfo({.delay_ms = 0}), now_ms += 200);
  EXPECT_EQ(targetKbps(), 3000);
}

TEST_F(VosCongestionController, NeverBelowTheFloor) {
  make();
  feed({.receive_kbps = 10, .delay_ms = 0});
  int64_t last = 0;
  for (int i = 0; i < 60; ++i) {
    last = feed({.receive_kbps = 10, .delay_ms = 300, .rtt_ms = 900, .loss = 0.9});
    ASSERT_GE(last, webrtc::VosCongestionController::kFloorKbps) << i;
  }
  EXPECT_EQ(last, webrtc::VosCongestionController::kFloorKbps);
}

// A worked script: the increase steps by queuing delay, a mild band, a cut
// that starts a hold at the smoothed target, and the hold's end once the
// target kept changing and the path stayed stable.
TEST_F(VosCongestionController, ScriptedDelayRule) {
  struct Step {
    int32_t delay_ms;
    int64_t expect_kbps;
  };
  const Step script[] = {
      {0, 388},                         // start: trunc(350 / 0.9)
      {10, 409},                        // + 388/64 + 15
      {10, 430},                        // + 409/64 + 15
      {30, 442},                        // + 430/128 + 9
      {50, 451},                        // + 442/128 + 6
      {70, 451},                        // mild: no change
      {90, 414},                        // trunc(0.92 x 451); a hold at 443 (smoothed) begins
      {10, 435},                        // + 414/64 + 15, under the hold
      {10, 443},                        // 456 held at 443
      {10, 443}, {10, 443}, {10, 464},  // five changes and a stable path: the hold ends
      {10, 486},                        // + 464/64 + 15, free
  };
  make();
  for (const Step& s : script) {
    EXPECT_EQ(feed({.receive_kbps = 300, .delay_ms = s.delay_ms}), s.expect_kbps) << s.delay_ms;
  }
}

TEST_F(VosCongestionController, HostileInputsStayInsideTheLimits) {
  make({.min_bps = 100000, .max_bps = 2000000});
  const VosCcReport reports[] = {
      {.receive_kbps = 0, .delay_ms = 0, .rtt_ms = 0, .loss = 0.0},
      {.receive_kbps = 0, .delay_ms = 0, .rtt_ms = -50, .loss = std::nan("")},
      {.receive_kbps = 2000,
       .delay_ms = 10,
       .rtt_ms = std::numeric_limits<int32_t>::max(),
       .loss = 7.0},
      {.receive_kbps = -5,
       .delay_ms = 2000000000,
       .rtt_ms = std::numeric_limits<int32_t>::min(),
       .loss = -1.0},
  };
  for (int round = 0; round < 20; ++round) {
    for (const VosCcReport& r : reports) {
      const int64_t kbps = feed(r);
      ASSERT_GE(kbps, webrtc::VosCongestionController::kFloorKbps);
      ASSERT_LE(kbps, 2000 / 0.9);
      webrtc::VosCcStats stats;
      cc->GetStats(stats);
      ASSERT_GE(stats.avg_loss_x100, 0);
      ASSERT_LE(stats.avg_loss_x100, 100);
      ASSERT_GE(cc->StateForTest().rtt_ms, 0);
    }
  }
}

TEST_F(VosCongestionController, AggressiveLevelAboveFiveIsRefused) {
  zorva::testing::ServiceLogCapture log;
  make({.level = 9});
  EXPECT_EQ(cc->GetAggressiveLevel(), 3);  // out of 0-4 at construction
  cc->SetBandwidthAgressiveLevel(6);
  EXPECT_EQ(cc->GetAggressiveLevel(), 3);
  EXPECT_EQ(log.count("SetBandwidthAgressiveLevel out of bounds, value 6"), 1);
  cc->SetBandwidthAgressiveLevel(5);
  EXPECT_EQ(cc->GetAggressiveLevel(), 5);
}

TEST_F(VosCongestionController, ResetReportStartsOver) {
  make({.max_bps = 5000000, .start_bps = 900000});
  feed({.delay_ms = 0});
  feed({.delay_ms = 10});
  webrtc::AccFeedbackInfo reset;
  reset.reset = true;
  reset.receive_bitrate_kbps = 500;
  cc->OnFeedback(reset, now_ms += 200);
  // Back to phase 1, whose start is the last target.
  EXPECT_EQ(targetKbps(), 1144);  // trunc(1030 / 0.9)
  webrtc::VosCcStats stats;
  EXPECT_TRUE(cc->GetStats(stats));
  EXPECT_EQ(stats.receive_kbps, 500);
  EXPECT_EQ(stats.aggressive_level, 3);
}

TEST_F(VosCc2, HoldTimesAndAllowance) {
  // n^n x 5000, capped at 60000 before any integer conversion.
  EXPECT_EQ(webrtc::VosCc2Controller::RandomLossHoldMs(0), 0);
  EXPECT_EQ(webrtc::VosCc2Controller::RandomLossHoldMs(1), 5000);
  EXPECT_EQ(webrtc::VosCc2Controller::RandomLossHoldMs(2), 20000);
  EXPECT_EQ(webrtc::VosCc2Controller::RandomLossHoldMs(3), 60000);
  EXPECT_EQ(webrtc::VosCc2Controller::RandomLossHoldMs(std::numeric_limits<int32_t>::max()), 60000);
  EXPECT_EQ(webrtc::VosCc2Controller::HoldOnMs(1), 45000);
  EXPECT_EQ(webrtc::VosCc2Controller::HoldOnMs(2), 90000);
  EXPECT_EQ(webrtc::VosCc2Controller::HoldOnMs(4), 150000);
  EXPECT_EQ(webrtc::VosCc2Controller::HoldOnMs(std::numeric_limits<int32_t>::max()), 150000);
  EXPECT_EQ(webrtc::VosCc2Controller::ShallowAllowanceKbps(0), 250);
  EXPECT_EQ(webrtc::VosCc2Controller::ShallowAllowanceKbps(5), 188);  // 250 + trunc(-62.5)
  EXPECT_EQ(webrtc::VosCc2Controller::ShallowAllowanceKbps(10), 0);
  EXPECT_EQ(webrtc::VosCc2Controller::ShallowAllowanceKbps(20), 0);  // 250 - 1000, floored
  EXPECT_EQ(webrtc::VosCc2Controller::ShallowAllowanceKbps(std::numeric_limits<int64_t>::max()), 0);
}

// Round trip at its base: 12000 R > T (R - B) delta holds at any target,
// so the rate rises: doubling in slow start, then by the clamped change.
TEST_F(VosCc2, ScriptedRateComputation) {
  make({.max_bps = 100000000, .cc2 = true});
  const int64_t expect[] = {
      444,   // start: min(50000, 400) / 0.9
      799,   // slow start: + trunc(0.8 x 444)
      1438,  // + 639
      2588,  // + 1150
      4658,  // + 2070
      8384,  // + 3726; past 5000 + 300: slow start ends
      8684,  // velocity 16 x 10 x 12000 / 0.5 / 1000, clamped to 300
      8984,
  };
  for (const int64_t e : expect) {
    EXPECT_EQ(feed({.receive_kbps = 5000, .rtt_ms = 100}), e);
  }
  EXPECT_FALSE(cc2->Cc2StateForTest().slow_start);
  EXPECT_EQ(cc->GetAggressiveLevel(), 5);
  EXPECT_EQ(cc->name(), "ZorvaCC2.0");
}

TEST_F(VosCc2, SlowStartRiseAndFirstDecrease) {
  make({.max_bps = 100000000, .start_bps = 450000, .cc2 = true});
  ASSERT_EQ(feed({.receive_kbps = 500, .rtt_ms = 100}), 500);
  EXPECT_EQ(feed({.receive_kbps = 500, .rtt_ms = 100}), 900);
  // A decrease needs T x delta above 12000: at 50000 kbit/s a round trip
  // of 200 over a base of 50 is one, and slow start ends at 0.35 T.
  make({.max_bps = 100000000, .start_bps = 45000000, .cc2 = true});
  ASSERT_EQ(feed({.receive_kbps = 60000, .rtt_ms = 50}), 50000);
  EXPECT_TRUE(cc2->Cc2StateForTest().slow_start);
  EXPECT_EQ(feed({.receive_kbps = 60000, .rtt_ms = 200}), 17500);
  EXPECT_FALSE(cc2->Cc2StateForTest().slow_start);
}

TEST_F(VosCc2, VelocityIsCapped) {
  make({.max_bps = 100000000, .cc2 = true});
  for (int i = 0; i < 40; ++i) {
    feed({.receive_kbps = 500, .rtt_ms = 1});
    ASSERT_LE(cc2->Cc2StateForTest().velocity, 65535);
  }
  EXPECT_EQ(cc2->Cc2StateForTest().velocity, 65535);
}

TEST_F(VosCc2, LongRoundTripEntersDeepBufferMode) {
  make({.max_bps = 10000000, .cc2 = true});
  for (int i = 0; i < 15; ++i) feed({.receive_kbps = 800, .rtt_ms = 2500});
  EXPECT_FALSE(cc2->Cc2StateForTest().limited_deep);
  const int64_t before = targetKbps();
  feed({.receive_kbps = 800, .rtt_ms = 2500});  // the 16th sample: average 2500
  EXPECT_TRUE(cc2->Cc2StateForTest().limited_deep);
  EXPECT_FALSE(cc2->Cc2StateForTest().slow_start);
  EXPECT_EQ(cc->GetAggressiveLevel(), 3);
  EXPECT_EQ(targetKbps(), std::max<int64_t>(before / 2, 312));
  // In this mode the delay rule runs: a sample that does not exceed the
  // threshold with no queuing lets the target rise again.
  const int64_t limited = targetKbps();
  feed({.receive_kbps = 800, .delay_ms = 0, .rtt_ms = 2500});
  EXPECT_TRUE(cc2->Cc2StateForTest().limited_deep);
  EXPECT_GE(targetKbps(), limited);
}

// A round-trip detection waits while no new sample has come, and only
// then: a fresh sample equal to the last one (a quiet path holds its round
// trip to the millisecond) carries the detection on to its end instead of
// cutting the target on every update for good.
TEST_F(VosCc2, RoundTripDetectionWaitsOnlyForAMissingSample) {
  for (const bool fresh : {true, false}) {
    make({.max_bps = 10000000, .cc2 = true});
    for (int i = 0; i < 8; ++i) feed({.receive_kbps = 800, .rtt_ms = 100});
    feed({.receive_kbps = 800, .rtt_ms = 500});  // 400 over the static round trip
    ASSERT_TRUE(cc2->Cc2StateForTest().rtt_detecting);
    feed({.receive_kbps = 800, .rtt_ms = 150});  // past the peak
    ASSERT_TRUE(cc2->Cc2StateForTest().rtt_detecting);
    const int32_t count = cc2->Cc2StateForTest().rtt_detection_count;
    ASSERT_EQ(cc2->Cc2StateForTest().last_detected_rtt_ms, 150);
    for (int i = 0; i < 3; ++i) {
      if (fresh) {
        feed({.receive_kbps = 800, .rtt_ms = 150});
      } else {
        feed({.receive_kbps = 800});
      }
    }
    if (fresh) {
      // Four findings with the round trip still 90 below the first: a
      // deep-buffer limit.
      EXPECT_FALSE(cc2->Cc2StateForTest().rtt_detecting);
      EXPECT_TRUE(cc2->Cc2StateForTest().limited_deep);
      EXPECT_GE(targetKbps(), 312);
    } else {
      EXPECT_TRUE(cc2->Cc2StateForTest().rtt_detecting);
      EXPECT_EQ(cc2->Cc2StateForTest().rtt_detection_count, count);
    }
  }
}

TEST_F(VosCc2, HostileInputsStayInsideTheLimits) {
  make({.min_bps = 100000, .max_bps = 2000000, .cc2 = true});
  const VosCcReport reports[] = {
      {.receive_kbps = 0, .delay_ms = 0, .rtt_ms = 0, .loss = 0.0},
      {.receive_kbps = 0, .delay_ms = 0, .rtt_ms = -50, .loss = std::nan("")},
      {.receive_kbps = 2000,
       .delay_ms = 10,
       .rtt_ms = std::numeric_limits<int32_t>::max(),
       .loss = 7.0},
      {.receive_kbps = -5,
       .delay_ms = 2000000000,
       .rtt_ms = std::numeric_limits<int32_t>::min(),
       .loss = -1.0},
      {.receive_kbps = 100, .delay_ms = 0, .rtt_ms = 80, .loss = 0.9},
  };
  for (int round = 0; round < 40; ++round) {
    for (const VosCcReport& r : reports) {
      const int64_t kbps = feed(r);
      ASSERT_GE(kbps, webrtc::VosCongestionController::kFloorKbps);
      ASSERT_LE(kbps, 2000 / 0.9);
      ASSERT_LE(cc2->Cc2StateForTest().velocity, 65535);
      ASSERT_GE(cc2->Cc2StateForTest().delta, 0.5f);
      ASSERT_LE(cc2->Cc2StateForTest().delta, 2.0f);
    }
  }
}

// Deep-buffer mode ends when, 10 s after the detection and after the last
// update that held or did not raise the target, the round trip is back at
// its static value and the smoothed receive rate stands 300 kbit/s above
// the target.
TEST_F(VosCc2, DeepBufferModeEndsOnceCapacityReturns) {
  struct Case {
    int64_t gap_ms;
    int32_t rtt_ms;
    int32_t receive_kbps;
    bool leaves;
  };
  const Case cases[] = {
      {11000, 100, 4000, true},
      {200, 100, 4000, false},     // too soon after the detection
      {11000, 2500, 4000, false},  // the round trip is still long
      {11000, 100, 800, false},    // nothing more arrives than before
  };
  for (const Case& c : cases) {
    make({.max_bps = 10000000, .cc2 = true});
    for (int i = 0; i < 16; ++i) feed({.receive_kbps = 800, .rtt_ms = 2500});
    ASSERT_TRUE(cc2->Cc2StateForTest().limited_deep);
    // Frame reports bring round trips (and no update) until the next loss
    // report; 16 of them renew the whole average.
    for (int i = 0; i < 16; ++i) {
      webrtc::AccFeedbackInfo frames;
      frames.rtt_ms = c.rtt_ms;
      cc->OnFeedback(frames, now_ms += (c.gap_ms - 200) / 17);
    }
    now_ms += (c.gap_ms - 200) / 17;
    feed({.receive_kbps = c.receive_kbps, .rtt_ms = c.rtt_ms});
    EXPECT_EQ(!cc2->Cc2StateForTest().limited_deep, c.leaves) << c.gap_ms << " " << c.rtt_ms;
    EXPECT_EQ(cc->GetAggressiveLevel(), c.leaves ? 5 : 3) << c.gap_ms << " " << c.rtt_ms;
  }
}

// High loss after FEC with a steady round trip starts the shallow-buffer
// detection: the first finding cuts to 0.8 of the last target, a rising
// loss peak restarts it with 0.6, and the cuts stop at the safe target
// while the bottleneck stays above twice that.
TEST_F(VosCc2, RisingLossCutsTowardsTheSafeTarget) {
  make({.max_bps = 100000000, .cc2 = true});
  for (int i = 0; i < 8; ++i) feed({.receive_kbps = 5000, .rtt_ms = 100});
  ASSERT_EQ(targetKbps(), 8984);
  const auto lossy = [&](double loss) {
    webrtc::AccFeedbackInfo info = vosCcInfo({.receive_kbps = 5000, .rtt_ms = 100, .loss = loss});
    info.lr_fec = 0.1;
    cc->OnFeedback(info, now_ms += 200);
    return targetKbps();
  };
  EXPECT_EQ(lossy(0.6), 7187);  // trunc(0.8 x 8984)
  EXPECT_TRUE(cc2->Cc2StateForTest().loss_detecting);
  EXPECT_EQ(cc2->Cc2StateForTest().bottleneck_kbps, 5000);
  EXPECT_EQ(lossy(0.62), 4312);  // trunc(0.6 x 7187)
  int64_t last = 0;
  for (int i = 0; i < 10; ++i) last = lossy(0.64 + 0.02 * i);
  EXPECT_EQ(last, 312);
  // Off, the same reports leave the target to the rate computation.
  make({.max_bps = 100000000, .cc2 = true, .shallow = false});
  for (int i = 0; i < 8; ++i) feed({.receive_kbps = 5000, .rtt_ms = 100});
  EXPECT_GT(lossy(0.6), 8984);
  EXPECT_FALSE(cc2->Cc2StateForTest().loss_detecting);
}
