// The receive side of a real call: data-stream messages from a remote
// classic client pass the local user's peer book, which holds, re-requests
// and gives up what the edge drops; received audio passes each sender's
// resend unit, which drops repeats.
#include <gtest/gtest.h>

#include "call_receive_fixture.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/network_quality/packet_timing_collector.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::rtc {
namespace {

class CallReceiveSideTest : public testing_recv::CallReceiveFixture {};
using testing_recv::kCrsCallUid;
using testing_recv::kCrsPeerUid;
using testing_recv::kCrsWord;

TEST_F(CallReceiveSideTest, TheCallFeedsTheLocalUsersPeerBook) {
  onMain([&] {
    PeerManager& peers = user_->peerManager();
    EXPECT_EQ(manager_->peerManager(), &peers);
    EXPECT_EQ(peers.receivePort(), &manager_->receiveSide());
    EXPECT_TRUE(peers.receiveTimersRunning());
  });
  send(1, 3);
  ASSERT_TRUE(waitOnMain([&] { return app_.messages.size() >= 3; }));
  onMain([&] {
    EXPECT_EQ(app_.messages, texts(1, 3));
    // The messages passed the sender's receive side on their way.
    Peer* peer = user_->peerManager().findReceiveSide(kCrsPeerUid);
    ASSERT_NE(peer, nullptr);
    EXPECT_NE(peer->cacheForTest(kCrsWord), nullptr);
  });
}

TEST_F(CallReceiveSideTest, ADroppedMessageIsRequestedAgainAndDeliveredOnceInOrder) {
  send(1, 20, 7);
  ASSERT_TRUE(waitOnMain([&] { return app_.messages.size() >= 6; }));
  onMain([&] { EXPECT_EQ(app_.messages, texts(1, 6)); });  // 8..20 held
  ASSERT_TRUE(advanceUntil(1000, [&] { return app_.messages.size() >= 20; }));
  onMain([&] {
    EXPECT_EQ(app_.messages, texts(1, 20));
    EXPECT_TRUE(reports_.empty());
  });
  EXPECT_GE(relay_.sentTo(kCrsPeerUid, protocol::VosDataStreamRexferReq::kUri), 1u);
  EXPECT_GE(relay_.sentTo(kCrsCallUid, protocol::VosDataStreamPacket::kUri), 1u);
}

TEST_F(CallReceiveSideTest, AGapNeverFilledReachesTheApplicationAsError117) {
  relay_.dropAll(protocol::VosDataStreamPacket::kUri);
  uint64_t lost = 0;
  onMain([&] { lost = xpal_tick_now(); });
  send(1, 20, 7);
  ASSERT_TRUE(advanceUntil(6000, [&] { return !reports_.empty(); }));
  onMain([&] {
    ASSERT_EQ(reports_.size(), 1u);
    const StreamErrorRecord expected{kCrsPeerUid, kCrsWord, 117, 1, 13};
    EXPECT_EQ(reports_[0].second, expected);
    EXPECT_GE(reports_[0].first, lost + 5000);
    EXPECT_LT(reports_[0].first, lost + 5100);
    EXPECT_EQ(signalled_, std::vector<StreamErrorRecord>{expected});
    EXPECT_EQ(app_.messages, texts(1, 20, 7));
    // The call's timing collector kept it for the statistics gatherer.
    PacketTimingSnapshot snapshot = manager_->timingCollector().takeSnapshot();
    const int32_t key = PacketTimingCollector::streamKey(kCrsWord);
    ASSERT_EQ(snapshot.streamErrors.count(key), 1u);
    ASSERT_EQ(snapshot.streamErrors[key].size(), 1u);
    EXPECT_EQ(snapshot.streamErrors[key].begin()->second, expected);
  });
}

TEST_F(CallReceiveSideTest, APeersStateAheadOfWhatArrivedBringsTheRestThroughResends) {
  send(1, 3);
  ASSERT_TRUE(waitOnMain([&] { return app_.messages.size() >= 3; }));
  // 4 and 5 were sent (the sender holds them) but never reached the edge;
  // the sender's state says 5 went out.
  onMain([&] {
    for (int32_t s = 4; s <= 5; ++s) {
      DataStreamPacket p = message(s);
      sender_->table.store(p);
    }
    VosDataStreamState state;
    state.streamWord = kCrsWord;
    state.seq = 1;
    state.sentTime = xpal_tick_now();
    state.reportValue = 5;
    ASSERT_EQ(senderClient_->sendDataStreamState(state), 0);
  });
  ASSERT_TRUE(advanceUntil(1000, [&] { return app_.messages.size() >= 5; }));
  onMain([&] { EXPECT_EQ(app_.messages, texts(1, 5)); });
  EXPECT_GE(relay_.sentTo(kCrsCallUid, protocol::VosDataStreamState::kUri), 1u);
}

TEST_F(CallReceiveSideTest, AFrameOfAPeerThatArrivesTwiceIsDroppedTheSecondTime) {
  onMain([&] {
    SAudioPacket packet;
    for (uint16_t seq : {7, 8, 7}) {
      SharedSAudioFrame f = makeSharedSAudioFrame();
      f->uid = kCrsPeerUid;
      f->sequence = seq;
      f->receiveTick = xpal_tick_now();
      f->payload = "x";
      packet.frames.push_back(f);
    }
    manager_->receiveSide().onAudioPacket(packet);
    ASSERT_EQ(packet.frames.size(), 2u);
    EXPECT_EQ(packet.frames[0]->sequence, 7);
    EXPECT_EQ(packet.frames[1]->sequence, 8);
    // An older-format packet repeating 8 goes no further either.
    audio_packet_t again;
    again.uid = kCrsPeerUid;
    again.seq = 8;
    again.receiveTs = xpal_tick_now();
    EXPECT_EQ(manager_->receiveSide().filterAudioPacket(again), 1);
    again.seq = 9;
    EXPECT_EQ(manager_->receiveSide().filterAudioPacket(again), 0);
  });
}

TEST_F(CallReceiveSideTest, AClearedListenerTableLetsGoOfThePeerBook) {
  onMain([&] {
    PeerManager& peers = user_->peerManager();
    harness_->context->setListenerTable({});
    EXPECT_EQ(manager_->peerManager(), nullptr);
    EXPECT_EQ(peers.receivePort(), nullptr);
    EXPECT_FALSE(peers.receiveTimersRunning());
  });
  // Without a peer book nothing is held: a gap goes straight through.
  send(1, 4, 2);
  ASSERT_TRUE(waitOnMain([&] { return app_.messages.size() >= 3; }));
  onMain([&] {
    EXPECT_EQ(app_.messages, texts(1, 4, 2));
    EXPECT_EQ(user_->peerManager().findReceiveSide(kCrsPeerUid), nullptr);
  });
}

TEST_F(CallReceiveSideTest, LeavingTheCallStopsFeedingThePeerBook) {
  onMain([&] {
    PeerManager& peers = user_->peerManager();
    ASSERT_TRUE(peers.receiveTimersRunning());
    EXPECT_EQ(0, harness_->context->leaveChannel());
    EXPECT_EQ(peers.receivePort(), nullptr);
    EXPECT_FALSE(peers.receiveTimersRunning());
  });
}

}  // namespace
}  // namespace zorva::rtc
