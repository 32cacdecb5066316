// The local user's peer book as the call drives it: records made on a
// user's first packet, state or notification, the audio gate and the
// first-packet traces, the silence check, the recent-offline guard and the
// broadcast and notification roads through the arbiter. Timers are run by
// hand on the virtual clock, as the manager's timers would run them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "commons/config/param_config.h"
#include "rtc/call/call_timer.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/media_transport/peer_receive.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/call_param_store.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// The call as the peer book sees it; records what the call would signal.
class PmCall : public PeerReceivePort {
 public:
  void deliverStreamMessage(const DataStreamPacket& p) override { messages.push_back(p.payload); }
  void reportStreamError(const StreamErrorRecord&) override {}
  void sendDataStreamRexferReq(uint32_t, uint16_t, const std::vector<uint32_t>& seqs) override {
    requests.emplace_back(xpal_tick_now(), seqs);
  }
  std::string peerAccount(uint32_t uid) override {
    return unknown.count(uid) != 0 ? std::string() : "acc" + std::to_string(uid);
  }
  uint32_t localUid() override { return 1; }
  bool callJoined() override { return joined; }
  int64_t parameterStore() override { return params.handle(); }
  void onPeerOnline(uint32_t uid, int ms) override { online.emplace_back(uid, ms); }
  void onPeerOffline(uint32_t uid, const std::string& text, int reason) override {
    offline.emplace_back(uid, text, reason);
  }
  void onPeerAudioMuted(uint32_t uid, bool muted) override { audioMuted.emplace_back(uid, muted); }
  void onPeerVideoMuted(uint32_t uid, bool muted) override { videoMuted.emplace_back(uid, muted); }
  void onFirstRemoteAudio(uint32_t uid, int, int) override { firstAudio.push_back(uid); }
  void onFirstRemoteDataStream(uint32_t uid, uint16_t, int) override { firstData.push_back(uid); }
  void onPeerStateFlags(uint32_t uid, uint32_t flags) override { states.emplace_back(uid, flags); }
  int elapsedSinceJoinMs() override { return 1234; }

  testing::CallParamStore params;
  std::set<uint32_t> unknown;
  bool joined = true;
  std::vector<std::string> messages;
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> requests;
  std::vector<std::pair<uint32_t, int>> online;
  std::vector<std::tuple<uint32_t, std::string, int>> offline;
  std::vector<std::pair<uint32_t, bool>> audioMuted;
  std::vector<std::pair<uint32_t, bool>> videoMuted;
  std::vector<uint32_t> firstAudio;
  std::vector<uint32_t> firstData;
  std::vector<std::pair<uint32_t, uint32_t>> states;
};

// Timers the test runs by hand (the arbiter's 500 ms check).
struct PmTimer : CallTimer {
  PmTimer(std::vector<PmTimer*>& list, std::function<void()> cb) : all(list), callback(std::move(cb)) {
    all.push_back(this);
  }
  ~PmTimer() override { all.erase(std::find(all.begin(), all.end(), this)); }
  std::vector<PmTimer*>& all;
  std::function<void()> callback;
};

class PmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(100000, 1700000000000);
    pm = std::make_unique<PeerManagerImpl>([this] { return rtt; });
    pm->setReceivePort(&call);
    pm->startReceiveTimers([this](std::function<void()> cb, uint32_t interval) -> std::unique_ptr<CallTimer> {
      // The 50 and 1000 ms timers are run by run(); the arbiter's are kept.
      if (interval != PeerStatusArbiter::kCheckIntervalMs) return std::make_unique<CallTimer>();
      return std::make_unique<PmTimer>(arbiterTimers, std::move(cb));
    });
  }
  void TearDown() override {
    pm.reset();
    xpal_vclock_disable();
  }

  audio_packet_t audio(uint32_t uid, uint8_t flags = 0) {
    audio_packet_t p;
    p.uid = uid;
    p.flags = flags;
    p.receiveTs = xpal_tick_now();
    p.payload = "a";
    return p;
  }
  DataStreamPacket data(uint32_t uid, uint32_t seq, std::string payload = "m") {
    DataStreamPacket p;
    p.uid = uid;
    p.seq = seq;
    p.streamWord = 0xC003;
    p.sentTime = seq;
    p.receiveTs = xpal_tick_now();
    p.payload = payload.empty() ? payload : payload + std::to_string(seq);
    return p;
  }
  // Runs the 50 ms, 500 ms and 1000 ms timers for `ms`, in 50 ms steps.
  void run(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 50) {
      xpal_vclock_advance(50);
      const uint64_t now = xpal_tick_now();
      pm->onNakTimer(now);
      if (now % 500 == 0) {
        std::vector<PmTimer*> timers = arbiterTimers;
        for (PmTimer* timer : timers) {
          if (std::find(arbiterTimers.begin(), arbiterTimers.end(), timer) != arbiterTimers.end()) {
            std::function<void()> callback = timer->callback;  // the run may end the timer
            callback();
          }
        }
      }
      if (now % 1000 == 0) pm->onHouseKeepingTimer(now);
    }
  }
  void setParam(const char* key, int value) { commons::setParamInt(key, call.params.handle(), value); }
  void setParam(const char* key, bool value) {
    commons::setParamBool(key, call.params.handle(), value);
  }

  int rtt = 0;
  PmCall call;
  std::vector<PmTimer*> arbiterTimers;
  std::unique_ptr<PeerManagerImpl> pm;
};

}  // namespace

// The suites carry the classes' names; inside them the real classes are
// spelled with their namespace.
namespace peer_suite {
namespace {

class Peer : public PmFixture {};
class PeerManager : public PmFixture {};

TEST_F(Peer, AudioGateByRemoteAudioState) {
  struct Case {
    int state;
    int result;
    int after;
  };
  const Case cases[] = {{1, 0, 2}, {2, 0, 2}, {3, 1, 3}, {4, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    pm->reset();
    ASSERT_TRUE(pm->notePeerActive(7));
    pm->setReceiveStates(7, c.state, 0);
    EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), c.result);
    EXPECT_EQ(pm->findPeer(7)->audioReceiveState, c.after);
  }
}

TEST_F(Peer, FirstAudioIsTracedAgainAfterInactivity) {
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_EQ(call.firstAudio, std::vector<uint32_t>{7});
  EXPECT_EQ(call.online.size(), 1u);
  EXPECT_EQ(call.online[0], std::make_pair(7u, 1234));
  // Muted: audio stops (state 4), packets are held back.
  EXPECT_EQ(pm->onUserEvent(7, 1), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);
  EXPECT_EQ(pm->onUserEvent(7, 6), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_EQ(call.firstAudio, (std::vector<uint32_t>{7, 7}));
  EXPECT_EQ(call.audioMuted, (std::vector<std::pair<uint32_t, bool>>{{7, true}, {7, false}}));
}

// The local user's audio subscriptions close the gate of an online user at
// once, hold for users who come online later and for those who come back,
// and subscribing again opens it (unless the user has unpublished).
TEST_F(PeerManager, AudioSubscriptionsGateOnlineUsersAndLaterOnes) {
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  pm->onAudioSubscribe(7, false);
  EXPECT_EQ(pm->findPeer(7)->audioReceiveState, 3);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);

  // Unknown yet: the choice waits for the user.
  pm->onAudioSubscribe(8, false);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 1);
  EXPECT_EQ(pm->findPeer(8)->audioReceiveState, 3);
  // Publishing does not lift an unsubscription.
  EXPECT_EQ(pm->onUserEvent(8, 6), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 1);

  pm->onAudioSubscribe(7, true);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_EQ(pm->findPeer(7)->audioReceiveState, 2);

  // Everyone's choice overrides the single ones, both ways.
  pm->onSubscribeAllAudio(true);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 0);
  pm->onSubscribeAllAudio(false);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(9)), 1) << "a new user comes unsubscribed";
  pm->onAudioSubscribe(9, true);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(9)), 0);

  // A user who unpublished stays stopped when subscribed again.
  EXPECT_EQ(pm->onUserEvent(7, 1), 0);
  pm->onAudioSubscribe(7, true);
  EXPECT_EQ(pm->findPeer(7)->audioReceiveState, 4);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);
}

// The lists decide over the single choices: blocked is never heard,
// allowed always; taking a user off a list gives back the choice.
TEST_F(PeerManager, AudioBlockAndAllowListsGateOverTheChoices) {
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 0);
  pm->onAudioBlocklist({"acc7", "unknown"});
  EXPECT_EQ(pm->findPeer(7)->audioReceiveState, 3);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 0) << "not on the list";
  pm->onAudioSubscribe(7, true);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1) << "subscribing does not lift the block";
  pm->onSubscribeAllAudio(true);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(9)), 0);
  pm->onAudioBlocklist({"acc9"});
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0) << "off the list: subscribed again";
  EXPECT_EQ(pm->onFilterAudioPacket(audio(9)), 1);

  // Allowed users are heard while everyone else is unsubscribed; blocking
  // wins over allowing.
  pm->onAudioBlocklist({});
  pm->onSubscribeAllAudio(false);
  pm->onAudioAllowlist({"acc8", "acc9"});
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 0);
  pm->onAudioBlocklist({"acc8"});
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(9)), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(10)), 1) << "a new user follows the choice";

  // A leave forgets the lists with the choices.
  pm->reset();
  pm->onSubscribeAllAudio(true);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(8)), 0);
}

TEST_F(Peer, VideoPublishedFollowsStateOnlyWithVideoEnabled) {
  pm->onPeerStateFromBroadcast(7, 0x2);
  ASSERT_NE(pm->findPeer(7), nullptr);
  EXPECT_EQ(pm->findPeer(7)->fact(PeerFact::kVideoPublished), -1);
  EXPECT_TRUE(call.videoMuted.empty());
  setParam("rtc.video.enabled", true);
  pm->onPeerStateFromBroadcast(7, 0x2);
  EXPECT_EQ(pm->findPeer(7)->fact(PeerFact::kVideoPublished), 0);
  EXPECT_EQ(call.videoMuted, (std::vector<std::pair<uint32_t, bool>>{{7, true}}));
}

TEST_F(Peer, AudioEnabledBitsCountOnlyWithBothValidityBits) {
  struct Case {
    uint32_t flags;
    int audioEnabled;
    int localAudioEnabled;
  };
  const Case cases[] = {{0x4400, -1, -1},
                        {0x80000400u, -1, -1},
                        {0x20004000u, -1, -1},
                        {0xA0004400u, 1, 1},
                        {0xA0000400u, 1, 0},
                        {0xA0000000u, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    pm->reset();
    pm->onPeerStateFromBroadcast(9, c.flags);
    ASSERT_NE(pm->findPeer(9), nullptr);
    EXPECT_EQ(pm->findPeer(9)->fact(PeerFact::kAudioEnabled), c.audioEnabled);
    EXPECT_EQ(pm->findPeer(9)->fact(PeerFact::kLocalAudioEnabled), c.localAudioEnabled);
  }
}

TEST_F(Peer, EmptyPayloadEndsItsStreamEntry) {
  EXPECT_EQ(pm->onDataStreamPacket(data(7, 1)), 0);
  ASSERT_NE(pm->findReceiveSide(7), nullptr);
  EXPECT_EQ(pm->findReceiveSide(7)->streamCount(), 1u);
  EXPECT_EQ(pm->onDataStreamPacket(data(7, 2, "")), 1);
  EXPECT_EQ(pm->findReceiveSide(7)->streamCount(), 0u);
  pm->onDataStreamPacket(data(7, 3));
  EXPECT_EQ(pm->findReceiveSide(7)->streamCount(), 1u);
  EXPECT_EQ(call.firstData, std::vector<uint32_t>{7});
}

TEST_F(Peer, APeerThatNeverReceivedDoesNotTimeOut) {
  setParam("rtc.peer.offline_period", 3000);
  pm->onPeerStateFromBroadcast(7, 0x0);  // online, nothing received
  pm->onFilterAudioPacket(audio(8));
  run(10000);
  EXPECT_TRUE(pm->isPeerOnline(7));
  EXPECT_FALSE(pm->isPeerOnline(8));
  ASSERT_EQ(call.offline.size(), 1u);
  EXPECT_EQ(call.offline[0], std::make_tuple(8u, std::string("dropped"), 1));
}

TEST_F(Peer, GoingOfflineTwiceSignalsOnce) {
  pm->onFilterAudioPacket(audio(7));
  pm->offline(7, 1);
  pm->offline(7, 1);
  pm->onPeerOffline(7, 0);
  pm->onPeerOfflineFromBroadcast(7, 0);
  EXPECT_EQ(call.offline.size(), 1u);
}

TEST_F(Peer, ResendListsHoldTenAndRepeatNoSoonerThan100Ms) {
  pm->onDataStreamPacket(data(7, 1));
  pm->onDataStreamPacket(data(7, 30));  // 2..29 missing
  run(50);
  ASSERT_FALSE(call.requests.empty());
  std::map<uint32_t, uint64_t> lastAsked;
  size_t seen = 0;
  for (uint64_t step = 0; step < 20; ++step) {
    for (; seen < call.requests.size(); ++seen) {
      const auto& [at, seqs] = call.requests[seen];
      EXPECT_LE(seqs.size(), 10u);
      for (uint32_t seq : seqs) {
        auto it = lastAsked.find(seq);
        if (it != lastAsked.end()) {
          EXPECT_GE(at - it->second, 100u) << seq;
        }
        lastAsked[seq] = at;
      }
    }
    run(50);
  }
  EXPECT_EQ(lastAsked.size(), 28u);
}

TEST_F(Peer, HugeTransportDelayKeepsResendsSpacedAndTheSumHeld) {
  pm->onDataStreamPacket(data(7, 1));
  ASSERT_TRUE(pm->setDelayValue(7, 65535));
  rtt = 1000;
  uint16_t out = 0;
  ASSERT_TRUE(pm->getPeerTransportDelay(7, out));
  EXPECT_EQ(out, 65535);
  pm->onDataStreamPacket(data(7, 3));
  run(50);
  ASSERT_EQ(call.requests.size(), 1u);
  run(5000);
  EXPECT_EQ(call.requests.size(), 1u);  // asked again only after 65535 ms
}

TEST_F(PeerManager, TooQuicklyWithinASecondAndAStateLiftsTheGuard) {
  pm->onFilterAudioPacket(audio(7));
  pm->offline(7, 0);
  xpal_vclock_advance(999);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);
  EXPECT_EQ(pm->findPeer(7), nullptr);
  xpal_vclock_advance(1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_TRUE(pm->isPeerOnline(7));
  // A state lifts the guard at once.
  pm->offline(7, 0);
  pm->onPeerStateFromBroadcast(7, 0x0);
  EXPECT_TRUE(pm->isPeerOnline(7));
  EXPECT_EQ(call.online.size(), 3u);
}

TEST_F(PeerManager, UnknownAccountsUidZeroAndTheLocalUserMakeNoPeer) {
  call.unknown.insert(66);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(66)), 1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(0)), 1);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(1)), 1);
  EXPECT_EQ(pm->onDataStreamPacket(data(66, 1)), 1);
  pm->onPeerStateFromBroadcast(66, 0x0);
  pm->onPeerStateFromBroadcast(0, 0x0);
  EXPECT_EQ(pm->peers().size(), 0u);
  EXPECT_TRUE(call.online.empty());
}

TEST_F(PeerManager, LeavingStateIsIgnoredForStrangersAndAppliedToOnlineUsers) {
  pm->onPeerStateFromBroadcast(7, 0x81);
  EXPECT_EQ(pm->findPeer(7), nullptr);
  pm->onFilterAudioPacket(audio(8));
  pm->onPeerStateFromBroadcast(8, 0x81);
  ASSERT_NE(pm->findPeer(8), nullptr);
  EXPECT_EQ(pm->findPeer(8)->fact(PeerFact::kAudioPublished), 0);
  EXPECT_EQ(call.states.back(), std::make_pair(8u, 0x81u));
}

TEST_F(PeerManager, QuitBroadcastGoesOfflineWithReasonZero) {
  pm->onFilterAudioPacket(audio(7));
  EXPECT_EQ(pm->onUserEvent(7, 5), 1);
  ASSERT_EQ(call.offline.size(), 1u);
  EXPECT_EQ(call.offline[0], std::make_tuple(7u, std::string("quit"), 0));
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 1);  // too quickly
}

TEST_F(PeerManager, FirstSilenceCheckAfterJoiningIsSkipped) {
  setParam("rtc.peer.offline_period", 1500);
  call.joined = false;
  pm->onFilterAudioPacket(audio(7));
  run(3000);
  EXPECT_TRUE(pm->isPeerOnline(7));  // not joined: nobody times out
  call.joined = true;
  run(1000);  // the first check after the join
  EXPECT_TRUE(pm->isPeerOnline(7));
  run(1000);
  EXPECT_FALSE(pm->isPeerOnline(7));
}

TEST_F(PeerManager, OfflinePeriodBelowOneDropsNobody) {
  for (int period : {0, -5}) {
    setParam("rtc.peer.offline_period", period);
    pm->onFilterAudioPacket(audio(7));
    run(30000);
    EXPECT_TRUE(pm->isPeerOnline(7));
  }
}

TEST_F(PeerManager, LiveNotificationStateIsNeverDroppedForSilence) {
  setParam("rtc.peer.offline_period", 2000);
  setParam("rtc.pstatus_use_noti", true);
  pm->refreshConfiguration();
  pm->onFilterAudioPacket(audio(7));
  pm->onFilterAudioPacket(audio(8));
  PublishStatusUpdate live;
  live.uid = 7;
  live.account = "acc7";
  live.status = 0x0;
  pm->onPublishStatus({live}, {});
  run(10000);
  EXPECT_TRUE(pm->isPeerOnline(7));
  EXPECT_FALSE(pm->isPeerOnline(8));
}

TEST_F(PeerManager, StreamWordFilter) {
  struct Case {
    uint16_t word;
    bool accepted;
  };
  const Case cases[] = {{0x0000, false}, {0x0001, true},  {0x0005, true},  {0x0006, false},
                        {0x1000, true},  {0x2000, true},  {0x3000, true},  {0xC003, true},
                        {0xC000, false}, {0x0800, false}, {0x0805, true},  {0x4006, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(rtc::PeerManagerImpl::acceptsStreamWord(c.word), c.accepted);
    DataStreamPacket p = data(7, 1);
    p.streamWord = c.word;
    if (!c.accepted) {
      EXPECT_EQ(pm->onDataStreamPacket(p), 1);
    }
  }
  EXPECT_EQ(pm->findPeer(7), nullptr);  // refused packets make no peer
}

TEST_F(PeerManager, PublishStatusListsAreHandledOncePerEntry) {
  setParam("rtc.pstatus_use_noti", true);
  pm->refreshConfiguration();
  std::vector<PublishStatusUpdate> status;
  std::vector<PeerPublishStatus> gone;
  for (uint32_t uid = 2; uid < 10002; ++uid) {
    PublishStatusUpdate u;
    u.uid = uid;
    u.account = "acc" + std::to_string(uid);
    u.status = uid % 3 == 0 ? 0xFFFFFFFFu : 0x1;
    status.push_back(u);
    if (uid % 5 == 0) {
      PeerPublishStatus g;
      g.uid = uid;
      g.account = u.account;
      g.offlineReason = 231;
      gone.push_back(g);
    }
  }
  pm->onPublishStatus(status, gone);
  size_t expected = 0;
  for (uint32_t uid = 2; uid < 10002; ++uid) expected += (uid % 3 != 0 && uid % 5 != 0) ? 1 : 0;
  EXPECT_EQ(call.states.size(), expected);
  EXPECT_EQ(pm->getOnlinePeerCount(), expected);
  // A second copy changes nothing.
  pm->onPublishStatus(status, gone);
  EXPECT_EQ(call.states.size(), expected);
}

TEST_F(PeerManager, BroadcastHoldKeepsTheUsersOwnWord) {
  setParam("rtc.pstatus_use_noti", true);
  setParam("rtc.pstatus_broadcast_timeout", 1000);
  pm->refreshConfiguration();
  pm->onFilterAudioPacket(audio(7));
  PublishStatusUpdate note;
  note.uid = 7;
  note.account = "acc7";
  note.status = 0x0;
  pm->onPublishStatus({note}, {});
  pm->onPeerStateFromBroadcast(7, 0x1);  // muted by its own word
  note.status = 0x0;
  pm->onPublishStatus({note}, {});  // within the hold: nothing
  EXPECT_EQ(call.audioMuted.back(), std::make_pair(7u, true));
  run(1500);
  EXPECT_EQ(call.audioMuted.back(), std::make_pair(7u, false));  // the hold ran out
}

TEST_F(PeerManager, BadStateWordsAndReasons) {
  pm->onFilterAudioPacket(audio(7));
  pm->onPeerStateFromBroadcast(7, 0xFFFFFFFFu);
  EXPECT_TRUE(pm->isPeerOnline(7));
  pm->onPeerOfflineFromBroadcast(7, 999);
  ASSERT_EQ(call.offline.size(), 1u);
  EXPECT_EQ(call.offline[0], std::make_tuple(7u, std::string("unknown"), 999));
}

}  // namespace
}  // namespace peer_suite
}  // namespace zorva::rtc
