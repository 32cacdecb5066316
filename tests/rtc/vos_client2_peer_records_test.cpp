// The call manager's peer packets as records on the multipath client
// (vos_client2_call_fixture.h): a broadcast record reaches the other call
// with its sequence and the low 16 bits of its time, a unicast record its
// payload, and a record whose third flag asks for the control stream goes
// there instead of the media transport; a peer message reaches its
// addressee only, with its type, on the control stream for types 1, 2, 3
// and 6 and through the media transport for the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "base/leave_resender.h"
#include "base/packer.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_media_messages.h"
#include "vos_client2_call_fixture.h"

namespace zorva::rtc::testing_client2_call {
namespace {

class VosClient2PeerRecords : public VosClient2CallFixture {
 protected:
  static RelayPacketRecord record(uint32_t seq, uint64_t time, const std::string& text) {
    protocol::VosCommand inner;
    inner.command = text;
    ::commons::packer pk;
    inner.pack(pk);
    RelayPacketRecord r;
    r.seq = seq;
    r.sentTime = time;
    r.payload.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
    r.length = static_cast<uint16_t>(r.payload.size());
    return r;
  }
};

TEST_F(VosClient2PeerRecords, BroadcastAndUnicastRecordsReachTheOtherCall) {
  joinBoth();
  const RelayPacketRecord cast = record(0x1234, 0x7000a, "to everyone");
  const RelayPacketRecord single = record(0, 0, "to the other");
  onMain([&] {
    EXPECT_EQ(0, alice_->client->sendBroadcastRecord(cast));
    EXPECT_EQ(0, alice_->client->sendUnicastRecord(single));
  });
  ASSERT_TRUE(pump([&] { return !bob_->media.broadcasts.empty() && !bob_->media.unicasts.empty(); }));
  onMain([&] {
    const RelayPacketRecord& got = bob_->media.broadcasts.front();
    EXPECT_EQ(1001u, got.uid);
    EXPECT_EQ(0x1234u, got.seq);
    EXPECT_EQ(0x000au, got.sentTime);  // the low 16 bits of the sender's time
    EXPECT_EQ(cast.payload, got.payload);
    EXPECT_EQ(1001u, bob_->media.unicasts.front().uid);
    EXPECT_EQ(single.payload, bob_->media.unicasts.front().payload);
  });
  EXPECT_EQ(1u, listener_->relayedPackets(base::VosBroadcastPacket::kUri));
}

TEST_F(VosClient2PeerRecords, ARecordAskingForTheControlStreamGoesThere) {
  joinBoth();
  RelayPacketRecord r = record(3, 0, "leaving");
  r.forced = 1;
  r.third = 1;
  onMain([&] { EXPECT_EQ(0, alice_->client->sendBroadcastRecord(r)); });
  ASSERT_TRUE(pump([&] { return edge_.count(base::VosBroadcastPacket::kUri) == 1; }));
  base::VosBroadcastPacket seen;
  ASSERT_TRUE(edge_.last(base::VosBroadcastPacket::kUri, seen));
  EXPECT_EQ(3u, seen.sequence);
  EXPECT_EQ(r.payload, seen.payload);
  // The listener relays what comes on the media transport's signalling
  // streams; this one came on the control stream.
  EXPECT_EQ(0u, listener_->relayedPackets(base::VosBroadcastPacket::kUri));
}

// Each type goes its own way; the edge passes it, under Alice's login uid,
// to Bob alone.
TEST_F(VosClient2PeerRecords, PeerMessagesTakeTheirTypesRouteToTheirAddresseeOnly) {
  struct Route {
    uint16_t type;
    bool control;
  };
  const std::vector<Route> routes = {{1, true},  {2, true},  {3, true},  {6, true},     {0, false},
                                     {4, false}, {5, false}, {9, false}, {0x106, false}};
  onMain([&] {
    // Before the login neither way sends.
    EXPECT_EQ(-3, alice_->client->sendPeerMessage(VosPeerMessageRequest{1002, 2, "early"}));
    EXPECT_EQ(-3, alice_->client->sendPeerMessage(VosPeerMessageRequest{1002, 4, "early"}));
  });
  joinBoth();
  onMain([&] {
    for (const Route& r : routes) {
      EXPECT_EQ(0, alice_->client->sendPeerMessage(
                       VosPeerMessageRequest{1002, r.type, "type " + std::to_string(r.type)}));
    }
  });
  ASSERT_TRUE(pump([&] { return bob_->media.peerMessages.size() >= routes.size(); }));
  pump([] { return false; }, 200);  // anything more would have arrived
  std::vector<std::tuple<uint32_t, uint16_t, std::string>> got;
  onMain([&] {
    for (const auto& m : bob_->media.peerMessages) got.emplace_back(m.uid, m.type, m.payload);
    EXPECT_TRUE(alice_->media.peerMessages.empty());
  });
  std::sort(got.begin(), got.end());
  std::vector<std::tuple<uint32_t, uint16_t, std::string>> expected;
  size_t onControl = 0;
  for (const Route& r : routes) {
    expected.emplace_back(1001, r.type, "type " + std::to_string(r.type));
    onControl += r.control ? 1 : 0;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, got);
  EXPECT_EQ(onControl, listener_->controlPackets(protocol::VosPeerMessage::kUri));
}

// A message to a user who is not in the channel, or to the sender itself,
// reaches nobody, by either way; the edge did receive them.
TEST_F(VosClient2PeerRecords, PeerMessagesToAnotherAddresseeReachNobody) {
  joinBoth();
  onMain([&] {
    for (uint32_t to : {1003u, 1001u}) {
      EXPECT_EQ(0, alice_->client->sendPeerMessage(VosPeerMessageRequest{to, 2, "control"}));
      EXPECT_EQ(0, alice_->client->sendPeerMessage(VosPeerMessageRequest{to, 4, "media"}));
    }
  });
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosPeerMessage::kUri) >= 4; }));
  // A last message to Bob: once it is there, the others would be too.
  onMain([&] {
    EXPECT_EQ(0, alice_->client->sendPeerMessage(VosPeerMessageRequest{1002, 4, "last"}));
  });
  ASSERT_TRUE(pump([&] { return !bob_->media.peerMessages.empty(); }));
  pump([] { return false; }, 200);
  onMain([&] {
    ASSERT_EQ(1u, bob_->media.peerMessages.size());
    EXPECT_EQ("last", bob_->media.peerMessages[0].payload);
    EXPECT_TRUE(alice_->media.peerMessages.empty());
  });
  EXPECT_EQ(2u, listener_->controlPackets(protocol::VosPeerMessage::kUri));
  EXPECT_EQ(1u, listener_->relayedPackets(protocol::VosPeerMessage::kUri));
}

}  // namespace
}  // namespace zorva::rtc::testing_client2_call
