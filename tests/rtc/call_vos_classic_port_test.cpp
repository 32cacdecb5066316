// The classic clients a call makes for itself: no factory is handed to the
// call's controller, so the bridge's own factory makes a real classic client
// over the call context, which logs in at a relaying media edge on loopback
// with the call's values and carries the call's messages. Network I/O in
// real time; the call's timers are manual.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "classic_relay_call.h"
#include "commons/config/param_config.h"
#include "fakes/fake_media_relay.h"
#include "fakes/service_log_capture.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_classic_port.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_link_stats.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kOwnCallUid = 2468;
constexpr uint32_t kOwnPeerUid = 1357;
constexpr uint32_t kOwnCid = 91;


class CallVosClassicPortTest : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    onMain([&] {
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{}, [this](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            s.createCallManager = testing_classic::scriptedClassicCallManager(
                lookupLog_, manager_, [this] { return environment(); });
          });
      peer_ = std::make_unique<testing_classic::MediaRecordingPeer>(facility_.get(), kOwnPeerUid,
                                                                    kOwnCid);
      peerClient_ = std::make_unique<VosClient>(*peer_, *peer_, 0, nullptr);
      ASSERT_EQ(0, peerClient_->join({testing_classic::loopbackEdgePath(relay_.port())}, 0,
                                     "ticket", 2));
    });
    ASSERT_TRUE(waitOnMain([&] { return peerClient_->isJoined(); }));
  }
  void releaseUsers() override {
    peerClient_.reset();
    peer_.reset();
    harness_.reset();
  }

  VosClassicEnvironment environment() {
    return testing_classic::classicEnvironment(
        facility_.get(),
        {std::string("Linux own-port"), std::string("127.0.0.9"), std::string(32, 'C')});
  }

  CallVosBridge* bridge() { return testing_classic::classicBridge(manager_); }

  // Joins the call and answers its lookup with the relay.
  void joinThroughTheRelay() {
    onMain([&] {
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = kOwnCallUid;
      ASSERT_EQ(0, harness_->context->joinChannel(command));
      ASSERT_NE(manager_, nullptr);
      testing_classic::answerLookupWithEdge(*harness_->context, kOwnCallUid, kOwnCid,
                                            relay_.port());
    });
    ASSERT_TRUE(waitOnMain([&] { return bridge() != nullptr && bridge()->anyJoined(); }));
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaRelay relay_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  vos_script::LookupLog lookupLog_;
  CallManager* manager_ = nullptr;
  std::unique_ptr<testing_classic::MediaRecordingPeer> peer_;
  std::unique_ptr<VosClient> peerClient_;
};

TEST_F(CallVosClassicPortTest, TheCallsOwnClientLogsInWithTheCallsValuesAndCarriesItsMessages) {
  joinThroughTheRelay();
  std::vector<protocol::VosLoginReq> logins = relay_.logins();
  ASSERT_EQ(logins.size(), 2u);  // the peer's, then the call's
  const protocol::VosLoginReq& login = logins[1];
  EXPECT_EQ(login.uid, kOwnCallUid);
  EXPECT_EQ(login.cid, kOwnCid);
  auto detail = [&](uint32_t key) {
    auto it = login.detail.find(key);
    return it == login.detail.end() ? std::string("<none>") : it->second;
  };
  onMain([&] {
    EXPECT_EQ(detail(5), harness_->context->callId());
    // The harness's call has channel profile 0, which sends role code 0.
    EXPECT_EQ(detail(12), "0");
  });
  EXPECT_EQ(detail(14), "room");
  EXPECT_EQ(detail(21), "token-a");
  EXPECT_EQ(detail(3), "Linux own-port");
  EXPECT_EQ(detail(4), "127.0.0.9");
  EXPECT_EQ(detail(41), std::string(32, 'C'));
  // The client's own stream-type table, at the version it took when it
  // began watching the call's subscriptions (the double's source says 5).
  EXPECT_EQ(detail(18), "1");

  onMain([&] {
    std::string message = "from the call";
    EXPECT_EQ(0, manager_->sendStreamMessage(0x8002, 1, message));
  });
  ASSERT_TRUE(waitOnMain([&] { return !peer_->streams.empty(); }));
  onMain([&] {
    EXPECT_EQ(peer_->streams[0].uid, kOwnCallUid);
    EXPECT_EQ(peer_->streams[0].payload, "from the call");
  });
}

TEST_F(CallVosClassicPortTest, ThePortTakesRolesParametersAndPublicAddressesForTheCall) {
  joinThroughTheRelay();
  onMain([&] {
    CallContext& context = *harness_->context;
    CallVosClassicPort port(context, *manager_, *bridge(), environment());

    // A role the server granted is the call's role at once, announced once.
    std::vector<std::pair<int, int>> changes;
    base::SignalReceiver receiver;
    context.callSignals().clientRoleChanged.connect(
        &receiver, [&](int from, int to) { changes.emplace_back(from, to); });
    port.takeGrantedRole(2);
    port.takeGrantedRole(2);
    port.takeGrantedRole(7);
    EXPECT_EQ(context.clientRole(), 2);
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{1, 2}}));

    // A server command's parameters land in the call's store above local
    // defaults.
    port.applyServerParameters("{\"rtc.video.bitrate_limit\":700}");
    EXPECT_EQ(commons::readParamInt("rtc.video.bitrate_limit", context.parameterStore()), 700);

    EXPECT_FALSE(port.hasVosList());
    xpal_value_set_string(context.parameterStore(), "rtc.vos_list", 0, "[\"10.0.0.1:4000\"]");
    EXPECT_TRUE(port.hasVosList());

    // The public address the edge saw goes to the lookup, unless the call is
    // pinned to priority servers.
    port.updateWanIp("203.0.113.7");
    ASSERT_EQ(lookupLog_.wanIps.size(), 1u);
    EXPECT_EQ(lookupLog_.wanIps[0], std::make_pair(std::string("203.0.113.7"), 1));
    bridge()->controller().primarySelector().addPriorityServers(
        {vos_script::vosServer("127.0.0.1", 4001)});
    port.updateWanIp("203.0.113.8");
    EXPECT_EQ(lookupLog_.wanIps.size(), 1u);

    EXPECT_FALSE(port.firstJoin());
    EXPECT_EQ(port.token(), "token-a");
  });
}

class CvcpUserStatsSink : public MediaControlSink {
 public:
  int onMediaControl(const MediaControlRecord&) override { return 0; }
  int onUserStatsList(const protocol::VosUserStatsList& list) override {
    words.push_back(list.word1);
    return 0;
  }
  std::vector<uint32_t> words;
};

// The link statistics emit the edge's user statistics on the bank, then the
// port hands the list through the call manager to the media-control sink.
TEST_F(CallVosClassicPortTest, TheEdgesUserStatisticsReachTheMediaControlSink) {
  joinThroughTheRelay();
  onMain([&] {
    CallContext& context = *harness_->context;
    CallVosClassicPort port(context, *manager_, *bridge(), environment());
    QosTrafficStats stats(nullptr, port);
    std::vector<std::string> order;
    CvcpUserStatsSink sink;
    base::SignalReceiver receiver;
    context.callSignals().onVosUserStats.connect(
        &receiver, [&](uint32_t, const VosUserStatsList&) { order.push_back("bank"); });
    protocol::VosUserStatsList list;
    list.word1 = 31;
    stats.onUserStats(list);  // no sink yet: only the bank hears it
    context.setMediaControlSink(&sink);
    list.word1 = 32;
    stats.onUserStats(list);
    EXPECT_EQ(order, (std::vector<std::string>{"bank", "bank"}));
    EXPECT_EQ(sink.words, std::vector<uint32_t>{32});
    context.setMediaControlSink(nullptr);
  });
}

}  // namespace
}  // namespace zorva::rtc
