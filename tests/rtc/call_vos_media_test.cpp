// A real call manager with its real edge-server controller and a real
// classic client, joined through the relaying media edge on loopback: the
// call's peer packets and data-stream messages leave through the controller
// and the client's media plane and reach a second client at the edge.
// Network I/O in real time; the call's timers are manual.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "fakes/fake_media_relay.h"
#include "fakes/service_log_capture.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "service/engine_event_handler.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kCallUid = 4321;  // the classic fixture's login uid
constexpr uint32_t kPeerUid = 5555;
constexpr uint32_t kCid = 77;

// The call's classic client: the double's login values, its events on the
// call's signal bank (where the controller listens), and the bridge's media
// port for its media plane.
class BridgedClassicCall : public testing_classic::ClassicCallDouble {
 public:
  BridgedClassicCall(transport::TransportFacility* facility, CallSignals& bank,
                     VosMediaCallPort* media)
      : ClassicCallDouble(facility), bank_(bank), media_(media) {}
  void emitVosEvent(const VosEventData& event) override {
    ClassicCallDouble::emitVosEvent(event);
    bank_.vosEvent.emit(event);
  }
  VosMediaCallPort* mediaCallPort() override { return media_; }

 private:
  CallSignals& bank_;
  VosMediaCallPort* media_;
};


class AppEvents : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "app"; }
  void onDataStreamMessage(uid_t uid, uint16_t stream, const char* data, size_t length,
                           uint64_t) override {
    messages.emplace_back(uid, std::to_string(stream) + ":" + std::string(data, length));
  }
  std::vector<std::pair<uint32_t, std::string>> messages;
};

bool holds(const RelayPacketRecord& r, const std::string& text) {
  return r.payload.find(text) != std::string::npos;
}

class CallVosMedia : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    onMain([&] {
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{},
          [this](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            s.createCallManager = [this](CallContext& context) {
              CallManagerServices ms;
              ms.createController = [this, &context](CallManager& m,
                                                     CallVosController::TouchFunction,
                                                     CallVosController::TimedOutFunction f) {
                return makeBridge(context, m, std::move(f));
              };
              auto m = std::make_unique<CallManager>(context, std::move(ms));
              manager_ = m.get();
              return m;
            };
          });
      harness_->events.handler = &app_;
      peer_ =
          std::make_unique<testing_classic::MediaRecordingPeer>(facility_.get(), kPeerUid, kCid);
      peerClient_ = std::make_unique<VosClient>(*peer_, *peer_, 0, nullptr);
      ASSERT_EQ(0, peerClient_->join({edgePath()}, 0, "ticket", 2));
    });
    ASSERT_TRUE(waitOnMain([&] { return peerClient_->isJoined(); }));
  }
  void releaseUsers() override {
    peerClient_.reset();
    peer_.reset();
    harness_.reset();
    classic_.clear();
  }

  std::shared_ptr<CallVosController> makeBridge(CallContext& context, CallManager& m,
                                                CallVosController::TimedOutFunction f) {
    VosController::Hooks hooks;
    hooks.clientKindSwitch = [] { return false; };
    hooks.lookup = std::make_unique<vos_script::ScriptedLookup>(lookupLog_, context.callSignals());
    // The factory runs once the bridge exists; it asks the bridge for the
    // call's media port through the manager.
    hooks.makeClassicClient = [this, &context](int index) -> std::unique_ptr<VosClientInterface> {
      auto* bridge = dynamic_cast<CallVosBridge*>(manager_->controller());
      if (bridge == nullptr) return nullptr;
      classic_.push_back(std::make_unique<BridgedClassicCall>(
          facility_.get(), context.callSignals(), bridge->mediaCallPort()));
      return std::make_unique<VosClient>(*classic_.back(), *classic_.back(), index, nullptr);
    };
    return makeCallVosController(context, m, std::move(f), std::move(hooks));
  }

  AddressTuple edgePath() const { return testing_classic::loopbackEdgePath(relay_.port()); }

  // Joins the call and answers its lookup with the relay: the controller
  // makes a real classic client, which logs in at the relay.
  void joinThroughTheRelay() {
    onMain([&] {
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = kCallUid;
      ASSERT_EQ(0, harness_->context->joinChannel(command));
      ASSERT_NE(manager_, nullptr);
      signal::VocsEventData answer;
      answer.cid = kCid;
      answer.uid = kCallUid;
      answer.cycleAnswers = 1;
      answer.clientKindFlag = false;
      answer.vosList = {vos_script::vosServer("127.0.0.1", relay_.port())};
      harness_->context->callSignals().vocsEvent(answer);
    });
    ASSERT_TRUE(waitOnMain([&] {
      auto* bridge = dynamic_cast<CallVosBridge*>(manager_->controller());
      return bridge != nullptr && bridge->anyJoined();
    }));
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  AppEvents app_;
  zorva::testing::FakeMediaRelay relay_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  vos_script::LookupLog lookupLog_;
  CallManager* manager_ = nullptr;
  std::vector<std::unique_ptr<BridgedClassicCall>> classic_;
  std::unique_ptr<testing_classic::MediaRecordingPeer> peer_;
  std::unique_ptr<VosClient> peerClient_;
};

TEST_F(CallVosMedia, TheCallManagerSendsThroughItsControllerAndTheClientsMediaPlane) {
  joinThroughTheRelay();
  onMain([&] {
    ASSERT_EQ(classic_.size(), 1u);
    auto* bridge = dynamic_cast<CallMediaSender*>(manager_->controller());
    ASSERT_NE(bridge, nullptr);
    EXPECT_FALSE(bridge->clientKindSwitch());
    // The classic client keeps no frame parameters of its own.
    EXPECT_FALSE(bridge->setAudioFrameParams(4, 1));
    CallManagerMedia* media = manager_->media();
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->hasController());
    media->peerPackets().sendMessage("hello by broadcast");
    PeerText direct;
    direct.text = "hello by unicast";
    media->peerPackets().sendByUnicast(direct);
    std::string message = "stream text";
    EXPECT_EQ(0, manager_->sendStreamMessage(0x8001, 1, message));
  });
  ASSERT_TRUE(waitOnMain([&] {
    return peer_->broadcasts.size() >= 2 && !peer_->unicasts.empty() && !peer_->streams.empty();
  }));
  onMain([&] {
    // The join success also broadcast the call's user state.
    bool text = false;
    for (const RelayPacketRecord& r : peer_->broadcasts) {
      EXPECT_EQ(r.uid, kCallUid);
      text = text || holds(r, "hello by broadcast");
    }
    EXPECT_TRUE(text);
    EXPECT_TRUE(holds(peer_->unicasts[0], "hello by unicast"));
    EXPECT_EQ(peer_->streams[0].uid, kCallUid);
    EXPECT_EQ(peer_->streams[0].streamWord, 0x8001);
    EXPECT_EQ(peer_->streams[0].payload, "stream text");
  });
  EXPECT_EQ(relay_.count(97), 2u);
  EXPECT_EQ(relay_.count(31), 1u);
  EXPECT_EQ(relay_.count(119), 1u);

  // The edge asks the call again for the stream message: the call's
  // sent-packet table answers it with one resent copy.
  protocol::VosDataStreamRexferReq ask;
  ask.cid = kCid;
  ask.uid = kPeerUid;
  ask.streamWord = 0x8001;
  ask.seqs = {1, 1};
  ask.echo = 5;
  relay_.sendTo(kCallUid, ask);
  ASSERT_TRUE(zorva::testing::waitFor([&] { return relay_.sentTo(kPeerUid, 121) >= 1; }));
  onMain([&] {});
  EXPECT_EQ(relay_.count(121), 1u);
}

TEST_F(CallVosMedia, ThePeersPacketsReachTheCallThroughTheBridgesMediaPort) {
  joinThroughTheRelay();
  onMain([&] {
    auto* bridge = dynamic_cast<CallVosBridge*>(manager_->controller());
    ASSERT_NE(bridge, nullptr);
    // The port answers for the call itself.
    VosMediaCallPort* port = bridge->mediaCallPort();
    EXPECT_EQ(port->mediaLocalUid(), kCallUid);
    EXPECT_EQ(port->mediaCid(), kCid);
    EXPECT_EQ(port->mediaClientRole(), 1);
    // The peer's stream message comes down through the call's client and
    // the port to the call manager's data streams and the application.
    DataStreamPacket packet;
    packet.uid = kPeerUid;
    packet.seq = 1;
    packet.streamWord = 0x8001;
    packet.payload = "to the call";
    // The transport's byte count.
    ASSERT_EQ(peerClient_->sendStreamMessage(packet), 0);
  });
  ASSERT_TRUE(waitOnMain([&] { return !app_.messages.empty(); }));
  onMain([&] {
    EXPECT_EQ(app_.messages[0], std::make_pair(kPeerUid, std::string("32769:to the call")));
  });
  EXPECT_EQ(relay_.sentTo(kCallUid, 119), 1u);
}

}  // namespace
}  // namespace zorva::rtc
