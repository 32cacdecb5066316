// Edge media messages between two multipath clients through the fake media
// edge's multipath listener (vos_client2_call_fixture.h): peer messages to
// their addressee, broadcasts and unicasts to the other client, all under
// the sender's login uid whatever the packets claim; relay and publish
// packets stay at the edge; ordered reliable stream messages reach the
// call's data-stream receive side once each and in order across a lossy
// relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/packer.h"
#include "rtc/media_transport/peer_receive.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_media_messages.h"
#include "vos_client2_call_fixture.h"

namespace zorva::rtc::testing_client2_call {
namespace {

// The call's data-stream receive side, as the peer manager keeps it per
// remote user: what it hands to the application, in order.
class MessagesReceivePort : public PeerReceivePort {
 public:
  void deliverStreamMessage(const DataStreamPacket& packet) override { delivered.push_back(packet.seq); }
  void reportStreamError(const StreamErrorRecord&) override { ++errors; }
  void sendDataStreamRexferReq(uint32_t, uint16_t, const std::vector<uint32_t>&) override {}

  std::vector<uint32_t> delivered;
  int errors = 0;
};

class VosClient2Messages : public VosClient2CallFixture {
 protected:
  // An inner packet as the call manager hands them to the client.
  static protocol::VosCommand innerPacket(const std::string& text) {
    protocol::VosCommand c;
    c.cid = 5;
    c.uid = 6;
    c.command = text;
    return c;
  }
  static std::string packedBytes(const ::commons::packet& p) {
    ::commons::packer pk;
    p.pack(pk);
    return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
  }
  static VosPeerMessageRequest peerMessage(uint32_t to, uint16_t type, const std::string& payload) {
    VosPeerMessageRequest r;
    r.peerUid = to;
    r.type = type;
    r.payload = payload;
    return r;
  }

  // Bob's receive side of Alice's data streams; outlives the clients.
  MessagesReceivePort port_;
  std::unique_ptr<Peer> alicePeer_;
};

TEST_F(VosClient2Messages, TheEdgesCommandsAndTokenNoticesReachTheClientTheyName) {
  joinBoth();
  protocol::VosCommand command;
  command.uid = 1001;
  command.command = "{\"rtc.test_value\":1}";
  EXPECT_TRUE(listener_->sendSignalling(1001, command));
  protocol::VosTokenWillExpire notice;
  notice.code = 3;
  notice.token = "token-one";
  notice.entries.push_back({1, 2, 3});
  EXPECT_TRUE(listener_->sendSignalling(1001, notice));
  // The same notice again is a repeat; the next token comes scrambled.
  EXPECT_TRUE(listener_->sendSignalling(1001, notice));
  protocol::VosTokenWillExpire2 scrambled;
  scrambled.code = 3;
  rtc::VosCipher::encrypt("token-two", 9, scrambled.token);
  scrambled.entries = notice.entries;
  EXPECT_TRUE(listener_->sendSignalling(1001, scrambled));
  EXPECT_FALSE(listener_->sendSignalling(1003, command));

  ASSERT_TRUE(pump([&] { return !alice_->media.commands.empty() && alice_->media.expiringTokens.size() >= 2; }));
  pump([] { return false; }, 200);
  EXPECT_EQ((std::vector<std::string>{command.command}), alice_->media.commands);
  EXPECT_EQ((std::vector<std::string>{"token-one", "token-two"}), alice_->media.expiringTokens);
  EXPECT_TRUE(bob_->media.commands.empty());
  EXPECT_TRUE(bob_->media.expiringTokens.empty());
}

TEST_F(VosClient2Messages, PeerBroadcastAndUnicastReachTheOtherCall) {
  joinBoth();
  onMain([&] {
    // The first peer message names a user who is not in the call.
    EXPECT_EQ(0, alice_->client->media().sendPeerMessage(peerMessage(1003, 4, "to nobody")));
    EXPECT_EQ(0, alice_->client->media().sendPeerMessage(peerMessage(1002, 4, "to bob")));
    EXPECT_EQ(0, alice_->client->sendBroadcastPacket(innerPacket("to everyone")));
    EXPECT_EQ(0, alice_->client->sendUnicastPacket(innerPacket("to the other")));
    // Relay and publish packets are the edge's own.
    EXPECT_EQ(0, alice_->client->sendRelayPacket(innerPacket("relay")));
    EXPECT_EQ(0, alice_->client->sendPublishPacket(innerPacket("publish")));
  });
  ASSERT_TRUE(pump([&] {
    return !bob_->media.peerMessages.empty() && !bob_->media.broadcasts.empty() && !bob_->media.unicasts.empty() &&
           edge_.count(protocol::VosRelayPacket::kUri) > 0 && edge_.count(protocol::VosPublishPacket::kUri) > 0;
  }));
  // Whatever else was on its way has arrived by now.
  pump([] { return false; }, 200);

  ASSERT_EQ(1u, bob_->media.peerMessages.size());
  EXPECT_EQ(1001u, bob_->media.peerMessages[0].uid);
  EXPECT_EQ(4u, bob_->media.peerMessages[0].type);
  EXPECT_EQ("to bob", bob_->media.peerMessages[0].payload);

  ASSERT_EQ(1u, bob_->media.broadcasts.size());
  EXPECT_EQ(1001u, bob_->media.broadcasts[0].uid);
  EXPECT_EQ(packedBytes(innerPacket("to everyone")), bob_->media.broadcasts[0].payload);
  EXPECT_EQ(2u, bob_->media.broadcasts[0].source);

  ASSERT_EQ(1u, bob_->media.unicasts.size());
  EXPECT_EQ(1001u, bob_->media.unicasts[0].uid);
  EXPECT_EQ(packedBytes(innerPacket("to the other")), bob_->media.unicasts[0].payload);

  // Nothing comes back to the sender, and relay and publish packets reach
  // no client.
  EXPECT_TRUE(alice_->media.peerMessages.empty());
  EXPECT_TRUE(alice_->media.broadcasts.empty());
  EXPECT_TRUE(alice_->media.unicasts.empty());
  EXPECT_EQ(1u, listener_->relayedPackets(protocol::VosPeerMessage::kUri));
  EXPECT_EQ(0u, listener_->relayedPackets(protocol::VosRelayPacket::kUri));
  EXPECT_EQ(0u, listener_->relayedPackets(protocol::VosPublishPacket::kUri));
  protocol::VosRelayPacket relay;
  ASSERT_TRUE(edge_.last(protocol::VosRelayPacket::kUri, relay));
  EXPECT_EQ(packedBytes(innerPacket("relay")), relay.payload);

  // The answer goes the other way.
  onMain([&] { EXPECT_EQ(0, bob_->client->media().sendPeerMessage(peerMessage(1001, 9, "to alice"))); });
  ASSERT_TRUE(pump([&] { return !alice_->media.peerMessages.empty(); }));
  EXPECT_EQ(1002u, alice_->media.peerMessages[0].uid);
  EXPECT_EQ(9u, alice_->media.peerMessages[0].type);
  EXPECT_EQ("to alice", alice_->media.peerMessages[0].payload);
}

TEST_F(VosClient2Messages, TheSenderIsTheLoginUidNotThePacketsClaim) {
  joinBoth();
  // Alice's media side claims another uid in every packet it sends.
  onMain([&] {
    alice_->media.claimedUid = 4242;
    DataStreamPacket ordered;
    ordered.streamWord = 0x8001;
    ordered.seq = 1;
    ordered.payload = "ordered";
    EXPECT_EQ(0, alice_->client->sendStreamMessage(ordered));
    DataStreamPacket plain;
    plain.streamWord = 0x0002;
    plain.seq = 1;
    plain.payload = "plain";
    EXPECT_EQ(0, alice_->client->sendStreamMessage(plain));
    EXPECT_EQ(0, alice_->client->media().sendPeerMessage(peerMessage(1002, 4, "peer")));
    EXPECT_EQ(0, alice_->client->sendBroadcastPacket(innerPacket("broadcast")));
    EXPECT_EQ(0, alice_->client->sendUnicastPacket(innerPacket("unicast")));
  });
  ASSERT_TRUE(pump([&] {
    return bob_->media.messages.size() >= 2 && !bob_->media.peerMessages.empty() && !bob_->media.broadcasts.empty() &&
           !bob_->media.unicasts.empty();
  }));
  // The edge read the claims: each packet did say 4242.
  protocol::VosPeerMessage sentPeer;
  ASSERT_TRUE(edge_.last(protocol::VosPeerMessage::kUri, sentPeer));
  EXPECT_EQ(4242u, sentPeer.uid);

  struct Received {
    const char* what;
    uint32_t uid;
  };
  std::vector<Received> received;
  for (const DataStreamPacket& m : bob_->media.messages) received.push_back({"stream message", m.uid});
  received.push_back({"peer message", bob_->media.peerMessages[0].uid});
  received.push_back({"broadcast", bob_->media.broadcasts[0].uid});
  received.push_back({"unicast", bob_->media.unicasts[0].uid});
  for (const Received& r : received) EXPECT_EQ(1001u, r.uid) << r.what;
  std::vector<std::string> payloads;
  for (const DataStreamPacket& m : bob_->media.messages) payloads.push_back(m.payload);
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ((std::vector<std::string>{"ordered", "plain"}), payloads);
}

TEST_F(VosClient2Messages, OrderedReliableMessagesArriveOnceEachInOrderAtFivePercentLoss) {
  zorva::testing::LossyUdpRelay::Options o;
  o.targetPort = listener_->port();
  o.seed = 23;
  o.loss = 0.05;
  relay_ = std::make_unique<zorva::testing::LossyUdpRelay>(o);
  ASSERT_NE(0, relay_->port());
  joinBoth();

  // The stream's frames come in arrival order; the receive side of the
  // sender's user puts the ordered stream back in sequence.
  MessagesReceivePort& port = port_;
  alicePeer_ = std::make_unique<Peer>(port_, 1001, true);
  onMain([&] {
    bob_->media.onStreamMessage = [this](DataStreamPacket& p) {
      if (alicePeer_->onDataStreamPacket(p) == 0) port_.delivered.push_back(p.seq);
    };
  });
  auto send = [&](uint32_t seq) {
    onMain([&] {
      DataStreamPacket p;
      p.streamWord = 0xC001;  // reliable and ordered
      p.seq = seq;
      p.payload = "m" + std::to_string(seq);
      EXPECT_EQ(0, alice_->client->sendStreamMessage(p));
    });
  };
  // The first message opens the stream at the receive side.
  send(1);
  ASSERT_TRUE(pump([&] { return !port.delivered.empty(); }, 30000));

  constexpr uint32_t kCount = 200;
  for (uint32_t seq = 2; seq <= kCount; ++seq) {
    send(seq);
    if (seq % 4 == 0) pump([] { return false; }, 4);
  }
  ASSERT_TRUE(pump([&] { return port.delivered.size() >= kCount; }, 60000))
      << port.delivered.size() << " delivered of " << bob_->media.messages.size() << " received";
  pump([] { return false; }, 300);

  std::vector<uint32_t> expected(kCount);
  for (uint32_t i = 0; i < kCount; ++i) expected[i] = i + 1;
  EXPECT_EQ(expected, port.delivered);
  EXPECT_EQ(0, port.errors);
  // Each message crossed once: the transport hands up no duplicate.
  std::vector<uint32_t> arrived;
  for (const DataStreamPacket& m : bob_->media.messages) arrived.push_back(m.seq);
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(expected, arrived);
  EXPECT_GT(relay_->counts().dropped, 0u);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2_call
