/*
 * Drives the report clock and its repeating timer on virtual time, so that ticks fall on exact
 * milliseconds. Timers are created, started and stopped on the main queue through onMain, while
 * the test thread moves time with advanceTo and then reads the recorded ticks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/xpal_wrappers.h"
#include "report/report_clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {

constexpr uint64_t kClockTestStartTick = 700000;

class ReportClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kClockTestStartTick, 1700000000500);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The timer goes on its own queue, and what is still pending runs out before the queue and the
    // virtual clock are given up.
    onMain([this] { timer_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  static void advanceTo(uint64_t ms) {
    // The argument counts from the start tick, not from now: advanceTo(2000) after advanceTo(999)
    // moves 1001 ms. An earlier target would wrap the unsigned difference.
    xpal_vclock_advance(kClockTestStartTick + ms - xpal_tick_now());
  }

  ReportClock clock_;
  std::unique_ptr<ReportTimer> timer_;
  std::vector<uint64_t> ticks_;
};

TEST_F(ReportClockTest, TimerRepeatsRestartsAndStops) {
  EXPECT_EQ(kClockTestStartTick, clock_.nowMs());
  EXPECT_EQ(1700000000u, clock_.wallSeconds());
  onMain([this] {
    timer_ = clock_.createTimer();
    EXPECT_FALSE(timer_->isRunning());
    timer_->start([this] { ticks_.push_back(clock_.nowMs() - kClockTestStartTick); }, 1000);
  });
  advanceTo(999);
  EXPECT_TRUE(ticks_.empty());
  advanceTo(2000);
  EXPECT_EQ((std::vector<uint64_t>{1000, 2000}), ticks_);
  // A restart counts the new interval from now.
  onMain([this] { timer_->start([this] { ticks_.push_back(clock_.nowMs() - kClockTestStartTick); }, 500); });
  // Restarted at 2000 with an interval of 500, the timer is next due at 2500.
  advanceTo(2499);
  EXPECT_EQ(2u, ticks_.size());
  advanceTo(2500);
  EXPECT_EQ(3u, ticks_.size());
  onMain([this] { timer_->stop(); });
  EXPECT_FALSE(timer_->isRunning());
  advanceTo(10000);
  EXPECT_EQ(3u, ticks_.size());
}

TEST_F(ReportClockTest, TimerMayBeStoppedOrDestroyedInItsOwnCallback) {
  onMain([this] {
    timer_ = clock_.createTimer();
    timer_->start([this] {
      ticks_.push_back(clock_.nowMs());
      timer_.reset();
    }, 100);
  });
  advanceTo(1000);
  // Ten intervals fit into 1000 ms, so a single tick shows that the reset ended the repetition.
  EXPECT_EQ(1u, ticks_.size());
  EXPECT_EQ(nullptr, timer_);

  onMain([this] {
    timer_ = clock_.createTimer();
    timer_->start([this] {
      ticks_.push_back(clock_.nowMs());
      timer_->stop();
    }, 100);
  });
  advanceTo(2000);
  EXPECT_EQ(2u, ticks_.size());
}

}  // namespace
}  // namespace zorva::report
