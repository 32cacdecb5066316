// The local user's peer book as the call drives it: records made on a
// user's first packet, state or notification, the audio gate and the
// first-packet traces, the silence check, the recent-offline guard and the
// broadcast and notification roads through the arbiter. Timers are run by
// hand on the virtual clock, as the manager's timers would run them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "commons/config/param_config.h"
#include "rtc/call/call_peer_packets.h"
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
  // Each as (signal letter, uid, value): 'a' audio inactive, 'v' video
  // inactive, 'E' video enabled, 'L' local video enabled, 'u' audio
  // unsubscribed.
  void onRemoteAudioInactive(uint32_t uid, bool on) override { flags.emplace_back('a', uid, on); }
  void onRemoteVideoInactive(uint32_t uid, bool on) override { flags.emplace_back('v', uid, on); }
  void onRemoteVideoEnabled(uint32_t uid, bool on) override { flags.emplace_back('E', uid, on); }
  void onRemoteLocalVideoEnabled(uint32_t uid, bool on) override { flags.emplace_back('L', uid, on); }
  void onRemoteAudioUnsubscribed(uint32_t uid, bool on) override { flags.emplace_back('u', uid, on); }
  void onAudioStats(uint32_t uid, const ReceiveQualityStats& stats, const ReceiveQualityStats*,
                    uint16_t extra) override {
    audioStats.emplace_back(uid, static_cast<int>(stats.loss));
    audioExtras[uid] = extra;
  }
  void onRecvStreamChanged(uint32_t uid, int from, int to) override {
    streamChanges.emplace_back(uid, from, to);
  }
  // The flag signals of one letter, in order.
  std::vector<std::pair<uint32_t, bool>> flagsOf(char letter) const {
    std::vector<std::pair<uint32_t, bool>> out;
    for (const auto& [l, uid, on] : flags) {
      if (l == letter) out.emplace_back(uid, on);
    }
    return out;
  }
  int elapsedSinceJoinMs() override { return 1234; }
  uint32_t subscribeFlags(uint32_t uid) override {
    auto it = subscribe.find(uid);
    return it != subscribe.end() ? it->second : 0x3;
  }

  testing::CallParamStore params;
  std::set<uint32_t> unknown;
  // uid -> what the call subscribes of that user (0x1 audio, 0x6 video).
  std::map<uint32_t, uint32_t> subscribe;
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
  std::vector<std::tuple<char, uint32_t, bool>> flags;
  std::vector<std::tuple<uint32_t, int, int>> streamChanges;
  std::vector<std::pair<uint32_t, int>> audioStats;  // uid, loss (%)
  std::map<uint32_t, uint16_t> audioExtras;          // uid -> the last window's extra figure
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
    pm = std::make_unique<PeerManager>([this] { return rtt; });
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
  std::unique_ptr<PeerManager> pm;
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
    EXPECT_EQ(rtc::PeerManager::acceptsStreamWord(c.word), c.accepted);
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

// A steady sender's packets pass on what the uid index holds of its gate;
// every change the gate reads must reach the next packet as if the index
// held nothing. Each case warms the gate with two packets, makes one
// change, then sends one more packet.
TEST_F(PeerManager, EveryChangeTheAudioGateReadsReachesTheNextPacket) {
  struct Case {
    const char* name;
    std::function<void(rtc::PeerManager&)> change;
    uint8_t nextFlags;
    int result;
    size_t onlineSignals;
    size_t firstAudioTraces;
  };
  const Case cases[] = {
      {"nothing changes", [](rtc::PeerManager&) {}, 0, 0, 1, 1},
      {"receive state 3", [](rtc::PeerManager& m) { m.setReceiveStates(7, 3, 0); }, 0, 1, 1, 1},
      {"muted by broadcast", [](rtc::PeerManager& m) { m.onUserEvent(7, 1); }, 0, 1, 1, 1},
      {"muted and unmuted: traced again",
       [](rtc::PeerManager& m) {
         m.onUserEvent(7, 1);
         m.onUserEvent(7, 6);
       },
       0, 0, 1, 2},
      {"unsubscribed", [](rtc::PeerManager& m) { m.onAudioSubscribe(7, false); }, 0, 1, 1, 1},
      {"blocked", [](rtc::PeerManager& m) { m.onAudioBlocklist({"acc7"}); }, 0, 1, 1, 1},
      {"not present: online again", [](rtc::PeerManager& m) { m.setPresent(7, false); }, 0, 0, 2,
       1},
      {"offline: too quickly", [](rtc::PeerManager& m) { m.offline(7, 1); }, 0, 1, 1, 1},
      {"record removed: made again", [](rtc::PeerManager& m) { m.removePeer(7); }, 0, 0, 2, 2},
      {"reset", [](rtc::PeerManager& m) { m.reset(); }, 0, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm->reset();
    call.online.clear();
    call.firstAudio.clear();
    xpal_vclock_advance(2000);  // past any earlier case's offline guard
    ASSERT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
    ASSERT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
    EXPECT_NE(pm->audioPassForTest(7), PeerRecord::kNoPass);
    c.change(*pm);
    EXPECT_EQ(pm->onFilterAudioPacket(audio(7, c.nextFlags)), c.result);
    EXPECT_EQ(call.online.size(), c.onlineSignals);
    EXPECT_EQ(call.firstAudio.size(), c.firstAudioTraces);
  }
}

// The audio flag that packets carry (bit 0 clear, bit 1 or 2 set) is noted
// from every packet that carries it, steady or not; a packet that carries
// none leaves it. Its "off" shows in the users' state; the receive half
// is made on the first packet and again after the port changes.
TEST_F(PeerManager, SteadyPacketsKeepTheAudioFlagTheReceiveTickAndTheReceiveHalf) {
  auto flagOff = [&] {
    std::vector<UserStateEntry> users;
    pm->getUsersState(users, false);
    return users.size() == 1 && (users[0].pstate & 0x40u) != 0;
  };
  ASSERT_EQ(pm->onFilterAudioPacket(audio(7, 0x4)), 0);
  EXPECT_TRUE(flagOff());
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7, 0x4)), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7, 0x2)), 0);
  EXPECT_FALSE(flagOff());
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7, 0x0)), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7, 0x1 | 0x4)), 0) << "bit 0 set: carries no flag";
  EXPECT_FALSE(flagOff());
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7, 0x6)), 0);
  EXPECT_FALSE(flagOff());
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7, 0x4)), 0);
  EXPECT_TRUE(flagOff());

  xpal_vclock_advance(700);
  audio_packet_t late = audio(7);
  EXPECT_EQ(pm->onFilterAudioPacket(late), 0);
  EXPECT_EQ(pm->findPeer(7)->lastReceiveTick, late.receiveTs);
  late.receiveTs = 0;  // none stamped: now
  xpal_vclock_advance(30);
  EXPECT_EQ(pm->onFilterAudioPacket(late), 0);
  EXPECT_EQ(pm->findPeer(7)->lastReceiveTick, xpal_tick_now());

  ASSERT_NE(pm->findReceiveSide(7), nullptr);
  pm->setReceivePort(&call);
  EXPECT_EQ(pm->findReceiveSide(7), nullptr);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_NE(pm->findReceiveSide(7), nullptr);
  // The steady packets after it write the new receive half (the old one is
  // gone: the sanitizer build reports a write to it).
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
  EXPECT_EQ(pm->onFilterAudioPacket(audio(7)), 0);
}

// Every user in uid order with what is subscribed of it, its audio flag
// and its subscribed video stream type; the recent listing holds only
// users whose video is subscribed and was described lately, 64 at most.
TEST_F(PeerManager, UsersStateListsEveryoneOrTheRecentVideoUsers) {
  pm->onFilterAudioPacket(audio(9, 0x4));  // audio flag off
  pm->notePeerActive(7);
  pm->notePeerActive(8);
  pm->onAudioSubscribe(8, false);
  call.subscribe[7] = 0x1;  // no video
  pm->setStreamType(7, 1, 0);
  pm->setStreamType(9, 2, 0);
  std::vector<UserStateEntry> all;
  EXPECT_TRUE(pm->getUsersState(all, false));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].uid, 7u);
  EXPECT_EQ(all[0].pstate, 0x2u | 0x4u);
  EXPECT_EQ(all[1].uid, 8u);
  EXPECT_EQ(all[1].pstate, 0x1u);
  EXPECT_EQ(all[2].uid, 9u);
  EXPECT_EQ(all[2].pstate, 0x40u | 0x8u);

  std::vector<UserStateEntry> recent;
  pm->getUsersState(recent, true);
  EXPECT_TRUE(recent.empty()) << "no video described yet";

  // 70 more users, described at staggered times; the bound is 12000 ms
  // unless the billing timeout is longer.
  const uint64_t now = xpal_tick_now();
  for (uint32_t uid = 100; uid < 170; ++uid) {
    pm->notePeerActive(uid);
    pm->findPeer(uid)->lastVideoInfoTick = now - (uid < 110 ? 15000 : 1000);
    pm->findPeer(uid)->videoWidth = 640;
  }
  pm->findPeer(7)->lastVideoInfoTick = now;  // video not subscribed
  pm->getUsersState(recent, true);
  ASSERT_EQ(recent.size(), 60u);
  EXPECT_EQ(recent.front().uid, 110u);
  EXPECT_EQ(recent.front().width, 640);
  setParam("rtc.video_billing_timeout", 20000);
  recent.clear();
  pm->getUsersState(recent, true);
  ASSERT_EQ(recent.size(), rtc::PeerManager::kRecentUsersMax);
  EXPECT_EQ(recent.front().uid, 100u);
  EXPECT_EQ(recent.back().uid, 163u);
  all.clear();
  pm->getUsersState(all, false);
  EXPECT_EQ(all.size(), 73u) << "everyone, without a limit";
}

// The edge's users-stream list stamps the users the book knows with their
// stream type and the time; the local user's entry is skipped, and a user
// not known is made only when the call asks for it (and only then).
TEST_F(PeerManager, StreamInfoStampsKnownUsersAndMakesPeersOnlyWhenAsked) {
  ASSERT_TRUE(pm->notePeerActive(7));
  const std::vector<UserStreamInfoEntry> entries = {{1, 5}, {7, 2}, {8, 1}};  // 1: the local user
  pm->updateUsersStreamInfo(entries, 1, 5000, {});
  EXPECT_EQ(pm->findPeer(7)->streamInfoType, 2u);
  EXPECT_EQ(pm->findPeer(7)->streamInfoTick, 5000u);
  EXPECT_EQ(pm->findPeer(8), nullptr);
  EXPECT_EQ(pm->findPeer(1), nullptr);
  std::vector<uint32_t> asked;
  pm->updateUsersStreamInfo(entries, 1, 6000, [&](uint32_t uid) {
    asked.push_back(uid);
    return pm->notePeerActive(uid);
  });
  EXPECT_EQ(asked, std::vector<uint32_t>{8});
  ASSERT_NE(pm->findPeer(8), nullptr);
  EXPECT_TRUE(pm->isPeerOnline(8));
  EXPECT_EQ(pm->findPeer(8)->streamInfoType, 1u);
  EXPECT_EQ(pm->findPeer(7)->streamInfoTick, 6000u);
  EXPECT_EQ(pm->findPeer(1), nullptr);
}

// Two books driven alike by a seeded mix of packets, frames, state words,
// user events, subscriptions, offlines, removals and time: the second
// forgets what its index holds of every gate before each packet, so each
// of its packets takes the full gate. Every answer, every signal and what
// each book ends up holding must be the same.
TEST_F(PeerManager, IndexedGateAnswersAsTheFullGateThroughAnyMix) {
  PmCall callB;
  rtc::PeerManager& a = *pm;
  rtc::PeerManager b([this] { return rtt; });
  b.setReceivePort(&callB);
  // Like the fixture's book: no timer of its own ever fires.
  b.startReceiveTimers([](std::function<void()>, uint32_t) { return std::make_unique<CallTimer>(); });
  std::mt19937 random(1145);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    const uint32_t uid = 7 + pick(3);
    const uint32_t op = pick(100);
    if (op < 60) {
      audio_packet_t packet = audio(uid, static_cast<uint8_t>(pick(8)));
      if (pick(10) == 0) packet.receiveTs = 0;
      b.dropAudioPassesForTest();
      const int ra = a.onFilterAudioPacket(packet);
      ASSERT_EQ(ra, b.onFilterAudioPacket(packet));
    } else if (op < 66) {
      SAudioFrame frame;
      frame.uid = uid;
      frame.flags = static_cast<uint8_t>(pick(8));
      frame.receiveTick = xpal_tick_now();
      frame.payload = "f";
      b.dropAudioPassesForTest();
      const int ra = a.onFilterAudioFrame(frame);
      ASSERT_EQ(ra, b.onFilterAudioFrame(frame));
    } else if (op < 72) {
      const int audioState = static_cast<int>(pick(5));
      a.setReceiveStates(uid, audioState, 0);
      b.setReceiveStates(uid, audioState, 0);
    } else if (op < 78) {
      static const int kEvents[] = {1, 4, 5, 6, 7};
      const int type = kEvents[pick(5)];
      ASSERT_EQ(a.onUserEvent(uid, type), b.onUserEvent(uid, type));
    } else if (op < 82) {
      const bool subscribe = pick(2) == 0;
      a.onAudioSubscribe(uid, subscribe);
      b.onAudioSubscribe(uid, subscribe);
    } else if (op < 84) {
      const bool subscribe = pick(2) == 0;
      a.onSubscribeAllAudio(subscribe);
      b.onSubscribeAllAudio(subscribe);
    } else if (op < 86) {
      const std::vector<std::string> blocked = pick(2) == 0 ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"acc" + std::to_string(uid)};
      a.onAudioBlocklist(blocked);
      b.onAudioBlocklist(blocked);
    } else if (op < 89) {
      const int reason = static_cast<int>(pick(3));
      a.offline(uid, reason);
      b.offline(uid, reason);
    } else if (op < 91) {
      a.setPresent(uid, false);
      b.setPresent(uid, false);
    } else if (op < 92) {
      a.removePeer(uid);
      b.removePeer(uid);
    } else if (op < 95) {
      const uint32_t flags = pick(2) == 0 ? pick(4) : 0xA0000000u | pick(0x8000);
      a.onPeerStateFromBroadcast(uid, flags);
      b.onPeerStateFromBroadcast(uid, flags);
    } else {
      xpal_vclock_advance(pick(1500));
      const uint64_t now = xpal_tick_now();
      a.onHouseKeepingTimer(now);
      b.onHouseKeepingTimer(now);
    }
  }
  EXPECT_EQ(call.online, callB.online);
  EXPECT_EQ(call.offline, callB.offline);
  EXPECT_EQ(call.firstAudio, callB.firstAudio);
  EXPECT_EQ(call.audioMuted, callB.audioMuted);
  EXPECT_GT(call.firstAudio.size(), 50u) << "the mix reaches the trace often";
  for (uint32_t uid = 7; uid < 10; ++uid) {
    const PeerRecord* ra = a.findPeer(uid);
    const PeerRecord* rb = b.findPeer(uid);
    ASSERT_EQ(ra == nullptr, rb == nullptr);
    if (ra == nullptr) continue;
    EXPECT_EQ(ra->lastReceiveTick, rb->lastReceiveTick);
    EXPECT_EQ(ra->present, rb->present);
    EXPECT_EQ(ra->audioReceiveState, rb->audioReceiveState);
    for (int f = 0; f < PeerRecord::kFactCount; ++f) {
      EXPECT_EQ(ra->fact(static_cast<PeerFact>(f)), rb->fact(static_cast<PeerFact>(f))) << f;
    }
  }
}

// Each activity check signals whether the user's audio (video) is
// inactive; the enabled facts signal when they change, and the local
// user's subscription choice as "unsubscribed".
TEST_F(Peer, ActivityEnabledAndUnsubscribedSignalsFollowTheUsersState) {
  using Flags = std::vector<std::pair<uint32_t, bool>>;
  pm->onPeerStateFromBroadcast(7, 0x110);  // comes online with video and local video on
  EXPECT_EQ(call.flagsOf('E'), (Flags{{7, true}}));
  EXPECT_EQ(call.flagsOf('L'), (Flags{{7, true}}));
  ASSERT_FALSE(call.flagsOf('a').empty());
  EXPECT_EQ(call.flagsOf('a').back(), std::make_pair(7u, false)) << "audio state 2: active";
  call.flags.clear();
  pm->onPeerStateFromBroadcast(7, 0x110);  // nothing changed: no enabled signal
  EXPECT_TRUE(call.flagsOf('E').empty());
  EXPECT_TRUE(call.flagsOf('L').empty());
  pm->onPeerStateFromBroadcast(7, 0x001);  // audio muted, video off
  EXPECT_EQ(call.flagsOf('E'), (Flags{{7, false}}));
  EXPECT_EQ(call.flagsOf('L'), (Flags{{7, false}}));
  EXPECT_EQ(call.flagsOf('a').back(), std::make_pair(7u, true)) << "audio state 4: inactive";
  EXPECT_EQ(call.flagsOf('v').back(), std::make_pair(7u, false)) << "checked before the video state";
  pm->onPeerStateFromBroadcast(7, 0x010);  // the video state 4 is read at this check
  EXPECT_EQ(call.flagsOf('v').back(), std::make_pair(7u, true));

  call.flags.clear();
  pm->onAudioSubscribe(7, false);
  pm->onAudioSubscribe(7, true);
  EXPECT_EQ(call.flagsOf('u'), (Flags{{7, true}, {7, false}}));
  pm->onSubscribeAllAudio(false);
  EXPECT_EQ(call.flagsOf('u').back(), std::make_pair(7u, true));
}

// Every audio packet the gate lets through counts in its sender's audio
// statistics, the steady ones that skip the gate too: a sender whose every
// other packet is lost shows about half lost, one who loses none shows
// none, and one whose audio is stopped (packets dropped) shows nothing.
TEST_F(PeerManager, EveryAudioPacketLetThroughCountsInItsSendersStatistics) {
  pm->notePeerActive(9);
  pm->onPeerStateFromBroadcast(9, 0x1);  // audio unpublished: state 4
  // Ten seconds: a window is evaluated some seconds after it ends.
  for (uint32_t seq = 1; seq <= 500; ++seq) {
    for (uint32_t uid : {7u, 8u, 9u}) {
      if (uid == 8 && seq % 2 == 0) continue;
      audio_packet_t p = audio(uid);
      p.seq = seq;
      p.sentTime = seq * 20;
      p.payload = std::string(40, 'a');
      EXPECT_EQ(pm->onFilterAudioPacket(p), uid == 9 ? 1 : 0);
    }
    xpal_vclock_advance(20);
    if (xpal_tick_now() % 1000 == 0) pm->onHouseKeepingTimer(xpal_tick_now());
  }
  std::map<uint32_t, int> lastLoss;
  for (const auto& [uid, loss] : call.audioStats) lastLoss[uid] = loss;
  ASSERT_EQ(lastLoss.count(7), 1u);
  ASSERT_EQ(lastLoss.count(8), 1u);
  EXPECT_EQ(lastLoss[7], 0);
  EXPECT_GE(lastLoss[8], 40);
  EXPECT_LE(lastLoss[8], 60);
  EXPECT_EQ(lastLoss.count(9), 0u);
}

// The extra figure a user's last audio window reported is what the book
// answers for the user: a sender losing runs of packets answers the run
// figure, a sender losing none 0, a user with no window yet 0, and a user
// the book does not hold leaves the answer alone.
TEST_F(PeerManager, AudioExtraIsTheLastWindowsFigure) {
  pm->notePeerActive(6);
  for (uint32_t seq = 1; seq <= 500; ++seq) {
    for (uint32_t uid : {7u, 8u}) {
      if (uid == 8 && seq % 10 >= 7) continue;  // runs of three lost
      audio_packet_t p = audio(uid);
      p.seq = seq;
      p.sentTime = seq * 20;
      p.payload = std::string(40, 'a');
      EXPECT_EQ(pm->onFilterAudioPacket(p), 0);
    }
    xpal_vclock_advance(20);
    if (xpal_tick_now() % 1000 == 0) pm->onHouseKeepingTimer(xpal_tick_now());
  }
  ASSERT_EQ(call.audioExtras.count(7), 1u);
  ASSERT_EQ(call.audioExtras.count(8), 1u);
  EXPECT_EQ(call.audioExtras[7], 0);
  EXPECT_GT(call.audioExtras[8], 0);
  for (uint32_t uid : {6u, 7u, 8u}) {
    uint16_t out = 999;
    ASSERT_TRUE(pm->getPeerAudioExtra(uid, out)) << uid;
    EXPECT_EQ(out, uid == 6 ? 0 : call.audioExtras[uid]) << uid;
  }
  uint16_t untouched = 999;
  EXPECT_FALSE(pm->getPeerAudioExtra(4242, untouched));
  EXPECT_EQ(untouched, 999);
}

// The call's broadcast path over the real peer book: the book's duplicate
// filter sees a record only after the call marked it.
class BookPeers : public rtc::PeerPacketPeers {
 public:
  explicit BookPeers(rtc::PeerManager& book) : book_(book) {}
  void offlineFromBroadcast(uint32_t uid, int reason) override {
    book_.onPeerOfflineFromBroadcast(uid, reason);
  }
  void onPeerActive(uint32_t uid) override { book_.notePeerActive(uid); }
  void onUserState(uint32_t uid, uint32_t flags) override {
    book_.onPeerStateFromBroadcast(uid, flags);
  }
  int onPeerPacket(uint32_t, uint32_t, ::commons::unpacker&) override { return 0; }
  int filterBroadcast(const MediaPacket& packet) override { return book_.filterBroadcast(packet); }

 private:
  rtc::PeerManager& book_;
};

class BookHost : public rtc::CallPeerHost, public rtc::BroadcastPacketSink {
 public:
  explicit BookHost(rtc::PeerManager& book) : peers_(book) { sinks_.emplace_back(this, 1); }
  uint32_t localUid() override { return 1; }
  int32_t clientRole() override { return 1; }
  bool audienceBroadcastPermission() override { return false; }
  bool userAccountMode() override { return false; }
  bool suaSwitch() override { return true; }
  bool knowsAccountUid(uint32_t) override { return true; }
  rtc::PeerUserStateInputs userStateInputs() override { return {}; }
  void sendBroadcastPacket(RelayPacketRecord&) override {}
  void sendUnicastPacket(const std::string&) override {}
  void countRelayReceive() override {}
  rtc::PeerPacketPeers* peers() override { return &peers_; }
  void deliverPeerText(uint32_t uid, const std::string&) override { texts.push_back(uid); }
  void tacticsPeerNote(const std::string&) override {}
  void applyCodecHint(uint8_t, const char*) override {}
  void emitPublishBroadcast(uint32_t, const rtc::PeerPublishStatRecord&) override {}
  int deliverRelayedAudio(audio_packet_t&) override { return 0; }
  const std::vector<std::pair<rtc::BroadcastPacketSink*, int>>& broadcastSinks() override {
    return sinks_;
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()>, uint32_t) override {
    return std::make_unique<CallTimer>();
  }
  uint64_t wallMs() override { return 0; }
  const char* logTag() override { return "[test]"; }
  int onRecord(RelayPacketRecord& record) override {
    reached.push_back(record.uid);
    return 0;
  }

  std::vector<uint32_t> reached;  // senders of the records that reached the sinks
  std::vector<uint32_t> texts;

 private:
  BookPeers peers_;
  std::vector<std::pair<rtc::BroadcastPacketSink*, int>> sinks_;
};

RelayPacketRecord relayed(uint32_t uid, uint32_t seq, const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  RelayPacketRecord r;
  r.uid = uid;
  r.seq = seq;
  r.payload.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
  r.receiveTs = xpal_tick_now();
  return r;
}

TEST_F(PeerManager, BroadcastRepeatsAreDroppedOnlyAfterTheCallMarkedThem) {
  BookHost host(*pm);
  rtc::CallPeerPackets packets(host);
  rtc::PeerUserState state;
  state.flags = 0x220;
  auto first = relayed(7, 5, state);
  packets.onRecvBroadcastPacket(first);
  auto repeat = relayed(7, 5, state);
  packets.onRecvBroadcastPacket(repeat);
  EXPECT_EQ(host.reached, (std::vector<uint32_t>{7}));
  ASSERT_NE(pm->findPeer(7), nullptr);

  // Texts pass by the book: repeats of a sender it cannot hold still
  // arrive, and make no record.
  call.unknown.insert(8);
  rtc::PeerText text;
  text.text = "hi";
  for (int i = 0; i < 2; ++i) {
    auto r = relayed(8, 9, text);
    packets.onRecvBroadcastPacket(r);
  }
  EXPECT_EQ(host.texts, (std::vector<uint32_t>{8, 8}));
  EXPECT_EQ(pm->findPeer(8), nullptr);

  // A quit the call consumed never reaches the filter: it takes the user
  // offline once, with reason 0, and leaves no record behind.
  rtc::PeerEmptyPacket leave(rtc::kPeerKeyLeave);
  for (int i = 0; i < 2; ++i) {
    auto r = relayed(7, 6, leave);
    packets.onRecvBroadcastPacket(r);
  }
  ASSERT_EQ(call.offline.size(), 1u);
  EXPECT_EQ(std::get<0>(call.offline[0]), 7u);
  EXPECT_EQ(std::get<2>(call.offline[0]), 0);
  EXPECT_EQ(pm->findPeer(7), nullptr);
}

// The receive stream the edge reports for a user: the first report only
// records it; later ones that differ are signalled with the old and the
// new stream.
TEST_F(PeerManager, ReceiveStreamChangesAreSignalledAfterTheFirstReport) {
  int untouched = -1;
  EXPECT_FALSE(pm->checkNytRecvStream(7, 0, untouched));
  pm->notePeerActive(7);
  struct Case {
    int stream;
    int fellBack;  // -1: left alone
    bool signalled;
  };
  const Case cases[] = {{1, -1, false}, {1, -1, false}, {2, -1, true},
                        {-1, 1, true},  {-1, -1, false}, {0, 0, true}};
  int from = PeerRecord::kNoReceiveStream;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    call.streamChanges.clear();
    int fellBack = -1;
    EXPECT_TRUE(pm->checkNytRecvStream(7, c.stream, fellBack));
    EXPECT_EQ(fellBack, c.fellBack);
    if (c.signalled) {
      EXPECT_EQ(call.streamChanges, (std::vector<std::tuple<uint32_t, int, int>>{{7u, from, c.stream}}));
    } else {
      EXPECT_TRUE(call.streamChanges.empty());
    }
    from = c.stream;
  }
}

// The video stream type asked of each user: overrides by account over a
// default; an override equal to the default goes, a new default drops them
// all, and a user's override goes with the user.
TEST_F(PeerManager, RemoteVideoStreamTypeOverridesFollowTheDefault) {
  auto typeOf = [&](const std::string& account) {
    uint8_t type = 99;
    EXPECT_EQ(pm->getRemoteVideoStreamType(account, type), 0);
    return static_cast<int>(type);
  };
  EXPECT_EQ(pm->getRemoteDefaultVideoStreamType(), 0);
  pm->setRemoteVideoStreamType("acc7", 1);
  pm->setRemoteVideoStreamType("acc8", 1);
  EXPECT_EQ(typeOf("acc7"), 1);
  EXPECT_EQ(typeOf("acc9"), 0);
  pm->setRemoteVideoStreamType("acc7", 0);  // the default: no override
  EXPECT_EQ(pm->remoteVideoStreamTypeOverrides(), 1u);
  EXPECT_EQ(typeOf("acc7"), 0);
  pm->setRemoteDefaultVideoStreamType(1);
  EXPECT_EQ(pm->remoteVideoStreamTypeOverrides(), 0u);
  EXPECT_EQ(typeOf("acc8"), 1);
  pm->setRemoteVideoStreamType("acc8", 0);
  pm->setRemoteVideoStreamType("acc9", 0);
  pm->notePeerActive(8);
  pm->offline(8, 0);
  EXPECT_EQ(typeOf("acc8"), 1) << "gone with the user";
  EXPECT_EQ(typeOf("acc9"), 0);
  pm->reset();
  EXPECT_EQ(typeOf("acc9"), 1);
  EXPECT_EQ(pm->getRemoteDefaultVideoStreamType(), 1) << "the default outlives the call";
}

// Markers and marked keys belong to a known user's record: unknown
// accounts and markers out of 1..4 take nothing, and a user coming back
// after going offline starts with none.
TEST_F(PeerManager, MarkersAndKeysAreThoseOfTheUsersRecord) {
  pm->setPeerMarker("acc7", 1);  // not known yet
  pm->markPeerKey("acc7", 3);
  pm->notePeerActive(7);
  EXPECT_FALSE(pm->getPeerMarker("acc7", 1));
  EXPECT_FALSE(pm->isPeerKeyMarked("acc7", 3));
  for (int index : {0, 2, 5}) pm->setPeerMarker("acc7", index);
  pm->markPeerKey("acc7", 3);
  const bool expected[] = {false, false, true, false, false, false};
  for (int index = 0; index <= 5; ++index) {
    EXPECT_EQ(pm->getPeerMarker("acc7", index), expected[index]) << index;
  }
  EXPECT_TRUE(pm->isPeerKeyMarked("acc7", 3));
  EXPECT_FALSE(pm->isPeerKeyMarked("acc7", 4));
  EXPECT_FALSE(pm->getPeerMarker("acc8", 2));
  pm->offline(7, 1);
  xpal_vclock_advance(rtc::PeerManager::kRecentOfflineMs);
  pm->notePeerActive(7);
  EXPECT_FALSE(pm->getPeerMarker("acc7", 2));
  EXPECT_FALSE(pm->isPeerKeyMarked("acc7", 3));
}

// Both bitrates are kbit/s since the previous reading, for online users;
// bytes counted for an unknown user are refused.
TEST_F(PeerManager, SecondBitrateCountsItsOwnBytesSinceTheLastReading) {
  EXPECT_EQ(pm->addPeerSecondBytes(7, 100), 1);
  pm->notePeerActive(7);
  pm->notePeerActive(8);
  std::map<uint32_t, int32_t> audio;
  std::map<uint32_t, int32_t> second;
  pm->takeReceiveBitrates(audio, second);
  EXPECT_EQ(pm->addPeerSecondBytes(7, 2000), 0);
  pm->onReceivedAudioBytes(7, 500);
  xpal_vclock_advance(1000);
  pm->takeReceiveBitrates(audio, second);
  EXPECT_EQ(second[7], 16);
  EXPECT_EQ(audio[7], 4);
  EXPECT_EQ(second[8], 0);
  pm->addPeerSecondBytes(8, 1000);
  xpal_vclock_advance(500);
  pm->takeReceiveBitrates(audio, second);
  EXPECT_EQ(second[7], 0);
  EXPECT_EQ(second[8], 16);
}

// The media server's video info: the running figure folds each value in
// as 7 x previous + value; the picture's size and rate are the last ones.
TEST_F(PeerManager, VideoInfoFoldsItsFigureAndKeepsTheLastPicture) {
  pm->updatePeerVideoInfo(7, 5, 640, 360, 15);  // unknown: nothing
  EXPECT_EQ(pm->getPeerVideoInfoValue(7), 0u);
  pm->notePeerActive(7);
  pm->updatePeerVideoInfo(7, 5, 640, 360, 15);
  pm->updatePeerVideoInfo(7, 3, 1280, 720, 30);
  EXPECT_EQ(pm->getPeerVideoInfoValue(7), 38u);
  const PeerRecord* peer = pm->findPeer(7);
  EXPECT_EQ(peer->videoWidth, 1280);
  EXPECT_EQ(peer->videoHeight, 720);
  EXPECT_EQ(peer->videoFps, 30);
  pm->updatePeerVideoInfo(7, 0xFFFFFFFFu, 0, 0, 0);
  EXPECT_EQ(pm->getPeerVideoInfoValue(7), 7u * 38u + 0xFFFFFFFFu);
}

}  // namespace
}  // namespace peer_suite
}  // namespace zorva::rtc
