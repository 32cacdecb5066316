// The call manager's peer packets as records on the multipath client
// (vos_client2_call_fixture.h): a broadcast record reaches the other call
// with its sequence and the low 16 bits of its time, a unicast record its
// payload, and a record whose third flag asks for the control stream goes
// there instead of the media transport.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zorva::rtc::testing_client2_call
