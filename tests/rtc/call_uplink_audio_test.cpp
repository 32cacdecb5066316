// Audio of a running call over its own classic client: a call made without
// any media factory joins a relaying media edge on loopback, its encoded
// frames leave through its own packet assembler and reach a peer client in
// order, a peer's resend request is answered from the frames the call kept,
// the peer's audio reaches the call's downlink receivers, and the call's
// statistics count what went through. Network I/O in real time; the call's
// timers are manual.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "classic_relay_call.h"
#include "fakes/fake_media_relay.h"
#include "fakes/service_log_capture.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_link_stats.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/stats/call_statistics.h"
#include "vos_classic_fixture.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kUplinkCallUid = 3141;
constexpr uint32_t kUplinkPeerUid = 2718;
constexpr uint32_t kUplinkCid = 77;

// Keeps every downlink frame the call hands its receivers.
class UplinkFrameRecorder : public AudioFrameSink {
 public:
  int onRecord(SAudioFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  std::vector<SAudioFrame> frames;
};

class CallUplinkAudioTest : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    onMain([&] {
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{}, [this](CallContextServices& s) {
            s.createCallManager = testing_classic::scriptedClassicCallManager(
                lookupLog_, manager_, [this] { return environment(); });
          });
      peer_ = std::make_unique<testing_classic::MediaRecordingPeer>(facility_.get(),
                                                                    kUplinkPeerUid, kUplinkCid);
      peerClient_ = std::make_unique<VosClient>(*peer_, *peer_, 0, nullptr);
      ASSERT_EQ(0, peerClient_->join({testing_classic::loopbackEdgePath(relay_.port())}, 0,
                                     "ticket", 2));
    });
    ASSERT_TRUE(waitOnMain([&] { return peerClient_->isJoined(); }));
    joinThroughTheRelay();
  }
  void releaseUsers() override {
    if (manager_ != nullptr && manager_->media() != nullptr) {
      manager_->media()->setExtraAudioSinks(nullptr, nullptr);
    }
    peerClient_.reset();
    peer_.reset();
    harness_.reset();
  }

  VosClassicEnvironment environment() {
    return testing_classic::classicEnvironment(facility_.get());
  }

  CallVosBridge* bridge() { return testing_classic::classicBridge(manager_); }

  void joinThroughTheRelay() {
    onMain([&] {
      // A broadcaster chosen before the join: its audio may go up.
      harness_->context->setClientRole(1);
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = kUplinkCallUid;
      ASSERT_EQ(0, harness_->context->joinChannel(command));
      ASSERT_NE(manager_, nullptr);
      testing_classic::answerLookupWithEdge(*harness_->context, kUplinkCallUid, kUplinkCid,
                                            relay_.port());
    });
    ASSERT_TRUE(waitOnMain([&] { return bridge() != nullptr && bridge()->anyJoined(); }));
    // The connection publishes the local audio, which opens the uplink.
    onMain([&] { harness_->context->onPublishedAudioChanged(true); });
  }

  // An encoded frame as the connection makes it, numbered `seq`.
  static SharedSAudioFrame codedFrame(uint16_t seq) {
    SharedSAudioFrame f = makeSharedSAudioFrame();
    f->sequence = seq;
    f->codec = 11;
    f->timestamp = seq * 960u;
    f->payload = "frame-" + std::to_string(seq);
    return f;
  }

  // One encoded frame into the call's uplink, as the connection hands it.
  void sendFrame(uint16_t seq, uint16_t paramWord = 0) {
    onMain([&] {
      SharedSAudioFrame f = codedFrame(seq);
      f->paramWord = paramWord;
      manager_->media()->audioPath().onSendAudioFrame(f);
    });
  }

  // The sequences of each packet the peer received, in arrival order.
  std::vector<std::vector<uint16_t>> peerPackets(uint8_t source) {
    std::vector<std::vector<uint16_t>> out;
    onMain([&] {
      for (const SAudioPacket& p : peer_->audio) {
        if (p.source != source) continue;
        std::vector<uint16_t> seqs;
        for (const auto& f : p.frames) seqs.push_back(f->sequence);
        out.push_back(seqs);
      }
    });
    return out;
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaRelay relay_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  vos_script::LookupLog lookupLog_;
  CallManager* manager_ = nullptr;
  std::unique_ptr<testing_classic::MediaRecordingPeer> peer_;
  std::unique_ptr<VosClient> peerClient_;
};

// The voice engine's stage times ride each frame into its packet, and the
// edge client's send closes the packet's uplink trace: the call's uplink
// cost is the time from the data-ready stage to that send. Frames whose
// block is marked invalid leave the cost as it was. (A whole call's rig:
// the PartsOnTheRunPath suite of this program runs a client's.)
class PartsOnTheRunPathCall : public CallUplinkAudioTest {
 protected:
  // A frame whose data-ready stage was 30 ms and next stage 20 ms ago.
  void sendStampedFrame(uint16_t seq, int32_t validity) {
    onMain([&] {
      SharedSAudioFrame f = codedFrame(seq);
      const uint64_t now = xpal_tick_ns() / 1000;
      f->stats.words[0] = now - 40000;
      f->stats.words[1] = now - 30000;
      f->stats.words[2] = now - 20000;
      f->statsValue = validity;
      manager_->media()->audioPath().onSendAudioFrame(f);
    });
  }
  int32_t uplinkCost() {
    int32_t cost = -1;
    onMain([&] {
      manager_->callStatistics()->update(false);
      cost = manager_->callStatistics()->getAudioUplinkCost();
    });
    return cost;
  }
};

TEST_F(PartsOnTheRunPathCall, TheFramesStageTimesGiveTheCallsUplinkCost) {
  for (uint16_t seq = 1; seq <= 4; ++seq) sendStampedFrame(seq, -1);
  ASSERT_TRUE(waitOnMain([&] { return peer_->audio.size() >= 2; }));
  EXPECT_EQ(0, uplinkCost()) << "invalid traces are not kept";
  for (uint16_t seq = 5; seq <= 8; ++seq) sendStampedFrame(seq, 1);
  ASSERT_TRUE(waitOnMain([&] { return peer_->audio.size() >= 4; }));
  const int32_t cost = uplinkCost();
  // 30 ms before the send, plus what the call's own path took.
  EXPECT_GE(cost, 30);
  EXPECT_LE(cost, 200);
}

TEST_F(CallUplinkAudioTest, TheCallsFramesReachThePeerInOrderWithRedundancy) {
  // Two frames a packet, the last of each carried again in the next.
  sendFrame(1, 0x0102);
  for (uint16_t seq = 2; seq <= 5; ++seq) sendFrame(seq);
  ASSERT_TRUE(waitOnMain([&] { return peer_->audio.size() >= 4; }));
  EXPECT_EQ(peerPackets(2), (std::vector<std::vector<uint16_t>>{{1, 2}, {2, 3}, {3, 4}, {4, 5}}));
  onMain([&] {
    const SAudioPacket& first = peer_->audio.front();
    EXPECT_EQ(first.codec, 11);
    ASSERT_EQ(first.frames.size(), 2u);
    EXPECT_EQ(first.frames[0]->uid, kUplinkCallUid);
    EXPECT_EQ(first.frames[0]->payload, "frame-1");
    EXPECT_EQ(first.frames[1]->payload, "frame-2");
    uint8_t count = 0;
    uint8_t reduced = 0;
    uint8_t percent = 0;
    uint8_t source = 0;
    ASSERT_TRUE(manager_->media()->audioPath().getAudioRedundancy(count, reduced, percent, source));
    EXPECT_EQ(percent, 50);
    EXPECT_EQ(source, 1);
    // Each packet of two 7-byte frames is 51 + 2 * (7 + 13) bytes.
    const TrafficSample& t = manager_->callStatistics()->traffic();
    EXPECT_EQ(t.audioTxBytes, 4u * 91u);
    EXPECT_EQ(t.audioTxAllBytes, 4u * 91u);
  });
}

TEST_F(CallUplinkAudioTest, APeersResendRequestIsAnsweredFromTheFramesTheCallKept) {
  for (uint16_t seq = 1; seq <= 4; ++seq) sendFrame(seq);
  ASSERT_TRUE(waitOnMain([&] { return peer_->audio.size() >= 4; }));
  onMain([&] {
    const uint16_t missing[] = {2, 3};
    EXPECT_EQ(0, peerClient_->sendAudioRexferReq(kUplinkCallUid, 0, 2, missing));
  });
  ASSERT_TRUE(waitOnMain([&] { return peer_->audio.size() >= 6; }));
  // Resent packets arrive with kind 3, one per frame as the call groups them.
  EXPECT_EQ(peerPackets(3), (std::vector<std::vector<uint16_t>>{{2}, {3}}));
  onMain([&] {
    EXPECT_EQ(peer_->audio.back().frames[0]->payload, "frame-3");
    EXPECT_EQ(relay_.sentTo(kUplinkCallUid, 26), 1u);
  });
}

TEST_F(CallUplinkAudioTest, ThePeersAudioReachesTheCallsReceiversAndRelayBytesAreCounted) {
  UplinkFrameRecorder recorder;
  onMain([&] { manager_->media()->setExtraAudioSinks(nullptr, &recorder); });
  onMain([&] {
    for (uint16_t seq = 40; seq < 43; ++seq) {
      SAudioPacket p;
      p.codec = 11;
      p.packedSize = 51 + 13 + 4;
      SharedSAudioFrame f = makeSharedSAudioFrame();
      f->sequence = seq;
      f->payload = "peer";
      p.frames.push_back(f);
      EXPECT_EQ(0, peerClient_->sendAudioPacket(p));
    }
  });
  ASSERT_TRUE(waitOnMain([&] { return recorder.frames.size() >= 3; }));
  onMain([&] {
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(recorder.frames[i].sequence, 40 + i);
      EXPECT_EQ(recorder.frames[i].uid, kUplinkPeerUid);
      EXPECT_EQ(recorder.frames[i].payload, "peer");
    }
    // No key was set: nothing is marked encrypted.
    EXPECT_EQ(recorder.frames[0].flags & SAudioFrame::kFlagEncrypted, 0);
  });

  // A broadcast each way: the sender counts its bytes, the receiver the
  // datagram's.
  onMain([&] {
    manager_->media()->peerPackets().sendMessage("hello peer");
    RelayPacketRecord r;
    r.payload = "hello";
    EXPECT_EQ(0, peerClient_->sendBroadcastRecord(r));
  });
  ASSERT_TRUE(waitOnMain([&] {
    const TrafficSample& t = manager_->callStatistics()->traffic();
    return t.peerPacketRxBytes > 0 && !peer_->broadcasts.empty();
  }));
  onMain([&] {
    const TrafficSample& t = manager_->callStatistics()->traffic();
    EXPECT_GT(t.peerPacketTxBytes, 28u);
    EXPECT_GT(t.peerPacketRxBytes, 5u);
  });
}

TEST_F(CallUplinkAudioTest, JoinInfoAndPeerStatisticsOfTheCallGoToTheEdge) {
  onMain([&] {
    CallSignals& bank = harness_->context->callSignals();
    JoinInfo info;
    info.peers = {kUplinkPeerUid, 99};
    info.flag = 1;
    bank.joinInfo(info);
    protocol::VosQualityStats stats;
    stats.figures = {1, 2, 3, 4, 5};
    bank.peerNetworkStats(kUplinkPeerUid, stats);
    bank.peerNetworkStats2(kUplinkPeerUid, stats);
  });
  // One join-info request per peer; each statistics record in a relay
  // packet.
  ASSERT_TRUE(zorva::testing::waitFor([&] {
    return relay_.count(protocol::VosJoinInfoReq::kUri) >= 2 && relay_.count(34) >= 2;
  }));
}

}  // namespace
}  // namespace zorva::rtc
