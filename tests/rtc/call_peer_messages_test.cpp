// Peer messages between real calls (call context, call manager, controller
// and edge client each), three users in one channel at a relaying edge on
// loopback: the classic edge (FakeMediaRelay) or the multipath listener
// (FakeMediaEdgeNyt). A message the connection hands its call reaches the
// addressed user's call only, with its sender and the low byte of its type,
// at the peer-message sink the connection registered; on the multipath
// client types 1, 2, 3 and 6 travel on the control stream. Network I/O in
// real time; the virtual clock moves in small steps; the calls' timers are
// manual.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "classic_relay_call.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/fake_media_relay.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_multipath_port.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "rtc/signaling/vos_controller.h"
#include "rtc/signaling/vos_media_messages.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kCpmCid = 64;
constexpr uint32_t kCpmUidA = 3001;
constexpr uint32_t kCpmUidB = 3002;
constexpr uint32_t kCpmUidC = 3003;

using CpmReceived = std::tuple<uint32_t, uint8_t, std::string>;  // sender, type, payload

// The connection's receiver of the call's peer messages.
class CpmSink : public PeerMessageSink {
 public:
  void onPeerMessage(ReceivedPeerMessage&& m) override {
    got.emplace_back(m.uid, m.type, std::move(m.payload));
  }
  std::vector<CpmReceived> got;
};

struct CpmCall {
  std::unique_ptr<zorva::testing::CallHarness> harness;
  CallManager* manager = nullptr;
  vos_script::LookupLog lookupLog;
  CpmSink sink;
  uint32_t uid = 0;

  CallVosBridge* bridge() {
    return manager == nullptr ? nullptr : dynamic_cast<CallVosBridge*>(manager->controller());
  }
};

// The parameter: true for the multipath client, false for the classic one.
class CallPeerMessages : public ap::testing::ApLoopbackFixture,
                         public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    if (multipath()) {
      zorva::testing::FakeMediaEdgeNyt::Options options;
      options.relay = true;
      listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_, options);
      ASSERT_TRUE(listener_->ok());
    } else {
      relay_ = std::make_unique<zorva::testing::FakeMediaRelay>();
    }
    makeCall(a_, 7, kCpmUidA);
    makeCall(b_, 8, kCpmUidB);
    makeCall(c_, 9, kCpmUidC);
    ASSERT_TRUE(pump(
        [&] {
          for (CpmCall* call : {&a_, &b_, &c_}) {
            if (call->bridge() == nullptr || !call->bridge()->anyJoined()) return false;
          }
          return true;
        },
        30000));
  }
  void releaseUsers() override {
    for (CpmCall* call : {&a_, &b_, &c_}) call->harness.reset();
  }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    listener_.reset();
    relay_.reset();
  }

  static bool multipath() { return GetParam(); }

  void makeCall(CpmCall& call, uint32_t connectionId, uint32_t uid) {
    call.uid = uid;
    onMain([&] {
      zorva::testing::CallHarnessOptions harnessOptions;
      harnessOptions.connectionId = connectionId;
      call.harness = std::make_unique<zorva::testing::CallHarness>(
          harnessOptions, [this, &call](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            if (!multipath()) {
              s.createCallManager = testing_classic::scriptedClassicCallManager(
                  call.lookupLog, call.manager,
                  [this] { return testing_classic::classicEnvironment(facility_.get()); });
              return;
            }
            xpal_value_set_string(s.parameterStore, kVosMultipathClientKey, 0, "true");
            s.createCallManager = [this, &call](CallContext& context) {
              CallManagerServices ms;
              ms.createController = [this, &call, &context](CallManager& m,
                                                            CallVosController::TouchFunction,
                                                            CallVosController::TimedOutFunction f) {
                VosController::Hooks hooks;
                hooks.lookup = std::make_unique<vos_script::ScriptedLookup>(call.lookupLog,
                                                                            context.callSignals());
                VosMultipathEnvironment env;
                env.makeFactory = [this] { return makeVosNytFactory(facility_.get(), shim_); };
                return makeCallVosController(context, m, std::move(f), std::move(hooks),
                                             VosClassicEnvironment{}, std::move(env));
              };
              auto m = std::make_unique<CallManager>(context, std::move(ms));
              call.manager = m.get();
              return m;
            };
          });
      CallContext& context = *call.harness->context;
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = uid;
      ASSERT_EQ(0, context.joinChannel(command));
      ASSERT_NE(call.manager, nullptr);
      context.setPeerMessageSink(&call.sink);
      if (!multipath()) {
        testing_classic::answerLookupWithEdge(context, uid, kCpmCid, relay_->port());
        return;
      }
      signal::VocsEventData answer;
      answer.cid = kCpmCid;
      answer.uid = uid;
      answer.cycleAnswers = 1;
      answer.clientKindFlag = true;
      answer.vosList = {vos_script::vosServer("127.0.0.1", listener_->port())};
      context.callSignals().vocsEvent(answer);
    });
  }

  // As the connection hands a peer message to its call.
  static void send(CpmCall& from, uint32_t to, uint32_t type, const std::string& payload) {
    onMain([&] {
      from.harness->context->sendPeerMessage(PeerMessageRecord{to, type, "", payload});
    });
  }
  // Peer messages the edge received, whichever stream brought them.
  size_t edgeReceived() const {
    return multipath() ? edge_.count(protocol::VosPeerMessage::kUri)
                       : relay_->count(protocol::VosPeerMessage::kUri);
  }
  std::vector<CpmReceived> received(CpmCall& call) {
    std::vector<CpmReceived> out;
    onMain([&] { out = call.sink.got; });
    std::sort(out.begin(), out.end());
    return out;
  }

  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  std::unique_ptr<zorva::testing::FakeMediaRelay> relay_;
  CpmCall a_;
  CpmCall b_;
  CpmCall c_;
};

// A's messages to B, of types that take either way on the multipath
// client, reach B's call alone with A as their sender; a type above 255
// arrives as its low byte.
TEST_P(CallPeerMessages, AMessageReachesTheAddressedCallOnlyWithItsType) {
  const std::vector<uint32_t> types = {2, 4, 6, 9, 0x104};
  for (uint32_t type : types) send(a_, kCpmUidB, type, "type " + std::to_string(type));
  send(c_, kCpmUidA, 3, "from C");
  ASSERT_TRUE(
      pump([&] { return b_.sink.got.size() >= types.size() && !a_.sink.got.empty(); }, 10000));
  pump([] { return false; }, 200);  // anything more would have arrived
  std::vector<CpmReceived> expected;
  for (uint32_t type : types) {
    expected.emplace_back(kCpmUidA, static_cast<uint8_t>(type), "type " + std::to_string(type));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, received(b_));
  EXPECT_EQ((std::vector<CpmReceived>{{kCpmUidC, 3, "from C"}}), received(a_));
  EXPECT_TRUE(received(c_).empty());
  if (multipath()) {
    // Types 2, 6 and 3 went on the control stream.
    EXPECT_EQ(3u, listener_->controlPackets(protocol::VosPeerMessage::kUri));
  }
}

// Messages to a user who is not in the channel reach nobody, by either way.
TEST_P(CallPeerMessages, AMessageToAUserNotInTheChannelReachesNobody) {
  send(a_, 4242, 2, "control way");
  send(a_, 4242, 4, "media way");
  ASSERT_TRUE(pump([&] { return edgeReceived() >= 2; }, 10000));
  // A last message to C: once it is there, the others would be too.
  send(a_, kCpmUidC, 4, "last");
  ASSERT_TRUE(pump([&] { return !c_.sink.got.empty(); }, 10000));
  pump([] { return false; }, 200);
  EXPECT_EQ((std::vector<CpmReceived>{{kCpmUidA, 4, "last"}}), received(c_));
  EXPECT_TRUE(received(b_).empty());
  EXPECT_TRUE(received(a_).empty());
}

INSTANTIATE_TEST_SUITE_P(ClientKinds, CallPeerMessages, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Multipath") : std::string("Classic");
                         });

}  // namespace
}  // namespace zorva::rtc
