// Two real calls (call context, call manager, controller and multipath edge
// client each) joined to the fake media edge's multipath listener, which
// relays between their sessions: the edge's quality report reaches each
// call's tactics, the media transport's periodic statistics flow onto each
// call's bank, the transport reads the state bytes of the call's peers,
// each call's tactics reports cross the edge's broadcast relay to the other
// call and its application, also when B's downlink loses 15 % of its
// datagrams, and the downlink feedback on a peer's video carries the call's
// state byte for it; a user becomes present in a call's peer book from the
// edge's notice or its audio. Loopback I/O in real time; the virtual clock
// moves in small steps; the calls' own timers are manual (a test that needs
// pings runs the link timers).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "base/leave_resender.h"
#include "call_harness.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/lossy_udp_relay.h"
#include "fakes/vos_scripted_lookup.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/session.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_manager_receive.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_multipath_port.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/media_transport/transport_statistics.h"
#include "rtc/media_transport/vos_edge_media_messages.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/network_quality/network_tactics.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/signaling/vos_client2_media.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "rtc/signaling/vos_controller.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kVctCid = 71;
constexpr uint32_t kVctUidA = 1001;
constexpr uint32_t kVctUidB = 1002;

class VctApp : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "vct"; }
  void onQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink) override {
    qualities.push_back({uid, uplink, downlink});
  }
  // (uid, uplink, downlink) of each network quality event.
  std::vector<std::array<uint32_t, 3>> qualities;
};

// The call's media-control sink: what the peers relayed about our media.
class VctControlSink : public MediaControlSink {
 public:
  int onMediaControl(const MediaControlRecord&) override { return 0; }
  void onPeerFeedback(uint32_t uid, const VosPeerFeedback& record) override {
    feedback.emplace_back(uid, record);
  }
  std::vector<std::pair<uint32_t, VosPeerFeedback>> feedback;
};

// One real call joined to the listener, with what its bank carried.
struct VctCall {
  std::unique_ptr<LocalUserImpl> user;
  std::unique_ptr<zorva::testing::CallHarness> harness;
  CallManager* manager = nullptr;
  vos_script::LookupLog lookupLog;
  VctApp app;
  uint32_t uid = 0;
  base::SignalReceiver receiver;
  std::vector<MediaTransportStatsRecord> records;
  std::vector<std::pair<uint32_t, uint32_t>> jitters;
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> users;
  VctControlSink controlSink;
  std::vector<uint32_t> online;   // peer-online signals, by uid
  std::vector<uint32_t> offline;  // peer-offline signals, by uid

  CallVosBridge* bridge() {
    return manager == nullptr ? nullptr : dynamic_cast<CallVosBridge*>(manager->controller());
  }
  NetworkTactics& tactics() { return manager->tactics(); }
  // The media transport of the call's first multipath client; null without.
  VosMediaTransport* transport() {
    if (bridge() == nullptr) return nullptr;
    VosController& controller = bridge()->controller();
    for (size_t i = 0; i < controller.activeCount(); ++i) {
      auto* client = dynamic_cast<VosClient2*>(controller.clientAt(i));
      auto* link = client != nullptr ? dynamic_cast<VosClient2MediaLink*>(&client->media()) : nullptr;
      if (link != nullptr) return &link->transport();
    }
    return nullptr;
  }
};

class VosClient2TacticsTest : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    zorva::testing::FakeMediaEdgeNyt::Options options;
    options.relay = true;
    listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_, options);
    ASSERT_TRUE(listener_->ok());
    uint16_t bPort = listener_->port();
    if (bDownlinkLoss_ > 0) {
      zorva::testing::LossyUdpRelay::Options lossy;
      lossy.targetPort = listener_->port();
      lossy.seed = 31;
      lossy.loss = bDownlinkLoss_;
      lossy.lossToClientsOnly = true;
      relay_ = std::make_unique<zorva::testing::LossyUdpRelay>(lossy);
      ASSERT_NE(0, relay_->port());
      bPort = relay_->port();
    }
    makeCall(a_, 7, kVctUidA, listener_->port());
    makeCall(b_, 8, kVctUidB, bPort);
    ASSERT_TRUE(pump([&] { return a_.bridge()->anyJoined() && b_.bridge()->anyJoined(); }, 30000));
    onMain([&] {
      for (VctCall* call : {&a_, &b_}) call->harness->context->onPublishedAudioChanged(true);
    });
  }
  void releaseUsers() override {
    for (VctCall* call : {&a_, &b_}) {
      call->harness.reset();
      call->user.reset();
    }
  }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    relay_.reset();
    listener_.reset();
  }

  // One 20 ms audio packet of the call, as its encoder hands them down.
  static void sendAudio(VctCall& call, uint16_t seq) {
    SAudioPacket p;
    p.codec = 9;
    SharedSAudioFrame f = makeSharedSAudioFrame();
    f->sequence = seq;
    f->codec = 9;
    f->timestamp = 960u * seq;
    f->hasData = true;
    f->payload = std::string(60, static_cast<char>('a' + seq % 26));
    p.frames.push_back(f);
    call.bridge()->controller().sendAudioPacket(p);
  }
  // The calls' timers are manual: the multipath clients' link timers (and
  // so their pings, whose pongs bring the link statistics) run once each
  // kLinkTimerMs of virtual time, as a caller of this in a pump loop asks.
  void runLinkTimers() {
    const uint64_t now = xpal_tick_now();
    if (now < lastLinkTimers_ + VosClient2::kLinkTimerMs) return;
    lastLinkTimers_ = now;
    for (VctCall* call : {&a_, &b_}) {
      // A copy: a callback may make timers.
      const auto entries = call->harness->timers.entries;
      for (const auto& entry : entries) {
        if (entry->alive && entry->intervalMs == VosClient2::kLinkTimerMs) entry->callback();
      }
    }
  }
  // The network quality events of `uid` the call's application received.
  static std::vector<std::array<uint32_t, 3>> qualitiesOf(const VctCall& call, uint32_t uid) {
    std::vector<std::array<uint32_t, 3>> out;
    for (const auto& q : call.app.qualities) {
      if (q[0] == uid) out.push_back(q);
    }
    return out;
  }

  void makeCall(VctCall& call, uint32_t connectionId, uint32_t uid, uint16_t port) {
    call.uid = uid;
    onMain([&] {
      zorva::testing::CallHarnessOptions harnessOptions;
      harnessOptions.connectionId = connectionId;
      call.harness = std::make_unique<zorva::testing::CallHarness>(
          harnessOptions, [this, &call](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            xpal_value_set_string(s.parameterStore, kVosMultipathClientKey, 0, "true");
            s.networkType = [] { return 2; };
            s.createCallManager = [this, &call](CallContext& context) {
              CallManagerServices ms;
              ms.createController = [this, &call, &context](CallManager& m, CallVosController::TouchFunction,
                                                            CallVosController::TimedOutFunction f) {
                VosController::Hooks hooks;
                hooks.lookup = std::make_unique<vos_script::ScriptedLookup>(call.lookupLog, context.callSignals());
                VosMultipathEnvironment env;
                env.makeFactory = [this] { return makeVosNytFactory(facility_.get(), shim_); };
                return makeCallVosController(context, m, std::move(f), std::move(hooks), VosClassicEnvironment{},
                                             std::move(env));
              };
              auto m = std::make_unique<CallManager>(context, std::move(ms));
              call.manager = m.get();
              return m;
            };
          });
      call.harness->events.handler = &call.app;
      call.harness->context->setMediaControlSink(&call.controlSink);
      // As the connection does before it joins: the local user's peers.
      call.user = std::make_unique<LocalUserImpl>(LocalUserCreationConfig{});
      ConnectionListenerTable table;
      table.listeners[LocalUserReceiveListener::kListenerSlot] = call.user->mediaListener();
      call.harness->context->setListenerTable(table);
      CallSignals& bank = call.harness->context->callSignals();
      bank.transportStats.connect(&call.receiver,
                                  [&call](const MediaTransportStatsRecord& r) { call.records.push_back(r); });
      bank.transportJitter.connect(&call.receiver,
                                   [&call](uint32_t up, uint32_t down) { call.jitters.emplace_back(up, down); });
      bank.userFeedback.connect(&call.receiver, [&call](uint32_t u, uint16_t a, uint32_t b) {
        call.users.emplace_back(u, a, b);
      });
      bank.peerOnline.connect(&call.receiver, [&call](uint32_t u, int) { call.online.push_back(u); });
      bank.peerOffline.connect(&call.receiver,
                               [&call](uint32_t u, const std::string&, int) { call.offline.push_back(u); });

      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = uid;
      ASSERT_EQ(0, call.harness->context->joinChannel(command));
      ASSERT_NE(call.manager, nullptr);
      signal::VocsEventData answer;
      answer.cid = kVctCid;
      answer.uid = uid;
      answer.cycleAnswers = 1;
      answer.clientKindFlag = true;
      answer.vosList = {vos_script::vosServer("127.0.0.1", port)};
      call.harness->context->callSignals().vocsEvent(answer);
    });
  }

  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  // Above 0: B reaches the listener through a relay that drops this share
  // of the datagrams towards B only.
  double bDownlinkLoss_ = 0;
  std::unique_ptr<zorva::testing::LossyUdpRelay> relay_;
  VctCall a_;
  VctCall b_;
  uint64_t lastLinkTimers_ = 0;
};

TEST_F(VosClient2TacticsTest, TheEdgesQualityReportReachesBothCallsTactics) {
  onMain([&] {
    EXPECT_FALSE(a_.tactics().isNetworkPoor());
    EXPECT_FALSE(b_.tactics().isNetworkPoor());
  });
  protocol::VosQualityReport report;
  report.stats.figures[2] = 600;  // the jitter figure, ms
  listener_->send(report);
  ASSERT_TRUE(pump([&] { return a_.tactics().isNetworkPoor() && b_.tactics().isNetworkPoor(); }));
}

TEST_F(VosClient2TacticsTest, TheTransportsSessionStatisticsFlowOntoEachCallsBank) {
  // The session's record every 500 ms, with the handshake's round trip.
  ASSERT_TRUE(pump([&] { return a_.records.size() >= 2 && b_.records.size() >= 2; }, 2000));
  onMain([&] {
    EXPECT_GT(a_.records.back().timeA, 0u);
    EXPECT_GT(b_.records.back().timeA, 0u);
  });
}

// A multipath client starts its packets at 800 bytes and probes toward its
// 1350-byte target while it sends: a few hundred packets in, a frame of
// about 1 KiB (an encrypted 1 KiB message) fits one packet.
TEST_F(VosClient2TacticsTest, AClientsPacketsClimbFromTheStartSizeTowardItsTarget) {
  // The largest stream payload of the call's first client (main queue).
  auto payload = [](VctCall& call) -> uint32_t {
    VosController& controller = call.bridge()->controller();
    auto* client = controller.activeCount() == 0 ? nullptr : dynamic_cast<VosClient2*>(controller.clientAt(0));
    return client != nullptr && client->session() != nullptr ? client->session()->maxPacketSize() : 0;
  };
  uint32_t start = 0;
  onMain([&] { start = payload(a_); });
  ASSERT_GT(start, 0u);
  EXPECT_LE(start, 800u - 22u) << "the start size, less the packet's own overhead";
  uint16_t seq = 0;
  uint64_t lastSent = 0;
  uint32_t now = start;
  const bool climbed = pump([&] {
    const uint64_t t = xpal_tick_now();
    if (t >= lastSent + 20) {
      lastSent = t;
      sendAudio(a_, ++seq);
    }
    now = payload(a_);
    return now >= 1100u;
  }, 20000);
  EXPECT_TRUE(climbed) << "payload " << now << " after " << seq << " audio packets";
  EXPECT_LE(now, 1350u - 22u) << "never past the target";
}

TEST_F(VosClient2TacticsTest, TheCallGivesTheTransportItsPeersStateBytes) {
  onMain([&] {
    VosMediaTransport* transport = a_.transport();
    ASSERT_NE(nullptr, transport);
    PeerManager* peers = a_.manager->receiveSide().peers();
    ASSERT_NE(nullptr, peers);
    if (!peers->setPeerStateByte(kVctUidB, 0x06)) {
      peers->addPeer(kVctUidB);
      ASSERT_TRUE(peers->setPeerStateByte(kVctUidB, 0x06));
    }
    TransportStatsSource& source = *transport;
    EXPECT_EQ(0x06, source.peerStateByte(kVctUidB));
    EXPECT_EQ(0, source.peerStateByte(4242));  // no such peer
  });
}

// Each call's report leaves as a tactics note through the controller and
// the multipath client, crosses the edge's broadcast relay and counts for
// its sender at the other call, whose application hears the sender's
// qualities.
TEST_F(VosClient2TacticsTest, EachCallsReportReachesTheOtherCallAndItsApplication) {
  uint32_t bUp = 0;
  uint32_t bDown = 0;
  onMain([&] {
    for (VctCall* call : {&a_, &b_}) {
      call->tactics().updateQos();
      call->tactics().sendTacticsReport();
    }
    b_.tactics().getQos(bUp, bDown);
  });
  ASSERT_TRUE(pump([&] {
    return a_.tactics().peers().count(kVctUidB) != 0 && b_.tactics().peers().count(kVctUidA) != 0;
  }, 5000));
  EXPECT_GE(listener_->relayedPackets(base::VosBroadcastPacket::kUri), 2u);
  onMain([&] {
    EXPECT_EQ(1u, a_.tactics().peers().size());
    EXPECT_EQ(1u, b_.tactics().peers().size());
    EXPECT_NE(0u, bUp);  // the link is up: a quality, not "unknown"
    EXPECT_EQ(bUp, a_.tactics().peerUplinkQuality(kVctUidB));
    EXPECT_EQ(bDown, a_.tactics().peerDownlinkQuality(kVctUidB));
    a_.app.qualities.clear();
    a_.tactics().updateQos();
    EXPECT_EQ((std::vector<std::array<uint32_t, 3>>{{kVctUidB, bUp, bDown}}), qualitiesOf(a_, kVctUidB));
  });
}

// A publishes video (a raw video stream of its session, as a video sender
// opens one); B's call, whose peer book holds a state byte for A, answers
// with the downlink feedback (type 7) that carries the byte, through the
// edge's peer-message relay to A.
TEST_F(VosClient2TacticsTest, BsFeedbackOnAsVideoCarriesBsStateByteForA) {
  nyt::StreamBase* video = nullptr;
  onMain([&] {
    PeerManager* peers = b_.manager->receiveSide().peers();
    ASSERT_NE(nullptr, peers);
    if (!peers->setPeerStateByte(kVctUidA, 0x02)) {
      peers->addPeer(kVctUidA);
      ASSERT_TRUE(peers->setPeerStateByte(kVctUidA, 0x02));
    }
    ASSERT_NE(nullptr, a_.transport());
    ASSERT_NE(nullptr, a_.transport()->session());
    nyt::MediaStreamMeta meta(VosClient2::kStreamMetaVersion, kVctCid, kVctUidA, "");
    std::vector<uint8_t> description;
    meta.Write(description);
    video = a_.transport()->session()->CreateOutgoingStream(3, description);
  });
  ASSERT_NE(nullptr, video);
  const std::string frame(900, 'v');
  uint64_t lastSent = 0;
  std::optional<std::pair<protocol::VosPeerMessage, VosPeerFeedback>> seen;
  const bool answered = pump([&] {
    const uint64_t now = xpal_tick_now();
    if (now >= lastSent + 50) {
      lastSent = now;
      nyt::BufferSlice slice(nyt::BufferBlock::CreateFrom(frame.data(), static_cast<uint32_t>(frame.size())));
      nyt::StreamBase::WriteSlice(*video, slice, 0, 4, 0);
    }
    protocol::VosPeerMessage m;
    if (!edge_.last(protocol::VosPeerMessage::kUri, m) || m.type != kPeerMessageFeedback) return false;
    ::commons::unpacker body(m.payload.data(), m.payload.size());
    VosPeerFeedback record;
    record.unmarshall(body);
    if (!body.ok() || record.streams.empty()) return false;
    seen.emplace(m, record);
    return true;
  }, 10000);
  ASSERT_TRUE(answered);
  const auto& [message, feedback] = *seen;
  EXPECT_EQ(kVctUidB, message.uid);
  EXPECT_EQ(kVctUidA, message.peerUid);
  EXPECT_EQ(0x02, feedback.values16.at(0));
  ASSERT_EQ(1u, feedback.streams.size());
  EXPECT_EQ(2, feedback.streams[0].kind);
  EXPECT_EQ(3, feedback.streams[0].subKind);  // bit 1 of the state byte
  EXPECT_GE(listener_->relayedPackets(protocol::VosPeerMessage::kUri), 1u);
  // A's call hands B's feedback on to its media-control sink.
  ASSERT_TRUE(pump([&] { return !a_.controlSink.feedback.empty(); }, 5000));
  onMain([&] {
    EXPECT_EQ(kVctUidB, a_.controlSink.feedback.front().first);
    EXPECT_EQ(0x02, a_.controlSink.feedback.front().second.values16.at(0));
    EXPECT_TRUE(b_.controlSink.feedback.empty());  // A sent B no video
  });
}

// A user becomes present in the call's peer book when the edge's notice of
// the channel's users lists it (B, joining second, learns of A so) or when
// its audio arrives (A learns of B so), announced once on the peer-online
// signal; the tactics then count the downlink.
TEST_F(VosClient2TacticsTest, PeersBecomePresentFromTheEdgesNoticeOrTheirAudio) {
  ASSERT_TRUE(pump([&] { return !b_.online.empty(); }, 5000));
  onMain([&] {
    EXPECT_EQ(std::vector<uint32_t>{kVctUidA}, b_.online);
    EXPECT_EQ(1, b_.manager->receiveSide().peers()->presentCount());
    // A may already know B from B's own state broadcast; once at most.
    EXPECT_LE(a_.online.size(), 1u);
    if (a_.online.empty()) {
      EXPECT_EQ(-1, a_.tactics().downlinkLossRate());  // nobody present: unknown
    }
  });
  uint16_t seq = 0;
  uint64_t lastSent = 0;
  ASSERT_TRUE(pump([&] {
    const uint64_t now = xpal_tick_now();
    if (now >= lastSent + 20 && seq < 20) {
      lastSent = now;
      sendAudio(b_, ++seq);
    }
    return seq >= 20 && a_.manager->receiveSide().peers()->presentCount() == 1;
  }, 10000));
  pump([&] { return false; }, 200);  // the rest of B's packets arrive too
  onMain([&] {
    EXPECT_EQ(std::vector<uint32_t>{kVctUidB}, a_.online);
    const PeerRecord* peer = a_.manager->receiveSide().peers()->findPeer(kVctUidB);
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(peer->present);
    EXPECT_GT(peer->receivedAudioBytes, 0u);
    EXPECT_GE(a_.tactics().downlinkLossRate(), 0);
    EXPECT_EQ(std::vector<uint32_t>{kVctUidA}, b_.online);
    EXPECT_TRUE(a_.offline.empty());
    EXPECT_TRUE(b_.offline.empty());
  });
}

class VosClient2TacticsLossTest : public VosClient2TacticsTest {
 protected:
  VosClient2TacticsLossTest() { bDownlinkLoss_ = 0.15; }
};

// Both calls talk while B's downlink drops 15 % of its datagrams. B's pongs
// carry what the edge wrote towards it, which B counts against what its
// audio streams received: B's downlink loss and quality are worse than its
// uplink's, in its own application's event and, through its report, in A's.
//
// A quality is a bucket of loss, round trip and jitter together, and a loss
// under about 10 % still lands in the best one. Which datagrams the relay's
// draws hit and how many a pong's sample spans follow the real-time
// interleaving of the loopback traffic, so one sample may read 6 % while the
// next reads 16 %: the pump waits for a sample whose quality is worse, and
// B's event and report are taken in that same turn on the main queue, before
// a late pong can move the figures.
TEST_F(VosClient2TacticsLossTest, BsLossyDownlinkShowsInItsOwnQualitiesAndReachesA) {
  // A is present in B's peer book from the edge's notice of the channel's
  // users (without a present user the tactics say nothing of the downlink);
  // the link timers run so that pings go out and pongs bring the counts.
  uint16_t seq = 0;
  uint64_t lastSent = 0;
  int32_t bDownLoss = -1;
  int32_t bUpLoss = -1;
  size_t ownEvents = 0;
  std::array<uint32_t, 3> bOwn{};
  const bool measured = pump([&] {
    const uint64_t now = xpal_tick_now();
    if (now >= lastSent + 20) {
      lastSent = now;
      ++seq;
      sendAudio(a_, seq);
      sendAudio(b_, seq);
    }
    runLinkTimers();
    bDownLoss = b_.tactics().downlinkLossRate();
    bUpLoss = b_.tactics().uplinkLossRate();
    if (bDownLoss < 5) return false;
    b_.app.qualities.clear();
    b_.tactics().updateQos();
    const auto own = qualitiesOf(b_, kVctUidB);
    ownEvents = own.size();
    if (own.empty()) return false;
    bOwn = own.back();
    if (bOwn[2] <= bOwn[1]) return false;
    b_.tactics().sendTacticsReport();
    return true;
  }, 20000);
  ASSERT_TRUE(measured) << "B's downlink loss " << bDownLoss << ", uplink loss " << bUpLoss
                        << ", qualities up " << bOwn[1] << " down " << bOwn[2];
  EXPECT_LE(bDownLoss, 35);
  EXPECT_LT(bUpLoss, bDownLoss);
  EXPECT_GT(relay_->counts().dropped, 0u);
  EXPECT_EQ(1u, ownEvents);
  EXPECT_GT(bOwn[2], bOwn[1]);  // downlink worse than uplink
  EXPECT_NE(0u, bOwn[1]);

  ASSERT_TRUE(pump([&] { return a_.tactics().peers().count(kVctUidB) != 0; }, 5000));
  onMain([&] {
    EXPECT_GE(a_.tactics().peers().at(kVctUidB).downlinkLoss, 5u);
    a_.app.qualities.clear();
    a_.tactics().updateQos();
    EXPECT_EQ((std::vector<std::array<uint32_t, 3>>{bOwn}), qualitiesOf(a_, kVctUidB));
  });
}

}  // namespace
}  // namespace zorva::rtc
