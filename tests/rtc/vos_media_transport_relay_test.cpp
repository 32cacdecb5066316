// Two media transports, each over its own session to one edge on the
// simulated network, exchanging edge media messages through the fake
// edge's signalling-stream relay.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/fake_media_edge_stream_relay.h"
#include "fakes/sim_session_net.h"
#include "fakes/vos_media_transport_doubles.h"
#include "rtc/media_transport/vos_media_transport.h"
#include "rtc/signaling/rexfer_stats.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {
namespace {

void relayOnMain(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

struct RelayedPeer {
  MediaTransportCallDouble call;
  MediaTransportOwnerDouble owner;
  std::unique_ptr<rtc::RexferStats> stats;
  SimSessionEnd* end = nullptr;
  std::unique_ptr<rtc::VosMediaTransport> transport;
};

class VosMediaTransportRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(50000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    for (RelayedPeer* p : {&a, &b}) {
      p->owner.transport = nullptr;
      p->transport.reset();
    }
    relay.reset();
    net.reset();
    relayOnMain([&] {
      a.stats.reset();
      b.stats.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void start(const nyt::sim::LinkConfig& link = {}) {
    net = std::make_unique<SimSessionNet>(11, link);
    relay = std::make_unique<FakeMediaEdgeStreamRelay>();
    net->server.onSession = [this](nyt::Session* s) {
      relay->addClient("room", static_cast<uint32_t>(std::stoul(net->server.earlyData.back())), s);
    };
    join(a, 501, 1001);
    // The receiver's call knows itself by the uid it logged in with: peer
    // messages are addressed to that uid and dropped when they name another.
    join(b, 502, 502);
  }
  // Logs in as `loginUid` while the call claims `claimedUid`.
  void join(RelayedPeer& p, uint32_t loginUid, uint32_t claimedUid) {
    p.call.uid = claimedUid;
    relayOnMain([&] { p.stats = std::make_unique<rtc::RexferStats>(p.owner.index); });
    p.end = &net->addClient();
    p.end->visitor = &p.owner;
    p.transport = std::make_unique<rtc::VosMediaTransport>(p.owner, *p.stats, nullptr, p.call);
    p.owner.transport = p.transport.get();
    ASSERT_TRUE(net->connect(*p.end, std::to_string(loginUid)));
    p.transport->attachSession(p.end->session());
  }

  RelayedPeer a, b;
  std::unique_ptr<SimSessionNet> net;
  std::unique_ptr<FakeMediaEdgeStreamRelay> relay;
};

TEST_F(VosMediaTransportRelay, MessagesReachTheOtherCallUnderTheSendersLoginUid) {
  start();
  rtc::DataStreamPacket message;
  message.streamWord = 0x0001;
  message.seq = 1;
  message.payload = "stream";
  ASSERT_EQ(0, a.transport->sendStreamMessage(message));
  ASSERT_EQ(0, a.transport->sendPeerMessage({502, 4, "peer"}));
  rtc::VosBroadcastRecord cast;
  cast.payload = "broadcast";
  ASSERT_EQ(0, a.transport->sendBroadcastPacket(cast));
  ASSERT_EQ(0, a.transport->sendUnicastPacket("unicast"));
  ASSERT_EQ(0, a.transport->sendPublishPacket("publish"));
  net->runFor(500000);
  ASSERT_EQ(1u, b.call.streamMessages.size());
  EXPECT_EQ(501u, b.call.streamMessages[0].uid);
  EXPECT_EQ("stream", b.call.streamMessages[0].payload);
  ASSERT_EQ(1u, b.call.peerMessages.size());
  EXPECT_EQ(501u, b.call.peerMessages[0].from);
  ASSERT_EQ(1u, b.call.broadcasts.size());
  EXPECT_EQ(501u, b.call.broadcasts[0].uid);
  ASSERT_EQ(1u, b.call.unicasts.size());
  EXPECT_EQ(501u, b.call.unicasts[0].uid);
  EXPECT_EQ("unicast", b.call.unicasts[0].payload);
  // Nothing comes back to the sender; the publish packet stays at the edge.
  EXPECT_TRUE(a.call.streamMessages.empty());
  ASSERT_EQ(1u, relay->recorded().size());
  EXPECT_EQ(116, relay->recorded()[0].uri);
  EXPECT_EQ(501u, relay->recorded()[0].fromUid);
}

TEST_F(VosMediaTransportRelay, ScriptedSendsAndDroppedFramesReachOrMissTheClient) {
  start();
  relay->sendCommand(502, "{\"k\":1}");
  relay->sendNotification(502, 9, {{1, "x"}});
  rtc::protocol::VosTokenWillExpire notice;
  notice.token = "tok-abc";
  notice.entries = {{1, 2, 3}};
  relay->sendScrambledTokenNotice(502, notice);
  relay->dropNext(1);
  rtc::DataStreamPacket message;
  message.streamWord = 0x0001;
  message.payload = "lost";
  ASSERT_EQ(0, a.transport->sendStreamMessage(message));
  net->runFor(500000);
  EXPECT_EQ((std::vector<std::string>{"{\"k\":1}"}), b.call.remoteParameters);
  ASSERT_EQ(1u, b.owner.notifications.size());
  EXPECT_EQ((std::vector<std::string>{"tok-abc"}), b.call.expiringTokens);
  EXPECT_TRUE(b.call.streamMessages.empty());
}

TEST_F(VosMediaTransportRelay, ReliableStreamMessagesArriveOnceEachAtFivePercentLoss) {
  nyt::sim::LinkConfig lossy;
  lossy.delay = 20000;
  lossy.loss = 0.05;
  start(lossy);
  constexpr uint32_t kCount = 200;
  for (uint32_t i = 0; i < kCount; ++i) {
    rtc::DataStreamPacket message;
    message.streamWord = 0x8001;  // reliable: uri 119 on the reliable stream
    message.seq = i;
    message.payload = "m" + std::to_string(i);
    ASSERT_EQ(0, a.transport->sendStreamMessage(message));
    net->runFor(5000);
  }
  net->run([&] { return b.call.streamMessages.size() >= kCount; }, 30000000);
  net->runFor(1000000);
  ASSERT_EQ(kCount, b.call.streamMessages.size());
  std::set<uint32_t> seqs;
  for (const rtc::DataStreamPacket& p : b.call.streamMessages) {
    EXPECT_TRUE(seqs.insert(p.seq).second) << p.seq;
    EXPECT_EQ("m" + std::to_string(p.seq), p.payload);
    EXPECT_EQ(501u, p.uid);
  }
}

}  // namespace
}  // namespace zorva::testing
