// Process modules, the call's round-trip-time hub, and the contracts of the
// runtime wrappers and the common clock that the media engine relies on.
// Everything runs on the virtual clock with the main loop held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "webrtc/call/call_stats.h"
#include "webrtc/modules/utility/process_module.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal_clock.h"

namespace {

// The tick does not start at 0, so a tick mistaken for an elapsed time is off by 5000 and shows up
// in the comparisons.
constexpr uint64_t kEngineProcessStartTick = 5000;

// Puts the test in charge of time: timers and queued tasks run only when it advances the clock or
// drains the queue, so steps can be pinned to the millisecond.
class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock comes first and the hold on the main loop second; TearDown undoes them in
    // the opposite order.
    xpal_vclock_enable(kEngineProcessStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // Drains what is still queued while the main loop and the virtual clock are in place, so no
    // task is carried over into the next test.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Runs `fn` as one task of the main queue: what it posts there stays
  // queued until it returns.
  static void onMain(const std::function<void()>& fn) {
    // Capturing by reference is fine here because the call returns only after fn has run. A failed
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(0, zorva::base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  static uint64_t elapsed() { return xpal_tick_now() - kEngineProcessStartTick; }
};

// ---- ProcessModule ----------------------------------------------------------

// A module whose waits are scripted: `first_wait` until its first step, then
// `wait_after_step`. It records the elapsed time of every step into a vector
// that outlives it.
class EngineProcessScriptedModule final : public webrtc::ProcessModule {
 public:
  EngineProcessScriptedModule(std::vector<uint64_t>* steps, int64_t first_wait,
                              int64_t wait_after_step)
      : steps_(steps), first_wait_(first_wait), wait_after_step_(wait_after_step) {}
  // Stops in the destructor of the most derived class, while its members and overrides still
  // exist. Left to the base destructor, a step running on another thread could reach a Process
  // that is already gone.
  ~EngineProcessScriptedModule() override {
    if (on_destroy) on_destroy();
    StopProcess();
  }
  // The choice depends on the recorded steps and not on the start, so a module that is restarted
  // after a step uses wait_after_step. A new module needs an empty vector for its first wait to
  // apply.
  int64_t TimeUntilNextProcess() override { return steps_->empty() ? first_wait_ : wait_after_step_; }
  void Process() override {
    // Recorded before the callback runs, so a step that stops its own module still counts.
    steps_->push_back(xpal_tick_now() - kEngineProcessStartTick);
    if (on_process) on_process();
  }
  std::function<void()> on_process;
  std::function<void()> on_destroy;
  // One of the module's own parts: its deleter tells when it goes.
  std::shared_ptr<void> payload;

 private:
  // Owned by the test, so it can still be read after the module has been destroyed.
  std::vector<uint64_t>* steps_;
  int64_t first_wait_;
  int64_t wait_after_step_;
};

using ProcessModule = EngineProcessTest;

// Started at 1000 with a first wait of 100, the module steps at 1100 and then 40 ms later at 1140.
TEST_F(ProcessModule, IdleUntilStartedThenEveryWaitAtItsDeadline) {
  std::vector<uint64_t> steps;
  EngineProcessScriptedModule module(&steps, 100, 40);
  xpal_vclock_advance(1000);
  EXPECT_TRUE(steps.empty());  // idle from construction
  module.StartProcess();
  // Stopping one millisecond short and then adding one pins the deadline from both sides; the
  // tests below use the same pattern.
  xpal_vclock_advance(99);
  EXPECT_TRUE(steps.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(steps, (std::vector<uint64_t>{1100}));
  xpal_vclock_advance(39);
  EXPECT_EQ(steps.size(), 1u);
  xpal_vclock_advance(1);
  EXPECT_EQ(steps, (std::vector<uint64_t>{1100, 1140}));
  // Stopped at 1140. The next step would have come at 1180, well inside the 1000 ms that follow.
  onMain([&] { module.StopProcess(); });
  xpal_vclock_advance(1000);
  EXPECT_EQ(steps.size(), 2u);
  // Stopped returns to starting.
  onMain([&] { module.StartProcess(); });
  xpal_vclock_advance(39);
  EXPECT_EQ(steps.size(), 2u);
  xpal_vclock_advance(1);
  // Restarted at 2140 with steps already recorded, so the wait is 40: 2140 + 40 = 2180.
  EXPECT_EQ(steps.back(), 2180u);
}

// A wait of zero or less after a step counts as 1 ms. Arming at zero would repeat the step at the
// same tick and keep virtual time from moving on.
TEST_F(ProcessModule, LateModuleIsProcessedAgainAfterOneMillisecond) {
  struct LateCase {
    const char* name;
    int64_t wait_after_step;
  };
  // The lowest int64_t shows that the wait is limited by comparison: negating it or subtracting
  // from it would overflow.
  const LateCase cases[] = {{"Zero", 0},
                            {"MinusOne", -1},
                            {"FarBehind", -100000},
                            {"Lowest", std::numeric_limits<int64_t>::min()}};
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> steps;
    EngineProcessScriptedModule module(&steps, 50, c.wait_after_step);
    // The clock runs on from case to case, so the expected times are relative to each start.
    const uint64_t t0 = elapsed();
    module.StartProcess();
    xpal_vclock_advance(50);
    EXPECT_EQ(steps, (std::vector<uint64_t>{t0 + 50}));  // not again at the same tick
    xpal_vclock_advance(1);
    EXPECT_EQ(steps, (std::vector<uint64_t>{t0 + 50, t0 + 51}));
    xpal_vclock_advance(1);
    EXPECT_EQ(steps, (std::vector<uint64_t>{t0 + 50, t0 + 51, t0 + 52}));
    // Stops on the main queue before the module goes out of scope, with its next step only 1 ms
    // away.
    onMain([&] { module.StopProcess(); });
  }
}

// At the start, unlike after a step, a negative wait becomes 0, so the first step falls on the
// starting tick itself.
TEST_F(ProcessModule, NegativeWaitAtStartArmsAtZero) {
  std::vector<uint64_t> steps;
  EngineProcessScriptedModule module(&steps, -20, 100);
  module.StartProcess();
  // Advancing by zero fires what is due now without moving time; the drain then runs whatever that
  // queued.
  xpal_vclock_advance(0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(steps, (std::vector<uint64_t>{0}));
  xpal_vclock_advance(99);
  EXPECT_EQ(steps.size(), 1u);
  xpal_vclock_advance(1);
  EXPECT_EQ(steps, (std::vector<uint64_t>{0, 100}));
  onMain([&] { module.StopProcess(); });
}

TEST_F(ProcessModule, HugeWaitIsHeldToThe32BitRange) {
  std::vector<uint64_t> steps;
  // The low 32 bits of 2^40 are all zero, so a plain conversion to 32 bits would fire at once.
  // Held to the range, the wait stays far beyond the 100000 ms tested.
  EngineProcessScriptedModule module(&steps, int64_t{1} << 40, 10);
  module.StartProcess();
  xpal_vclock_advance(100000);
  EXPECT_TRUE(steps.empty());
  onMain([&] { module.StopProcess(); });
}

// Stop and destroy with a task of the module still queued: no step ever.
TEST_F(ProcessModule, StopRunsNoProcessForQueuedTasks) {
  struct QueuedCase {
    const char* name;
    bool started_before;  // running when the task is queued
    bool wake_up;         // the queued task is "WakeUp", else "StartProcess"
    bool destroy;         // destroyed after the stop, else only stopped
  };
  const QueuedCase cases[] = {{"StartQueuedThenDestroyed", false, false, true},
                              {"StartQueuedThenStopped", false, false, false},
                              {"RestartQueuedThenDestroyed", true, false, true},
                              {"WakeUpQueuedThenDestroyed", true, true, true},
                              {"WakeUpQueuedThenStopped", true, true, false}};
  for (const QueuedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> steps;
    // The waits of 200 ms fit many times into the 5000 ms below, so a module that kept running
    // would certainly show steps.
    auto module = std::make_unique<EngineProcessScriptedModule>(&steps, 200, 200);
    if (c.started_before) {
      // Drains the start task so that the module is really running, with its timer armed, before
      // the next task is queued.
      module->StartProcess();
      xpal_vclock_run_until_idle();
    }
    // Queueing and stopping share one task of the main queue, so the queued task cannot run in
    // between. It is reached only after the stop.
    onMain([&] {
      if (c.wake_up) {
        module->WakeUp();
      } else {
        module->StartProcess();
      }
      module->StopProcess();
      // Destroying in the same task leaves the queued one behind without its module; when it runs
      // it must not touch the object.
      if (c.destroy) module.reset();
    });
    xpal_vclock_advance(5000);
    EXPECT_TRUE(steps.empty());
    // Only the cases that stop without destroying still have a module here. They show that WakeUp
    // does not act as a start.
    if (module) {
      onMain([&] { module->WakeUp(); });  // stopped: nothing to wake
      xpal_vclock_advance(5000);
      EXPECT_TRUE(steps.empty());
      onMain([&] { module.reset(); });
    }
  }
}

// A wake-up steps at once and the next wait counts from that step: 300 + 1000 = 1300. The old
// deadline at 1000 passes without a step.
TEST_F(ProcessModule, WakeUpWhileRunningProcessesAtOnce) {
  std::vector<uint64_t> steps;
  EngineProcessScriptedModule module(&steps, 1000, 1000);
  module.StartProcess();
  xpal_vclock_advance(300);
  EXPECT_TRUE(steps.empty());
  onMain([&] { module.WakeUp(); });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(steps, (std::vector<uint64_t>{300}));
  xpal_vclock_advance(999);
  EXPECT_EQ(steps.size(), 1u);
  xpal_vclock_advance(1);
  EXPECT_EQ(steps, (std::vector<uint64_t>{300, 1300}));
  onMain([&] { module.StopProcess(); });
}

TEST_F(ProcessModule, StartingTwiceKeepsOneCycle) {
  std::vector<uint64_t> steps;
  EngineProcessScriptedModule module(&steps, 100, 100);
  onMain([&] {
    module.StartProcess();
    // Both starts are queued before either runs, which would leave two timers if the second did
    // not cancel the first.
    module.StartProcess();  // the first task becomes free-only
  });
  xpal_vclock_advance(50);
  // Starting a running module sets its deadline anew: 50 + 100 = 150, and nothing happens at the
  // old deadline of 100.
  onMain([&] { module.StartProcess(); });  // re-armed from now
  xpal_vclock_advance(99);
  EXPECT_TRUE(steps.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(steps, (std::vector<uint64_t>{150}));
  xpal_vclock_advance(300);
  // A single advance of 300 ms yields three separate steps, each at its own deadline; a second
  // cycle would show up as additional entries.
  EXPECT_EQ(steps, (std::vector<uint64_t>{150, 250, 350, 450}));
  onMain([&] { module.StopProcess(); });
}

TEST_F(ProcessModule, StepThatStopsItsModuleLeavesTheTimerDisarmed) {
  std::vector<uint64_t> steps;
  EngineProcessScriptedModule module(&steps, 10, 10);
  // The stop happens inside Process, so the module has to look at its state again after the step
  // before it arms the timer.
  module.on_process = [&] { module.StopProcess(); };
  module.StartProcess();
  xpal_vclock_advance(1000);
  EXPECT_EQ(steps, (std::vector<uint64_t>{10}));
}

TEST_F(ProcessModule, DestroyedWhileRunningNeverProcessesAgain) {
  std::vector<uint64_t> steps;
  auto module = std::make_unique<EngineProcessScriptedModule>(&steps, 10, 10);
  module->StartProcess();
  xpal_vclock_advance(25);
  EXPECT_EQ(steps, (std::vector<uint64_t>{10, 20}));
  // At 25 the timer is already armed for 30, and destruction has to take it down as well.
  onMain([&] { module.reset(); });
  xpal_vclock_advance(1000);
  EXPECT_EQ(steps.size(), 2u);
}

// The step and the destructor overlap on two threads. The step waits until the destructor has
// begun and then leaves it time to go wrong, while the destructor must block in StopProcess until
// the step has ended. The order of the noted events is the proof.
TEST_F(ProcessModule, DestroyedFromAnotherThreadWaitsForTheRunningStep) {
  std::vector<uint64_t> steps;
  auto module = std::make_unique<EngineProcessScriptedModule>(&steps, 10, 10);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;
  auto note = [&](const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(e);
    changed.notify_all();
  };
  // Does not lock by itself: the caller must hold mu, as the wait predicates do.
  auto seen = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  module->on_process = [&] {
    note("step");
    // Taken only after note has returned, because note locks the same non-recursive mutex.
    std::unique_lock<std::mutex> lk(mu);
    changed.wait(lk, [&] { return seen("destroying"); });
    // A module that let its parts go under a running step would note
    // "parts gone" within this bound; one that waits never does.
    changed.wait_for(lk, std::chrono::milliseconds(100), [&] { return seen("parts gone"); });
    // Appends directly because lk already holds the mutex; calling note here would deadlock.
    events.push_back("step end");
  };
  module->on_destroy = [&] { note("destroying"); };
  // A shared_ptr made with a deleter runs it even for a null pointer. Members are destroyed after
  // the destructor's body, so this note comes only once StopProcess has returned.
  module->payload = std::shared_ptr<void>(nullptr, [&](void*) { note("parts gone"); });
  module->StartProcess();
  // The clock is advanced on a second thread because the step blocks until this thread starts the
  // destructor.
  std::thread driver([] { xpal_vclock_advance(10); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Waits until the step is under way, otherwise the module could be gone before its timer
    // fired.
    changed.wait(lk, [&] { return seen("step"); });
  }
  module.reset();
  driver.join();
  // Read without the mutex, since the driver has been joined and no other thread uses the list.
  EXPECT_EQ(events, (std::vector<std::string>{"step", "destroying", "step end", "parts gone"}));
  EXPECT_EQ(steps, (std::vector<uint64_t>{10}));
}

// ---- CallStats --------------------------------------------------------------

struct EngineProcessRttUpdate {
  int64_t avg;
  int64_t max;
  uint64_t at;  // elapsed ms
  // Lets whole lists of updates be compared at once, including their times.
  bool operator==(const EngineProcessRttUpdate&) const = default;
};

// GoogleTest finds this function by its name and prints failed comparisons with it; otherwise they
// would show raw bytes.
void PrintTo(const EngineProcessRttUpdate& u, std::ostream* os) {
  *os << "{avg " << u.avg << ", max " << u.max << ", at " << u.at << "}";
}

class EngineProcessRttRecorder final : public webrtc::RttStatsObserver {
 public:
  void OnRttStatsUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override {
    // Stored before the callback, so an observer that removes itself still has its last update on
    // record.
    updates.push_back({avg_rtt_ms, max_rtt_ms, xpal_tick_now() - kEngineProcessStartTick});
    if (on_update) on_update();
  }
  std::vector<EngineProcessRttUpdate> updates;
  std::function<void()> on_update;
};

class CallStatsTest : public EngineProcessTest {
 protected:
  void TearDown() override {
    // The hub goes before the clock and the main loop it works with.
    stats_.reset();
    EngineProcessTest::TearDown();
  }
  // Created after the clock and the main loop are set up.
  webrtc::CallStats& stats() {
    // Created on first use, so a test that resets stats_ gets a fresh hub with its next call.
    if (!stats_) stats_ = std::make_unique<webrtc::CallStats>(webrtc::Clock::GetRealTimeClock());
    return *stats_;
  }
  void add(webrtc::RttStatsObserver* o) {
    // Changes to the observer list are made on the main queue, where the hub's own steps run.
    // Adding the first observer also starts processing.
    onMain([&] { stats().AddRttObserver(o); });
  }
  // One report from a reporting thread, processed before this returns.
  void report(int64_t rtt_ms) {
    // Called directly from the test's thread; the drain then runs the queued report without moving
    // the clock.
    stats().OnRttUpdate(rtt_ms);
    xpal_vclock_run_until_idle();
  }
  std::unique_ptr<webrtc::CallStats> stats_;
};

using CallStats = CallStatsTest;

TEST_F(CallStats, NoReportsGiveMinusOneAndNotifyNobody) {
  EngineProcessRttRecorder observer;
  add(&observer);
  xpal_vclock_advance(999);
  xpal_vclock_advance(1);  // the first regular step
  xpal_vclock_advance(3000);
  EXPECT_TRUE(observer.updates.empty());
  EXPECT_EQ(stats().LastAverageRtt(), -1);
  // A full period is left right at 4000, so the hub has just stepped; the lack of updates is not
  // due to a hub standing still.
  EXPECT_EQ(stats().TimeUntilNextProcess(), 1000);  // it did step, on time
}

TEST_F(CallStats, AverageSmoothsOverTheWindowAndRestartsWhenItEmpties) {
  EngineProcessRttRecorder observer;
  add(&observer);
  report(100);
  EXPECT_EQ(stats().LastAverageRtt(), 100);
  xpal_vclock_advance(1600);
  // A report causes a step of its own at 1600 and moves the regular ones to 2600 and 3600.
  report(200);  // the first report expired 100 ms ago
  // The new mean of 200 pulls the old average up by three tenths of the difference: 100 + 0.3 x
  // 100 = 130. The maximum is not smoothed and becomes 200 at once.
  EXPECT_EQ(stats().LastAverageRtt(), 130);
  EXPECT_EQ(observer.updates, (std::vector<EngineProcessRttUpdate>{
                                  {100, 100, 0}, {100, 100, 1000}, {130, 200, 1600}}));
  // Once every report has gone, the average is none again and the next
  // report starts afresh, unsmoothed.
  xpal_vclock_advance(1400 + 1000);
  // At 2600 the second report is 1000 ms old and still counts; at 3600 it is 2000 ms old and the
  // window is empty.
  EXPECT_EQ(stats().LastAverageRtt(), -1);
  EXPECT_EQ(observer.updates.size(), 4u);  // the 2600 step still had the 200
  report(40);
  EXPECT_EQ(stats().LastAverageRtt(), 40);
  EXPECT_EQ(observer.updates.back(), (EngineProcessRttUpdate{40, 40, 4000}));
}

TEST_F(CallStats, ReportAtTheWindowEdge) {
  struct WindowCase {
    const char* name;
    uint64_t age_ms;
    int64_t max_seen;
  };
  // The limit is inclusive: a report aged exactly 1500 ms still counts, and one millisecond later
  // it is gone.
  const WindowCase cases[] = {{"Kept1500", 1500, 300}, {"Dropped1501", 1501, 50}};
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineProcessRttRecorder observer;
    add(&observer);
    xpal_vclock_advance(100);
    report(300);
    xpal_vclock_advance(c.age_ms);
    report(50);  // its step sees the first report at that age
    ASSERT_FALSE(observer.updates.empty());
    // The maximum tells whether the old report of 300 was still in the window, independent of the
    // smoothing of the average.
    EXPECT_EQ(observer.updates.back().max, c.max_seen);
    // The observer lives only for one round of the loop, so the hub that points to it has to go
    // first. The next round then starts with a fresh one.
    onMain([&] { stats_.reset(); });
  }
}

TEST_F(CallStats, ReportsOutsideStartAndStopAreIgnored) {
  EngineProcessRttRecorder observer;
  // No observer has been added yet, so the hub is not running and the report must not be saved for
  // later.
  report(100);  // not started yet
  add(&observer);
  xpal_vclock_advance(1000);
  EXPECT_TRUE(observer.updates.empty());
  onMain([&] { stats().StopProcess(); });
  report(200);  // stopped
  onMain([&] { stats().StartProcess(); });
  // Three regular steps would deliver the 200 if the stopped hub had kept it.
  xpal_vclock_advance(3000);
  EXPECT_TRUE(observer.updates.empty());
  EXPECT_EQ(stats().LastAverageRtt(), -1);
  // A report queued when processing stops is dropped as well.
  onMain([&] {
    // The report is still queued when the stop follows in the same task, and the restart below
    // must not bring it back.
    stats().OnRttUpdate(300);
    stats().StopProcess();
  });
  onMain([&] { stats().StartProcess(); });
  xpal_vclock_advance(3000);
  EXPECT_TRUE(observer.updates.empty());
}

TEST_F(CallStats, ObserverAddedTwiceIsNotifiedOncePerStep) {
  EngineProcessRttRecorder observer;
  add(&observer);
  // Adding the same observer again must not create a second entry, or each step would notify it
  // twice.
  add(&observer);
  add(nullptr);  // ignored
  report(80);
  xpal_vclock_advance(1000);
  EXPECT_EQ(observer.updates, (std::vector<EngineProcessRttUpdate>{{80, 80, 0}, {80, 80, 1000}}));
  onMain([&] { stats().RemoveRttObserver(&observer); });
  report(90);
  EXPECT_EQ(observer.updates.size(), 2u);  // one removal removes it for good
}

TEST_F(CallStats, AddingOrRemovingAnObserverDropsQueuedReports) {
  EngineProcessRttRecorder first;
  EngineProcessRttRecorder second;
  add(&first);
  // Changing the observers restarts processing, and reports queued before that belong to the
  // earlier run and are dropped. The same holds for the removal below.
  onMain([&] {
    stats().OnRttUpdate(500);  // queued
    stats().AddRttObserver(&second);
  });
  onMain([&] {
    stats().OnRttUpdate(600);  // queued
    stats().RemoveRttObserver(&second);
  });
  xpal_vclock_advance(2000);
  EXPECT_TRUE(first.updates.empty());
  EXPECT_TRUE(second.updates.empty());
  report(70);
  // The average is exactly 70, so neither 500 nor 600 left a trace in the smoothing.
  EXPECT_EQ(first.updates, (std::vector<EngineProcessRttUpdate>{{70, 70, 2000}}));
}

TEST_F(CallStats, ObserverMayRemoveItselfOrOthersWhileNotified) {
  EngineProcessRttRecorder leaving;
  EngineProcessRttRecorder removed_by_leaving;
  EngineProcessRttRecorder staying;
  add(&leaving);
  add(&removed_by_leaving);
  add(&staying);
  // The list changes while the hub is walking through it. The walk has to survive the loss of the
  // current entry and of the one after it.
  leaving.on_update = [&] {
    stats().RemoveRttObserver(&leaving);
    stats().RemoveRttObserver(&removed_by_leaving);
  };
  report(120);
  EXPECT_EQ(leaving.updates.size(), 1u);
  EXPECT_TRUE(removed_by_leaving.updates.empty());  // gone before its turn
  EXPECT_EQ(staying.updates, (std::vector<EngineProcessRttUpdate>{{120, 120, 0}}));
  // Processing went on after the restart inside the callback.
  xpal_vclock_advance(1000);
  EXPECT_EQ(leaving.updates.size(), 1u);
  // The regular step at 1000 still reaches the remaining observer, as the report is within the
  // window.
  EXPECT_EQ(staying.updates.size(), 2u);
}

TEST_F(CallStats, ExtremeReportsKeepTheStateConsistent) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EngineProcessRttRecorder observer;
  add(&observer);
  // Zero is a valid round-trip time and is passed on; only a negative maximum is held back.
  report(0);
  EXPECT_EQ(observer.updates.back(), (EngineProcessRttUpdate{0, 0, 0}));
  xpal_vclock_advance(2000);  // window empty again
  const size_t before = observer.updates.size();
  report(-5);  // a negative maximum notifies nobody
  EXPECT_EQ(observer.updates.size(), before);
  // The report still enters the average, even though no observer hears of it. The window was empty
  // before, so -5 is taken over unsmoothed.
  EXPECT_EQ(stats().LastAverageRtt(), -5);
  xpal_vclock_advance(2000);
  report(kMax);
  report(kMax);  // the sum exceeds int64
  // Adding both values as int64_t would overflow, so the mean must be formed in a way that copes
  // with the full range.
  EXPECT_EQ(observer.updates.back().max, kMax);
  EXPECT_EQ(stats().LastAverageRtt(), kMax);
  report(kMin);
  report(int64_t{2000000000});
  EXPECT_EQ(observer.updates.back().max, kMax);
  // Two maxima outweigh the one minimum, so the mean stays positive. Only the sign is pinned, not
  // the rounding at this size.
  EXPECT_GT(stats().LastAverageRtt(), 0);
}

TEST_F(CallStats, DestroyedWithReportsQueued) {
  EngineProcessRttRecorder observer;
  add(&observer);
  onMain([&] {
    stats().OnRttUpdate(10);
    stats().OnRttUpdate(20);
    // Both reports are still queued when the hub goes; their tasks run later and must not reach
    // it.
    stats_.reset();
  });
  xpal_vclock_advance(2000);
  EXPECT_TRUE(observer.updates.empty());
}

// ---- EngineServices ---------------------------------------------------------

using EngineServices = EngineProcessTest;

TEST_F(EngineServices, AsyncResumeRunsAfterWhatTheContextPostedToItsTask) {
  zorva::base::XpalRefPtr<zorva::base::XpalTask> task(
      new zorva::base::XpalTask(2, 1, xpal_mpq_main(), 1, 0));
  std::vector<std::string> order;
  // All posts come from one task of the main queue, so none of them can run before the last one is
  // queued.
  onMain([&] {
    for (const char* step : {"encode1", "encode2", "encode3"}) {
      ASSERT_EQ(0, task->postTask("Encode", [&order, step] { order.emplace_back(step); }));
    }
    // Queued last, and straight on the main queue rather than through the task. Both ways share
    // one order, so the send sees the results of the encoding steps.
    ASSERT_EQ(0, zorva::base::asyncResume(0, xpal_mpq_main(), "SendAudio",
                                          [&order](int) { order.emplace_back("send"); }));
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"encode1", "encode2", "encode3", "send"}));
}

TEST_F(EngineServices, TaskCountsWaitingOperationsAndDropsTheOldest) {
  zorva::base::XpalRefPtr<zorva::base::XpalTask> task(
      new zorva::base::XpalTask(2, 1, xpal_mpq_main(), 1, 0));
  std::vector<int> ran;
  // Each queued closure holds a copy, so the use count shows how many closures are still alive.
  auto freed = std::make_shared<int>(0);
  onMain([&] {
    EXPECT_EQ(xpal_task_waiting_ops_count(task->refId()), 0);
    // Removing from an empty list reports -ENOENT and does not count as success.
    EXPECT_EQ(xpal_task_remove_waiting_ops_head(task->refId()), -ENOENT);
    for (int i = 0; i < 4; ++i) {
      std::shared_ptr<int> hold = freed;
      ASSERT_EQ(0, task->postTask("op", [&ran, i, hold] { ran.push_back(i); }));
    }
    EXPECT_EQ(xpal_task_waiting_ops_count(task->refId()), 4);
    // Drops the operation that has waited longest, number 0, so only 1, 2 and 3 run later.
    EXPECT_EQ(xpal_task_remove_waiting_ops_head(task->refId()), 0);
    EXPECT_EQ(xpal_task_waiting_ops_count(task->refId()), 3);
    // Three waiting closures and the test's own pointer make 4.
    EXPECT_EQ(freed.use_count(), 4);  // the dropped closure is freed at once
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(xpal_task_waiting_ops_count(task->refId()), 0);
  EXPECT_EQ(freed.use_count(), 1);
}

TEST_F(EngineServices, CancelledTimerStaysAndRescheduleRearmsIt) {
  std::vector<uint64_t> fired;
  // A repeating timer of 50 ms on the main queue.
  zorva::base::XpalTimer timer([&](uint64_t) { fired.push_back(elapsed()); }, 50, xpal_mpq_main(),
                               true);
  xpal_vclock_advance(20);
  EXPECT_EQ(timer.cancel(), 0);
  // Moves to 520, past several expiries that would have come without the cancel.
  xpal_vclock_advance(500);
  EXPECT_TRUE(fired.empty());
  // Rearmed at 520 with 30 ms, so it fires at 550 and then, repeating with the new interval, at
  // 580.
  EXPECT_EQ(timer.reschedule(30), 0);  // the same timer, armed again
  xpal_vclock_advance(29);
  EXPECT_TRUE(fired.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(fired, (std::vector<uint64_t>{550}));
  xpal_vclock_advance(30);
  EXPECT_EQ(fired, (std::vector<uint64_t>{550, 580}));  // later expiries at the new interval
}

class EngineProcessOwner final : public zorva::base::XpalRefObject {
 public:
  explicit EngineProcessOwner(int* deleted) : deleted_(deleted) {}
  // Tells the test the moment at which the holder lets the object go.
  ~EngineProcessOwner() override { ++*deleted_; }

 private:
  int* deleted_;
};

TEST_F(EngineServices, TasksOfAResetHolderRunFreeOnly) {
  int deleted = 0;
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> holder(new EngineProcessOwner(&deleted));
  std::vector<bool> free_only;
  onMain([&] {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(0, zorva::base::runOnQueue(xpal_mpq_main(), holder->refId(), "StartProcess",
                                           [&free_only](uint64_t, void* robj) {
                                             // The closure runs even when its object has gone,
                                             // only marked as free-only. Code that uses the object
                                             // has to check this first.
                                             free_only.push_back(zorva::base::isFreeOnly(robj));
                                           }));
    }
    holder.reset(new EngineProcessOwner(&deleted));
    EXPECT_EQ(deleted, 1);  // the old object is gone at once
    // Posted with the id of the new object, which is alive when the task runs, so this one is not
    // free-only.
    ASSERT_EQ(0, zorva::base::runOnQueue(xpal_mpq_main(), holder->refId(), "WakeUp",
                                         [&free_only](uint64_t, void* robj) {
                                           free_only.push_back(zorva::base::isFreeOnly(robj));
                                         }));
  });
  xpal_vclock_run_until_idle();
  // The first two tasks were tied to the replaced object. Reusing the holder does not pass its old
  // tasks on to the new object.
  EXPECT_EQ(free_only, (std::vector<bool>{true, true, false}));
}

TEST_F(EngineServices, CurrentTickFollowsTheInstalledTimeSource) {
  EXPECT_EQ(zorva::commons::currentTickMs(), static_cast<int64_t>(xpal_tick_now()));
  zorva::commons::ClockRegistry::acquire();
  // Acquiring the registry alone changes nothing as long as no offset is set.
  EXPECT_EQ(zorva::commons::currentTickMs(), static_cast<int64_t>(xpal_tick_now()));
  EXPECT_TRUE(zorva::commons::ClockRegistry::setOffset(0, std::make_shared<const int64_t>(250)));
  EXPECT_EQ(zorva::commons::currentTickMs(), static_cast<int64_t>(xpal_tick_now()) + 250);
  xpal_vclock_advance(7);
  // 5000 + 7 + 250: the offset is added to the running tick and does not freeze it.
  EXPECT_EQ(zorva::commons::currentTickMs(), static_cast<int64_t>(kEngineProcessStartTick) + 257);
  // Other slots are not the common service's source.
  EXPECT_TRUE(zorva::commons::ClockRegistry::setOffset(0, nullptr));
  // Slot 0 has just been cleared, so if slot 3 were consulted the tick would be off by 9.
  EXPECT_TRUE(zorva::commons::ClockRegistry::setOffset(3, std::make_shared<const int64_t>(9)));
  EXPECT_EQ(zorva::commons::currentTickMs(), static_cast<int64_t>(xpal_tick_now()));
  zorva::commons::ClockRegistry::release();
  // After the release the tick is read directly again, although slot 3 was never cleared by the
  // test.
  EXPECT_EQ(zorva::commons::currentTickMs(), static_cast<int64_t>(xpal_tick_now()));
}

}  // namespace
