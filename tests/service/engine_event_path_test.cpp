// A connection's engine context and its event forwarder, driven by a call
// context double that raises the call's signals, down to the application's
// connection observers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "service/engine_event_forwarder.h"
#include "service/event_handler_internal.h"
#include "service/legacy_event_proxy.h"
#include "service/rtc_context.h"
#include "service_test_support.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {
namespace {

using ::testing::_;
using testing::FakeCallContext;
using testing::FakeConnection;
using testing::FakeEngineEnvironment;
using ::testing::Field;
using testing::RecordingEngineHandler;
using ::testing::StrEq;

// Used for both the store and the context, since the context finds its store by connection id.
constexpr uint32_t kConnectionId = 7;

// One connection's engine context with a recording handler.
class EngineEventPathTest : public testing::MainQueueFixture {
 protected:
  // The order matters: the store and the network monitor are in place before the context is built
  // and initialized, so the context finds them when it starts.
  void SetUp() override {
    MainQueueFixture::SetUp();
    env_ = std::make_unique<FakeEngineEnvironment>();
    store_ = env_->makeStore(kConnectionId);
    env_->monitor = base::NetworkMonitor::create();
    context_ =
        std::make_unique<RtcContext>(EventHandlerConfiguration{&handler_, false}, kConnectionId);
    context_->initialize();
    // The cast holds because the fake environment supplies the call context. This pointer and the
    // forwarder belong to the context, so a test must not use them once context_ is reset.
    call_ = static_cast<FakeCallContext*>(context_->getCallContext());
    forwarder_ = context_->getEngineEventHandler();
  }
  void TearDown() override {
    // The context goes first, while the environment it was built on still exists; the main queue
    // of the base fixture goes last.
    context_.reset();
    env_.reset();
    MainQueueFixture::TearDown();
  }

  void setParam(const char* key, const char* json) {
    ASSERT_GE(xpal_value_set_string(store_, key, 0, json), 0);
  }
  // Returns the calls since the last take and leaves the list empty, so each comparison covers
  // just the step before it.
  std::vector<std::string> takeCalls() { return std::exchange(handler_.calls, {}); }

  std::unique_ptr<FakeEngineEnvironment> env_;
  int64_t store_ = 0;
  // Declared before context_, so the handler outlives the context that holds a pointer to it.
  RecordingEngineHandler handler_;
  std::unique_ptr<RtcContext> context_;
  FakeCallContext* call_ = nullptr;
  EngineEventHandler* forwarder_ = nullptr;
};

// The repeated connected state yields neither a second state change nor a second join. The room,
// 42 and 120 are the fake call's channel, uid and elapsed time.
TEST_F(EngineEventPathTest, ConnectedTwiceInOneEpisodeReportsOneJoinSuccess) {
  forwarder_->onConnectionStateChanged(kConnectionStateConnecting, 0);
  forwarder_->onConnectionStateChanged(kConnectionStateConnected, 1);
  forwarder_->onConnectionStateChanged(kConnectionStateConnected, 1);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"onConnectionStateChanged(2,0)",
                                                   "onConnectionStateChanged(3,1)",
                                                   "onJoinChannelSuccess(room,42,120)"}));
  EXPECT_EQ(EngineEventHandler::kJoined, forwarder_->joinState());
}

TEST_F(EngineEventPathTest, ReconnectingThenConnectedIsARejoin) {
  forwarder_->onConnectionStateChanged(kConnectionStateConnected, 1);
  forwarder_->onConnectionStateChanged(kConnectionStateReconnecting, 16);
  // A changed elapsed time shows that the value is read from the call when the notification is
  // made: the join reported 120 and the rejoin reports 4500.
  call_->elapsed = 4500;
  forwarder_->onConnectionStateChanged(kConnectionStateConnected, 2);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "onConnectionStateChanged(3,1)", "onJoinChannelSuccess(room,42,120)",
                             "onConnectionStateChanged(4,16)", "onConnectionStateChanged(3,2)",
                             "onRejoinChannelSuccess(room,42,4500)"}));
  // Disconnected starts a new episode: the next connected is a join again.
  forwarder_->onConnectionStateChanged(kConnectionStateDisconnected, 5);
  forwarder_->onConnectionStateChanged(kConnectionStateConnected, 1);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"onConnectionStateChanged(1,5)",
                                                   "onConnectionStateChanged(3,1)",
                                                   "onJoinChannelSuccess(room,42,4500)"}));
}

// A local proxy takes precedence over the facility type: the last row has type 2 in the
// environment but reports 3, with the address from the parameter. Without a local proxy the type
// is passed on as 2 and the address stays empty, although the parameter is set.
TEST_F(EngineEventPathTest, ProxyConnectedFollowsJoinOnlyWhenAProxyIsInUse) {
  struct Row {
    bool localApProxy;
    int facilityType;
    const char* expected;  // "" when no proxy notification
  };
  setParam("rtc.joined.vos", "\"10.1.2.3:4000\"");
  const Row rows[] = {
      {false, 0, ""},
      {false, 2, "onProxyConnected(room,42,2,,120)"},
      {true, 2, "onProxyConnected(room,42,3,10.1.2.3:4000,120)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    call_->localApProxy = row.localApProxy;
    env_->proxyType = row.facilityType;
    // Ends the previous row's episode. Without this, connected would repeat the current state from
    // the second row on and report nothing.
    forwarder_->onConnectionStateChanged(kConnectionStateDisconnected, 0);
    takeCalls();
    forwarder_->onConnectionStateChanged(kConnectionStateConnected, 1);
    std::vector<std::string> calls = takeCalls();
    // Entry 0 is the state change, entry 1 the join and entry 2 the proxy notification, if there
    // is one. The check stops the test before it indexes a list that is too short.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("onJoinChannelSuccess(room,42,120)", calls[1]);
    EXPECT_EQ(row.expected, calls.size() > 2 ? calls[2] : "");
  }
}

TEST_F(EngineEventPathTest, EdgeServiceErrorsBecomeErrorsOnTheMainQueue) {
  testing::ServiceLogCapture log;
  // The signals are raised inside a main queue task. The errors are posted, not delivered at once,
  // so the handler must still be empty when this task ends.
  onMain([&] {
    call_->signals().vosEvent.emit(VosEventInfo{119});
    call_->signals().vocsEvent.emit(VocsEventInfo{104});
    call_->signals().vocsEvent.emit(VocsEventInfo{101});
    // Code 0 leaves no trace in the three lists below, while 104 appears in the log alone.
    call_->signals().vosEvent.emit(VosEventInfo{0});
    EXPECT_TRUE(handler_.calls.empty());  // posted behind this task
  });
  // Runs the posted error tasks; the lists below stay empty until then.
  runMainQueue();
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"onError(119,)", "onError(101,)"}));
  EXPECT_EQ(call_->stats.errors, (std::vector<int>{119, 101}));
  // The error observer gets a descriptive text, whereas the handler got an empty message for the
  // same codes.
  EXPECT_EQ(call_->errorObserverCalls,
            (std::vector<std::string>{"119:text of 119", "101:text of 101"}));
  EXPECT_EQ(1, log.count("onVocsEvent err_code: 104"));
}

TEST_F(EngineEventPathTest, TokenErrorsAlsoRequestAToken) {
  onMain([&] {
    forwarder_->onError(110, "expired");
    forwarder_->onError(5, nullptr);  // translated for the handler
    forwarder_->onError(2, "x");      // counted, not reported
  });
  runMainQueue();
  // Code 110 produces two calls, the error first and the token request after it. The null message
  // arrives as empty text.
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"onError(110,expired)", "onRequestToken()", "onError(4,)"}));
  // The statistics keep the codes as given: 5 is counted as 5 though the handler saw 4, and 2 is
  // counted though the handler saw nothing.
  EXPECT_EQ(call_->stats.errors, (std::vector<int>{110, 5, 2}));

  onMain([&] { forwarder_->onEncryptionError(2); });
  runMainQueue();
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"onEncryptionError(2)"});
}

TEST_F(EngineEventPathTest, ErrorTasksOutlivingTheForwarderDoNothing) {
  onMain([&] {
    // Both calls only post a task. The context, and the forwarder with it, is destroyed before
    // this task ends, so the posted ones run with the forwarder gone and have to notice that.
    forwarder_->onError(110, "late");
    forwarder_->onEncryptionError(1);
    context_.reset();
  });
  runMainQueue();
  EXPECT_TRUE(handler_.calls.empty());
}

TEST_F(EngineEventPathTest, AStopMutesEveryForwardTheQueuedErrorsIncluded) {
  // Both groups of signals are connected first, so the silence below comes from the stop and not
  // from a signal nobody listens to.
  forwarder_->connectCallSignals();
  forwarder_->connectCallManagerSignals();
  onMain([&] {
    forwarder_->onError(110, "queued");
    forwarder_->onEncryptionError(1);
    // The two errors above are already queued. They stay silent as well, so the stop has to be
    // checked when a task runs and not just when it is posted.
    forwarder_->notifyStopping(true);
    // Direct forwards, signals and the engine parts' own path after the stop.
    forwarder_->onConnectionStateChanged(kConnectionStateConnected, 1);
    forwarder_->forwardQosUpdated(5, 1, 2);
    forwarder_->onTokenPrivilegeWillExpire("t");
    call_->signals().userJoined.emit(9, 10);
    call_->signals().lastmileQuality.emit(3);
    // Engine parts that fetch the dispatcher themselves get null while stopped, which closes the
    // path that goes around the forwarder's own methods.
    EXPECT_EQ(nullptr, forwarder_->eventHandlerInternal());
  });
  runMainQueue();
  EXPECT_TRUE(handler_.calls.empty());
  EXPECT_TRUE(call_->errorObserverCalls.empty());
  // Unmuted, the forwarder delivers again.
  onMain([&] {
    // Takes the stop back. What was sent in between is not delivered later: the single quality
    // call below is the whole list.
    forwarder_->notifyStopping(false);
    forwarder_->forwardQosUpdated(5, 1, 2);
  });
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"onQosUpdated(5,1,2)"});
}

// The delivered delay is the sum of the two in the signal, 100 + 20 = 120, and the loss is passed
// on beside the quality derived from it.
TEST_F(EngineEventPathTest, AudioQualityNeedsItsParameterAndMapsLossToQuality) {
  forwarder_->connectCallManagerSignals();
  call_->signals().audioQuality.emit(AudioQualityInfo{5, 100, 20, 0});
  EXPECT_TRUE(takeCalls().empty());  // "che.audio.quality_indication" absent

  setParam("che.audio.quality_indication", "true");
  // The samples sit on both sides of the limits: 10 still gives 2 and 11 gives 3, 30 gives 3 and
  // 31 gives 4, 50 gives 4 and 51 gives 5. No loss gives 1.
  const uint16_t losses[] = {0, 10, 11, 30, 31, 50, 51};
  const int qualities[] = {1, 2, 3, 3, 4, 4, 5};
  for (size_t i = 0; i < std::size(losses); ++i) {
    call_->signals().audioQuality.emit(AudioQualityInfo{5, 100, 20, losses[i]});
    EXPECT_EQ(testing::callText("onAudioQualityIndication", 5, qualities[i], 120, losses[i]),
              handler_.last());
  }
  // The parameter is looked up again when a signal arrives, so switching it off takes effect on a
  // connected forwarder.
  setParam("che.audio.quality_indication", "false");
  handler_.calls.clear();
  call_->signals().audioQuality.emit(AudioQualityInfo{5, 100, 20, 0});
  EXPECT_TRUE(handler_.calls.empty());
}

TEST_F(EngineEventPathTest, CallSignalsReachTheHandlerUntilTheCallEnds) {
  // Initialization alone connects the call signals but not the call manager ones. This join is
  // therefore lost, while the lastmile quality raised next is delivered.
  call_->signals().userJoined.emit(9, 10);  // call manager signals not yet connected
  call_->signals().lastmileQuality.emit(3);
  forwarder_->connectCallManagerSignals();
  call_->signals().userJoined.emit(9, 10);
  call_->signals().dataStreamReport.emit(DataStreamReportInfo{9, 2, 3, 4, 5});
  call_->signals().userOffline.emit(9, 1);
  // From here on a user going offline is not reported, but the network change still is, as it
  // comes from the monitor and does not depend on the connected state.
  call_->isConnected = false;
  call_->signals().userOffline.emit(9, 2);  // only while connected
  env_->monitor->networkTypeChanged.emit(false, 1, 2);
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"onLastmileQuality(3)", "onUserJoined(9,10)",
                                      "onDataStreamReport(9,2,3,4,5)", "onUserOffline(9,1)",
                                      "onNetworkTypeChanged(2)"}));

  // Despite its name this also cuts the call manager signals: the user joined below stays silent
  // too.
  forwarder_->disconnectCallSignals();
  call_->signals().lastmileQuality.emit(3);
  call_->signals().userJoined.emit(9, 10);
  call_->signals().vosEvent.emit(VosEventInfo{119});
  // The error signal would only have posted a task, so the queue must run before an empty list
  // proves anything.
  runMainQueue();
  EXPECT_TRUE(handler_.calls.empty());
}

// These methods deliver at once and need no connected signal or main queue task. The token warning
// can be passed as a C string or as a std::string, and both end in the same notification.
TEST_F(EngineEventPathTest, DirectForwardersAndTheTwoTokenEntryPoints) {
  const AudioVolumeInfo speakers[1] = {{3, 4, 1, 0.5}};
  forwarder_->forwardQosUpdated(1, 2, 3);
  forwarder_->forwardAudioVolumeIndication(speakers, 1, 9);
  forwarder_->forwardClientRoleChanged(1, 2, ClientRoleOptions{1});
  forwarder_->forwardDataStreamMessage(4, 5, "data", 4, 6);
  forwarder_->onTokenPrivilegeWillExpire("t1");
  forwarder_->onTokenPrivilegeWillExpire(std::string("t2"));
  forwarder_->forwardLocalUserRegistered(8, "dan");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "onQosUpdated(1,2,3)", "onAudioVolumeIndication(1,9,[3:4:1:0.5])",
                             "onClientRoleChanged(1,2,1)", "onDataStreamMessage(4,5,data,4,6)",
                             "onTokenPrivilegeWillExpire(t1)", "onTokenPrivilegeWillExpire(t2)",
                             "onLocalUserRegistered(8,dan)"}));
  // The result tells whether a registration was removed: 1 the first time, 0 when none is left.
  EXPECT_EQ(1, forwarder_->unregisterEventHandler(&handler_));
  EXPECT_EQ(0, forwarder_->unregisterEventHandler(&handler_));
}

TEST_F(EngineEventPathTest, WithoutAnEventHandlerEventsAreDroppedButErrorsStillCounted) {
  // A default configuration has no handler, so there is no dispatcher to fetch and each forward
  // below has to cope with null. Error counting does not depend on a dispatcher.
  RtcContext bare(EventHandlerConfiguration{}, kConnectionId);
  bare.initialize();
  auto* call = static_cast<FakeCallContext*>(bare.getCallContext());
  EngineEventHandler* forwarder = bare.getEngineEventHandler();
  EXPECT_EQ(nullptr, forwarder->eventHandlerInternal());
  onMain([&] {
    forwarder->onConnectionStateChanged(kConnectionStateConnected, 1);
    forwarder->connectCallManagerSignals();
    call->signals().userJoined.emit(1, 1);
    forwarder->onError(110, nullptr);
  });
  runMainQueue();
  EXPECT_EQ(call->stats.errors, std::vector<int>{110});
  EXPECT_EQ(0, forwarder->unregisterEventHandler(&handler_));
}

TEST_F(EngineEventPathTest, AHandlerMayEndTheConnectionWhileItIsTold) {
  struct Ender : RecordingEngineHandler {
    std::unique_ptr<RtcContext>* context;
    void onConnectionStateChanged(CONNECTION_STATE_TYPE s, int r) override {
      // Records first; the reset in the next statement destroys the context and the forwarder
      // while their call is still running.
      RecordingEngineHandler::onConnectionStateChanged(s, r);
      context->reset();
    }
  } ender;
  ender.context = &context_;
  // Registered behind handler_, so handler_ has been told of the state change before the context
  // is destroyed. Connected normally yields a join after it, which must not follow here.
  forwarder_->eventHandlerInternal()->registerEventHandler(&ender, false);
  forwarder_->onConnectionStateChanged(kConnectionStateConnected, 1);
  EXPECT_EQ(nullptr, context_);
  // The join success after the state change is not sent by a dead forwarder.
  EXPECT_EQ(handler_.calls, std::vector<std::string>{"onConnectionStateChanged(3,1)"});
}

// ---- the engine context -----------------------------------------------------------------

TEST_F(EngineEventPathTest, InitializeLoadsTheConfigurationAndHandsOnTheReportType) {
  // These results come from the initialize call in the fixture's SetUp.
  EXPECT_EQ(call_->loadedFrom, std::vector<std::string>{"/work/dir"});
  EXPECT_EQ(env_->reportTypes, std::vector<int>{0});  // absent: 0

  // The store is not part of the context, so this value survives the release and the second
  // initialize reads it.
  setParam("rtc.report_type", "2");
  context_->release();
  context_->release();  // harmless
  EXPECT_EQ(nullptr, context_->getCallContext());
  context_->initialize();
  EXPECT_NE(nullptr, context_->getCallContext());
  // One call from SetUp and one from the second initialize. The fixture's call_ still points to
  // the first, which the context has given up, so it is not used from here on.
  EXPECT_EQ(2, env_->callsCreated);
  EXPECT_EQ(env_->reportTypes, (std::vector<int>{0, 2}));
}

TEST_F(EngineEventPathTest, ParameterDocumentsWriteOnlyKeysTheStoreHolds) {
  setParam("rtc.known", "1");
  commons::JsonValue doc("{\"rtc.known\": 5, \"rtc.unknown\": \"x\"}");
  context_->onSetParameters(doc, 50);
  EXPECT_EQ(5, commons::readParamInt("rtc.known", store_));
  // The key holds JSON text as a string. Writing the number 5 keeps that type, and reading it back
  // as an integer still gives 5.
  EXPECT_EQ(XPAL_VALUE_STRING, xpal_kobj_type(store_, "rtc.known"));
  // A negative type means the key is absent: the document did not create it.
  EXPECT_LT(xpal_kobj_type(store_, "rtc.unknown"), 0);

  // Only a JSON object is accepted. An array is valid JSON but gives the same -2 as text that does
  // not parse.
  EXPECT_EQ(-2, context_->setParametersByTds("[1, 2]", 0, false));
  EXPECT_EQ(-2, context_->setParametersByTds("not json", 0, false));
  EXPECT_EQ(0, context_->setParametersByTds("{\"rtc.known\": 6}", 0, false));
  EXPECT_EQ(6, commons::readParamInt("rtc.known", store_));
}

TEST_F(EngineEventPathTest, ATracedRemoteConfigurationCallIsLogged) {
  struct Lines : tracer::IApiLogLineSink {
    std::vector<std::string> lines;
    void writeApiLine(int, const std::string& line) override { lines.push_back(line); }
  } sink;
  setParam("rtc.known", "1");
  // The logger keeps a pointer to a local object, so it must be cleared before the test returns.
  // That happens ahead of the ASSERT below, which would leave the function early on failure.
  tracer::ApiLogger::setLineSinkForTest(&sink);
  EXPECT_EQ(0, context_->setParametersByTds("{\"rtc.known\": 3}", 0, true));
  EXPECT_EQ(0, context_->setParametersByTds("{\"rtc.known\": 4}", 0, false));
  tracer::ApiLogger::setLineSinkForTest(nullptr);
  // Just the call whose last argument is true writes a line; the other one changes the parameter
  // without a trace.
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_NE(std::string::npos, sink.lines[0].find("setParametersByTds"));
  EXPECT_NE(std::string::npos, sink.lines[0].find("rtc.known"));
}

TEST(RtcContextWithoutStore, LogsTheMissingStoreOnceAndStillWorks) {
  testing::ServiceLogCapture log;
  FakeEngineEnvironment env;  // no store for the connection
  RtcContext context(EventHandlerConfiguration{}, 99);
  context.initialize();
  EXPECT_NE(nullptr, context.getCallContext());
  EXPECT_EQ(1, log.count("[RtcContext] failed to get vfs id. connectionId:99"));
  commons::JsonValue doc("{\"a\": 1}");
  // The document is a proper object, yet without a store there is nothing to write to, so the
  // result is the same -2. The report type falls back to 0.
  EXPECT_EQ(-2, context.onSetParameters(doc, 50));
  EXPECT_EQ(env.reportTypes, std::vector<int>{0});
}

TEST(RtcContextWithoutStore, ParameterLinesNeverCarryASecretValue) {
  testing::ServiceLogCapture log;
  FakeEngineEnvironment env;
  RtcContext context(EventHandlerConfiguration{}, 98);
  // Two keys whose values must stay out of the log, and one ordinary key that shows the document
  // itself was logged.
  commons::JsonValue doc(
      "{\"rtc.encryption.master_key\": \"k3y-material\", \"rtc.token\": \"t0ken\", "
      "\"rtc.visible\": 7}");
  context.onSetParameters(doc, 50);
  const std::vector<std::string> lines = log.lines();
  // Without this flag the test would pass when no parameter line was logged at all, since the
  // checks in the loop would not run.
  bool sawLine = false;
  for (const std::string& line : lines) {
    if (line.find("onSetParameters") == std::string::npos) continue;
    sawLine = true;
    EXPECT_EQ(std::string::npos, line.find("k3y-material")) << line;
    EXPECT_EQ(std::string::npos, line.find("t0ken")) << line;
    EXPECT_NE(std::string::npos, line.find("rtc.visible")) << line;
  }
  EXPECT_TRUE(sawLine);
}

// ---- the whole path, from the call's signals to the application ----------------------

class MockObserver : public IRtcConnectionObserver {
 public:
  // The mocks cover the callbacks expected below. The strict wrapper turns an unexpected call to
  // one of them into a failure, so the dropped error is checked without an expectation of its own.
  MOCK_METHOD(void, onConnected, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onConnecting, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onReconnecting, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onReconnected, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onConnectionLost, (const ConnectionInfo&), (override));
  MOCK_METHOD(void, onConnectionFailure, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onUserJoined, (user_id_t), (override));
  MOCK_METHOD(void, onError, (int, const char*), (override));
  MOCK_METHOD(void, onTokenPrivilegeDidExpire, (), (override));
};

// Runs the full chain: a call signal or state change enters the forwarder, goes through the
// dispatcher to the proxy, and the proxy turns it into connection observer callbacks.
TEST_F(EngineEventPathTest, SignalsOfTheCallReachTheConnectionObservers) {
  FakeConnection connection;
  LegacyEventProxy proxy(&connection);
  ::testing::StrictMock<MockObserver> observer;
  proxy.observers()->add(&observer);
  RtcContext context(EventHandlerConfiguration{&proxy, false}, kConnectionId);
  context.initialize();
  // The proxy is built on the connection before a context exists, so the call context is supplied
  // through this function afterwards and looked up each time it is called.
  connection.callContextSource = [&context] { return context.getCallContext(); };
  auto* call = static_cast<FakeCallContext*>(context.getCallContext());
  // The application sees accounts, not numbers: uid 1001 must reach the observer as "carol".
  call->accounts[1001] = "carol";
  EngineEventHandler* forwarder = context.getEngineEventHandler();
  forwarder->connectCallManagerSignals();

  {
    ::testing::InSequence order;
    EXPECT_CALL(observer, onConnecting(_, 0));
    // The local user id must already be filled in when onConnected arrives. The matcher tests the
    // string holder before it reads the text.
    EXPECT_CALL(observer, onConnected(Field(&ConnectionInfo::localUserId,
                                         ::testing::Truly([](const util::AString& s) {
                                           return s && std::string(s->c_str()) == "alice";
                                         })),
                                   1));
    EXPECT_CALL(observer, onUserJoined(StrEq("carol")));
    // One reconnecting state yields two callbacks, the loss first. The following connected state
    // becomes onReconnected with reason 15, not the 2 the engine gave.
    EXPECT_CALL(observer, onConnectionLost(_));
    EXPECT_CALL(observer, onReconnecting(_, 16));
    EXPECT_CALL(observer, onReconnected(_, 15));
    EXPECT_CALL(observer, onConnectionFailure(_, 3));
    EXPECT_CALL(observer, onError(119, StrEq("")));
    EXPECT_CALL(observer, onError(4, StrEq("bad")));
    // Code 110 makes the forwarder request a token, which the observer sees as an expired token
    // right after the error.
    EXPECT_CALL(observer, onError(110, StrEq("")));
    EXPECT_CALL(observer, onTokenPrivilegeDidExpire());
  }
  onMain([&] {
    forwarder->onConnectionStateChanged(kConnectionStateConnecting, 0);
    forwarder->onConnectionStateChanged(kConnectionStateConnected, 1);
    call->signals().userJoined.emit(1001, 50);
    forwarder->onConnectionStateChanged(kConnectionStateReconnecting, 16);
    forwarder->onConnectionStateChanged(kConnectionStateConnected, 2);
    forwarder->onConnectionStateChanged(kConnectionStateFailed, 3);
    call->signals().vosEvent.emit(VosEventInfo{119});
    forwarder->onError(5, "bad");
    forwarder->onError(2, "dropped");
    call->signals().vocsEvent.emit(VocsEventInfo{110});
  });
  // The state changes and the joined user were delivered inside the task; the errors were posted.
  // Their expectations, last in the sequence, are met here.
  runMainQueue();

  EXPECT_EQ("alice", connection.localUserId);
  EXPECT_EQ(1u, connection.failureTicks.size());
  // The states as numbers: connecting, connected, reconnecting, connected again and failed.
  EXPECT_EQ(connection.stateLog, (std::vector<int>{2, 3, 4, 3, 5}));
}

}  // namespace
}  // namespace zorva::rtc
