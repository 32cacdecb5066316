// What the edge says on a real call's control stream reaches the object of
// the call it is meant for: one real call (call context, call manager,
// controller, multipath edge client and the local user's peer book) joined
// to the fake media edge's multipath listener, which then writes control
// messages on the session's control stream: pongs, key-frame requests,
// downlink information, fallback notices, users stream lists, relayed
// packets and role answers. Loopback I/O in real time; the virtual clock
// moves in small steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "base/leave_resender.h"
#include "base/packer.h"
#include "call_harness.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/time_sync.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_receive.h"
#include "rtc/call/call_peer_packets.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_multipath_port.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/network_quality/mtu_controller.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "rtc/signaling/vos_controller.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "rtc/stats/call_statistics.h"
#include "service/engine_event_handler.h"
#include "zorva/rtc_network_observer.h"
#include "scripted_multipath_call.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kCvcpCid = 64;
constexpr uint32_t kCvcpUid = 4101;
constexpr uint32_t kCvcpPeer = 4102;
constexpr uint32_t kCvcpOther = 4103;

class CvcpApp : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "cvcp"; }
  void onClientRoleChangeFailed(int reason, int role) override { roleFailures.emplace_back(reason, role); }
  std::vector<std::pair<int, int>> roleFailures;
};

class CvcpSink : public MediaControlSink {
 public:
  int onMediaControl(const MediaControlRecord&) override { return 0; }
  void onKeyFrameRequest(uint32_t fromUid, uint32_t stream) override { keyFrames.emplace_back(fromUid, stream); }
  std::vector<std::pair<uint32_t, uint32_t>> keyFrames;
};

// The connection's copy of one downlink record.
struct CvcpDownlink {
  int a = 0, b = 0, c = 0;
  std::vector<std::string> users;
  std::vector<std::vector<int>> figures;
};

std::string cvcpPacked(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

std::string cvcpCodecHint(char hint) {
  PeerCodecHint packet;
  packet.hint.push_back(static_cast<uint8_t>(hint));
  return cvcpPacked(packet);
}

class CallVosControlPortTest : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_);
    ASSERT_TRUE(listener_->ok());
    onMain([&] {
      beforeCall();
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{}, [this](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            xpal_value_set_string(s.parameterStore, kVosMultipathClientKey, 0, "true");
            s.createCallManager = scriptedMultipathCallManager(lookupLog_, facility_.get(), shim_, &manager_);
          });
      harness_->events.handler = &app_;
      harness_->context->setMediaControlSink(&sink_);
      // As the connection does before it joins: the local user's peers.
      user_ = std::make_unique<LocalUserImpl>(LocalUserCreationConfig{});
      ConnectionListenerTable table;
      table.listeners[LocalUserReceiveListener::kListenerSlot] = user_->mediaListener();
      harness_->context->setListenerTable(table);

      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = kCvcpUid;
      ASSERT_EQ(0, harness_->context->joinChannel(command));
      ASSERT_NE(manager_, nullptr);
      harness_->context->callSignals().vocsEvent(multipathEdgeAnswer(kCvcpCid, kCvcpUid, listener_->port()));
    });
    ASSERT_TRUE(pump([&] { return bridge() != nullptr && bridge()->anyJoined(); }, 30000));
  }
  // Runs on the main queue before the call is made.
  virtual void beforeCall() {}
  void releaseUsers() override {
    harness_.reset();
    user_.reset();
  }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    listener_.reset();
  }

  CallVosBridge* bridge() {
    return manager_ == nullptr ? nullptr : dynamic_cast<CallVosBridge*>(manager_->controller());
  }
  VosClient2* client() {
    VosController& controller = bridge()->controller();
    for (size_t i = 0; i < controller.activeCount(); ++i) {
      if (auto* c = dynamic_cast<VosClient2*>(controller.clientAt(i))) return c;
    }
    return nullptr;
  }
  PeerManagerImpl& peers() { return user_->peerManager(); }
  CallSignals& bank() { return harness_->context->callSignals(); }
  TrafficSample& traffic() { return manager_->callStatistics()->traffic(); }

  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  std::unique_ptr<LocalUserImpl> user_;
  vos_script::LookupLog lookupLog_;
  CallManager* manager_ = nullptr;
  CvcpApp app_;
  CvcpSink sink_;
  base::SignalReceiver receiver_;
};

TEST_F(CallVosControlPortTest, APongReachesThePeerBookAndTheCallsRoundTrip) {
  std::vector<LinkStatsRecord> stats;
  onMain([&] {
    peers().addPeer(kCvcpPeer);
    peers().onRtt(-1);
    harness_->context->setLinkValue(12345);
    bank().onVosLinkStats.connect(&receiver_, [&](uint32_t, const LinkStatsRecord& r) { stats.push_back(r); });
  });
  protocol::VosPong1 pong;
  pong.cid = kCvcpCid;
  pong.uid = kCvcpUid;
  pong.userValues = {{kCvcpPeer, 45}, {kCvcpOther, 7}};
  listener_->send(pong);
  // The call's own pings may bring pongs too: the one with the values is
  // the one to wait for.
  ASSERT_TRUE(pump([&] { return !stats.empty() && peers().findPeer(kCvcpPeer)->delayValue == 45; }));
  onMain([&] {
    // The per-peer value is the peer's delay; it makes no unknown peer.
    EXPECT_EQ(nullptr, peers().findPeer(kCvcpOther));
    // The link's round trip reaches the peer book, and the controller's
    // smallest one (which moves with the link) the call context.
    EXPECT_EQ(static_cast<int>(stats.back().rtt), peers().linkRtt());
    EXPECT_NE(12345, harness_->context->linkValue());
    EXPECT_GE(harness_->context->linkValue(), 0);
    bank().onVosLinkStats.disconnect(&receiver_);
  });
}

TEST_F(CallVosControlPortTest, AKeyFrameRequestForTheLocalUserReachesTheMediaControlSink) {
  protocol::VosKeyFrameReq elsewhere;
  elsewhere.fromUid = kCvcpPeer;
  elsewhere.toUid = kCvcpOther;
  elsewhere.stream = 1;
  listener_->send(elsewhere);
  protocol::VosKeyFrameReq ours = elsewhere;
  ours.toUid = kCvcpUid;
  ours.stream = 2;
  listener_->send(ours);
  ASSERT_TRUE(pump([&] { return !sink_.keyFrames.empty(); }));
  // Frames of one stream arrive in order: the first was seen and dropped.
  onMain([&] {
    EXPECT_EQ(sink_.keyFrames, (std::vector<std::pair<uint32_t, uint32_t>>{{kCvcpPeer, 2}}));
  });

  // Without a sink the request goes nowhere, and nothing breaks.
  onMain([&] { harness_->context->setMediaControlSink(nullptr); });
  std::vector<int> after;
  onMain([&] { bank().onDownlinkInfo.connect(&receiver_, [&](const DownlinkInfoSummary&) { after.push_back(1); }); });
  listener_->send(ours);
  // A marker behind it on the same stream.
  listener_->send(protocol::VosDownlinkInfo{});
  ASSERT_TRUE(pump([&] { return !after.empty(); }));
  onMain([&] {
    EXPECT_EQ(1u, sink_.keyFrames.size());
    bank().onDownlinkInfo.disconnect(&receiver_);
  });
}

TEST_F(CallVosControlPortTest, DownlinkInformationReachesTheBankAndTheConnectionsRecord) {
  std::vector<DownlinkInfoSummary> summaries;
  std::vector<CvcpDownlink> records;
  std::string peerAccount;
  onMain([&] {
    peerAccount = harness_->context->getUserAccountByUid(kCvcpPeer);
    bank().onDownlinkInfo.connect(&receiver_, [&](const DownlinkInfoSummary& s) { summaries.push_back(s); });
    harness_->context->downlinkInfo()->connect(&receiver_, [&](const DownlinkNetworkInfo& info) {
      CvcpDownlink copy{info.a, info.b, info.c, {}, {}};
      for (int i = 0; i < info.peerCount; ++i) {
        copy.users.emplace_back(info.peers[i].userId);
        copy.figures.push_back({info.peers[i].a, info.peers[i].b, info.peers[i].c});
      }
      records.push_back(copy);
    });
  });
  protocol::VosDownlinkInfo info;
  info.bandwidthEstimation = 800;
  info.queuingMs = 20;
  info.maxLevel = 5;
  info.users[kCvcpPeer].expectedBitrate = 300;
  info.users[kCvcpPeer].currentLevel = 1;
  info.users[kCvcpOther].currentLevel = 4;
  listener_->send(info);
  ASSERT_TRUE(pump([&] { return !records.empty(); }));
  onMain([&] {
    ASSERT_EQ(1u, summaries.size());
    EXPECT_EQ(2u, summaries[0].entryCount);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(20, records[0].a);
    EXPECT_EQ(800000, records[0].b);
    EXPECT_EQ(4, records[0].c);
    ASSERT_EQ(2u, records[0].users.size());
    // Without string accounts a user's account is its uid written out.
    EXPECT_EQ(std::to_string(kCvcpPeer), peerAccount);
    EXPECT_EQ(peerAccount, records[0].users[0]);
    // Level 1 of 5 can rise one step; level 4 sits one below the top.
    EXPECT_EQ(records[0].figures, (std::vector<std::vector<int>>{{1, 1, 300000}, {0, 1, 0}}));
    bank().onDownlinkInfo.disconnect(&receiver_);
    harness_->context->downlinkInfo()->disconnect(&receiver_);
  });
}

TEST_F(CallVosControlPortTest, FallbackNoticesSetThePeersModeAndTheOptionsComeFromThePeerBook) {
  std::vector<std::pair<uint32_t, bool>> fallbacks;
  std::vector<std::tuple<int, int, std::string>> options;
  const uint32_t peerA = kCvcpPeer, peerB = 4110, peerC = 4111, unknown = 4199;
  onMain([&] {
    for (uint32_t uid : {peerA, peerB, peerC}) peers().addPeer(uid);
    peers().setHighPriorityUserList({peerA, peerC}, 2);
    peers().setRemoteSubscribeFallbackOption(0);
    bank().onPeerStreamFallback.connect(&receiver_, [&](uint32_t uid, bool on) { fallbacks.emplace_back(uid, on); });
    bank().fallbackOptionsUpdated.connect(&receiver_, [&](int nonVip, int vip, const std::string& uids) {
      options.emplace_back(nonVip, vip, uids);
    });
  });
  protocol::VosSyncRemoteSubscribeFallbackOptionRes notice;
  notice.options[protocol::kVosOptionFallbackStatus] = protocol::packFallbackStatusRecords({
      {peerA, 1, -1, 4, 0},   // to audio only
      {peerB, -1, 2, 1, 1},   // back to a lower video stream
      {peerC, 0, 7, 1, 0},    // to the video it asked for
      {unknown, -1, 0, 1, 0},
  });
  listener_->send(notice);
  ASSERT_TRUE(pump([&] { return fallbacks.size() >= 3; }));
  onMain([&] {
    EXPECT_EQ(1, peers().findPeer(peerA)->fallbackMode);
    EXPECT_EQ(2, peers().findPeer(peerB)->fallbackMode);
    EXPECT_EQ(4, peers().findPeer(peerC)->fallbackMode);
    EXPECT_EQ(nullptr, peers().findPeer(unknown));
    EXPECT_EQ(fallbacks, (std::vector<std::pair<uint32_t, bool>>{{peerA, true}, {peerB, false}, {unknown, false}}));
    // Status records alone do not update the options.
    EXPECT_TRUE(options.empty());
  });

  protocol::VosSyncRemoteSubscribeFallbackOptionRes vips;
  vips.options[protocol::kVosOptionVipUids] = protocol::packVosVipUids({peerA, peerC});
  vips.options[protocol::kVosOptionVipFallbackLevel] = "2";
  listener_->send(vips);
  ASSERT_TRUE(pump([&] { return !options.empty(); }));
  onMain([&] {
    EXPECT_EQ(options[0], std::make_tuple(0, 2, std::to_string(peerA) + ", " + std::to_string(peerC)));
    bank().onPeerStreamFallback.disconnect(&receiver_);
    bank().fallbackOptionsUpdated.disconnect(&receiver_);
  });
}

TEST_F(CallVosControlPortTest, TheUsersStreamListStampsKnownPeersAndAddsOthersOnlyWhenTheServiceSaysSo) {
  std::vector<uint32_t> online;
  onMain([&] {
    peers().addPeer(kCvcpPeer);
    bank().peerOnline.connect(&receiver_, [&](uint32_t uid, int) { online.push_back(uid); });
  });
  auto sendList = [&] {
    protocol::VosStreamConfigList list;
    list.entries.push_back({kCvcpPeer, 3, 0});
    list.entries.push_back({kCvcpUid, 1, 0});
    list.entries.push_back({kCvcpOther, 2, 0});
    listener_->send(list);
  };
  sendList();
  ASSERT_TRUE(pump([&] { return peers().findPeer(kCvcpPeer)->streamInfoTick != 0; }));
  onMain([&] {
    EXPECT_EQ(3u, peers().findPeer(kCvcpPeer)->streamInfoType);
    EXPECT_EQ(nullptr, peers().findPeer(kCvcpOther));
    EXPECT_EQ(nullptr, peers().findPeer(kCvcpUid));
    EXPECT_TRUE(online.empty());
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.user_stream_state_trigger_user_online":true})", 50));
  });
  sendList();
  const bool added = pump([&] { return !online.empty(); });
  onMain([&] {
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.user_stream_state_trigger_user_online":false})", 50));
    bank().peerOnline.disconnect(&receiver_);
  });
  ASSERT_TRUE(added);
  onMain([&] {
    EXPECT_EQ(online, std::vector<uint32_t>{kCvcpOther});
    ASSERT_NE(nullptr, peers().findPeer(kCvcpOther));
    EXPECT_TRUE(peers().findPeer(kCvcpOther)->present);
    EXPECT_EQ(2u, peers().findPeer(kCvcpOther)->streamInfoType);
  });
}

// The media transport registers the relay uris on the client's table before
// the control channel does, so relayed packets take its path even when they
// come on the control stream.
TEST_F(CallVosControlPortTest, RelayedPacketsOnTheControlStreamReachTheCall) {
  std::vector<uint8_t> hints;
  onMain([&] { bank().peerCodecHint.connect(&receiver_, [&](uint8_t h) { hints.push_back(h); }); });
  protocol::VosUnicastPacket fromNobody;
  fromNobody.payload = cvcpCodecHint('T');
  listener_->send(fromNobody);
  protocol::VosUnicastPacket unicast;
  unicast.uid = kCvcpPeer;
  unicast.payload = cvcpCodecHint('x');
  listener_->send(unicast);
  base::VosBroadcastPacket broadcast;
  broadcast.userId = kCvcpPeer;
  broadcast.sequence = 3;
  broadcast.payload = cvcpCodecHint('U');
  listener_->send(broadcast);
  ASSERT_TRUE(pump([&] { return hints.size() >= 2; }));
  onMain([&] {
    // Uid 0 is nobody: its packet goes no further.
    EXPECT_EQ(hints, (std::vector<uint8_t>{'x', 'U'}));
    bank().peerCodecHint.disconnect(&receiver_);
  });
}

TEST_F(CallVosControlPortTest, ABroadcastOnTheControlStreamCountsItsBytesAndAnAudienceNeedsThePermission) {
  const size_t before = edge_.count(base::VosBroadcastPacket::kUri);
  uint32_t sentBytes = 0;
  onMain([&] {
    RelayPacketRecord record;
    record.payload = cvcpCodecHint('x');
    record.third = 1;
    const uint32_t tx = traffic().peerPacketTxBytes;
    ASSERT_EQ(0, client()->sendBroadcastRecord(record));
    sentBytes = traffic().peerPacketTxBytes - tx;
  });
  // The frame, whose length prefix counts it whole, plus 28.
  EXPECT_GT(sentBytes, 28u + cvcpCodecHint('x').size());
  ASSERT_TRUE(pump([&] { return edge_.count(base::VosBroadcastPacket::kUri) > before; }));

  onMain([&] {
    harness_->context->adoptClientRole(2);
    RelayPacketRecord record;
    record.payload = cvcpCodecHint('U');
    record.third = 1;
    record.allowedForAudience = 1;
    const uint32_t tx = traffic().peerPacketTxBytes;
    EXPECT_EQ(VosControlChannel::kAudienceMayNotBroadcast, client()->sendBroadcastRecord(record));
    EXPECT_EQ(tx, traffic().peerPacketTxBytes);
    harness_->context->setAudienceBroadcastPermission(true);
    EXPECT_EQ(0, client()->sendBroadcastRecord(record));
    EXPECT_GT(traffic().peerPacketTxBytes, tx);
  });
}

TEST_F(CallVosControlPortTest, ARoleRefusalReachesTheApplicationAndRestoresTheRoleParameter) {
  uint16_t seq = 0;
  onMain([&] {
    seq = client()->controlChannel().roleSeq();
    xpal_value_set_string(harness_->context->parameterStore(), "rtc.client_role", 0, "\"x\"");
  });
  protocol::VosClientRoleRes refusal;
  refusal.seq = seq;
  refusal.role = 2;
  refusal.code = 24;
  listener_->send(refusal);
  ASSERT_TRUE(pump([&] { return !app_.roleFailures.empty(); }));
  onMain([&] {
    EXPECT_EQ(app_.roleFailures, (std::vector<std::pair<int, int>>{{1, 1}}));
    const std::vector<int>& errors = harness_->events.errors;
    EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), 119));
    EXPECT_EQ(1, commons::readParamInt("rtc.client_role", harness_->context->parameterStore()));
  });
}

TEST_F(CallVosControlPortTest, TimeSyncRequestsGoWhileTheSynchroniserWantsSamples) {
  const size_t before = edge_.count(protocol::VosTimeSyncReq::kUri);
  onMain([&] {
    commons::TimeSync::instance().resetForTest();
    ASSERT_TRUE(commons::TimeSync::instance().needsSync());
    EXPECT_EQ(0, client()->controlChannel().sendTimeSyncReq());
  });
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosTimeSyncReq::kUri) > before; }));
  protocol::VosTimeSyncReq req;
  ASSERT_TRUE(edge_.last(protocol::VosTimeSyncReq::kUri, req));
  EXPECT_EQ(kCvcpUid, req.uid);
  EXPECT_EQ(kCvcpCid, req.cid);
}

TEST_F(CallVosControlPortTest, TheProbedMtuAndTheSentAudioReachTheCall) {
  onMain([&] {
    // The client takes its framing's 36 bytes off the probed size, and the
    // call's controller the media's own 36.
    client()->setProbedMtu(1000);
    const int32_t mtu = harness_->context->mtuController().currentMtu();
    EXPECT_TRUE(mtu == 928 || mtu == 928 - MtuController::kEncryptionOverhead) << mtu;

    SAudioPacket packet;
    packet.codec = 9;
    packet.packedSize = 77;
    SharedSAudioFrame frame = makeSharedSAudioFrame();
    frame->sequence = 1;
    frame->codec = 9;
    frame->hasData = true;
    frame->payload = std::string(60, 'a');
    packet.frames.push_back(frame);
    const uint32_t before = traffic().audioTxAllBytes;
    client()->sendAudioPacket(packet);
    EXPECT_EQ(before + 77, traffic().audioTxAllBytes);
  });
}

// With the service's report method 1 the per-user levels of downlink
// information drive each peer's receive stream.
class CallVosControlPortMethod1Test : public CallVosControlPortTest {
 protected:
  void beforeCall() override {
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.remote_fallback_status_report_method":1})", 50));
  }
  void releaseUsers() override {
    CallVosControlPortTest::releaseUsers();
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.remote_fallback_status_report_method":2})", 50));
  }
};

TEST_F(CallVosControlPortMethod1Test, DownlinkLevelsSwitchThePeersReceiveStream) {
  std::vector<std::pair<uint32_t, bool>> fallbacks;
  std::vector<std::pair<uint32_t, bool>> stateFlags;
  size_t seen = 0;
  onMain([&] {
    peers().addPeer(kCvcpPeer);
    bank().onPeerStreamFallback.connect(&receiver_, [&](uint32_t uid, bool on) { fallbacks.emplace_back(uid, on); });
    // The local user hears each turn as the peer's state flag.
    bank().userStateFlag.connect(&receiver_, [&](uint32_t uid, bool on) { stateFlags.emplace_back(uid, on); });
    bank().onDownlinkInfo.connect(&receiver_, [&](const DownlinkInfoSummary&) { ++seen; });
  });
  // The first level only records; -1 falls back; 1 comes back; the same
  // level again changes nothing.
  const int levels[] = {2, -1, 1, 1};
  for (int level : levels) {
    protocol::VosDownlinkInfo info;
    info.maxLevel = 5;
    info.users[kCvcpPeer].currentLevel = static_cast<int8_t>(level);
    listener_->send(info);
  }
  ASSERT_TRUE(pump([&] { return seen >= 4; }));
  onMain([&] {
    EXPECT_EQ(fallbacks, (std::vector<std::pair<uint32_t, bool>>{{kCvcpPeer, true}, {kCvcpPeer, false}}));
    EXPECT_EQ(stateFlags, fallbacks);
    EXPECT_EQ(1, peers().findPeer(kCvcpPeer)->receiveStream);
    bank().onPeerStreamFallback.disconnect(&receiver_);
    bank().userStateFlag.disconnect(&receiver_);
    bank().onDownlinkInfo.disconnect(&receiver_);
  });
}

}  // namespace
}  // namespace zorva::rtc
