/*
 * Checks the peer book kept by PeerManager and the message and subscription handling of
 * LocalUserImpl. The peer tests call a manager built on the stack. The user tests share a fixture
 * that runs work on the main queue under a virtual clock, so held messages come out when a test
 * advances time. Results are read back from an observer that records the messages it gets and from
 * a log of the calls made to a call double.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "connection_doubles.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/local_user/peer_manager.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

using testing::ConnectionCallLog;
using testing::RecordingCallContext;

TEST(ConnectionPeerManager, DelayIsHalfTheRoundTripPlusThePeerValue) {
  int rtt = 100;
  // The lambda captures rtt by reference, so a later assignment to rtt changes the next answer
  // without rebuilding the manager.
  PeerManager peers([&rtt] { return rtt; });
  uint16_t out = 0;
  EXPECT_FALSE(peers.getPeerTransportDelay(7, out));
  EXPECT_FALSE(peers.setDelayValue(7, 30));
  peers.addPeer(7);
  EXPECT_TRUE(peers.setDelayValue(7, 30));
  ASSERT_TRUE(peers.getPeerTransportDelay(7, out));
  // 100 / 2 + 30 = 80.
  EXPECT_EQ(out, 80);
  // A round trip that does not fit the answer holds it at the top.
  rtt = 200000;
  // 200000 / 2 + 30 = 100030, which is above the uint16_t maximum of 65535.
  ASSERT_TRUE(peers.getPeerTransportDelay(7, out));
  EXPECT_EQ(out, 0xFFFF);
  // A negative round trip counts as zero: the answer is the peer's own 30, not -20 + 30 = 10.
  rtt = -40;
  ASSERT_TRUE(peers.getPeerTransportDelay(7, out));
  EXPECT_EQ(out, 30);
}

TEST(ConnectionPeerManager, StreamOptionFallsBackToTheDefault) {
  PeerManager peers;
  peers.addPeer(1);
  EXPECT_EQ(peers.streamOption(1), -2);
  // An unknown uid gets the same fallback as a known peer without an option of its own.
  EXPECT_EQ(peers.streamOption(99), -2);
  peers.setDefaultStreamOption(4);
  EXPECT_EQ(peers.streamOption(1), 4);
  // The third argument is the peer's own option. From here it wins over the default of 4, while
  // the second argument lands in streamType.
  EXPECT_TRUE(peers.setStreamType(1, 2, 1));
  EXPECT_EQ(peers.streamOption(1), 1);
  EXPECT_EQ(peers.findPeer(1)->streamType, 2);
  EXPECT_FALSE(peers.setStreamType(99, 2, 1));
}

// A present peer in state 2 turns the answer false, while states 3 and 4 keep it true. With nobody
// present there is nothing to object, so the answer is true.
TEST(ConnectionPeerManager, ReceivePredicatesLookAtPresentPeersOnly) {
  const struct {
    const char* name;
    std::vector<std::pair<bool, int>> peers;  // (present, audio state)
    bool receiving;
  } cases[] = {
      {"no peer", {}, true},
      {"no present peer", {{false, 0}}, true},
      {"states 3 and 4", {{true, 3}, {true, 4}}, true},
      {"one at 2", {{true, 3}, {true, 2}}, false},
      {"absent at 0 ignored", {{true, 4}, {false, 0}}, true},
  };
  for (const auto& c : cases) {
    PeerManager peers;
    uint32_t uid = 1;
    for (const auto& [present, state] : c.peers) {
      peers.addPeer(uid);
      peers.setPresent(uid, present);
      // The same state goes in for audio and video, so one table serves both predicates.
      peers.setReceiveStates(uid, state, state);
      ++uid;
    }
    EXPECT_EQ(peers.audioReceiving(), c.receiving) << c.name;
    EXPECT_EQ(peers.videoReceiving(), c.receiving) << c.name;
  }
}

TEST(ConnectionPeerManager, BookkeepingOfKnownAndUnknownUsers) {
  PeerManager peers;
  peers.addPeer(5, "alice");
  peers.addPeer(6);
  EXPECT_EQ(peers.userIdOf(5), "alice");
  EXPECT_EQ(peers.userIdOf(6), "6");
  EXPECT_EQ(peers.userIdOf(7), "");
  EXPECT_TRUE(peers.setPresent(5, true));
  EXPECT_FALSE(peers.setPresent(7, true));
  EXPECT_EQ(peers.presentCount(), 1);

  EXPECT_EQ(peers.peerStateByte(5), 0);
  EXPECT_TRUE(peers.setPeerStateByte(5, 9));
  EXPECT_EQ(peers.peerStateByte(5), 9);
  EXPECT_EQ(peers.peerStateByte(7), 0);

  VosDataStreamState state;
  state.uid = 5;
  state.streamWord = 0x8001;
  state.reportValue = 77;
  EXPECT_TRUE(peers.applyDataStreamState(state));
  state.uid = 7;
  EXPECT_FALSE(peers.applyDataStreamState(state));
  // The map is keyed by the whole stream word, high bit included.
  EXPECT_EQ(peers.findPeer(5)->dataStreamStates.at(0x8001), 77u);

  peers.onAudioStreamEnded(5);
  EXPECT_TRUE(peers.findPeer(5)->audioStreamEnded);
  peers.onReceivedAudioBytes(5, 120);
  // Bytes for an unknown uid are dropped without creating a peer; the list below still has two
  // entries.
  peers.onReceivedAudioBytes(7, 120);
  EXPECT_EQ(peers.findPeer(5)->receivedAudioBytes, 120u);
  // Receiving audio bytes clears the ended flag set by onAudioStreamEnded.
  EXPECT_FALSE(peers.findPeer(5)->audioStreamEnded);

  peers.setDownlinkLoss(12);
  EXPECT_EQ(peers.downlinkLossRate(), 12);
  // The one-argument form leaves the audio loss at -1; the two-argument form below fills it.
  EXPECT_EQ(peers.audioDownlinkLoss(), -1);
  peers.setDownlinkLoss(3, 8);
  EXPECT_EQ(peers.audioDownlinkLoss(), 8);

  const std::vector<PeerListEntry> list = peers.peers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uid, 5u);
  EXPECT_TRUE(list[0].present);
  peers.reset();
  EXPECT_EQ(peers.presentCount(), 0);
  EXPECT_EQ(peers.peers().size(), 0u);
}

// The statistics' view of the same book.
TEST(ConnectionPeerManager, RegistryViewForTheStatistics) {
  xpal_vclock_enable(1000, 1700000000000);
  PeerManager peers;
  PeerRegistryView& view = peers;
  peers.addPeer(1, "ann");
  peers.addPeer(2, "ben");
  peers.setPresent(1, true);
  EXPECT_TRUE(view.isPeerOnline(1));
  EXPECT_FALSE(view.isPeerOnline(2));
  EXPECT_FALSE(view.isPeerOnline(3));
  EXPECT_EQ(view.getOnlinePeerCount(), 1u);
  // The old entry proves that the call replaces the vector's contents instead of appending. The
  // result also includes ben, who is not present.
  std::vector<std::string> accounts{"stale"};
  view.getPeerAccounts(accounts);
  EXPECT_EQ(accounts, (std::vector<std::string>{"ann", "ben"}));
  EXPECT_TRUE(peers.setStreamFlags(1, 0b101));
  PeerRegistryView::PeerInfo info;
  ASSERT_TRUE(view.getPeerInfo(1, info));
  EXPECT_EQ(info.audio, 1);
  EXPECT_EQ(info.video, 1);
  uint32_t flags = 0;
  EXPECT_FALSE(view.getPeerStreamFlags(3, flags));
  ASSERT_TRUE(view.getPeerStreamFlags(1, flags));
  EXPECT_EQ(flags, 0b101u);

  std::map<uint32_t, int32_t> audio;
  std::map<uint32_t, int32_t> second;
  // A present peer gets an entry even with no bytes received, while the absent peer 2 gets none.
  view.takeReceiveBitrates(audio, second);
  EXPECT_EQ(audio.at(1), 0);
  EXPECT_EQ(audio.count(2), 0u);
  peers.onReceivedAudioBytes(1, 4000);
  peers.onReceivedAudioBytes(2, 4000);
  xpal_vclock_advance(1000);
  view.takeReceiveBitrates(audio, second);
  // 4000 bytes * 8 = 32000 bits over 1000 ms, which is 32 bits per ms, or 32 kbit/s.
  EXPECT_EQ(audio.at(1), 32);
  // Taking the rates uses up the counted bytes, so a second take with no new data gives 0.
  view.takeReceiveBitrates(audio, second);
  EXPECT_EQ(audio.at(1), 0);
  xpal_vclock_disable();
}

// Stores each message as user/stream/data, for example "bob/2/plain". When unregisterFrom is set,
// it also removes itself from that user in the middle of the callback.
struct RecordingLocalUserObserver : ILocalUserObserver {
  std::vector<std::string> messages;
  LocalUserImpl* unregisterFrom = nullptr;
  void onStreamMessage(const char* userId, int streamId, const char* data, size_t length) override {
    messages.push_back(std::string(userId) + "/" + std::to_string(streamId) + "/" + std::string(data, length));
    if (unregisterFrom != nullptr) {
      EXPECT_EQ(0, unregisterFrom->unregisterLocalUserObserver(this));
    }
  }
};

class ConnectionLocalUser : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  // Undoes SetUp in reverse: the user goes first, while the main queue and the virtual clock still
  // exist.
  void TearDown() override {
    user_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }
  template <typename Fn>
  void onMain(Fn fn) {
    // fn is captured by reference, so the task has to finish before onMain returns. Running to
    // idle does not move time on to the sync timer: messages held by fn are still held afterwards.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  // Without a call, callOperations stays unset, which is the case where the audio subscriptions
  // return -7. A second makeUser in the same test replaces the earlier user.
  void makeUser(bool withCall) {
    LocalUserCreationConfig config;
    if (withCall)
      config.callOperations = [this] { return static_cast<ICallContextOperations*>(&call_); };
    user_ = std::make_shared<LocalUserImpl>(config);
  }

  // Must stay declared ahead of call_, which is constructed from it.
  ConnectionCallLog log_;
  RecordingCallContext call_{log_};
  std::shared_ptr<LocalUserImpl> user_;
};

TEST_F(ConnectionLocalUser, SyncStreamsWaitForTheTimerAndComeInTimestampOrder) {
  makeUser(false);
  RecordingLocalUserObserver observer;
  EXPECT_EQ(0, user_->registerLocalUserObserver(&observer));
  // Registering the same observer again succeeds but does not double the delivery: each message
  // below is recorded once.
  EXPECT_EQ(0, user_->registerLocalUserObserver(&observer));
  EXPECT_EQ(-2, user_->registerLocalUserObserver(nullptr));
  // The flag bit in the stream id is what makes a message wait and be sorted. The observer still
  // sees the id with the flag in it.
  const uint16_t sync = LocalUserImpl::kSyncStreamFlag | 1;
  onMain([&] {
    // The last argument is the timestamp. Sync messages arrive as 30, 10, 20, 20 and leave as 10,
    // 20, 20, 30.
    user_->onStreamMessage("bob", sync, "c", 1, 30);
    user_->onStreamMessage("bob", sync, "a", 1, 10);
    user_->onStreamMessage("bob", 2, "plain", 5, 50);
    user_->onStreamMessage("bob", sync, "b", 1, 20);
    user_->onStreamMessage("bob", sync, "b2", 2, 20);
    // Only the plain stream is out before the sync timer runs.
    EXPECT_EQ(observer.messages, std::vector<std::string>{"bob/2/plain"});
  });
  EXPECT_TRUE(user_->hasStreamSyncTimer());
  xpal_vclock_advance(60);
  const std::string s = std::to_string(sync);
  // Of two equal timestamps the later arrival goes first.
  EXPECT_EQ(observer.messages,
            (std::vector<std::string>{"bob/2/plain", "bob/" + s + "/a", "bob/" + s + "/b2",
                                      "bob/" + s + "/b", "bob/" + s + "/c"}));
  EXPECT_EQ(user_->heldMessageCountForTest(), 0u);
}

TEST_F(ConnectionLocalUser, AGoneUserDeliversNoHeldMessage) {
  makeUser(false);
  RecordingLocalUserObserver observer;
  user_->registerLocalUserObserver(&observer);
  onMain([&] {
    user_->peerManager().addPeer(3);
    user_->onLeaveChannel();
  });
  EXPECT_EQ(user_->peerManager().peers().size(), 0u);
  EXPECT_EQ(user_->leaveCountForTest(), 1);
  onMain([&] {
    user_->onStreamMessage("bob", LocalUserImpl::kSyncStreamFlag, "y", 1, 1);
    // Drops the user within the same main-queue task, so the message is still held when its owner
    // goes.
    user_.reset();
  });
  // Well past the 60 ms that releases held messages in the test above, so a timer that outlived
  // the user would have fired by now.
  xpal_vclock_advance(100);
  EXPECT_TRUE(observer.messages.empty());
}

TEST_F(ConnectionLocalUser, ObserverMayUnregisterInsideItsCall) {
  makeUser(false);
  RecordingLocalUserObserver first;
  RecordingLocalUserObserver second;
  // first removes itself while "m" is being delivered. second must still get that same "m" as well
  // as "n", so the removal may not disturb the round in progress.
  first.unregisterFrom = user_.get();
  user_->registerLocalUserObserver(&first);
  user_->registerLocalUserObserver(&second);
  onMain([&] {
    user_->onStreamMessage("u", 1, "m", 1, 1);
    user_->onStreamMessage("u", 1, "n", 1, 2);
  });
  EXPECT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(second.messages.size(), 2u);
}

TEST_F(ConnectionLocalUser, SubscriptionBodies) {
  makeUser(false);
  EXPECT_EQ(user_->subscribeAudioInternal("bob", true), -7);
  EXPECT_EQ(user_->subscribeAllAudioInternal(true), -7);
  makeUser(true);
  EXPECT_EQ(user_->subscribeAudioInternal("", true), -2);
  EXPECT_EQ(user_->subscribeAudioInternal("bob", true), 0);
  EXPECT_EQ(user_->subscribeAudioInternal("refused", false), -1);
  EXPECT_EQ(user_->subscribeAllAudioInternal(true), 0);
  EXPECT_EQ(user_->subscribeAllAudioInternal(false), 0);
  EXPECT_EQ(user_->subscribeVideoInternal("bob"), 0);
  EXPECT_EQ(user_->unsubscribeVideoInternal("bob"), 0);
  // The refused subscription is logged, so its -1 comes after the call was asked. The request that
  // returned -2 never got that far, and the two video requests return 0 without leaving an entry.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{
                            "subscribeAudio('bob',true)", "subscribeAudio('refused',false)",
                            "setSubscribeAllAudio(true)", "setSubscribeAllAudio(false)"}));
}

}  // namespace
}  // namespace zorva::rtc
