// A whole call with nothing scripted inside the library: the call's lookup
// client asks the fake access point, the edge-server controller makes the
// call's own classic client, which logs in at the fake media edge over
// loopback, and the call is then left. The recording reporter sees the
// call's milestones in order. Network I/O in real time, the clients' timers
// on the virtual clock, every call on the main queue.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "base/leave_resender.h"
#include "call_events_doubles.h"
#include "call_harness.h"
#include "call_manager_doubles.h"
#include "fakes/fake_media_relay.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vocs_view.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/params/call_param_keys.h"
#include "stats_doubles.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kClassicEventsUid = 4321;
constexpr uint32_t kClassicEventsCid = 88;

class CallEventsClassicEndToEnd : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    zorva::testing::FakeLookupAnswer answer;
    answer.serviceId = 1;  // the classic client's service
    answer.cid = kClassicEventsCid;
    answer.uid = kClassicEventsUid;
    answer.servers = {{std::string("\x7f\x00\x00\x01", 4), relay_.port()}};
    ap_.scriptLookup(answer);
    env_.interfaces = {"eth0"};
    onMain([&] {
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{}, [this](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            kRtcConnectionTimeoutPeriod.write(s.parameterStore, 60000);
            s.createCallManager = [this](CallContext& context) { return makeManager(context); };
          });
    });
  }
  void releaseUsers() override {
    resender_.reset();
    leaveSenders_.clear();
    harness_.reset();
    view_.reset();
  }

  std::unique_ptr<ICallManager> makeManager(CallContext& context) {
    CallManagerServices ms;
    ms.createController = [this, &context](CallManager& m, CallVosController::TouchFunction,
                                           CallVosController::TimedOutFunction timedOut) {
      VocsEnvironment lookupEnv;
      lookupEnv.createClient = [this](ap::IAccessPointVisitor* visitor, const std::string& sid) {
        return manager_->CreateClient(visitor, &ipstack_, "app.test", sid);
      };
      lookupEnv.appId = [] { return std::string("app.test"); };
      lookupEnv.clientKindSwitch = [] { return false; };
      view_ = std::make_unique<CallVocsView>(context);
      VosController::Hooks hooks;
      hooks.clientKindSwitch = [] { return false; };
      hooks.lookup = makeCallVocsClient(context, *view_, timedOut, std::move(lookupEnv));
      return makeCallVosController(context, m, std::move(timedOut), std::move(hooks),
                                   classicEnvironment());
    };
    ms.sessions = &sessions_;
    ms.statsEnvironment = &stats_;
    ms.wallSeconds = [] { return 1700000000u; };
    ms.callEnded = [](const CallInfoSnapshot&) {};
    ms.keepLeaveRecord = [this](const std::string&, uint32_t, uint32_t,
                                base::LeaveSenderList senders, base::LeaveSenderList,
                                uint16_t) { leaveSenders_ = std::move(senders); };
    ms.eventsEnvironment = &env_;
    auto m = std::make_unique<CallManager>(context, std::move(ms));
    callManager_ = m.get();
    return m;
  }
  VosClassicEnvironment classicEnvironment() {
    VosClassicEnvironment env;
    env.createUdpTransport = [this](transport::INetworkTransportObserver* o) {
      return facility_->CreateUdpTransport(o, false, nullptr, 0);
    };
    env.systemInfo = [] { return std::string("Linux events"); };
    env.localAddress = [] { return std::string("127.0.0.9"); };
    env.processSessionId = [] { return std::string(32, 'E'); };
    return env;
  }

  // The milestones among the recorded events, in order; the state changes
  // as "state<new state>".
  std::vector<std::string> milestones() {
    static const std::set<std::string> kNames = {
        "ConnectionStateChange", "Session", "Vocs", "FirstJoinVosSuccess", "Vos", "ConfigProfile",
        "Quit"};
    std::vector<std::string> seen;
    onMain([&] {
      for (const auto& e : env_.recorder->events) {
        if (!kNames.contains(e.name)) continue;
        seen.push_back(e.name == "ConnectionStateChange" ? "state" + e.text("newState") : e.name);
      }
    });
    return seen;
  }
  bool recorded(const std::string& name) {
    bool found = false;
    onMain([&] {
      for (const auto& e : env_.recorder->events) found = found || e.name == name;
    });
    return found;
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaRelay relay_;
  zorva::testing::EventsEnvironmentDouble env_;
  zorva::testing::FakeStatsEnvironment stats_;
  zorva::testing::SessionMarkersDouble sessions_;
  std::unique_ptr<CallVocsView> view_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  CallManager* callManager_ = nullptr;
  base::LeaveSenderList leaveSenders_;
  std::unique_ptr<base::LeaveResender> resender_;
};

TEST_F(CallEventsClassicEndToEnd, AJoinedAndLeftCallReportsItsMilestonesInOrder) {
  onMain([&] {
    protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
    command.uid = kClassicEventsUid;
    ASSERT_EQ(0, harness_->context->joinChannel(command));
  });
  // The lookup at the access point, the login at the edge, the join.
  ASSERT_TRUE(waitOnMain(
      [&] { return callManager_ != nullptr && callManager_->connectionState() == 3; }));
  ASSERT_EQ(1u, relay_.logins().size());
  EXPECT_EQ(kClassicEventsUid, relay_.logins()[0].uid);
  EXPECT_EQ(kClassicEventsCid, relay_.logins()[0].cid);
  ASSERT_TRUE(recorded("ConfigProfile"));

  std::string callId;
  onMain([&] { callId = harness_->context->callId(); });
  ASSERT_FALSE(callId.empty());
  onMain([&] { EXPECT_EQ(0, harness_->context->leaveChannel()); });
  ASSERT_TRUE(recorded("Quit"));

  EXPECT_EQ(std::vector<std::string>({"state2", "Session", "Vocs", "FirstJoinVosSuccess", "Vos",
                                      "state3", "ConfigProfile", "Quit", "state1"}),
            milestones());
  onMain([&] {
    const auto& r = *env_.recorder;
    // The figures come from the real lookup answer and the real edge.
    EXPECT_EQ(static_cast<int64_t>(kClassicEventsCid), r.last("Vocs").num("cid"));
    EXPECT_NE(std::string::npos, r.last("Vos").text("serverip").find("127.0.0.1"));
    EXPECT_EQ(relay_.port(), r.last("Vos").num("serverPort"));
    EXPECT_EQ(callId, r.last("Quit").text("sid"));
    EXPECT_EQ(1, r.last("Vos").num("success"));
    EXPECT_EQ(0, r.last("Vos").num("ec"));
    EXPECT_NE(std::string::npos, r.last("FirstJoinVosSuccess").text("serverIp").find("127.0.0.1"));
  });
  // Nothing of the call listens once it is over.
  size_t before = 0;
  onMain([&] {
    before = env_.recorder->events.size();
    harness_->context->callSignals().errorReported(5, "late");
    env_.interfacesChanged(1, {"eth1"}, 0);
    EXPECT_EQ(before, env_.recorder->events.size());
  });
}

TEST_F(CallEventsClassicEndToEnd, TheLeaveIsRepeatedToTheEdgeOverTheLeftClientsLink) {
  onMain([&] {
    protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
    command.uid = kClassicEventsUid;
    ASSERT_EQ(0, harness_->context->joinChannel(command));
  });
  ASSERT_TRUE(waitOnMain(
      [&] { return callManager_ != nullptr && callManager_->connectionState() == 3; }));
  onMain([&] { EXPECT_EQ(0, harness_->context->leaveChannel()); });
  size_t before = 0;
  onMain([&] {
    ASSERT_EQ(1u, leaveSenders_.size()) << "the classic client's link";
    // The call and its clients go; their link stays with the leave.
    harness_.reset();
    view_.reset();
    callManager_ = nullptr;
    before = relay_.count(base::VosBroadcastPacket::kUri);
    resender_ = std::make_unique<base::LeaveResender>();
    resender_->add("call", kClassicEventsCid, kClassicEventsUid, std::move(leaveSenders_), {}, 1);
  });
  ASSERT_TRUE(pump([&] {
    return relay_.count(base::VosBroadcastPacket::kUri) >=
           before + static_cast<size_t>(base::LeaveResender::kMaxSends);
  }));
}

}  // namespace
}  // namespace zorva::rtc
