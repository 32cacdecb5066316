// The arbiter between a remote user's own broadcasts and the media server's
// notifications, driven on the virtual clock: each case is a script of
// inputs at given ms and the listener calls it must cause, with their ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rtc/call/call_timer.h"
#include "rtc/local_user/peer_status_arbiter.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// What the listener saw, at ms since the case began.
struct ArbiterEvent {
  uint64_t at;
  bool offline;
  uint32_t uid;
  uint32_t value;  // flags, or the offline reason
  bool operator==(const ArbiterEvent&) const = default;
};

// Googletest prints events through this when a comparison fails, for example {1100 offline 1 0x2}.
// The stream goes back to decimal at the end, or the ms and uid of the next event would come out
// in hex.
std::ostream& operator<<(std::ostream& os, const ArbiterEvent& e) {
  return os << "{" << e.at << (e.offline ? " offline " : " status ") << e.uid << " 0x" << std::hex
            << e.value << std::dec << "}";
}

enum class ArbiterInput { kBroadcast, kNotice, kBroadcastOffline, kNoticeOffline, kAvailable, kUnavailable };

struct ArbiterStep {
  // Steps must be listed in time order: the clock cannot go back, so a step with an earlier ms
  // would be applied at the current time instead.
  uint64_t at;
  ArbiterInput input;
  uint32_t uid = 0;
  // Flags for a status, the reason for an offline; the availability inputs ignore both this and
  // the uid.
  uint32_t value = 0;
};

struct ArbiterCase {
  const char* name;
  bool useNotification;
  uint64_t broadcastTimeout;
  std::vector<ArbiterStep> steps;
  // Inclusive: a timer due at exactly this ms still fires, which lets two cases stand on either
  // side of a deadline, such as 1099 and 1100.
  uint64_t runUntil;
  std::vector<ArbiterEvent> expected;
  // -1: no timer may ever be made; else whether one runs at runUntil.
  int timerAtEnd;
};

class ArbiterHarness : public IPeerStatusListener {
 public:
  // A periodic timer of the harness: fired by run() on the virtual clock.
  struct Timer : CallTimer {
    Timer(ArbiterHarness& h, std::function<void()> cb, uint32_t interval)
        : harness(h), callback(std::move(cb)), intervalMs(interval), due(xpal_tick_now() + interval) {
      harness.timers.push_back(this);
      ++harness.timersMade;
    }
    // Takes the timer off the harness's list, so that the list holds just the live timers and
    // runTo() never touches a destroyed one.
    ~Timer() override {
      harness.timers.erase(std::find(harness.timers.begin(), harness.timers.end(), this));
    }
    ArbiterHarness& harness;
    std::function<void()> callback;
    uint32_t intervalMs;
    uint64_t due;
  };

  ArbiterHarness()
      : start(xpal_tick_now()),
        arbiter([this] { return available; }, *this,
                [this](std::function<void()> cb, uint32_t interval) -> std::unique_ptr<CallTimer> {
                  // Only an expectation, so the case goes on with whatever interval was asked for;
                  // runTo() needs it above zero, or the due time would never pass the target.
                  EXPECT_EQ(interval, rtc::PeerStatusArbiter::kCheckIntervalMs);
                  return std::make_unique<Timer>(*this, std::move(cb), interval);
                },
                [] { return xpal_tick_now(); }) {}

  // Times are stored relative to the harness's start because the scripted cases share one running
  // clock, and each begins where the one before it stopped.
  void onPeerStatus(uint32_t uid, uint32_t flags) override {
    events.push_back({xpal_tick_now() - start, false, uid, flags});
  }
  void onPeerOffline(uint32_t uid, uint32_t reason) override {
    events.push_back({xpal_tick_now() - start, true, uid, reason});
  }

  // Moves the clock to `at` (ms since the start), firing due timers in order.
  void runTo(uint64_t at) {
    const uint64_t target = start + at;
    for (;;) {
      Timer* next = nullptr;
      for (Timer* t : timers) {
        // Picks the earliest due timer; on a tie the strict comparison keeps the one made first.
        if (t->due <= target && (next == nullptr || t->due < next->due)) next = t;
      }
      if (next == nullptr) break;
      xpal_vclock_advance(next->due - xpal_tick_now());
      // Rescheduled before the callback, since the timer may be gone afterwards. Adding to the old
      // due time keeps a steady beat of whole intervals.
      next->due += next->intervalMs;
      std::function<void()> cb = next->callback;  // the run may destroy the timer
      cb();
    }
    // Covers the stretch after the last firing. The guard matters because the ticks are unsigned:
    // a target already passed would wrap to a huge advance.
    if (target > xpal_tick_now()) xpal_vclock_advance(target - xpal_tick_now());
  }

  void apply(const ArbiterStep& step) {
    // Timers due at the step's own ms fire before its input is applied. With kAvailable at 3000, a
    // check due at 3000 still finds notifications unavailable, and the expected report comes at
    // 3100.
    runTo(step.at);
    switch (step.input) {
      // The second argument names the source: false for the user's own broadcast, true for the
      // media server's notice.
      case ArbiterInput::kBroadcast: arbiter.onStatus(step.uid, false, step.value); break;
      case ArbiterInput::kNotice: arbiter.onStatus(step.uid, true, step.value); break;
      case ArbiterInput::kBroadcastOffline: arbiter.onOffline(step.uid, false, step.value); break;
      case ArbiterInput::kNoticeOffline: arbiter.onOffline(step.uid, true, step.value); break;
      // Changes just the flag behind the arbiter's availability callback; the arbiter learns of it
      // the next time it asks.
      case ArbiterInput::kAvailable: available = true; break;
      case ArbiterInput::kUnavailable: available = false; break;
    }
  }

  uint64_t start;
  bool available = true;
  // Not owned: the arbiter receives each timer as a unique_ptr, and the timers enter and remove
  // themselves.
  std::vector<Timer*> timers;
  // Counts every timer ever made, so a case that allows none also catches one that was made and
  // destroyed again.
  int timersMade = 0;
  std::vector<ArbiterEvent> events;
  // Declared last so that it is built after the members its callbacks read and destroyed before
  // them: a timer that dies with it still erases itself from the list above.
  PeerStatusArbiter arbiter;
};

using AIn = ArbiterInput;

// With a timeout of 1000, a broadcast at 100 holds off notices until 1100: a differing notice at
// 300 is not yet reported at 1099 and is reported at 1100. A hold that ends with no notice for its
// user gives an offline where another user's notice came earlier, but not where no notice had come
// at all. In the leaving case 0x91 and 0x11 differ only in bit 0x80; the repeated 0x91 is reported
// again because it was not stored, the repeated 0x11 is not.
const ArbiterCase kArbiterCases[] = {
    {"BroadcastsPassWithNotificationsOffAndMakeNoTimer", false, 1000,
     {{0, AIn::kBroadcast, 1, 0x10}, {10, AIn::kNotice, 1, 0x11}, {20, AIn::kNoticeOffline, 1, 1},
      {30, AIn::kBroadcast, 2, 0x1}, {40, AIn::kBroadcastOffline, 2, 0}},
     3000,
     {{0, false, 1, 0x10}, {30, false, 2, 0x1}, {40, true, 2, 0}},
     -1},
    {"LeavingBroadcastIsPassedButNotStored", true, 1000,
     {{0, AIn::kBroadcast, 1, 0x91}, {0, AIn::kBroadcast, 2, 0x11},
      {2000, AIn::kNotice, 1, 0x91}, {2000, AIn::kNotice, 2, 0x11}},
     2500,
     {{0, false, 1, 0x91}, {0, false, 2, 0x11}, {2000, false, 1, 0x91}},
     0},
    {"NoticeWithinHoldIsReportedWhenTheHoldEnds", true, 1000,
     {{0, AIn::kNotice, 1, 0x0}, {100, AIn::kBroadcast, 1, 0x1}, {300, AIn::kNotice, 1, 0x0}},
     1099,
     {{0, false, 1, 0x0}, {100, false, 1, 0x1}},
     1},
    {"HeldNoticeLandsAtTheDeadline", true, 1000,
     {{0, AIn::kNotice, 1, 0x0}, {100, AIn::kBroadcast, 1, 0x1}, {300, AIn::kNotice, 1, 0x0}},
     1100,
     {{0, false, 1, 0x0}, {100, false, 1, 0x1}, {1100, false, 1, 0x0}},
     0},
    {"EqualNoticeIsNotReportedAgain", true, 1000,
     {{0, AIn::kNotice, 1, 0x0}, {100, AIn::kBroadcast, 1, 0x1}, {300, AIn::kNotice, 1, 0x1},
      {2000, AIn::kNotice, 1, 0x1}},
     3000,
     {{0, false, 1, 0x0}, {100, false, 1, 0x1}},
     0},
    {"OfflineWithinHoldIsReportedAtItsEndWithItsReason", true, 1000,
     {{0, AIn::kNotice, 1, 0x0}, {100, AIn::kBroadcast, 1, 0x1}, {300, AIn::kNoticeOffline, 1, 2}},
     1100,
     {{0, false, 1, 0x0}, {100, false, 1, 0x1}, {1100, true, 1, 2}},
     1},
    {"UnavailableNotificationsKeepHoldsAlive", true, 1000,
     {{0, AIn::kUnavailable}, {0, AIn::kNotice, 1, 0x0}, {100, AIn::kBroadcast, 1, 0x1},
      {300, AIn::kNotice, 1, 0x0}, {3000, AIn::kAvailable}},
     3100,
     {{0, false, 1, 0x0}, {100, false, 1, 0x1}, {3100, false, 1, 0x0}},
     0},
    {"EndedHoldWithoutNoticeGoesOfflineWithReasonZero", true, 1000,
     {{0, AIn::kNotice, 2, 0x0}, {100, AIn::kBroadcast, 1, 0x1}},
     1100,
     {{0, false, 2, 0x0}, {100, false, 1, 0x1}, {1100, true, 1, 0}},
     0},
    {"NotedOfflineIsKeptUntilJustBeforeTwentySeconds", true, 1000,
     {{0, AIn::kNoticeOffline, 1, 1}},
     19999,
     {{0, true, 1, 1}},
     1},
    {"NotedOfflineIsForgottenAtTwentySecondsAndTheTimerStops", true, 1000,
     {{0, AIn::kNoticeOffline, 1, 1}},
     20000,
     {{0, true, 1, 1}},
     0},
    {"ZeroTimeoutMakesNoticesImmediate", true, 0,
     {{0, AIn::kNotice, 1, 0x0}, {100, AIn::kBroadcast, 1, 0x1}, {100, AIn::kNotice, 1, 0x0},
      {200, AIn::kBroadcast, 1, 0x1}, {200, AIn::kNoticeOffline, 1, 5}},
     1000,
     {{0, false, 1, 0x0}, {100, false, 1, 0x1}, {100, false, 1, 0x0}, {200, false, 1, 0x1},
      {200, true, 1, 5}},
     1},  // the noted offline keeps it
};

}  // namespace

// The suite carries the class's name; inside it the real class is spelled
// with its namespace.
namespace arbiter_suite {

class PeerStatusArbiter : public ::testing::Test {
 protected:
  // The clock must be virtual before a harness exists, as its constructor already reads the tick.
  void SetUp() override { xpal_vclock_enable(50000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
};

TEST_F(PeerStatusArbiter, ScriptedCases) {
  for (const ArbiterCase& c : kArbiterCases) {
    // All cases run in one test, so this puts the case's name into each failure message.
    SCOPED_TRACE(c.name);
    ArbiterHarness h;
    h.arbiter.setUseNotification(c.useNotification);
    h.arbiter.setBroadcastTimeout(c.broadcastTimeout);
    for (const ArbiterStep& step : c.steps) h.apply(step);
    h.runTo(c.runUntil);
    EXPECT_EQ(h.events, c.expected);
    if (c.timerAtEnd < 0) {
      EXPECT_EQ(h.timersMade, 0);
    } else {
      EXPECT_EQ(h.arbiter.timerRunning(), c.timerAtEnd == 1);
      // timerAtEnd doubles as the expected number of live timers, so a timer left behind by a
      // restart fails here even if the arbiter reports the right state.
      EXPECT_EQ(h.timers.size(), static_cast<size_t>(c.timerAtEnd));
    }
  }
}

TEST_F(PeerStatusArbiter, LacksNotificationStatusOnlyWithoutALiveNotice) {
  ArbiterHarness h;
  EXPECT_TRUE(h.arbiter.lacksNotificationStatus(1));  // nothing seen yet
  h.arbiter.onStatus(1, true, 0x0);
  EXPECT_TRUE(h.arbiter.isNotificationSeen());
  EXPECT_FALSE(h.arbiter.lacksNotificationStatus(1));
  EXPECT_TRUE(h.arbiter.lacksNotificationStatus(2));
  // The noted offline ends user 1's live notice. It would also keep the check timer running, which
  // gives the timer expectation after the reset something to prove.
  h.arbiter.onOffline(1, true, 1);
  EXPECT_TRUE(h.arbiter.lacksNotificationStatus(1));
  // Reset forgets everything but the timeout, and turns notifications on.
  h.arbiter.setUseNotification(false);
  h.arbiter.setBroadcastTimeout(300);
  h.arbiter.reset();
  EXPECT_FALSE(h.arbiter.isNotificationSeen());
  EXPECT_FALSE(h.arbiter.timerRunning());
  EXPECT_TRUE(h.arbiter.useNotification());
  EXPECT_EQ(h.arbiter.broadcastTimeout(), 300u);
  // The reported state went too: the same notice is news again.
  h.events.clear();
  h.arbiter.onStatus(1, true, 0x0);
  EXPECT_EQ(h.events.size(), 1u);
}

TEST_F(PeerStatusArbiter, ListenerMayFeedTheArbiterFromInsideTheCheck) {
  // A listener that answers an offline with a fresh broadcast of another
  // user while the check walks its tables.
  struct Feeding : IPeerStatusListener {
    rtc::PeerStatusArbiter* arbiter = nullptr;
    int offlines = 0;
    void onPeerStatus(uint32_t, uint32_t) override {}
    void onPeerOffline(uint32_t uid, uint32_t) override {
      ++offlines;
      // Users 1 to 40 are answered with 101 to 140, which are not below 50, so the feeding cannot
      // chain. Forty additions during one walk would upset a loop that holds iterators into a
      // growing table.
      if (uid < 50) arbiter->onStatus(uid + 100, false, 0x1);
    }
  } listener;
  std::vector<std::function<void()>> callbacks;
  // A timer that does nothing: the test keeps the callback and runs it by hand, so advancing the
  // clock fires no check by itself.
  struct Slot : CallTimer {};
  rtc::PeerStatusArbiter arbiter([] { return true; }, listener,
                            [&](std::function<void()> cb, uint32_t) -> std::unique_ptr<CallTimer> {
                              callbacks.push_back(std::move(cb));
                              return std::make_unique<Slot>();
                            },
                            [] { return xpal_tick_now(); });
  // Set afterwards because the arbiter needs the listener in its constructor; no input may come
  // before this line.
  listener.arbiter = &arbiter;
  arbiter.onStatus(99, true, 0x0);  // notifications seen
  for (uint32_t uid = 1; uid <= 40; ++uid) arbiter.onStatus(uid, false, 0x1);
  // No timeout is set here, so the test relies on the default hold lasting no more than 1000 ms.
  xpal_vclock_advance(1000);
  // One timer serves all 41 users. This has to stop the test on failure, as the next line indexes
  // the list.
  ASSERT_EQ(callbacks.size(), 1u);
  callbacks[0]();
  // User 99 has a live notice and stays, and the holds of 101 to 140 have only just begun, so the
  // count is exactly the forty broadcasters.
  EXPECT_EQ(listener.offlines, 40);
  EXPECT_TRUE(arbiter.timerRunning());  // the new holds keep it
}

}  // namespace arbiter_suite
}  // namespace zorva::rtc
