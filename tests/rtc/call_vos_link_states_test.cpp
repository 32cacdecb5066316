// A real call's connection states over its own classic client, with a seeded
// lossy relay between the client and a relaying media edge on loopback: the
// call connects (3), an edge gone silent puts it into reconnecting (4,
// reason 14) once the link time-out passed, and when the edge answers again
// through 20 % loss the client's rejoin (in the retrying strategy: up to
// three logins 200 ms apart) brings the call back to connected (3, reason
// 15). The call runs on its own timers over the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "classic_relay_call.h"
#include "fakes/fake_media_relay.h"
#include "fakes/lossy_udp_relay.h"
#include "fakes/service_log_capture.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kLinkStatesUid = 4242;
constexpr uint32_t kLinkStatesCid = 66;

class CallVosLinkStates : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    zorva::testing::LossyUdpRelay::Options options;
    options.targetPort = relay_.port();
    options.seed = 20;
    lossy_ = std::make_unique<zorva::testing::LossyUdpRelay>(options);
    ASSERT_NE(lossy_->port(), 0);
    onMain([&] {
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{}, [this](CallContextServices& s) {
            // The call's own main-queue timers, on the virtual clock.
            s.createTimer = nullptr;
            s.createCallManager = testing_classic::scriptedClassicCallManager(
                lookupLog_, manager_, [this] { return environment(); });
          });
    });
  }
  void releaseUsers() override { harness_.reset(); }

  VosClassicEnvironment environment() {
    return testing_classic::classicEnvironment(facility_.get());
  }

  // Advances the virtual clock in 100 ms steps until `done` holds on the
  // main queue; false once `limitMs` passed.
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

  bool sawState(const std::string& state) {
    const auto& events = harness_->events.stateEvents;
    return std::find(events.begin(), events.end(), state) != events.end();
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaRelay relay_;
  std::unique_ptr<zorva::testing::LossyUdpRelay> lossy_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  vos_script::LookupLog lookupLog_;
  CallManager* manager_ = nullptr;
};

TEST_F(CallVosLinkStates, ASilentEdgeReconnectsAndTheRejoinThroughLossConnectsAgain) {
  onMain([&] {
    protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
    command.uid = kLinkStatesUid;
    ASSERT_EQ(0, harness_->context->joinChannel(command));
    ASSERT_NE(manager_, nullptr);
    testing_classic::answerLookupWithEdge(*harness_->context, kLinkStatesUid, kLinkStatesCid,
                                          lossy_->port());
  });
  ASSERT_TRUE(stepUntil([&] { return sawState("state:3/1"); }, 3000));
  const size_t firstLogins = relay_.logins().size();
  EXPECT_EQ(firstLogins, 1u);

  // The edge goes silent: no change while the link time-out runs.
  lossy_->setSilent(true);
  ASSERT_FALSE(stepUntil([&] { return sawState("state:4/14"); }, 3900));
  ASSERT_TRUE(stepUntil([&] { return sawState("state:4/14"); }, 4000));
  onMain([&] { EXPECT_FALSE(sawState("state:3/15")); });

  // It answers again, through 20 % loss each way.
  lossy_->setLoss(0.2);
  lossy_->setSilent(false);
  ASSERT_TRUE(stepUntil([&] { return sawState("state:3/15"); }, 20000));
  EXPECT_GT(relay_.logins().size(), firstLogins);
  EXPECT_GT(lossy_->counts().dropped, 0u);
  onMain([&] {
    const auto& events = harness_->events.stateEvents;
    const auto down = std::find(events.begin(), events.end(), "state:4/14");
    const auto up = std::find(events.begin(), events.end(), "state:3/15");
    EXPECT_LT(down, up);
  });
}

}  // namespace
}  // namespace zorva::rtc
