// The edge-server-side congestion controller, "ZorvaCC" variant, driven
// with parsed acc feedback on a timeline of its own (times are arguments).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "fakes/service_log_capture.h"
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
};

struct VosCcFixture : ::testing::Test {
  void make(const VosCcOptions& o = {}) {
    cc.emplace(o.level, o.jump_limit, webrtc::VosCongestionController::HeldValues{}, true);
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
  std::optional<webrtc::VosCongestionController> cc;
  int64_t now_ms = 10000;
};
using VosCongestionController = VosCcFixture;

}  // namespace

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
      {0, 388},   // start: trunc(350 / 0.9)
      {10, 409},  // + 388/64 + 15
      {10, 430},  // + 409/64 + 15
      {30, 442},  // + 430/128 + 9
      {50, 451},  // + 442/128 + 6
      {70, 451},  // mild: no change
      {90, 414},  // trunc(0.92 x 451); a hold at 443 (smoothed) begins
      {10, 435},  // + 414/64 + 15, under the hold
      {10, 443},  // 456 held at 443
      {10, 443},
      {10, 443},
      {10, 464},  // five changes and a stable path: the hold ends
      {10, 486},  // + 464/64 + 15, free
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
      {.receive_kbps = 2000, .delay_ms = 10, .rtt_ms = std::numeric_limits<int32_t>::max(), .loss = 7.0},
      {.receive_kbps = -5, .delay_ms = 2000000000, .rtt_ms = std::numeric_limits<int32_t>::min(), .loss = -1.0},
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
