/*
 * Drives PyxLinkStateMachine under a virtual clock and checks both ways a state change leaves it:
 * an event posted to the application through the notifier, and a signal emitted on the host. A
 * change goes to the notifier first, then to the signal, and is stored last, so a listener still
 * reads the old state. The service has one state and a channel has its own under its name, with
 * different rules for resuming and for timeouts. linkEvents() drains the queues, which has to
 * happen before events are counted.
 */
#include "pyx/core/link_state_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/event_notifier.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;
using Strings = std::vector<std::string>;

// Not zero, so a time cost measured from tick 0 differs from one measured since construction:
// after 30 ms the first is 50030 and the second 30.
constexpr uint64_t kLinkStateStartTick = 50000;
constexpr uint8_t kIdle = 0, kConnecting = 1, kConnected = 2, kDisconnected = 3, kFailed = 5;
constexpr uint8_t kOpLogin = 0, kOpJoin = 2, kOpReconnect = 5, kOpReconnected = 6, kOpLinkLost = 7,
                  kOpLoginTimeout = 8;

// Stands in for the context: the notifier, the server time, the subscribed
// message channels and the link-state signal.
class LinkStateFakeHost : public IPyxLinkStateHost {
 public:
  PyxEventNotifier* eventNotifier() override { return notifier; }
  uint64_t getServerTime() override { return serverTime; }
  std::vector<std::string> messageChannelNames() override { return channels; }
  void emitLinkStateChange(const PyxLinkStateChange& change) override {
    changes.push_back(change);
    emitQueues.push_back(xpal_mpq_this());
    if (onEmit) onEmit(change);
  }

  PyxEventNotifier* notifier = nullptr;
  // Lies 123 ms past the start of the virtual wall clock, so an event with exactly this timestamp
  // took it from the host and not from the clock.
  uint64_t serverTime = 1700000000123;
  Strings channels{"news", "chat"};
  std::vector<PyxLinkStateChange> changes;
  std::vector<int> emitQueues;
  std::function<void(const PyxLinkStateChange&)> onEmit;
};

class LinkStateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kLinkStateStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
    notifier_ = std::make_unique<PyxEventNotifier>(&recorder_);
    host_.notifier = notifier_.get();
    // Construction starts the service's time count, so the first change reports the ticks since
    // this line.
    onMain([this] { machine_ = std::make_unique<PyxLinkStateMachine>(host_); });
  }
  void TearDown() override {
    // The machine holds the host, which points at the notifier, so it goes first; the notifier
    // follows, and pending tasks run out while the event queue still exists.
    onMain([this] { machine_.reset(); });
    notifier_.reset();
    xpal_vclock_run_until_idle();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Runs fn on the main queue and returns when it is done, which is why callers may capture locals
  // by reference and read results right after. A failed assertion leaves this helper but not the
  // test that called it.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  void service(uint8_t state, uint8_t operation, uint8_t reason) {
    onMain([&] { machine_->changeLinkState(state, operation, reason); });
  }
  void channel(const std::string& name, uint8_t state, uint8_t operation, uint8_t reason) {
    onMain([&] { machine_->changeLinkState(name, state, operation, reason); });
  }
  std::vector<PyxRecordedEvent> linkEvents() {
    xpal_vclock_run_until_idle();
    return recorder_.eventsOf("onLinkStateEvent");
  }

  LinkStateFakeHost host_;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<PyxEventNotifier> notifier_;
  std::unique_ptr<PyxLinkStateMachine> machine_;
};

TEST_F(LinkStateMachineTest, ServiceChangesReachTheApplicationAndTheSignal) {
  xpal_vclock_advance(100);
  service(kConnecting, kOpLogin, 1);
  xpal_vclock_advance(250);
  service(kConnected, kOpLogin, 2);

  const auto events = linkEvents();
  ASSERT_EQ(2u, events.size());
  // {current, previous, serviceType, operation, reason, resumed, timestamp}
  EXPECT_EQ((std::vector<int64_t>{kConnecting, kIdle, 1, kOpLogin, 1, 0, 1700000000123}),
            events[0].numbers);
  EXPECT_EQ("Perform login operation", events[0].text);
  EXPECT_EQ((Strings{"news", "chat"}), events[0].list1);
  EXPECT_TRUE(events[0].list2.empty());
  EXPECT_EQ((std::vector<int64_t>{kConnected, kConnecting, 1, kOpLogin, 2, 0, 1700000000123}),
            events[1].numbers);
  EXPECT_EQ("Login success", events[1].text);
  EXPECT_EQ(queue_->id(), events[1].queue);

  ASSERT_EQ(2u, host_.changes.size());
  const PyxLinkStateChange& first = host_.changes[0];
  EXPECT_EQ(kConnecting, first.state);
  EXPECT_EQ(kIdle, first.previousState);
  EXPECT_EQ(1, first.serviceType);
  EXPECT_EQ("", first.channel);
  EXPECT_EQ(100, first.timeCostMs);  // since construction
  EXPECT_EQ(250, host_.changes[1].timeCostMs);
  // The signal runs inline on the main queue, never waits on it.
  EXPECT_EQ(std::vector<int>(2, xpal_mpq_main()), host_.emitQueues);
  EXPECT_EQ(kConnected, machine_->getServiceState());
}

// The second CONNECTING differs in operation and reason but not in state, so it is dropped and
// does not restart the count: 40 + 60 = 100 ms until CONNECTED.
TEST_F(LinkStateMachineTest, SameStateReportsNothingAndKeepsCountingTheTimeCost) {
  service(kConnecting, kOpLogin, 1);
  xpal_vclock_advance(40);
  service(kConnecting, kOpReconnect, 8);
  xpal_vclock_advance(60);
  service(kConnected, kOpLogin, 2);
  EXPECT_EQ(2u, linkEvents().size());
  ASSERT_EQ(2u, host_.changes.size());
  EXPECT_EQ(100, host_.changes[1].timeCostMs);
}

TEST_F(LinkStateMachineTest, StateIsStoredOnlyAfterTheNotifierAndTheSignal) {
  std::vector<uint8_t> seenDuringSignal;
  std::vector<int> eventsQueuedDuringSignal;
  host_.onEmit = [&](const PyxLinkStateChange&) {
    seenDuringSignal.push_back(machine_->getServiceState());
    eventsQueuedDuringSignal.push_back(xpal_mpq_pending_count(queue_->id()));
  };
  // Blocking the event queue keeps posted events pending, so the hook can count them: 1 at the
  // first signal, 2 at the second. The block must be lifted before linkEvents() waits for the
  // queues.
  std::promise<void> release = queue_->block();
  service(kConnecting, kOpLogin, 1);
  service(kFailed, kOpLogin, 4);
  release.set_value();
  EXPECT_EQ((std::vector<uint8_t>{kIdle, kConnecting}), seenDuringSignal);
  // The application's event was posted before the signal ran.
  EXPECT_EQ((std::vector<int>{1, 2}), eventsQueuedDuringSignal);
  EXPECT_EQ(2u, linkEvents().size());
}

// One path of states walked by the service and by a channel side by side, with the resumed flag
// expected on the last event of each.
struct ResumeCase {
  const char* label;
  std::vector<uint8_t> path;
  bool serviceResumed;
  bool channelResumed;
};

TEST_F(LinkStateMachineTest, ResumedOnlyWhenConnectedAgainAfterALostLink) {
  const ResumeCase cases[] = {
      {"first login", {kConnecting, kConnected}, false, false},
      {"after disconnect", {kConnected, kDisconnected, kConnecting, kConnected}, true, true},
      // Any non-idle state before CONNECTING counts for a channel only.
      {"after failure", {kFailed, kConnecting, kConnected}, false, true},
  };
  int n = 0;
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new machine puts the service back to IDLE and starts without channels, so no case inherits
    // a lost link from the one before.
    onMain([&] { machine_ = std::make_unique<PyxLinkStateMachine>(host_); });
    recorder_.clear();
    const std::string name = "s" + std::to_string(++n);
    for (uint8_t state : c.path) {
      service(state, kOpReconnect, 0);
      channel(name, state, kOpJoin, 0);
    }
    const auto events = linkEvents();
    // No path repeats a state in a row, so each step yields one service event and then one channel
    // event: 4 steps give 8 events, and the last two belong to the final CONNECTED.
    ASSERT_EQ(2 * c.path.size(), events.size());
    const PyxRecordedEvent& lastService = events[events.size() - 2];
    const PyxRecordedEvent& lastChannel = events.back();
    EXPECT_EQ(1, lastService.numbers[2]);
    EXPECT_EQ(c.serviceResumed ? 1 : 0, lastService.numbers[5]);
    EXPECT_EQ(2, lastChannel.numbers[2]);
    EXPECT_EQ(c.channelResumed ? 1 : 0, lastChannel.numbers[5]);
    EXPECT_EQ(Strings{name}, lastChannel.list1);
  }
}

// The second CONNECTING follows DISCONNECTED instead of IDLE, and that is enough to turn reason 3
// into 9; the service never reaches CONNECTED here.
TEST_F(LinkStateMachineTest, LoginTimeoutWhileReconnectingReportsReconnectTimeout) {
  // During the first login the reason stays as given.
  service(kConnecting, kOpLogin, 1);
  service(kDisconnected, kOpLoginTimeout, 3);
  // After a lost link it becomes "Reconnect timeout", in the event and the
  // record alike.
  service(kConnecting, kOpReconnect, 8);
  service(kDisconnected, kOpLoginTimeout, 3);
  const auto events = linkEvents();
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ(3, events[1].numbers[4]);
  EXPECT_EQ("Login timeout", events[1].text);
  EXPECT_EQ(9, events[3].numbers[4]);
  EXPECT_EQ("Reconnect timeout", events[3].text);
  EXPECT_EQ(3, host_.changes[1].reason);
  EXPECT_EQ(9, host_.changes[3].reason);
  // No such rule for channels.
  channel("s", kConnecting, kOpJoin, 11);
  channel("s", kDisconnected, kOpLinkLost, 30);
  channel("s", kConnecting, kOpReconnect, 14);
  channel("s", kDisconnected, kOpLoginTimeout, 3);
  EXPECT_EQ(3, host_.changes.back().reason);
}

TEST_F(LinkStateMachineTest, ChannelEntriesStartIdleAtTickZero) {
  uint8_t state = 9;
  onMain([&] { state = machine_->getState("s"); });
  EXPECT_EQ(kIdle, state);
  xpal_vclock_advance(30);
  channel("s", kConnecting, kOpJoin, 11);
  ASSERT_EQ(1u, host_.changes.size());
  // Measured from tick 0, not from when the entry was made.
  EXPECT_EQ(static_cast<int64_t>(kLinkStateStartTick + 30), host_.changes[0].timeCostMs);
  EXPECT_EQ("s", host_.changes[0].channel);
  EXPECT_EQ(2, host_.changes[0].serviceType);

  // reset: IDLE without a report; the time stays.
  onMain([&] {
    machine_->resetChannelState("s");
    state = machine_->getState("s");
  });
  EXPECT_EQ(kIdle, state);
  EXPECT_EQ(1u, host_.changes.size());
  xpal_vclock_advance(20);
  // The CONNECTING change was at tick 50030 and this one is at 50050, so the cost is 20 although
  // the reset lies between them.
  channel("s", kConnected, kOpReconnected, 12);
  EXPECT_EQ(20, host_.changes.back().timeCostMs);
  EXPECT_EQ(kIdle, host_.changes.back().previousState);

  bool removed = false;
  bool again = true;
  onMain([&] {
    removed = machine_->removeChannel("s");
    again = machine_->removeChannel("s");
  });
  EXPECT_TRUE(removed);
  EXPECT_FALSE(again);
  // The service is untouched by channel changes.
  EXPECT_EQ(kIdle, machine_->getServiceState());
}

TEST_F(LinkStateMachineTest, ListenerMayRemoveTheChannelItIsToldAbout) {
  // The signal comes before the state is stored, so the entry is gone when the machine stores
  // CONNECTING and has to be made anew; a reference to the entry kept across the signal would be
  // stale.
  host_.onEmit = [this](const PyxLinkStateChange& c) { machine_->removeChannel(c.channel); };
  channel("s", kConnecting, kOpJoin, 11);
  uint8_t state = 0;
  onMain([&] { state = machine_->getState("s"); });
  EXPECT_EQ(kConnecting, state);
}

TEST_F(LinkStateMachineTest, ChangeOnTheMainQueueEmitsInlineBeforeOtherQueuedTasks) {
  std::vector<std::string> order;
  host_.onEmit = [&](const PyxLinkStateChange&) { order.push_back("signal"); };
  // The other task is queued first, yet it cannot start until this function has left the main
  // queue. Seeing "signal" before "changed" shows that the emit happens inside changeLinkState()
  // instead of being posted behind it.
  onMain([&] {
    base::runOnQueue(xpal_mpq_main(), 0, "other",
                     [&](uint64_t, void*) { order.push_back("other task"); });
    machine_->changeLinkState(kConnecting, kOpLogin, 1);
    order.push_back("changed");
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ((Strings{"signal", "changed", "other task"}), order);
}

TEST_F(LinkStateMachineTest, ChangeFromAnotherThreadEmitsOnTheMainQueue) {
  // Called straight from the test thread. The next lines read the result at once, so the call must
  // have waited for the emit on the main queue.
  machine_->changeLinkState(kConnecting, kOpLogin, 1);
  ASSERT_EQ(1u, host_.emitQueues.size());
  EXPECT_EQ(xpal_mpq_main(), host_.emitQueues[0]);
  EXPECT_EQ(kConnecting, machine_->getServiceState());
}

TEST(LinkReasonTest, TextsAndErrorCodes) {
  EXPECT_STREQ("Unknown", PyxLinkStateMachine::linkReasonText(0));
  EXPECT_STREQ(" Reconnecting", PyxLinkStateMachine::linkReasonText(8));
  EXPECT_STREQ("Lock service is not available", PyxLinkStateMachine::linkReasonText(36));
  // Reason 36 still has a text, while 37 and 255 have none and must give an empty string instead
  // of null.
  EXPECT_STREQ("", PyxLinkStateMachine::linkReasonText(37));
  EXPECT_STREQ("", PyxLinkStateMachine::linkReasonText(255));

  // The last three codes have no reason of their own and fall back to 0, whose text is "Unknown".
  const std::pair<int32_t, uint8_t> table[] = {
      {-10001, 21}, {-10005, 16}, {-10006, 20}, {-10008, 19}, {-10009, 17},
      {-10012, 5},  {-10015, 4},  {-10016, 18}, {-10021, 24}, {-10025, 22},
      {-11005, 23}, {-11006, 25}, {-11007, 13}, {-11012, 34}, {-12019, 35},
      {-13001, 26}, {-14009, 36}, {-10002, 0},  {0, 0},       {-99999, 0},
  };
  for (const auto& [code, reason] : table) {
    EXPECT_EQ(reason, PyxLinkStateMachine::errorToLinkReason(code)) << code;
  }
}

}  // namespace
}  // namespace zorva::pyx
