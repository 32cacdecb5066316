/*
 * Runs engine call contexts against an in-process environment and checks what reaches the
 * application's event handler. Each test builds the environment first, which publishes a parameter
 * store under a connection id and installs itself globally, then an RtcContext with the same id,
 * whose call context is fetched after initialize(). Calls are joined and left on that context, and
 * signals are emitted by hand in place of a network. The recorders note each callback in order, so
 * a missing or doubled event shows up as a different list. Contexts must go before the
 * environment, and the virtual clock is switched off last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "call_param_store.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_parameter.h"
#include "rtc/call/engine_call_context.h"
#include "rtc/params/call_params.h"
#include "service/engine_environment.h"
#include "service/engine_event_forwarder.h"
#include "service/engine_event_handler.h"
#include "service/rtc_context.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// The engine environment of one connection: its store, and the call
// management's call context factory.
class EngineCallEnvironment : public IEngineEnvironment {
 public:
  // The defaults go into the store before its handle is published and before the global
  // environment is set, so whoever finds the store through either route finds it filled.
  explicit EngineCallEnvironment(uint32_t connectionId) : connectionId_(connectionId) {
    writeGeneralParameterDefaults(store_.handle());
    writeAudioParameterDefaults(store_.handle());
    writeVideoParameterDefaults(store_.handle());
    writeNetworkParameterDefaults(store_.handle());
    id_ = std::make_shared<ParameterVfsId>();
    id_->id = store_.handle();
    ParameterVfsIdManager::instance().add(connConfigPath(connectionId), id_);
    // The global takes a bare pointer to this object, and the destructor puts back nullptr rather
    // than an earlier environment, so one instance is meant to live at a time.
    setEngineEnvironment(this);
  }
  ~EngineCallEnvironment() override {
    setEngineEnvironment(nullptr);
    // Runs while store_ is still alive, since members are destroyed after the destructor body: the
    // path stops leading to the handle before the store goes.
    ParameterVfsIdManager::instance().remove(connConfigPath(connectionId_));
  }
  // Answers for its own connection alone: with env(11), asking for 11 gives the shared id and
  // asking for 12 gives null.
  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t connectionId) override {
    return connectionId == connectionId_ ? id_ : nullptr;
  }
  std::string workingDirectory() override { return {}; }
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return nullptr; }
  void setReportType(int) override {}
  int publicProxyType() override { return 0; }
  std::unique_ptr<IEngineCallContext> createCallContext(RtcContext& context) override {
    return createEngineCallContext(context);
  }
  std::string errorDescription(int) override { return {}; }
  commons::IDiagSvr* diagService() override { return nullptr; }

  const testing::CallParamStore& store() const { return store_; }

 private:
  uint32_t connectionId_;
  testing::CallParamStore store_;
  // Carries the store's handle value, not ownership of store_.
  std::shared_ptr<ParameterVfsId> id_;
};

TEST(CallContext, EngineContextCreatesAndDestroysItsCallContext) {
  xpal_vclock_enable(5000, 1700000000000);
  {
    EngineCallEnvironment env(11);
    auto engine = std::make_unique<RtcContext>(EventHandlerConfiguration{}, 11);
    engine->initialize();
    // The engine hands out the interface; the cast reaches the concrete class that joinChannel and
    // callState are called on, and gives null if another implementation was created.
    auto* call = dynamic_cast<CallContext*>(engine->getCallContext());
    ASSERT_NE(nullptr, call);
    EXPECT_STREQ("[CONN-11]", call->getLogTag());
    EXPECT_EQ(engine.get(), call->getRtcContext());
    // Equal handles show that the context works on the environment's store and not on one of its
    // own.
    EXPECT_EQ(env.store().handle(), call->getCallParameters().storeHandle());

    // Has a channel name but neither token nor account. The join that follows on the same context
    // succeeds, so a refusal leaves it joinable.
    protocol::CmdJoinChannel refused;
    refused.channelName = "room";
    EXPECT_EQ(-101, call->joinChannel(refused));

    protocol::CmdJoinChannel cmd;
    cmd.token = "t";
    cmd.channelName = "room";
    cmd.userAccount = "9";
    ASSERT_EQ(0, call->joinChannel(cmd));
    EXPECT_EQ(CallState::IN_CALL, call->callState());
    // The numeric account "9" comes back as uid 9.
    EXPECT_EQ(9u, call->getLocalUid());
    EXPECT_EQ("room", engine->getCallContext()->channelName());
    // The engine context goes during the call: the call is left first.
    engine.reset();
  }
  xpal_vclock_disable();
}

struct UserInfoRecorder : IEngineEventHandler {
  struct Event {
    uint32_t uid;
    std::string account;
    uint32_t length;
    uint32_t b;
    uint32_t c;
  };
  const char* eventHandlerTypeName() const override { return "user-info recorder"; }
  void onEngineEvent14062(uint32_t uid, const char* text, uint32_t a, uint32_t b,
                          uint32_t c) override {
    // The text is copied into a std::string, so the record does not depend on the caller's buffer
    // after the callback; text must not be null here.
    events.push_back({uid, text, a, b, c});
  }
  std::vector<Event> events;
};

// A remote account the call learns reaches the application as its user-info
// event, and nothing does while no handler listens.
TEST(CallContext, LearnedAccountsReachTheApplicationAsUserInfo) {
  xpal_vclock_enable(5000, 1700000000000);
  {
    EngineCallEnvironment env(12);
    UserInfoRecorder app;
    EventHandlerConfiguration configuration;
    // A bare pointer: app is declared before engine, so it is destroyed after it and outlives
    // every callback.
    configuration.eventHandler = &app;
    auto engine = std::make_unique<RtcContext>(configuration, 12);
    engine->initialize();
    auto* call = dynamic_cast<CallContext*>(engine->getCallContext());
    ASSERT_NE(nullptr, call);
    ASSERT_NE(nullptr, call->engineEvents());
    // No channel has been joined, so this path works from initialize() on. "alice" arrives with
    // length 5, and the empty account still produces an event, with length 0.
    call->engineEvents()->onUserAccountUpdated(501, "alice");
    call->engineEvents()->onUserAccountUpdated(502, "");
    ASSERT_EQ(2u, app.events.size());
    EXPECT_EQ(501u, app.events[0].uid);
    EXPECT_EQ("alice", app.events[0].account);
    EXPECT_EQ(5u, app.events[0].length);
    EXPECT_EQ(0u, app.events[0].b);
    EXPECT_EQ(0u, app.events[0].c);
    EXPECT_EQ("", app.events[1].account);
    EXPECT_EQ(0u, app.events[1].length);

    // Shares connection id 12 with the first context, which is still alive. The count staying at 2
    // shows that "bob" was not passed to the other context's handler either.
    auto silent = std::make_unique<RtcContext>(EventHandlerConfiguration{}, 12);
    silent->initialize();
    auto* quiet = dynamic_cast<CallContext*>(silent->getCallContext());
    ASSERT_NE(nullptr, quiet);
    quiet->engineEvents()->onUserAccountUpdated(503, "bob");  // no handler: dropped
    EXPECT_EQ(2u, app.events.size());
  }
  xpal_vclock_disable();
}

struct CallEventRecorder : IEngineEventHandler {
  const char* eventHandlerTypeName() const override { return "call event recorder"; }
  void onUserJoined(uid_t uid, int) override { joined.push_back(uid); }
  void onEngineEvent14022(bool stopped) override { uplinkStopped.push_back(stopped); }
  void onLastmileQuality(int quality) override { lastmile.push_back(quality); }
  std::vector<uid_t> joined;
  std::vector<bool> uplinkStopped;
  std::vector<int> lastmile;
};

// While a call runs, the users it learns of and its audio uplink stopping
// and resuming reach the application, each event once, call after call;
// the call context's own events (the last-mile quality) keep reaching it
// after a call ends.
TEST(CallContext, ACallsUsersAndUplinkReachTheApplicationOncePerEvent) {
  xpal_vclock_enable(5000, 1700000000000);
  {
    EngineCallEnvironment env(13);
    CallEventRecorder app;
    EventHandlerConfiguration configuration;
    configuration.eventHandler = &app;
    auto engine = std::make_unique<RtcContext>(configuration, 13);
    engine->initialize();
    auto* call = dynamic_cast<CallContext*>(engine->getCallContext());
    ASSERT_NE(nullptr, call);
    call->callSignals().peerOnline.emit(500, 10);  // no call yet: nobody listens
    EXPECT_TRUE(app.joined.empty());

    protocol::CmdJoinChannel cmd;
    cmd.token = "t";
    cmd.channelName = "room";
    cmd.userAccount = "9";
    ASSERT_EQ(0, call->joinChannel(cmd));
    call->callSignals().peerOnline.emit(501, 10);
    EXPECT_EQ(std::vector<uid_t>{501}, app.joined);
    // An event marks a crossing between zero and non-zero, not every change: 0 to 6 reports false,
    // 6 to 2 reports nothing, 2 to 0 reports true.
    call->mediaSignals().audioUplinkChanged(0, 6);  // resumed
    call->mediaSignals().audioUplinkChanged(6, 2);  // still up
    call->mediaSignals().audioUplinkChanged(2, 0);  // stopped
    EXPECT_EQ((std::vector<bool>{false, true}), app.uplinkStopped);

    call->leaveChannel();
    call->callSignals().peerOnline.emit(502, 10);  // between calls: nobody listens
    // The second join must listen afresh exactly once. A listener left over from the first call
    // would record 503 twice, and 502 would have appeared as well.
    ASSERT_EQ(0, call->joinChannel(cmd));
    call->callSignals().peerOnline.emit(503, 10);
    EXPECT_EQ((std::vector<uid_t>{501, 503}), app.joined);

    // The first call has ended and the second is running; a single 3 shows that joining again did
    // not add a second listener for this signal.
    engine->getCallContext()->signals().lastmileQuality(3);
    EXPECT_EQ(std::vector<int>{3}, app.lastmile);
    call->leaveChannel();
  }
  xpal_vclock_disable();
}

}  // namespace
}  // namespace zorva::rtc
