// A call's lookup at the fake access point drives the real edge-server
// controller, which makes a real classic client; the client logs in at the
// fake media edge over loopback and the join success reaches the call's
// side. Network I/O in real time, timers on the virtual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "fakes/fake_media_edge.h"
#include "fakes/vos_call_port.h"
#include "rtc/call/call_vocs_view.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/params/call_param_keys.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace {

using zorva::testing::FakeLookupAnswer;

// The classic clients' call: the double's fixed values, with every event
// also emitted on the real call's signal bank, where the controller listens.
class BankedCall : public testing_classic::ClassicCallDouble {
 public:
  BankedCall(transport::TransportFacility* facility, CallSignals& bank)
      : ClassicCallDouble(facility), bank_(bank) {}
  void emitVosEvent(const VosEventData& event) override {
    ClassicCallDouble::emitVosEvent(event);
    bank_.vosEvent.emit(event);
  }

 private:
  CallSignals& bank_;
};

class VosClientEndToEnd : public ap::testing::ApLoopbackFixture {
 protected:
  void releaseUsers() override {
    controller_.reset();
    view_.reset();
    call_.reset();
  }

  CallSignals& bank() { return harness_.context->callSignals(); }

  void makeCall() {
    kRtcConnectionTimeoutPeriod.write(harness_.store().handle(), 60000);
    onMain([&] {
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = 1234;
      joinResult_ = harness_.context->joinChannel(command);
      call_ = std::make_unique<BankedCall>(facility_.get(), bank());
      xpal_value_set_string(call_->store.handle(), "rtc.client_role", 0, "1");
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
      hooks.makeClassicClient = [this](int index) -> std::unique_ptr<VosClientInterface> {
        ++clientsMade_;
        return std::make_unique<VosClient>(*call_, *call_, index, nullptr);
      };
      hooks.lookup = makeCallVocsClient(*harness_.context, *view_,
                                        [this] { return port_.timedOut; }, std::move(env));
      controller_ = std::make_unique<VosController>(port_, std::move(hooks));
    });
  }

  // Advances the virtual clock in 100 ms steps until `done` holds on the
  // main queue or `limitMs` passed.
  bool stepUntil(const std::function<bool()>& done, int limitMs) {
    for (int t = 0; t <= limitMs; t += 100) {
      // Real network I/O settles in real time between virtual steps.
      if (zorva::testing::waitFor(
              [&] {
                bool ok = false;
                onMain([&] { ok = done(); });
                return ok;
              },
              std::chrono::milliseconds(100))) {
        return true;
      }
      xpal_vclock_advance(100);
    }
    return false;
  }

  zorva::testing::FakeMediaEdge edge_;
  zorva::testing::CallHarness harness_;
  vos_script::RecordingVosCallPort port_;
  std::unique_ptr<testing_classic::ClassicCallDouble> call_;
  std::unique_ptr<CallVocsView> view_;
  std::unique_ptr<VosController> controller_;
  int clientsMade_ = 0;
  int joinResult_ = -1;
};

TEST_F(VosClientEndToEnd, LookupThenLoginAtTheEdgeJoinsAndASilentEdgeIsReported) {
  FakeLookupAnswer answer;
  answer.serviceId = 1;
  answer.cid = 77;
  answer.uid = 1234;
  answer.servers = {{std::string("\x7f\x00\x00\x01", 4), edge_.port()}};
  ap_.scriptLookup(answer);
  makeCall();
  ASSERT_EQ(0, joinResult_);
  onMain([&] { bank().joinChannel.emit(zorva::testing::CallHarness::command("")); });
  ASSERT_TRUE(stepUntil([&] { return !port_.joinSuccesses.empty(); }, 3000));
  EXPECT_EQ(1u, edge_.count(protocol::VosLoginReq::kUri));
  onMain([&] {
    EXPECT_EQ(1, clientsMade_);
    EXPECT_EQ(std::vector<int32_t>{0}, call_->events);
    EXPECT_EQ(std::vector<std::string>{zorva::testing::FakeMediaEdge::kWanAddress},
              call_->messages);
  });
  // The edge goes silent: the client reports the lost link to the
  // controller, which hears of it as a client event.
  edge_.setSilent(true);
  ASSERT_TRUE(stepUntil(
      [&] {
        for (int32_t e : call_->events) {
          if (e == 106) return true;
        }
        return false;
      },
      6000));
  onMain([&] {
    bool seen = false;
    for (const std::string& e : port_.clientEvents) seen = seen || e.ends_with(":106");
    EXPECT_TRUE(seen);
  });
  // The controller tries again; once the edge answers, the call is joined
  // again.
  edge_.setSilent(false);
  ASSERT_TRUE(stepUntil([&] { return port_.joinSuccesses.size() >= 2; }, 15000));
}

}  // namespace
}  // namespace zorva::rtc
