// A call context with a real call manager on the virtual clock: a recording
// edge-server controller, recorded id-cache session markers, timers that fire
// as the virtual clock passes their deadlines, and the statistics on a fake
// environment.
#ifndef ZP_TESTS_RTC_CALL_MANAGER_DOUBLES_H
#define ZP_TESTS_RTC_CALL_MANAGER_DOUBLES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "call_harness.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_messages.h"
#include "service/engine_event_handler.h"
#include "stats_doubles.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {

// What the controller double was asked; outlives it.
struct ControllerLog {
  std::vector<std::string> relayPackets;  // packed bytes
  std::vector<uint16_t> relayUris;
  std::vector<std::string> peerMessages;  // payloads
  // (addressee, type) of each peer message
  std::vector<std::pair<uint32_t, uint16_t>> peerAddressees;
  std::vector<std::string> tickets;
  std::vector<rtc::DataStreamPacket> streamMessages;
  std::vector<uint32_t> pyxRequests;
  int roleChanges = 0;
  int transportCollections = 0;
  bool anyJoined = false;
  bool localMode = false;
};

// The double keeps no records of its own: what it notes goes straight to the log, because the
// controller is handed over as a shared pointer and can be gone before the test looks. The queries
// give fixed answers, except anyJoined() and isLocalVosMode(), which read the log on each call, so
// a test can change them in mid-call.
class ControllerDouble : public rtc::CallVosController {
 public:
  explicit ControllerDouble(ControllerLog& log) : log_(log) {}
  void sendStreamMessage(rtc::DataStreamPacket& packet) override {
    log_.streamMessages.push_back(packet);
  }
  void sendDataStreamState(rtc::VosDataStreamState&) override {}
  bool anyJoined() override { return log_.anyJoined; }
  bool isLocalVosMode() override { return log_.localMode; }
  void sendRelayPacket(const ::commons::packet& packet) override {
    ::commons::packer pk;
    packet.pack(pk);
    // The length is passed because packed bytes can hold zeros, where a plain C-string copy would
    // stop.
    log_.relayPackets.emplace_back(reinterpret_cast<const char*>(pk.message()), pk.length());
    log_.relayUris.push_back(packet.uri());
  }
  void sendPeerMessage(const rtc::VosPeerMessageRequest& m) override {
    log_.peerMessages.push_back(m.payload);
    // Pushed together with the payload, so one index gives the same message in both vectors.
    log_.peerAddressees.emplace_back(m.peerUid, m.type);
  }
  void sendMediaPacket(const std::string&) override {}
  void onRefreshTicket(const std::string& t) override { log_.tickets.push_back(t); }
  void sendUsePyxReq(uint32_t flags) override { log_.pyxRequests.push_back(flags); }
  void changeClientRole() override { ++log_.roleChanges; }
  void heavyReconnect(int) override {}
  int16_t minRtt() override { return 33; }
  int countJoinedMediaEnabled() override { return 1; }
  int firstNativeHandle() override { return 5; }
  bool isJoinChannelFallback() override { return false; }
  void collectClientTransports(base::LeaveSenderList&, base::LeaveSenderList&) override {
    ++log_.transportCollections;
  }

 private:
  ControllerLog& log_;
};

// The id cache's session markers; every operation is logged in order.
struct SessionMarkersDouble : rtc::CallSessionMarkers {
  std::string last;
  std::string failed;
  // While this is null, note() drops the entry, so the double also works without a journal.
  std::vector<std::string>* journal = nullptr;
  void note(const std::string& s) {
    if (journal != nullptr) journal->push_back(s);
  }
  std::string lastSid() override { return last; }
  std::string failedSid() override { return failed; }
  void setSids(const std::string& id) override {
    last = failed = id;
    note("set:" + id);
  }
  // Empties one marker and leaves the other: after setSids("a") and this call, lastSid() is "" and
  // failedSid() is still "a".
  void clearLastSid() override {
    last.clear();
    note("clearLast");
  }
  void clearFailedSid() override {
    failed.clear();
    note("clearFailed");
  }
  void flush() override { note("flush"); }
};

// Periodic timers that fire when the virtual clock passes their deadlines.
class ClockTimers {
 public:
  // Shared by the timer list and the handle, so the entry stays valid whichever of them lets go
  // first.
  struct Entry {
    std::function<void()> callback;
    uint32_t intervalMs = 0;
    uint64_t due = 0;
    bool alive = true;
  };
  struct Handle : rtc::CallTimer {
    explicit Handle(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
    // Stops the timer by marking the entry and leaves the list alone, so a callback may drop its
    // own timer or another one while advance() is still looping.
    ~Handle() override { entry->alive = false; }
    std::shared_ptr<Entry> entry;
  };
  // The first deadline is one full interval away: a 100 ms timer made at tick 1000 is due at 1100.
  // The caller must keep the returned handle, since discarding it stops the timer at once.
  std::unique_ptr<rtc::CallTimer> make(std::function<void()> cb, uint32_t ms) {
    auto e = std::make_shared<Entry>();
    e->callback = std::move(cb);
    e->intervalMs = ms;
    e->due = xpal_tick_now() + ms;
    entries_.push_back(e);
    return std::make_unique<Handle>(e);
  }
  // Moves the clock on by `ms`, firing every deadline met on the way, in
  // order.
  void advance(uint64_t ms) {
    // Fixed before the loop, so the clock steps taken below do not push the end further away.
    const uint64_t target = xpal_tick_now() + ms;
    for (;;) {
      // The search starts afresh each round, because the last callback may have made or stopped
      // timers. Holding a shared pointer keeps the entry valid while its callback runs, even if
      // the list changes meanwhile.
      std::shared_ptr<Entry> next;
      for (const auto& e : entries_) {
        // A deadline equal to the target still fires. The strict comparison between deadlines lets
        // the timer created first win a tie.
        if (e->alive && e->due <= target && (!next || e->due < next->due)) next = e;
      }
      if (!next) break;
      // A deadline can already lie behind the clock if a test moved it without advance(). The
      // timer then fires at the current tick, and the unsigned subtraction, which would wrap, is
      // not reached.
      if (next->due > xpal_tick_now()) xpal_vclock_advance(next->due - xpal_tick_now());
      // Moved on before the callback, so a nested advance() does not fire the same deadline twice.
      // The minimum step of 1 lets the loop end for an interval of 0. With a 100 ms timer made at
      // tick 0, advance(250) fires at 100 and 200, then leaves the deadline at 300 and the clock
      // at 250.
      next->due += std::max<uint32_t>(next->intervalMs, 1);
      next->callback();
    }
    if (target > xpal_tick_now()) xpal_vclock_advance(target - xpal_tick_now());
    std::erase_if(entries_, [](const auto& e) { return !e->alive; });
  }
  // Counts by the flag and not by the list's size, as a stopped timer's entry stays listed until
  // the next advance().
  size_t liveCount() const {
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->alive; }));
  }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Data-stream messages that reached the application.
struct StreamMessageRecorder : rtc::IEngineEventHandler {
  struct Message {
    uint32_t uid;
    uint16_t streamId;
    std::string payload;
  };
  std::vector<Message> messages;
  const char* eventHandlerTypeName() const override { return "recorder"; }
  void onDataStreamMessage(uid_t uid, uint16_t streamId, const char* data, size_t length,
                           uint64_t) override {
    messages.push_back({uid, streamId, std::string(data, length)});
  }
};

struct CallManagerFixtureOptions {
  bool withController = true;
  bool startMainQueue = false;
  // Last say on the manager's services.
  std::function<void(rtc::CallManagerServices&)> customize = {};
};

class CallManagerFixture : public ::testing::Test {
 protected:
  void start(const CallManagerFixtureOptions& options = {}) {
    if (options.startMainQueue) {
      ASSERT_GT(xpal_main_get(), 0);
      // Set only once the queue was obtained: the assertion above returns from start() on failure,
      // and TearDown() must then not release a queue it does not hold.
      mainQueue_ = true;
    }
    sessions.journal = &journal;
    h.events.handler = &app;
    rtc::CallContextServices s;
    s.connectionId = 7;
    s.parameterStore = h.store().handle();
    s.events = &h.events;
    s.preAllocator = &h.preAllocator;
    s.userAccounts = &h.accounts;
    // The options are captured by value, because this factory can run after start() has returned
    // and the caller's options are gone.
    s.createCallManager = [this, options](rtc::CallContext& context) {
      rtc::CallManagerServices ms;
      if (options.withController) {
        ms.createController = [this](rtc::CallManager&, rtc::CallVosController::TouchFunction t,
                                     rtc::CallVosController::TimedOutFunction f) {
          touchFn = std::move(t);
          timedOutFn = std::move(f);
          return std::make_shared<ControllerDouble>(controllerLog);
        };
      }
      ms.sessions = &sessions;
      ms.statsEnvironment = &env;
      ms.createTimer = [this](std::function<void()> cb, uint32_t ms2) {
        return timers.make(std::move(cb), ms2);
      };
      ms.newUuid = [this] { return "report-" + std::to_string(++reportIds); };
      ms.wallSeconds = [] { return 1700000000u; };
      ms.callEnded = [this](const rtc::CallInfoSnapshot& snap) { endedCalls.push_back(snap); };
      ms.keepLeaveRecord = [this](const std::string&, uint32_t, uint32_t, base::LeaveSenderList,
                                  base::LeaveSenderList, uint16_t) { ++leaveRecords; };
      // Runs after the defaults are in place, so a test can replace what is set above.
      if (options.customize) options.customize(ms);
      auto m = std::make_unique<rtc::CallManager>(context, std::move(ms));
      // A plain pointer beside the owning one that goes to the context. It is not cleared when the
      // call ends, so it must not be used after a leave.
      manager = m.get();
      ++managersMade;
      return m;
    };
    s.createPacketEncryption = [this](rtc::CallContext&) {
      return std::make_unique<PacketEncryptionDouble>(h.encryptionLog);
    };
    s.createTimer = [this](std::function<void()> cb, uint32_t ms) {
      return timers.make(std::move(cb), ms);
    };
    s.appId = [] { return std::string("appid0123456789"); };
    s.serviceCallId = [] { return std::string("service-sid"); };
    s.newUuid = [this] { return "call-" + std::to_string(++callIds); };
    context = std::make_unique<rtc::CallContext>(std::move(s));
  }

  void TearDown() override {
    // Done here and not left to the destructors, because a derived fixture's members, which signal
    // handlers may write to, are still alive now but would be destroyed before this class's own.
    context.reset();
    if (mainQueue_) {
      xpal_vclock_run_until_idle();
      xpal_main_put();
    }
  }

  // Joins and returns the manager.
  rtc::CallManager& join(std::string account = "42") {
    auto cmd = CallHarness::command(std::move(account));
    // An EXPECT, since a fatal assertion returns without a value and does not compile in a
    // function that returns a reference.
    EXPECT_EQ(0, context->joinChannel(cmd));
    EXPECT_NE(manager, nullptr);
    return *manager;
  }
  // Joins and brings the link up with a join success.
  rtc::CallManager& connect() {
    rtc::CallManager& m = join();
    m.onVosClientEvent(1, 0);
    m.onJoinChannelSuccess(0);
    return m;
  }

  int64_t store() const { return h.store().handle(); }

  CallHarness h;  // the virtual clock (first), the store and the doubles
  FakeStatsEnvironment env;
  ControllerLog controllerLog;
  SessionMarkersDouble sessions;
  std::vector<std::string> journal;
  ClockTimers timers;
  StreamMessageRecorder app;
  std::vector<rtc::CallInfoSnapshot> endedCalls;
  rtc::CallVosController::TouchFunction touchFn;
  rtc::CallVosController::TimedOutFunction timedOutFn;
  std::unique_ptr<rtc::CallContext> context;
  rtc::CallManager* manager = nullptr;
  int managersMade = 0;
  int leaveRecords = 0;
  int reportIds = 0;
  // Not reset by start(), so call ids run on through a test: "call-1", then "call-2".
  int callIds = 0;

 private:
  bool mainQueue_ = false;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CALL_MANAGER_DOUBLES_H
