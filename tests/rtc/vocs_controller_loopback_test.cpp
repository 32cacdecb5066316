// A real lookup client inside a call (a call context read through its view)
// asks the fake access point over loopback, and its answer drives the real
// edge-server controller to a join of a scripted edge client. Network I/O in
// real time, timers on the virtual clock, every call on the main queue.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "ap/ap_protocol.h"
#include "call_harness.h"
#include "fakes/vos_call_port.h"
#include "fakes/vos_scripted_client.h"
#include "rtc/call/call_vocs_view.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/params/call_param_keys.h"

namespace zorva::rtc {
namespace {

using vos_script::ScriptedVosClient;
using zorva::testing::FakeLookupAnswer;

class VocsControllerLoopback : public ap::testing::ApLoopbackFixture {
 protected:
  void releaseUsers() override {
    controller_.reset();
    view_.reset();
  }

  CallSignals& bank() { return harness_.context->callSignals(); }

  // Joins the call context, then builds the call's lookup client over it
  // (on the loopback access-point manager) and hands it to the controller.
  void makeCall() {
    kRtcConnectionTimeoutPeriod.write(harness_.store().handle(), 60000);
    onMain([&] {
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = 1234;
      joinResult_ = harness_.context->joinChannel(command);
      VocsEnvironment env;
      env.createClient = [this](ap::IAccessPointVisitor* visitor, const std::string& sid) {
        return manager_->CreateClient(visitor, &ipstack_, "app.test", sid);
      };
      env.appId = [] { return std::string("app.test"); };
      env.clientKindSwitch = [] { return false; };
      view_ = std::make_unique<CallVocsView>(*harness_.context);
      VosController::Hooks hooks;
      hooks.signals = &bank();
      hooks.clientKindSwitch = [] { return false; };
      hooks.makeClassicClient = [this](int index) {
        auto c = std::make_unique<ScriptedVosClient>(index, nullptr, &bank());
        clients_.push_back(c.get());
        return c;
      };
      hooks.lookup = makeCallVocsClient(*harness_.context, *view_,
                                        [this] { return port_.timedOut; }, std::move(env));
      controller_ = std::make_unique<VosController>(port_, std::move(hooks));
    });
  }

  zorva::testing::CallHarness harness_;
  vos_script::RecordingVosCallPort port_;
  std::unique_ptr<CallVocsView> view_;
  std::unique_ptr<VosController> controller_;
  std::vector<ScriptedVosClient*> clients_;
  int joinResult_ = -1;
};

TEST_F(VocsControllerLoopback, LookupAnswerJoinsTheLookedUpServer) {
  FakeLookupAnswer answer;
  answer.serviceId = 1;  // the classic client's service
  answer.cid = 77;
  answer.uid = 1234;
  answer.servers = {{std::string("\x7f\x00\x00\x01", 4), 4001}};
  answer.details = {{4, "login-text"}, {8, "42"}};
  ap_.scriptLookup(answer);
  makeCall();
  ASSERT_EQ(0, joinResult_);
  onMain([&] { bank().joinChannel.emit(zorva::testing::CallHarness::command("")); });
  ASSERT_TRUE(waitOnMain([&] { return !clients_.empty() && !clients_[0]->joins.empty(); }));
  onMain([&] {
    // The answer went through the call context's view.
    EXPECT_EQ(42u, harness_.context->vendorId());
    EXPECT_EQ("login-text", harness_.context->edgeLoginText());
    EXPECT_NE(0u, harness_.context->lookupAnswerTick());
    // The controller joined the looked-up server with the answer's ids.
    ASSERT_EQ(1u, clients_.size());
    ASSERT_EQ(1u, clients_[0]->joins[0].size());
    const ip::sockaddr_t& server = clients_[0]->joins[0][0].remote;
    EXPECT_EQ("127.0.0.1", ip::socketAddressToString(server));
    EXPECT_EQ(4001, ip::addressPort(server));
    EXPECT_EQ(77u, port_.cid);
    EXPECT_EQ(std::vector<uint32_t>{1234}, port_.registered);
    // The client's join success reaches the call manager's side.
    clients_[0]->joined = true;
    clients_[0]->emit(0);
    EXPECT_EQ(std::vector<int>{0}, port_.joinSuccesses);
  });
  const std::vector<ap::ApInnerMessage> asked = ap_.inner(ap::kUniLbsRequestUri);
  ASSERT_FALSE(asked.empty());
  ap::UniLbsRequest request;
  ASSERT_TRUE(ap::unpackApMessage(asked[0].body, request));
  EXPECT_EQ("room", request.channelName);
  EXPECT_EQ(std::vector<uint32_t>{1}, request.serviceIds);
}

TEST_F(VocsControllerLoopback, RefusedLookupFailsTheCall) {
  FakeLookupAnswer answer;
  answer.serviceId = 1;
  answer.code = 14;  // the access point refuses the key
  ap_.scriptLookup(answer);
  makeCall();
  onMain([&] { bank().joinChannel.emit(zorva::testing::CallHarness::command("")); });
  ASSERT_TRUE(waitOnMain([&] { return !port_.failures.empty(); }));
  onMain([&] {
    EXPECT_EQ(std::vector<int>{8}, port_.failures);
    EXPECT_TRUE(clients_.empty());
  });
}

}  // namespace
}  // namespace zorva::rtc
