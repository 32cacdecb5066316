// A call-context double: a parameter store with every default, the call's
// media signals, and the subscription manager, uplink state and local media
// state wired as the call context wires them.
#ifndef ZP_TESTS_RTC_FAKE_CALL_CONTEXT_H
#define ZP_TESTS_RTC_FAKE_CALL_CONTEXT_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "call_param_store.h"
#include "rtc/call/audio_uplink_state.h"
#include "rtc/call/call_context_view.h"
#include "rtc/call/call_media_wiring.h"
#include "rtc/call/local_media_state.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/params/call_params.h"
#include "service/engine_call_context.h"

namespace zorva::testing {

// Stands outside FakeCallContext because a nested struct with default member initializers could
// not serve the constructor's "= {}" default argument while the enclosing class is still
// incomplete.
struct FakeCallContextOptions {
  // Runs on the fresh store before the call objects are built.
  std::function<void(int64_t store)> parameters;
  int32_t defaultStreamType = 0;
};

// One object plays both interfaces, so code that takes either view sees the same store, signals
// and uplink state.
class FakeCallContext : public rtc::CallContextView, public rtc::IEngineCallContext {
 public:
  using Options = FakeCallContextOptions;

  explicit FakeCallContext(const Options& options = {}) {
    rtc::writeAudioParameterDefaults(store_.handle());
    rtc::writeVideoParameterDefaults(store_.handle());
    rtc::writeNetworkParameterDefaults(store_.handle());
    rtc::writeGeneralParameterDefaults(store_.handle());
    // Comes after the defaults so that a test's values win, and before the uplink state and the
    // manager are built so that they can see those values from the start.
    if (options.parameters) options.parameters(store_.handle());
    uplink_ = rtc::createCallAudioUplinkState(media_signals_);
    // Built last because it is handed this object, whose isAudioUplinkDisabled() reads uplink_.
    manager_ = rtc::createCallSubscriptionManager(*this, options.defaultStreamType);
  }

  // A call begins / ends.
  void beginCall() { local_media_ = std::make_unique<rtc::LocalMediaState>(*this); }
  // The local media state goes first, while the manager is still as the call left it. The manager
  // is reset in place, so pointers to it stay valid; the uplink state, the store and the uids
  // carry over to the next call.
  void endCall() {
    local_media_.reset();
    manager_->reset();
  }

  int64_t store() const { return store_.handle(); }
  rtc::AudioUplinkState& uplink() { return *uplink_; }
  // Null before beginCall() and after endCall().
  rtc::LocalMediaState* localMedia() { return local_media_.get(); }
  void setUid(const std::string& account, uint32_t uid) { uids_[account] = uid; }
  std::vector<std::tuple<uint32_t, int32_t, int32_t>> streamTypeCalls;

  // CallContextView
  rtc::CallMediaSignals& mediaSignals() override { return media_signals_; }
  int64_t parameterStore() const override { return store_.handle(); }
  bool isAudioUplinkDisabled() const override { return rtc::isAudioUplinkDisabled(uplink_.get()); }
  rtc::SubscriptionManager* getSubscriptionManager() override { return manager_.get(); }
  // An account never given to setUid() yields 0, so 0 stands for unknown; find() keeps the lookup
  // from adding an entry.
  uint32_t getUidByUserAccount(const std::string& account) const override {
    auto it = uids_.find(account);
    return it == uids_.end() ? 0 : it->second;
  }
  // Records the request in call order, repeats included, for tests to compare.
  void notifyStreamTypeListeners(uint32_t uid, int32_t stream_type, int32_t level) override {
    streamTypeCalls.emplace_back(uid, stream_type, level);
  }

  // IEngineCallContext
  rtc::CallContextSignals& signals() override { return engine_signals_; }
  std::string callId() const override { return "call-test"; }
  std::string channelName() const override { return "channel-test"; }
  // Stays false even between beginCall() and endCall().
  bool connected() const override { return false; }
  bool usesLocalApProxy() const override { return false; }
  int elapsedSinceJoin() const override { return rtc::elapsedSinceJoin(join_tick_); }
  // Fixed at 0, whatever setUid() has registered.
  rtc::uid_t getLocalUid() const override { return 0; }
  std::string getLocalUserAccount() const override { return {}; }
  std::string getUserAccountByUid(rtc::uid_t) const override { return {}; }
  rtc::ICallStats* getCallStats() override { return nullptr; }
  void notifyErrorObservers(int, const std::string&) override {}
  int fillCallStatistics(rtc::RtcStats&) override { return -1; }
  void loadConfigFile(const std::string&) override {}

 private:
  CallParamStore store_;
  rtc::CallMediaSignals media_signals_;
  rtc::CallContextSignals engine_signals_;
  std::map<std::string, uint32_t> uids_;
  // Nothing here writes it, so elapsedSinceJoin() is always computed from tick 0.
  uint32_t join_tick_ = 0;
  // Declared after the store and signals, so these three are destroyed before what they were built
  // on: local media first, then the manager, then the uplink state.
  std::unique_ptr<rtc::AudioUplinkState> uplink_;
  std::unique_ptr<rtc::SubscriptionManager> manager_;
  std::unique_ptr<rtc::LocalMediaState> local_media_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_FAKE_CALL_CONTEXT_H
