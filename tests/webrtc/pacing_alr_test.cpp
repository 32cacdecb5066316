// The pacer's byte budget, the application-limited-region detector and its
// trial settings. The detector stamps region starts from the engine clock,
// which runs on the virtual clock here.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/modules/pacing/alr_detector.h"
#include "webrtc/modules/pacing/alr_experiment.h"
#include "webrtc/modules/pacing/interval_budget.h"
#include "webrtc/rtc_base/event_log.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"
#include "xpal/xpal_clock.h"

namespace {

// ---- IntervalBudget -----------------------------------------------------------

TEST(IntervalBudget, UnusedBudgetDoesNotAccumulateWithoutBuildUp) {
  // Without the build-up flag, a refill replaces budget left from the previous interval instead of
  // adding to it. At 1000 kbps, 30 ms is worth 1000 * 30 / 8 = 3750 bytes, so two refills still
  // leave 3750.
  webrtc::IntervalBudget budget(1000);
  budget.IncreaseBudget(30);
  budget.IncreaseBudget(30);
  EXPECT_EQ(3750, budget.bytes_remaining());
  EXPECT_EQ(6, budget.budget_level_percent());  // 3750 of a 62500-byte window

  // The second argument turns build-up on: the same two refills now add up, 2 * 3750 = 7500.
  webrtc::IntervalBudget building(1000, true);
  building.IncreaseBudget(30);
  building.IncreaseBudget(30);
  EXPECT_EQ(7500, building.bytes_remaining());
}

TEST(IntervalBudget, DebtIsPaidBackBeforeBudgetIsGiven) {
  webrtc::IntervalBudget budget(1000);
  budget.UseBudget(2000);
  EXPECT_EQ(0, budget.bytes_remaining());
  // The level is signed while bytes_remaining() stops at zero, so only the percentage shows debt:
  // -2000 of 62500 is -3.2, cut to -3.
  EXPECT_EQ(-3, budget.budget_level_percent());
  // Debt carries over even without build-up: 3750 - 2000 = 1750.
  budget.IncreaseBudget(30);
  EXPECT_EQ(1750, budget.bytes_remaining());
}

TEST(IntervalBudget, DebtAndBudgetStopAtOneWindow) {
  webrtc::IntervalBudget budget(1000, true);
  budget.UseBudget(100000);
  EXPECT_EQ(-100, budget.budget_level_percent());  // stopped at -62500
  // 500 ms at 1000 kbps is exactly one window, 62500 bytes, so it just cancels the clamped debt.
  // Had all 100000 bytes been kept as debt, the level would still be negative.
  budget.IncreaseBudget(500);
  EXPECT_EQ(0, budget.bytes_remaining());
  EXPECT_EQ(0, budget.budget_level_percent());
  // The deepest debt and then hours of refill: a full window, no overflow.
  budget.UseBudget(std::numeric_limits<int32_t>::max());
  // 1000 ms is worth 125000 bytes: from -62500 that lands exactly on the upper limit of 62500.
  budget.IncreaseBudget(1000);
  EXPECT_EQ(62500, budget.bytes_remaining());
  // The product 1000 * 14400000 no longer fits 32 bits, so this step needs either wider arithmetic
  // or a cap on the time first.
  budget.IncreaseBudget(4 * 3600 * 1000);
  EXPECT_EQ(62500, budget.bytes_remaining());
  EXPECT_EQ(100, budget.budget_level_percent());
}

TEST(IntervalBudget, ExtremeRatesAndSteps) {
  const int32_t kMaxKbps = std::numeric_limits<int32_t>::max();  // above 2^31 bit/s
  webrtc::IntervalBudget fast(kMaxKbps);
  // Multiplying this step by the rate would overflow even 64 bits, so the elapsed time has to be
  // limited before the product is taken. The expected result is one 500 ms window, about 134 GB,
  // which itself needs more than 32 bits.
  fast.IncreaseBudget(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(int64_t{500} * kMaxKbps / 8, fast.bytes_remaining());
  // The largest single charge is only about 1.6 % of that window, so budget must remain.
  fast.UseBudget(std::numeric_limits<int32_t>::max());
  EXPECT_GT(fast.bytes_remaining(), 0);

  // At rate zero the window holds no bytes, so refills add nothing and the 1200-byte charge is
  // clamped away instead of staying as debt.
  webrtc::IntervalBudget idle(0);
  idle.IncreaseBudget(1000);
  idle.UseBudget(1200);
  EXPECT_EQ(0, idle.bytes_remaining());
  EXPECT_EQ(0, idle.budget_level_percent());  // empty window: no division

  // A clock that stops or steps back refills nothing.
  webrtc::IntervalBudget building(1000, true);
  building.IncreaseBudget(100);
  building.IncreaseBudget(0);
  building.IncreaseBudget(-5000);
  // Only the 100 ms step counts: 1000 * 100 / 8 = 12500.
  EXPECT_EQ(12500, building.bytes_remaining());

  // A negative rate is an empty window, not an inverted one.
  webrtc::IntervalBudget negative(-800);
  EXPECT_EQ(0, negative.target_rate_kbps());
  negative.IncreaseBudget(100);
  EXPECT_EQ(0, negative.bytes_remaining());
}

TEST(IntervalBudget, LoweringTheRateClampsBudgetAndDebt) {
  webrtc::IntervalBudget budget(1000, true);
  budget.IncreaseBudget(500);
  EXPECT_EQ(62500, budget.bytes_remaining());
  // The window shrinks to 100 * 500 / 8 = 6250 bytes, and the stored budget has to be cut in the
  // same call. Otherwise the level would read 1000 %.
  budget.set_target_rate_kbps(100);
  EXPECT_EQ(100, budget.target_rate_kbps());
  EXPECT_EQ(6250, budget.bytes_remaining());
  EXPECT_EQ(100, budget.budget_level_percent());

  webrtc::IntervalBudget debt(1000);
  debt.UseBudget(50000);
  // The 50000-byte debt was 80 % of the old window; it is cut to the new limit of -6250.
  debt.set_target_rate_kbps(100);
  EXPECT_EQ(-100, debt.budget_level_percent());
  debt.IncreaseBudget(40);  // 500 bytes against the 6250-byte debt
  EXPECT_EQ(0, debt.bytes_remaining());
  // -6250 + 500 = -5750, which is -92 % of 6250.
  EXPECT_EQ(-92, debt.budget_level_percent());
}

// ---- AlrDetector --------------------------------------------------------------

constexpr uint64_t kAlrStartTick = 70000;
// Send times run on their own base, apart from the engine clock.
constexpr int64_t kAlrSendBase = 5000000;

// Keeps the state of each event in arrival order, so a test can check the transitions and not just
// the final state. The type is asserted before the static_cast, which is valid only for that type,
// and the flag is copied out because the event dies with the call.
class AlrRecordingLog : public webrtc::RtcEventLog {
 public:
  bool StartLogging(std::unique_ptr<webrtc::RtcEventLogOutput>, int64_t) override { return false; }
  void StopLogging() override {}
  void Log(std::unique_ptr<webrtc::RtcEvent> event) override {
    ASSERT_EQ(webrtc::RtcEvent::Type::kAlrState, event->GetType());
    states.push_back(static_cast<webrtc::RtcEventAlrState&>(*event).in_alr());
  }
  std::vector<bool> states;
};

class AlrLogLines : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  // Only lines of exactly info severity are kept, copied since the view need not outlive the call.
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity severity) override {
    if (severity == rtc::kRtcLogInfo) lines.emplace_back(message);
  }
  bool has(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// The fixture hides the detector's own name, so the tests write webrtc::AlrDetector in full. Each
// test gets a fresh fixture, and so a fresh virtual clock and send time.
class AlrDetector : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(kAlrStartTick, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }

  // `steps` sends of `bytes` each, 10 ms apart on both clocks; the state
  // after every step.
  std::vector<bool> sendSteps(webrtc::AlrDetector& detector, int steps, int32_t bytes) {
    std::vector<bool> in_alr;
    for (int i = 0; i < steps; ++i) {
      // The clock moves before the send, so a region that starts in this step is stamped with the
      // time after the advance.
      xpal_vclock_advance(10);
      send_time_ms_ += 10;
      detector.OnBytesSent(bytes, send_time_ms_);
      in_alr.push_back(detector.GetApplicationLimitedRegionStartTime().has_value());
    }
    return in_alr;
  }

  // Carried across sendSteps() calls, so successive calls in one test form a single unbroken
  // timeline.
  int64_t send_time_ms_ = kAlrSendBase;
};

TEST_F(AlrDetector, StartsAboveFortyAndStopsBelowMinusSixtyPercent) {
  AlrRecordingLog log;
  webrtc::AlrDetector detector(&log);
  // 80 % of 1 Mbit/s: 1000 bytes per 10 ms, a 50000-byte window.
  detector.SetEstimatedBitrate(1000000);
  // Sets the send-time base, so that each of the following steps counts as a full 10 ms.
  detector.OnBytesSent(0, send_time_ms_);

  // Sending at the usage rate keeps the level at zero.
  for (bool in_alr : sendSteps(detector, 50, 1000)) EXPECT_FALSE(in_alr);
  // Idle: 20 steps reach exactly 40 %, which is not yet above it.
  std::vector<bool> idle = sendSteps(detector, 20, 0);
  EXPECT_FALSE(idle.back());
  // Taken before the call because sendSteps() advances the clock by 10 ms before its send. The
  // send time at that step is 5000710, so a start stamped from the wrong clock would fail the
  // check.
  const int64_t expected_start = rtc::TimeMillis() + 10;
  EXPECT_TRUE(sendSteps(detector, 1, 0).back());  // 42 %
  EXPECT_EQ(expected_start, detector.GetApplicationLimitedRegionStartTime());

  // 3000 bytes per step drain 2000 net: 25 steps leave -58 %, the 26th -62 %.
  std::vector<bool> busy = sendSteps(detector, 25, 3000);
  for (bool in_alr : busy) EXPECT_TRUE(in_alr);
  // The start stays put while the level falls from 42 % through zero to -58 %: between the two
  // thresholds the state holds.
  EXPECT_EQ(expected_start, detector.GetApplicationLimitedRegionStartTime());
  EXPECT_FALSE(sendSteps(detector, 1, 3000).back());
  // 97 steps give just two events: one is logged per change of state, not per send.
  EXPECT_EQ((std::vector<bool>{true, false}), log.states);
}

TEST_F(AlrDetector, FirstSendOnlySetsTheTimeBase) {
  webrtc::AlrDetector detector;
  detector.SetEstimatedBitrate(1000000);
  // If charged, this would put the detector a full window in debt, -50000 bytes, and the 30000
  // bytes refilled below would leave it at -40 %, with no region.
  detector.OnBytesSent(1000000, send_time_ms_);  // not charged
  EXPECT_FALSE(detector.GetApplicationLimitedRegionStartTime());
  // Only the send time moves here; the engine clock stands still, so the region start equals the
  // current TimeMillis().
  send_time_ms_ += 300;  // 30000 bytes: 60 %
  detector.OnBytesSent(0, send_time_ms_);
  EXPECT_EQ(rtc::TimeMillis(), detector.GetApplicationLimitedRegionStartTime());
}

TEST_F(AlrDetector, ZeroAndExtremeEstimates) {
  webrtc::AlrDetector detector;
  detector.OnBytesSent(0, send_time_ms_);
  for (const int32_t bps : {0, -5000}) {
    detector.SetEstimatedBitrate(bps);
    // An empty window reads level 0: never a region.
    for (bool in_alr : sendSteps(detector, 3, 0)) EXPECT_FALSE(in_alr);
  }
  detector.SetEstimatedBitrate(std::numeric_limits<int32_t>::max());
  // Each send charges far more than the window of about 107 MB, and a 10 ms refill returns only a
  // fiftieth of it, so the level stays deep in debt.
  for (bool in_alr : sendSteps(detector, 30, std::numeric_limits<int32_t>::max())) {
    EXPECT_FALSE(in_alr);
  }
  // A send time that steps back refills nothing and does not crash.
  detector.OnBytesSent(0, send_time_ms_ - 100000);
  EXPECT_FALSE(detector.GetApplicationLimitedRegionStartTime());
}

TEST_F(AlrDetector, StateEventCopiesItself) {
  const webrtc::RtcEventAlrState event(true);
  const std::unique_ptr<webrtc::RtcEvent> copy = event.Copy();
  // Pins the numeric value of the event type, so renumbering the enum fails here.
  EXPECT_EQ(0, static_cast<int32_t>(copy->GetType()));
  EXPECT_FALSE(copy->IsConfigEvent());
  EXPECT_TRUE(static_cast<const webrtc::RtcEventAlrState&>(*copy).in_alr());
}

TEST_F(AlrDetector, TrialGroups) {
  using Settings = webrtc::AlrExperimentSettings;
  constexpr std::string_view kScreenshare = Settings::kScreenshareProbingBweExperimentName;
  constexpr std::string_view kStrict = Settings::kStrictPacingAndProbingExperimentName;
  struct Expected {
    float pacing_factor;
    int64_t queue;
    int32_t usage, start, stop, group;
  };
  // Usage 80, start 40 and stop -60 are the same figures the detector tests above rely on.
  const Expected kBuiltIn = {1.0f, 2875, 80, 40, -60, 3};
  // The screenshare trial falls back to the built-in settings unless its group begins with
  // "Disabled". The strict trial has no fallback: it needs all six values, and a trailing
  // "_Dogfood" does not spoil the parse.
  const struct {
    std::string_view name;
    std::string_view group;
    std::optional<Expected> settings;
  } cases[] = {
      {kScreenshare, "", kBuiltIn},
      {kScreenshare, "Enabled", kBuiltIn},
      {kScreenshare, "1.5,100,50,20,-10,9", kBuiltIn},  // only "Disabled" turns it off
      {kScreenshare, "Disabled", std::nullopt},
      {kScreenshare, "Disabled_Dogfood", std::nullopt},
      {kStrict, "", std::nullopt},
      {kStrict, "1.5,100,50,20,-10,9_Dogfood", Expected{1.5f, 100, 50, 20, -10, 9}},
      {kStrict, "1.0,2875", std::nullopt},
      {kStrict, "Disabled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + std::string(c.group));
    const std::optional<Settings> got = Settings::CreateFromGroup(c.name, c.group);
    // Once both sides agree on presence, the check on `got` below also covers the dereference of
    // c.settings.
    ASSERT_EQ(c.settings.has_value(), got.has_value());
    if (!got) continue;
    // Exact float comparison works here because 1.0 and 1.5 have exact binary forms.
    EXPECT_EQ(c.settings->pacing_factor, got->pacing_factor);
    EXPECT_EQ(c.settings->queue, got->max_paced_queue_time);
    EXPECT_EQ(c.settings->usage, got->alr_bandwidth_usage_percent);
    EXPECT_EQ(c.settings->start, got->alr_start_budget_level_percent);
    EXPECT_EQ(c.settings->stop, got->alr_stop_budget_level_percent);
    EXPECT_EQ(c.settings->group, got->group_id);
  }
}

TEST_F(AlrDetector, TrialsAsConfiguredAndTheirLogLines) {
  using Settings = webrtc::AlrExperimentSettings;
  AlrLogLines sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogInfo);
  // No trial is configured: the screenshare settings apply, the strict
  // trial gives nothing.
  EXPECT_TRUE(Settings::MaxOneFieldTrialEnabled());
  const std::optional<Settings> screenshare =
      Settings::CreateFromFieldTrial(Settings::kScreenshareProbingBweExperimentName);
  ASSERT_TRUE(screenshare);
  EXPECT_EQ(80, screenshare->alr_bandwidth_usage_percent);
  EXPECT_FALSE(Settings::CreateFromFieldTrial(Settings::kStrictPacingAndProbingExperimentName));
  EXPECT_TRUE(sink.has("Using ALR experiment settings: pacing factor: "));
  // Has to come before the malformed group below, since the sink keeps every line it has
  // collected.
  EXPECT_FALSE(sink.has("Failed to parse"));

  // Two values instead of six: the result is empty and the failure is logged under the trial's
  // name.
  EXPECT_FALSE(Settings::CreateFromGroup(Settings::kStrictPacingAndProbingExperimentName,
                                         "1.0,2875"));
  rtc::removeRtcLogSink(&sink);
  EXPECT_TRUE(sink.has("Failed to parse ALR experiment: WebRTC-StrictPacingAndProbing"));
}

}  // namespace
