// The multipath clients a call makes for itself: with the client-kind switch
// on and no factory handed to the call's controller, the bridge's own
// factory makes a multipath client over the call, which logs in at the fake
// media edge's multipath listener with the call's values and carries the
// call's messages on its media transport. Loopback I/O in real time; the
// virtual clock moves in small steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_multipath_port.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "scripted_multipath_call.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kMpCallUid = 3579;
constexpr uint32_t kMpCid = 93;

class CallVosMultipathPortTest : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_);
    ASSERT_TRUE(listener_->ok());
    onMain([&] {
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{}, [this](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            xpal_value_set_string(s.parameterStore, kVosMultipathClientKey, 0, switchOn_ ? "true" : "false");
            s.createCallManager = scriptedMultipathCallManager(lookupLog_, facility_.get(), shim_, &callManager_);
          });
    });
  }
  void releaseUsers() override { harness_.reset(); }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    listener_.reset();
  }

  CallVosBridge* bridge() {
    return callManager_ == nullptr ? nullptr : dynamic_cast<CallVosBridge*>(callManager_->controller());
  }
  // Joins the call and answers its lookup with the multipath listener.
  void joinThroughTheListener() {
    onMain([&] {
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = kMpCallUid;
      ASSERT_EQ(0, harness_->context->joinChannel(command));
      ASSERT_NE(callManager_, nullptr);
      harness_->context->callSignals().vocsEvent(multipathEdgeAnswer(kMpCid, kMpCallUid, listener_->port()));
    });
  }

  bool switchOn_ = true;
  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  vos_script::LookupLog lookupLog_;
  CallManager* callManager_ = nullptr;
};

// In local access-point mode the edges' proofs are checked against the local
// access point's verification name, which the call's configuration holds.
TEST_F(CallVosMultipathPortTest, ProofHostOfTheLocalAccessPointIsItsVerificationName) {
  joinThroughTheListener();
  ASSERT_TRUE(pump([&] { return bridge() != nullptr; }, 30000));
  onMain([&] {
    CallVosMultipathPort port(*harness_->context, *callManager_, *bridge(), VosClassicEnvironment{},
                              VosMultipathEnvironment{});
    EXPECT_EQ("", port.apServerHost());
    harness_->context->mutableApServerConfig().verifyDomain = "ap.local.test";
    EXPECT_EQ("ap.local.test", port.apServerHost());
  });
}

TEST_F(CallVosMultipathPortTest, TheSwitchMakesAMultipathClientThatJoinsAndCarriesTheCallsMessages) {
  joinThroughTheListener();
  ASSERT_TRUE(pump([&] { return bridge() != nullptr && bridge()->anyJoined(); }, 30000));
  EXPECT_EQ(1u, listener_->sessionCount());
  // The login rode in the session's early data, with the call's values.
  ASSERT_EQ(1u, listener_->earlyData().size());
  EXPECT_FALSE(listener_->earlyData()[0].empty());
  protocol::VosLoginReq login;
  if (edge_.last(protocol::VosLoginReq::kUri, login)) {
    EXPECT_EQ(kMpCallUid, login.uid);
    EXPECT_EQ(kMpCid, login.cid);
  } else {
    EXPECT_EQ(1u, edge_.count(protocol::VosEncryptedLoginReq::kUri));
  }
  onMain([&] { EXPECT_EQ(kMpCid, harness_->context->cid()); });

  // A reliable stream message of the call goes out on the client's media
  // transport (the listener hands every client stream to the edge).
  onMain([&] {
    std::string message = "from the multipath call";
    EXPECT_EQ(0, callManager_->sendStreamMessage(0x8002, 1, message));
  });
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosStreamMessageOrdered::kUri) >= 1; }));
  protocol::VosStreamMessageOrdered sent;
  ASSERT_TRUE(edge_.last(protocol::VosStreamMessageOrdered::kUri, sent));
  EXPECT_EQ(kMpCallUid, sent.uid);
  EXPECT_EQ("from the multipath call", sent.payload);
}

TEST_F(CallVosMultipathPortTest, TheSessionClosedByTheEdgeIsReportedToTheCall) {
  joinThroughTheListener();
  ASSERT_TRUE(pump([&] { return bridge() != nullptr && bridge()->anyJoined(); }, 30000));
  std::vector<int> codes;
  base::SignalReceiver receiver;
  onMain([&] {
    harness_->context->callSignals().vosEvent.connect(&receiver,
                                                     [&](const VosEventData& e) { codes.push_back(e.code); });
  });
  listener_->closeAll();
  ASSERT_TRUE(pump([&] { return std::find(codes.begin(), codes.end(), 131) != codes.end(); }));
  onMain([&] { harness_->context->callSignals().vosEvent.disconnect(&receiver); });
}

TEST_F(CallVosMultipathPortTest, TheCallsSubscriptionsDriveTheStreamStatusTheEdgeReceives) {
  joinThroughTheListener();
  ASSERT_TRUE(pump([&] { return bridge() != nullptr && bridge()->anyJoined(); }, 30000));
  // The full status went out at session start.
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::UserStreamStatusFull::kUri) >= 1; }));
  EXPECT_EQ(0u, edge_.count(protocol::UserStreamStatusInc::kUri));

  // A data stream subscription of the call becomes the user's status bit.
  bool subscribed = false;
  onMain([&] { subscribed = harness_->context->getSubscriptionManager()->subscribeData("2222", 3, true); });
  ASSERT_TRUE(subscribed);
  ASSERT_TRUE(pump([&] {
    return edge_.count(protocol::UserStreamStatusInc::kUri) + edge_.count(protocol::UserStreamStatusFull::kUri) >= 2;
  }));
  bool found = false;
  protocol::UserStreamStatusInc inc;
  protocol::UserStreamStatusFull full;
  if (edge_.last(protocol::UserStreamStatusInc::kUri, inc)) {
    for (const auto& e : inc.modified) found = found || (e.uid == 2222 && (e.status & 0x800u) != 0);
  }
  if (edge_.last(protocol::UserStreamStatusFull::kUri, full)) {
    for (const auto& e : full.entries) found = found || (e.uid == 2222 && (e.status & 0x800u) != 0);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zorva::rtc
