// The real edge-server controller inside a call: a real call context and
// call manager around it, scripted edge clients and a scripted lookup client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_edge_packets.h"
#include "base/address.h"
#include "base/xpal_wrappers.h"
#include "call_manager_doubles.h"
#include "fakes/vos_scripted_client.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_vos_bridge.h"
#include "vocs_test_support.h"

namespace zorva::testing {
namespace {

using rtc::vos_script::ScriptedVosClient;

class VosControllerBridge : public CallManagerFixture {
 protected:
  template <typename Fn>
  void onMain(Fn fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  // A bridge over the joined call, with scripted clients and lookup.
  void makeBridge(rtc::CallManager& m) {
    rtc::VosController::Hooks hooks;
    hooks.makeClassicClient = [this](int index) {
      auto c = std::make_unique<ScriptedVosClient>(index, nullptr, &context->callSignals());
      clients.push_back(c.get());
      return c;
    };
    hooks.clientKindSwitch = [] { return false; };
    hooks.lookup = std::make_unique<rtc::vos_script::ScriptedLookup>(lookupLog,
                                                                      context->callSignals());
    bridge = rtc::makeCallVosController(*context, m, [&m] { return m.isActivityTimedOut(); },
                                        std::move(hooks));
  }
  void TearDown() override {
    onMain([&] { bridge.reset(); });
    CallManagerFixture::TearDown();
  }

  rtc::vos_script::LookupLog lookupLog;
  std::vector<ScriptedVosClient*> clients;
  std::shared_ptr<rtc::CallVosController> bridge;
};

TEST_F(VosControllerBridge, JoinRunsFromAnAddressListToConnected) {
  start({.withController = false, .startMainQueue = true});
  rtc::CallManager& m = join();
  makeBridge(m);
  rtc::signal::VocsEventData answer;
  answer.cid = 55;
  answer.uid = 42;
  answer.cycleAnswers = 1;
  answer.clientKindFlag = false;
  answer.vosList = {rtc::vos_script::vosServer("203.0.113.5", 4001)};
  onMain([&] { context->callSignals().vocsEvent(answer); });
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(clients[0]->joins.size(), 1u);
  EXPECT_EQ(context->getLocalUid(), 42u);

  onMain([&] {
    clients[0]->joined = true;
    clients[0]->emit(0);
  });
  EXPECT_EQ(m.connectionState(), rtc::kCallConnected);
  EXPECT_EQ(h.events.stateEvents.back(), "state:3/1");
  EXPECT_TRUE(bridge->anyJoined());
  EXPECT_EQ(m.vosPort(), 4001);
  EXPECT_EQ(h.store().text("rtc.joined.vos"), "\"203.0.113.5\"");

  // A lookup error the controller cannot retry fails the call.
  rtc::signal::VocsEventData refused;
  refused.code = 101;
  onMain([&] { context->callSignals().vocsEvent(refused); });
  EXPECT_EQ(h.events.stateEvents.back(), "state:5/8");
}

TEST_F(VosControllerBridge, DefaultCallManagerOwnsTheRealController) {
  start({.withController = false, .startMainQueue = true});
  join();
  std::unique_ptr<rtc::ICallManager> made;
  onMain([&] { made = rtc::createCallManager(*context); });
  auto* real = dynamic_cast<rtc::CallManager*>(made.get());
  ASSERT_NE(real, nullptr);
  auto* owned = dynamic_cast<rtc::CallVosBridge*>(real->controller());
  ASSERT_NE(owned, nullptr);
  // No edge clients can be made yet: neutral answers, no crash.
  EXPECT_FALSE(owned->anyJoined());
  EXPECT_EQ(owned->firstNativeHandle(), -1);
  // The route question goes to the system's route table: loopback leaves
  // through a plain interface.
  EXPECT_FALSE(owned->queryDefaultRoute(ip::parseAddress("127.0.0.1", 4001)).vpn);
  // The multipath-client switch follows the store without a read per frame.
  EXPECT_FALSE(owned->clientKindSwitch());
  onMain([&] { xpal_value_set_string(store(), rtc::kVosMultipathClientKey, 0, "true"); });
  EXPECT_TRUE(owned->clientKindSwitch());
  onMain([&] { xpal_value_set_string(store(), rtc::kVosMultipathClientKey, 0, "false"); });
  EXPECT_FALSE(owned->clientKindSwitch());
  onMain([&] { made.reset(); });
}

// The lookup client the bridge makes by default asks the access point for
// the service of the client kind the controller makes: the multipath
// service (17) when the call's switch is on, the classic one (1) otherwise.
TEST_F(VosControllerBridge, DefaultLookupAsksForTheServiceOfTheSwitchedClientKind) {
  start({.withController = false, .startMainQueue = true});
  rtc::CallManager& m = join();
  for (const bool multipath : {false, true}) {
    SCOPED_TRACE(multipath);
    onMain([&] {
      xpal_value_set_string(store(), rtc::kVosMultipathClientKey, 0, multipath ? "true" : "false");
    });
    auto log = std::make_shared<rtc::vocs_test::VocsApClientLog>();
    rtc::VocsEnvironment lookupEnv;
    lookupEnv.createClient = [log](ap::IAccessPointVisitor*, const std::string&) {
      return ap::ApClientPtr(new rtc::vocs_test::VocsApClientDouble(log));
    };
    lookupEnv.appId = [] { return std::string("app-bridge"); };
    rtc::VosController::Hooks hooks;
    hooks.makeClassicClient = [this](int index) {
      return std::make_unique<ScriptedVosClient>(index, nullptr, &context->callSignals());
    };
    hooks.makeMultipathClient = hooks.makeClassicClient;
    // Neither the hooks nor the lookup environment bring a switch: both
    // follow the call's parameter.
    onMain([&] {
      bridge = rtc::makeCallVosController(*context, m, [&m] { return m.isActivityTimedOut(); },
                                          std::move(hooks), rtc::VosClassicEnvironment{},
                                          rtc::VosMultipathEnvironment{}, std::move(lookupEnv));
    });
    auto* made = dynamic_cast<rtc::CallVosBridge*>(bridge.get());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(multipath, made->clientKindSwitch());
    onMain([&] { context->callSignals().joinChannel(rtc::protocol::CmdJoinChannel{}); });
    ASSERT_FALSE(log->listSends.empty());
    ASSERT_FALSE(log->listSends[0].empty());
    const uint32_t service = multipath ? 17u : 1u;
    EXPECT_EQ(service, log->listSends[0][0].serviceId);
    ap::UniLbsRequest sent;
    ASSERT_TRUE(ap::unpackApMessage(log->listSends[0][0].body, sent));
    EXPECT_EQ(std::vector<uint32_t>{service}, sent.serviceIds);
    onMain([&] { bridge.reset(); });
  }
}

}  // namespace
}  // namespace zorva::testing
