// A whole call with a real call manager: joined, accepted by an edge server
// and left, with the lookup answer and the edge client's join result
// emitted by doubles of the lookup client and the edge client. The recording
// reporter sees the call's milestones in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_records.h"
#include "base/address.h"
#include "call_events_doubles.h"
#include "call_manager_doubles.h"

namespace zorva::testing {
namespace {

class CallEventsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::CallContextServices s;
    s.connectionId = 7;
    s.parameterStore = h.store().handle();
    s.events = &h.events;
    s.preAllocator = &h.preAllocator;
    s.userAccounts = &h.accounts;
    s.createCallManager = [this](rtc::CallContext& context) {
      rtc::CallManagerServices ms;
      ms.createController = [this](rtc::CallManager&, rtc::CallVosController::TouchFunction,
                                   rtc::CallVosController::TimedOutFunction) {
        return std::make_shared<ControllerDouble>(controllerLog);
      };
      ms.sessions = &sessions;
      ms.statsEnvironment = &stats;
      ms.createTimer = [this](std::function<void()> cb, uint32_t ms2) {
        return timers.make(std::move(cb), ms2);
      };
      ms.wallSeconds = [] { return 1700000000u; };
      ms.callEnded = [](const rtc::CallInfoSnapshot&) {};
      ms.keepLeaveRecord = [](const std::string&, uint32_t, uint32_t, base::LeaveSenderList,
                              base::LeaveSenderList, uint16_t) {};
      ms.eventsEnvironment = &env;
      auto m = std::make_unique<rtc::CallManager>(context, std::move(ms));
      manager = m.get();
      return m;
    };
    s.createTimer = [this](std::function<void()> cb, uint32_t ms) {
      return timers.make(std::move(cb), ms);
    };
    s.appId = [] { return std::string("appid0123456789"); };
    s.serviceCallId = [] { return std::string("service-sid"); };
    context = std::make_unique<rtc::CallContext>(std::move(s));
  }
  void TearDown() override { context.reset(); }

  CallHarness h;
  FakeStatsEnvironment stats;
  ControllerLog controllerLog;
  SessionMarkersDouble sessions;
  ClockTimers timers;
  EventsEnvironmentDouble env;
  std::unique_ptr<rtc::CallContext> context;
  rtc::CallManager* manager = nullptr;
};

TEST_F(CallEventsEndToEndTest, JoinedAndLeftCallReportsItsMilestonesInOrder) {
  env.interfaces = {"eth0", "wlan0"};
  auto command = CallHarness::command("42");
  ASSERT_EQ(0, context->joinChannel(command));
  ASSERT_NE(nullptr, manager);
  ASSERT_NE(nullptr, manager->callEvents());
  timers.advance(120);

  // The lookup client's answer.
  const ip::sockaddr_t ap = ip::makeIpv4SocketAddress("127.0.0.1", 8443);
  rtc::signal::VocsEventData answer;
  answer.cid = 321;
  answer.serverAddress = &ap;
  answer.totalAnswers = 1;
  answer.cycleAnswers = 1;
  answer.responseTime = 60;
  context->callSignals().vocsEvent(answer);
  timers.advance(200);

  // The edge client's join success, then the controller's reaction.
  const ip::sockaddr_t edge = ip::makeIpv4SocketAddress("127.0.0.1", 4001);
  rtc::VosEventData joined;
  joined.firstJoin = manager->joinSuccessTick() == 0;
  joined.elapsedMs = 320;
  joined.server = &edge;
  context->callSignals().vosEvent(joined);
  manager->onVosClientEvent(1, 0);
  manager->onJoinChannelSuccess(0);

  // The call context's access-point report reaches the same reporter.
  ap::ApResponse response;
  response.elapsedMs = 44;
  response.server = ap;
  context->reportApEvent(response);
  EXPECT_EQ(44, env.recorder->last("APEvent").num("responseTime"));
  EXPECT_EQ(context->callId(), env.recorder->last("APEvent").text("sid"));

  ASSERT_EQ(0, context->leaveChannel());

  const std::set<std::string> milestones = {"ConnectionStateChange", "Session", "Vocs",
                                            "FirstJoinVosSuccess",   "Vos",     "ConfigProfile",
                                            "Quit"};
  std::vector<std::string> seen;
  for (const auto& e : env.recorder->events) {
    if (!milestones.contains(e.name)) continue;
    seen.push_back(e.name == "ConnectionStateChange" ? "state" + e.text("newState") : e.name);
  }
  EXPECT_EQ(std::vector<std::string>({"state2", "Session", "Vocs", "FirstJoinVosSuccess", "Vos",
                                      "state3", "ConfigProfile", "Quit", "state1"}),
            seen);
  // The join also reported the interfaces, right after the session.
  EXPECT_EQ("eth0;wlan0", env.recorder->last("NetworkInterfacesChange").text("ifconfig"));
  EXPECT_EQ(321, env.recorder->last("Vocs").num("cid"));
  EXPECT_EQ(1, env.recorder->last("Vos").num("channelCount"));
  EXPECT_EQ(320, env.recorder->last("Vos").num("elapse"));
  EXPECT_EQ(0, env.recorder->last("ConfigProfile").num("elapse"));

  // Nothing listens once the call is over.
  const size_t before = env.recorder->events.size();
  env.interfacesChanged(1, {"eth1"}, 0);
  env.proxyChanged(0, 5, "p", 0, "w");
  context->callSignals().errorReported(5, "late");
  EXPECT_EQ(before, env.recorder->events.size());
}

}  // namespace
}  // namespace zorva::testing
