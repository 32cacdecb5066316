#include "pyx/core/request_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

constexpr uint64_t kTrackerStartTick = 200000;
constexpr int64_t kStartWall = 1700000000000;
constexpr uint64_t kTick = PyxRequestTracker::kTickMs;

// What the callables of one request saw, as tick numbers after the tracker
// (and the request) started: tick n is at n * 500 ms.
struct Outcome {
  std::vector<uint64_t> retries;
  std::vector<uint64_t> timeouts;
};

class RequestTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kTrackerStartTick, kStartWall);
    ASSERT_GT(xpal_main_get(), 0);
    onMain([this] { tracker_ = std::make_unique<PyxRequestTracker>(); });
  }
  void TearDown() override {
    onMain([this] { tracker_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // The tracker lives on the main queue; every call is made there.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  static uint64_t tickNumber() { return (xpal_tick_now() - kTrackerStartTick) / kTick; }

  // Registers a request whose callables record into `out`.
  void add(uint64_t id, int32_t timeoutMs, uint8_t retries, Outcome& out) {
    onMain([&] {
      tracker_->add(
          id, timeoutMs, retries, [&out] { out.retries.push_back(tickNumber()); },
          [&out] { out.timeouts.push_back(tickNumber()); });
    });
  }

  bool pending(uint64_t id) {
    bool result = false;
    onMain([&] { result = tracker_->isPending(id); });
    return result;
  }

  // Moves virtual time to `ms` after the start.
  static void advanceTo(uint64_t ms) {
    const uint64_t now = xpal_tick_now() - kTrackerStartTick;
    ASSERT_LE(now, ms);
    xpal_vclock_advance(ms - now);
  }

  std::unique_ptr<PyxRequestTracker> tracker_;
};

struct TimingCase {
  const char* label;
  int32_t timeoutMs;
  uint8_t retries;
  std::vector<uint64_t> retryTicks;  // 0: inside add
  uint64_t timeoutTick;
};

TEST_F(RequestTrackerTest, SendsResendsAndTimesOutAtItsTicks) {
  const TimingCase cases[] = {
      {"5000 ms, 2 retries", 5000, 2, {0, 10, 20}, 21},
      {"1000 ms, no retries: never sent by the tracker", 1000, 0, {}, 2},
      {"1000 ms, 1 retry", 1000, 1, {0, 2}, 3},
      {"500 ms, 3 retries", 500, 3, {0, 1, 2, 3}, 4},
      {"750 ms, no retries", 750, 0, {}, 2},
      {"no timeout, no retries: still answered", 0, 0, {}, 1},
      {"negative timeout, no retries", -100, 0, {}, 1},
      {"no timeout, 1 retry", 0, 1, {0}, 1},
  };
  uint64_t id = 100;
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts on a tick boundary, right after a tick.
    const uint64_t base = tickNumber();
    Outcome out;
    add(++id, c.timeoutMs, c.retries, out);
    const uint64_t deadline = (base + c.timeoutTick) * kTick;
    advanceTo(deadline - 1);
    EXPECT_TRUE(out.timeouts.empty());
    EXPECT_TRUE(pending(id));
    advanceTo(deadline);
    std::vector<uint64_t> expectedRetries;
    for (uint64_t t : c.retryTicks) expectedRetries.push_back(base + t);
    EXPECT_EQ(expectedRetries, out.retries);
    EXPECT_EQ(std::vector<uint64_t>{base + c.timeoutTick}, out.timeouts);
    EXPECT_FALSE(pending(id));
    // Nothing further, and the entry is gone after the next tick.
    advanceTo(deadline + 20 * kTick);
    EXPECT_EQ(expectedRetries, out.retries);
    EXPECT_EQ(1u, out.timeouts.size());
    EXPECT_EQ(0u, tracker_->trackedCountForTest());
  }
}

TEST_F(RequestTrackerTest, ClearedRequestGetsNothingAndLeavesAtTheNextTick) {
  Outcome out;
  add(7, 1000, 2, out);
  advanceTo(kTick);
  onMain([&] { tracker_->clearTimeout(7); });
  EXPECT_FALSE(pending(7));
  EXPECT_EQ(1u, tracker_->trackedCountForTest());
  advanceTo(2 * kTick);
  EXPECT_EQ(0u, tracker_->trackedCountForTest());
  advanceTo(20 * kTick);
  EXPECT_EQ(std::vector<uint64_t>{0}, out.retries);
  EXPECT_TRUE(out.timeouts.empty());

  // Unknown ids: not pending, clearing them does nothing.
  EXPECT_FALSE(pending(12345));
  onMain([&] { tracker_->clearTimeout(12345); });
}

TEST_F(RequestTrackerTest, SecondAddOfAPendingIdKeepsTheFirstButSendsOnce) {
  Outcome first;
  Outcome second;
  add(9, 1000, 0, first);
  add(9, 5000, 3, second);
  EXPECT_EQ(std::vector<uint64_t>{0}, second.retries);  // the second send
  advanceTo(2 * kTick);                                 // the first entry's timeout
  EXPECT_EQ(std::vector<uint64_t>{2}, first.timeouts);
  EXPECT_TRUE(second.timeouts.empty());
  advanceTo(30 * kTick);
  EXPECT_EQ(std::vector<uint64_t>{0}, second.retries);
  EXPECT_TRUE(second.timeouts.empty());
}

TEST_F(RequestTrackerTest, AnEndedIdRegisteredAgainIsANewRequest) {
  Outcome first;
  Outcome again;
  add(11, 1000, 0, first);
  onMain([&] { tracker_->clearTimeout(11); });
  // Before the next tick removed the ended entry.
  add(11, 1000, 0, again);
  EXPECT_TRUE(pending(11));
  advanceTo(2 * kTick);
  EXPECT_TRUE(first.timeouts.empty());
  EXPECT_EQ(std::vector<uint64_t>{2}, again.timeouts);
}

TEST_F(RequestTrackerTest, StopAllTimeoutsSilencesEveryRequest) {
  Outcome a, b, c;
  add(1, 1000, 0, a);
  add(2, 5000, 2, b);
  add(3, 500, 1, c);
  onMain([&] { tracker_->stopAllTimeouts(); });
  EXPECT_FALSE(pending(1));
  EXPECT_FALSE(pending(2));
  EXPECT_FALSE(pending(3));
  advanceTo(kTick);
  EXPECT_EQ(0u, tracker_->trackedCountForTest());
  advanceTo(30 * kTick);
  for (const Outcome* o : {&a, &b, &c}) {
    EXPECT_TRUE(o->timeouts.empty());
    EXPECT_LE(o->retries.size(), 1u);  // only the first send, inside add
  }
}

TEST_F(RequestTrackerTest, WallClockForwardEndsTheRequestAtTheNextTick) {
  Outcome out;
  add(5, 5000, 2, out);
  advanceTo(3 * kTick);
  xpal_vclock_jump_wall(60 * 60 * 1000);
  advanceTo(4 * kTick - 1);
  EXPECT_TRUE(out.timeouts.empty());
  advanceTo(4 * kTick);
  EXPECT_EQ(std::vector<uint64_t>{4}, out.timeouts);
  EXPECT_EQ(std::vector<uint64_t>{0}, out.retries);
}

TEST_F(RequestTrackerTest, WallClockBackwardStillEndsEveryRequest) {
  // The countdown does not depend on the wall clock; requests whose wall
  // deadline moved away still get their one timeout.
  const TimingCase cases[] = {
      {"1000 ms, no retries", 1000, 0, {}, 2},
      {"no timeout, no retries", 0, 0, {}, 1},
      {"no timeout, 1 retry", 0, 1, {0, 1}, 2},
      {"500 ms, 2 retries", 500, 2, {0, 1, 2}, 3},
  };
  uint64_t id = 500;
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t base = tickNumber();
    Outcome out;
    add(++id, c.timeoutMs, c.retries, out);
    xpal_vclock_jump_wall(-60 * 60 * 1000);
    const uint64_t deadline = (base + c.timeoutTick) * kTick;
    advanceTo(deadline - 1);
    EXPECT_TRUE(out.timeouts.empty());
    advanceTo(deadline);
    std::vector<uint64_t> expectedRetries;
    for (uint64_t t : c.retryTicks) expectedRetries.push_back(base + t);
    EXPECT_EQ(expectedRetries, out.retries);
    EXPECT_EQ(std::vector<uint64_t>{base + c.timeoutTick}, out.timeouts);
    advanceTo(deadline + 10 * kTick);
    EXPECT_EQ(1u, out.timeouts.size());
  }
}

TEST_F(RequestTrackerTest, CallablesMayChangeTheTrackerDuringATick) {
  Outcome late;
  Outcome cleared;
  std::vector<std::string> calls;
  add(21, 1000, 1, cleared);
  onMain([&] {
    // Times out at tick 2, registers a new request and answers request 21,
    // whose resend is due in the same tick.
    tracker_->add(
        20, 1000, 0, [] {},
        [&] {
          calls.push_back("timeout 20");
          tracker_->clearTimeout(21);
          tracker_->add(
              22, 500, 0, [] {}, [&late] { late.timeouts.push_back(tickNumber()); });
        });
  });
  advanceTo(2 * kTick);
  EXPECT_EQ(std::vector<std::string>{"timeout 20"}, calls);
  EXPECT_FALSE(pending(21));
  EXPECT_TRUE(pending(22));
  // Request 21's resend at tick 2 may only have run before request 20's
  // timeout answered it; it never times out.
  EXPECT_LE(cleared.retries.size(), 2u);
  advanceTo(3 * kTick);
  EXPECT_EQ(std::vector<uint64_t>{3}, late.timeouts);
  advanceTo(10 * kTick);
  EXPECT_TRUE(cleared.timeouts.empty());
}

TEST_F(RequestTrackerTest, ATimeoutMayDestroyTheTracker) {
  int timeouts = 0;
  onMain([&] {
    for (uint64_t id = 30; id < 34; ++id) {
      tracker_->add(
          id, 500, 0, [] {},
          [this, &timeouts] {
            ++timeouts;
            tracker_.reset();
          });
    }
  });
  advanceTo(kTick);
  EXPECT_EQ(1, timeouts);
  EXPECT_EQ(nullptr, tracker_);
  advanceTo(10 * kTick);
  EXPECT_EQ(1, timeouts);
}

TEST_F(RequestTrackerTest, DestructionDropsRequestsSilently) {
  Outcome out;
  add(40, 500, 0, out);
  onMain([&] { tracker_.reset(); });
  advanceTo(10 * kTick);
  EXPECT_TRUE(out.timeouts.empty());
  EXPECT_TRUE(out.retries.empty());
}

}  // namespace
}  // namespace zorva::pyx
