// Shared rig of the media relay tests: a worker link that carries the
// manager's texts to a FakeRelayWorker and its replies back on later
// main-queue turns, the call's signal bank with recorders, and helpers that
// run on the main queue of the virtual clock.
#ifndef ZP_TESTS_RTC_MEDIA_RELAY_RIG_H
#define ZP_TESTS_RTC_MEDIA_RELAY_RIG_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/fake_relay_worker.h"
#include "rtc/call/call_signals.h"
#include "rtc/media_relay/media_relay_manager.h"
#include "zorva/media_relay_service.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::relay_test {

inline void onMain(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

// What the link was asked to do, shared with the test after the manager
// has taken the link.
struct RelayLinkLog {
  std::vector<std::string> allocations;  // the "command" of each allocation message
  std::vector<std::string> sent;         // every text sent to the worker
  int cleanups = 0;
  int blackListed = 0;
  bool workerAvailable = true;  // a request brings a worker
  std::string workerAddress = "127.0.0.1:4000";
  zorva::testing::FakeRelayWorker worker;
};

// Replies and readiness arrive on a later main-queue turn, and never after
// a cleanup made since they were produced.
class ScriptedRelayLink final : public IRelayWorkerLink {
 public:
  ScriptedRelayLink(RelayWorkerLinkCallbacks cb, std::shared_ptr<RelayLinkLog> log)
      : cb_(std::move(cb)), log_(std::move(log)) {}
  ~ScriptedRelayLink() override { *alive_ = false; }

  void cleanup() override {
    ++log_->cleanups;
    ++generation_;
    connected_ = false;
  }
  void setRequestParams(const std::vector<std::string>&, uint16_t) override {}
  int requestWorker(const std::string&, const std::string& message) override {
    const size_t at = message.find("\"command\":");
    const size_t q = message.find('"', at + 10);
    log_->allocations.push_back(message.substr(q + 1, message.find('"', q + 1) - q - 1));
    if (log_->workerAvailable) later([this] {
        connected_ = true;
        if (cb_.ready) cb_.ready(this);
      });
    return 0;
  }
  int send(const std::string& text) override {
    if (!connected_) return -3;
    log_->sent.push_back(text);
    for (auto& m : log_->worker.handle(text)) deliver(m);
    return 0;
  }
  std::string currentWorkerAddress() const override {
    return connected_ ? log_->workerAddress : std::string();
  }
  void clearBlackList() override {}
  void blackListCurrent() override { ++log_->blackListed; }

  // A worker message on the next turn.
  void deliver(const zorva::testing::FakeRelayWorker::Message& m) {
    later([this, m] {
      if (cb_.message) cb_.message(this, m.first, m.second);
    });
  }
  // A worker message now (call on the main queue).
  void deliverNow(const zorva::testing::FakeRelayWorker::Message& m) {
    if (cb_.message) cb_.message(this, m.first, m.second);
  }
  void codeNow(int code) {
    if (cb_.code) cb_.code(this, code);
  }
  void readyNow() {
    connected_ = true;
    if (cb_.ready) cb_.ready(this);
  }

 private:
  void later(std::function<void()> fn) {
    const int gen = generation_;
    std::weak_ptr<bool> alive = alive_;
    base::runOnQueue(xpal_mpq_main(), 0, "relay-link", [this, gen, alive, fn](uint64_t, void*) {
      const auto a = alive.lock();
      if (!a || !*a || gen != generation_) return;
      fn();
    });
  }

  const RelayWorkerLinkCallbacks cb_;
  const std::shared_ptr<RelayLinkLog> log_;
  int generation_ = 0;
  bool connected_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The relay states an observer of the service hears, in order.
using RelayStates = std::vector<std::pair<int, int>>;
class RelayStateRecorder : public IMediaRelayObserver {
 public:
  void onChannelMediaRelayStateChanged(int state, int code) override {
    states.emplace_back(state, code);
  }
  RelayStates states;
};

// The signal bank's relay signals, recorded.
struct RelaySignalRecorder : base::SignalReceiver {
  void attach(CallSignals& s) {
    s.channelMediaRelayEvent.connect(this, [this](int, int event, const std::string&) {
      events.push_back(event);
    });
    s.channelRelayStateChanged.connect(this,
                                       [this](const ChannelRelayState& st) { states.push_back(st); });
    s.channelRelayStartRequest.connect(
        this, [this](const ChannelRelayRequest& r) { startRequests.push_back(r); });
    s.channelRelayStopRequest.connect(this, [this](int, int) { ++stopRequests; });
    s.channelRelayStartResponse.connect(
        this, [this](const ChannelRelayResponse& r) { startResponses.push_back(r); });
  }
  std::vector<int> events;
  std::vector<ChannelRelayState> states;
  std::vector<ChannelRelayRequest> startRequests;
  std::vector<ChannelRelayResponse> startResponses;
  int stopRequests = 0;
};

inline RelayConnectionInfo relayTestInfo() {
  RelayConnectionInfo info;
  info.channelName = "src";
  info.appId = "app-0123456789";
  info.sessionId = "sid-1";
  info.uid = 77;
  return info;
}

inline RelayRequest relayRequestTo(const std::vector<std::string>& names,
                                   const std::string& token = "dest-token") {
  RelayRequest r;
  r.source.channelName = "src";
  r.source.token = "source-token-secret";
  r.source.uid = 0;
  for (const std::string& n : names) r.destinations.push_back(RelayChannelRecord{n, token, 0});
  return r;
}

// The "clientRequest.command" of each text the worker got, in order.
inline std::vector<std::string> commandsOf(const RelayLinkLog& log) {
  std::vector<std::string> out;
  for (const auto& c : log.worker.commands()) out.push_back(c.name);
  return out;
}

// Virtual clock and main queue for one test, with the call's signal bank
// recorded and a factory of scripted worker links that share one log.
class RelayClockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    log_ = std::make_shared<RelayLinkLog>();
    onMain([&] { recorder_.attach(signals_); });
  }
  void TearDown() override {
    onMain([&] { releaseAll(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  virtual void releaseAll() {}
  static void settle() { xpal_vclock_advance(0); }
  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }

  // Each link it makes is a ScriptedRelayLink on `log_`, kept as `link_`.
  RelayWorkerLinkFactory scriptedLinkFactory() {
    auto log = log_;
    return [this, log](RelayWorkerLinkCallbacks cb, const RelayConnectionInfo&) {
      auto link = std::make_unique<ScriptedRelayLink>(std::move(cb), log);
      link_ = link.get();
      return link;
    };
  }
  // `f()` on the main queue.
  template <typename F>
  auto read(F f) {
    decltype(f()) v{};
    onMain([&] { v = f(); });
    return v;
  }
  size_t sentCount(const std::string& name) { return read([&] { return log_->worker.count(name); }); }

  CallSignals signals_;
  RelaySignalRecorder recorder_;
  std::shared_ptr<RelayLinkLog> log_;
  ScriptedRelayLink* link_ = nullptr;
};

}  // namespace zorva::rtc::relay_test

#endif  // ZP_TESTS_RTC_MEDIA_RELAY_RIG_H
