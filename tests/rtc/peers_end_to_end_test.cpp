// Remote users coming and going as the local user's peer book sees them,
// across connections joined to one multipath edge on loopback (one case on
// the classic edge), with the call parameter set's defaults unless a case
// says otherwise: a user's first packet brings it online at the others, its
// own word on its media wins over the edge's notice for a while, a silent
// user is dropped only when the notices are off, a lost data-stream message
// is asked for again, and a user leaving goes offline at once with its
// reason. The audio cases run on the assembled call (StartedCallTest).
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/leave_resender.h"
#include "base/signal.h"
#include "commons/config/param_config.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "fakes/started_call.h"
#include "rtc/call/call_context.h"
#include "rtc/media_transport/receive_stat.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {
namespace {

// The peer signals one call raised, recorded on the main queue.
struct PeersSeen {
  base::SignalReceiver receiver;
  std::vector<std::pair<uint32_t, int>> online;
  std::vector<std::tuple<uint32_t, std::string, int>> offline;
  std::vector<std::pair<uint32_t, bool>> audioMuted;
  std::vector<uint32_t> firstAudio;
  std::vector<std::pair<uint32_t, int>> firstData;  // uid, stream
  std::vector<std::pair<uint32_t, uint32_t>> stateWords;
  std::vector<uint64_t> stateTicks;  // when each state word was applied
  std::vector<std::pair<uint32_t, int>> audioStats;  // uid, jitter95
  std::vector<std::tuple<uint32_t, int, int, int>> jitter;
  // 'o' online, 'a' first audio, in the order raised.
  std::vector<std::pair<char, uint32_t>> order;

  void attach(rtc::CallContext& call) {
    call.callSignals().firstRemoteAudioPacket.connect(&receiver, [this](uint32_t uid, int, int) {
      firstAudio.push_back(uid);
      order.emplace_back('a', uid);
    });
    call.callSignals().peerOnline.connect(&receiver, [this](uint32_t uid, int ms) {
      online.emplace_back(uid, ms);
      order.emplace_back('o', uid);
    });
    call.callSignals().peerOffline.connect(
        &receiver, [this](uint32_t uid, const std::string& text, int reason) {
          offline.emplace_back(uid, text, reason);
        });
    call.callSignals().peerAudioMuted.connect(
        &receiver, [this](uint32_t uid, bool muted) { audioMuted.emplace_back(uid, muted); });
    call.callSignals().firstDataPacketReceived.connect(
        &receiver, [this](uint32_t uid, int stream, int) { firstData.emplace_back(uid, stream); });
    call.callSignals().peerStateFlags.connect(
        &receiver, [this](uint32_t uid, uint32_t word) {
          stateWords.emplace_back(uid, word);
          stateTicks.push_back(xpal_tick_now());
        });
    call.callSignals().peerAudioReceiveStats.connect(
        &receiver, [this](uint32_t uid, const rtc::ReceiveQualityStats& stats) {
          audioStats.emplace_back(uid, static_cast<int>(stats.jitter95));
        });
    call.callSignals().peerAudioJitter.connect(&receiver, [this](uint32_t uid, int j, int a, int b) {
      jitter.emplace_back(uid, j, a, b);
    });
  }
  size_t onlineCount(uint32_t uid) const {
    size_t n = 0;
    for (const auto& [u, ms] : online) n += u == uid ? 1 : 0;
    return n;
  }
  size_t firstAudioCount(uint32_t uid) const {
    size_t n = 0;
    for (uint32_t u : firstAudio) n += u == uid ? 1 : 0;
    return n;
  }
  std::vector<bool> audioMutedOf(uint32_t uid) const {
    std::vector<bool> out;
    for (const auto& [u, muted] : audioMuted) {
      if (u == uid) out.push_back(muted);
    }
    return out;
  }
  size_t offlineCount(uint32_t uid) const {
    size_t n = 0;
    for (const auto& entry : offline) n += std::get<0>(entry) == uid ? 1 : 0;
    return n;
  }
};

class PeersEndToEndFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RtcLoopbackOptions o;
    o.multipath = true;
    channel_ = std::make_unique<RtcLoopbackChannel>(o);
    channel_->start();
  }
  void TearDown() override {
    RtcLoopbackChannel::onMain([&] { seen_.clear(); });
    channel_->stop();
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) std::cerr << line << "\n";
    }
  }
  rtc::CallContext* call(size_t c) {
    return dynamic_cast<rtc::CallContext*>(channel_->connection(c).getCallContext());
  }
  // The peer signals of connection `c`'s call, from now on.
  PeersSeen& watch(size_t c) {
    RtcLoopbackChannel::onMain([&] {
      rtc::CallContext* context = call(c);
      ASSERT_NE(context, nullptr);
      seen_.push_back(std::make_unique<PeersSeen>());
      seen_.back()->attach(*context);
    });
    return *seen_.back();
  }
  // Connection `c`'s call takes `value` for `key` when it joins.
  void setCallParam(size_t c, const char* key, bool value) {
    RtcLoopbackChannel::onMain([&] {
      rtc::CallContext* context = call(c);
      ASSERT_NE(context, nullptr);
      commons::writeParamAs(key, context->parameterStore(), value);
    });
  }
  // Moves the virtual clock `ms` on in steps of `stepMs`, the loopback
  // traffic settling between them: for spans of many seconds.
  void runCoarse(int ms, int stepMs = 20) {
    for (int t = 0; t < ms; t += stepMs) {
      xpal_vclock_advance(stepMs);
      RtcLoopbackChannel::onMain([] {});
    }
  }
  int createStream(size_t c) {
    int stream = 0;
    RtcLoopbackChannel::onMain([&] {
      EXPECT_EQ(channel_->connection(c).createDataStreamInternal(&stream, true, true, false), 0);
    });
    return stream;
  }
  int sendText(size_t c, int stream, const std::string& text) {
    int result = -1;
    RtcLoopbackChannel::onMain([&] {
      result = channel_->connection(c).sendStreamMessage(stream, text.data(), text.size(), 0);
    });
    return result;
  }
  // `from` and `to` join; a first message on a reliable stream of `from`'s
  // reaches `to`. The stream.
  int joinAndHear(size_t from, size_t to, const std::string& text = "hello") {
    EXPECT_TRUE(channel_->connectAll());
    const int stream = createStream(from);
    EXPECT_EQ(sendText(from, stream, text), 0);
    EXPECT_TRUE(channel_->step([&] { return channel_->log(to).messages().size() >= 1; }, 3000));
    return stream;
  }
  ServiceLogCapture logs_;
  std::unique_ptr<RtcLoopbackChannel> channel_;
  std::vector<std::unique_ptr<PeersSeen>> seen_;
};

}  // namespace

namespace peers_suite {
namespace {

class PeersEndToEnd : public PeersEndToEndFixture {};

// Bob and carol are in the channel when alice joins: her first packets (her
// state broadcast, then her data) bring her online at each of them once,
// with the time since their own join, and the edge's notice of her arrival
// keeps her there once her broadcast's hold ends.
TEST_F(PeersEndToEnd, AJoinerComesOnlineAtTheOthersOnceAndStays) {
  const size_t bob = channel_->addConnection({"3002", 1});
  const size_t carol = channel_->addConnection({"3003", 1});
  ASSERT_TRUE(channel_->connectAll());
  PeersSeen& atBob = watch(bob);
  PeersSeen& atCarol = watch(carol);
  channel_->run(300);
  const size_t alice = channel_->addConnection({"3001", 1});
  ASSERT_TRUE(channel_->connectAll());
  ASSERT_TRUE(channel_->step(
      [&] { return atBob.onlineCount(3001) > 0 && atCarol.onlineCount(3001) > 0; }, 3000));
  int stream = 0;
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(channel_->connection(alice).createDataStreamInternal(&stream, true, true, false), 0);
  });
  ASSERT_EQ(sendText(alice, stream, "hello"), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 1; }, 3000));
  // Past the broadcast hold: the edge's word on her is in by then.
  channel_->run(2500);
  RtcLoopbackChannel::onMain([&] {
    for (const PeersSeen* seen : {&atBob, &atCarol}) {
      EXPECT_EQ(seen->onlineCount(3001), 1u);
      EXPECT_EQ(seen->offlineCount(3001), 0u);
      for (const auto& [uid, ms] : seen->online) {
        if (uid != 3001) continue;
        // Since the observer's own join, which came at least 300 ms earlier.
        EXPECT_GE(ms, 300);
        EXPECT_LT(ms, 10000);
      }
    }
    EXPECT_TRUE(channel_->localUser(bob).peerManager().isPeerOnline(3001));
    EXPECT_TRUE(channel_->localUser(carol).peerManager().isPeerOnline(3001));
  });
  const std::vector<LoopbackConnectionLog::Message> got = channel_->log(bob).messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "hello");
}

// Carol quits: bob has her offline with reason 0 as soon as the edge's
// notice may count (at once, or when her own last broadcast's hold ends),
// and a message of hers that the edge relays 500 ms later is refused ("too
// quickly") without bringing her back.
TEST_F(PeersEndToEnd, AUserWhoQuitsGoesOfflineWithReasonQuitAndHerLatePacketsAreRefused) {
  const size_t bob = channel_->addConnection({"3102", 1});
  const size_t carol = channel_->addConnection({"3103", 1});
  ASSERT_TRUE(channel_->connectAll());
  PeersSeen& atBob = watch(bob);
  int stream = 0;
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(channel_->connection(carol).createDataStreamInternal(&stream, true, true, false), 0);
  });
  ASSERT_EQ(sendText(carol, stream, "hello"), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 1; }, 3000));
  RtcLoopbackChannel::onMain([&] {
    ASSERT_TRUE(channel_->localUser(bob).peerManager().isPeerOnline(3103));
    EXPECT_EQ(channel_->connection(carol).disconnect(0), 0);
  });
  ASSERT_TRUE(channel_->step([&] { return !atBob.offline.empty(); }, 1600));
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(atBob.offline.size(), 1u);
    EXPECT_EQ(std::get<0>(atBob.offline[0]), 3103u);
    EXPECT_EQ(std::get<1>(atBob.offline[0]), "quit");
    EXPECT_EQ(std::get<2>(atBob.offline[0]), 0);
  });
  channel_->run(500);
  logs_.clear();
  // Whether bob was watching when carol first came online depends on the
  // timing of her join: what counts is that the late packet adds nothing.
  size_t onlineBefore = 0;
  RtcLoopbackChannel::onMain([&] { onlineBefore = atBob.onlineCount(3103); });
  rtc::protocol::VosStreamMessage late;
  late.cid = RtcLoopbackChannel::kChannelCid;
  late.uid = 3103;
  late.streamWord = static_cast<uint16_t>(stream);
  late.seq = 2;
  late.payload = "late";
  ASSERT_TRUE(channel_->listener().sendSignalling(3102, late));
  ASSERT_TRUE(channel_->step([&] { return logs_.count("too quickly") > 0; }, 300));
  channel_->run(100);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_FALSE(channel_->localUser(bob).peerManager().isPeerOnline(3103));
    EXPECT_EQ(atBob.onlineCount(3103), onlineBefore);
    EXPECT_EQ(atBob.offline.size(), 1u);
  });
  EXPECT_EQ(channel_->log(bob).messages().size(), 1u);
}

// With the edge's notices off, a user is offline only by her own word or
// by silence: alice, heard once, goes quiet without quitting (the edge
// relays nothing of hers any more) and bob drops her with reason 1 once
// "rtc.peer.offline_period" (20000 ms) has passed, not before.
TEST_F(PeersEndToEnd, ASilentUserGoesOfflineAfterTheOfflinePeriodWhenNoticesAreOff) {
  std::atomic<bool> silenced{false};
  channel_->stop();
  RtcLoopbackOptions o;
  o.multipath = true;
  o.dropSignalling = [&](uint32_t sender, uint16_t) { return sender == 3201 && silenced.load(); };
  channel_ = std::make_unique<RtcLoopbackChannel>(o);
  channel_->start();
  const size_t alice = channel_->addConnection({"3201", 1});
  const size_t bob = channel_->addConnection({"3202", 1});
  setCallParam(bob, "rtc.pstatus_use_noti", false);
  joinAndHear(alice, bob);
  if (HasFailure()) return;
  PeersSeen& atBob = watch(bob);
  silenced = true;
  runCoarse(18500);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_TRUE(channel_->localUser(bob).peerManager().isPeerOnline(3201));
    EXPECT_TRUE(atBob.offline.empty());
  });
  runCoarse(3000);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_FALSE(channel_->localUser(bob).peerManager().isPeerOnline(3201));
    ASSERT_EQ(atBob.offline.size(), 1u);
    EXPECT_EQ(atBob.offline[0], std::make_tuple(3201u, std::string("dropped"), 1));
  });
}

// Alice's first message and her state word reach bob's call as its
// signals: the first message once, with her stream, however many follow;
// her state word each time her state is applied.
TEST_F(PeersEndToEnd, AUsersFirstMessageAndStateWordReachTheCallsSignals) {
  const size_t bob = channel_->addConnection({"3272", 1});
  ASSERT_TRUE(channel_->connectAll());
  PeersSeen& atBob = watch(bob);
  const size_t alice = channel_->addConnection({"3271", 1});
  ASSERT_TRUE(channel_->connectAll());
  const int stream = createStream(alice);
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(sendText(alice, stream, text), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 3; }, 3000));
  channel_->run(3000);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(atBob.firstData, (std::vector<std::pair<uint32_t, int>>{{3271u, stream}}));
    // Each of her state broadcasts is applied once: never the same word
    // twice at one instant.
    std::set<std::pair<uint64_t, uint32_t>> applied;
    for (size_t i = 0; i < atBob.stateWords.size(); ++i) {
      const auto& [uid, word] = atBob.stateWords[i];
      if (uid != 3271) continue;
      EXPECT_TRUE(applied.emplace(atBob.stateTicks[i], word).second)
          << "word " << word << " applied twice at " << atBob.stateTicks[i];
    }
    EXPECT_GE(applied.size(), 1u);
  });
}

// The video stream type bob asks of alice through his connection: his
// override of her goes when it equals his default, when he sets a new
// default, and when she leaves; the default stays.
TEST_F(PeersEndToEnd, RemoteVideoStreamTypeOverridesFollowTheDefaultAndTheUser) {
  const size_t alice = channel_->addConnection({"3281", 1});
  const size_t bob = channel_->addConnection({"3282", 1});
  joinAndHear(alice, bob);
  if (HasFailure()) return;
  auto typeOfAlice = [&] {
    uint8_t type = 99;
    RtcLoopbackChannel::onMain(
        [&] { channel_->localUser(bob).peerManager().getRemoteVideoStreamType("3281", type); });
    return static_cast<int>(type);
  };
  rtc::RtcConnectionImpl& bobs = channel_->connection(bob);
  RtcLoopbackChannel::onMain([&] {
    bobs.setRemoteDefaultVideoStreamType(1);
    bobs.setRemoteVideoStreamType(3281, 0);
  });
  EXPECT_EQ(typeOfAlice(), 0);
  RtcLoopbackChannel::onMain([&] { bobs.setRemoteVideoStreamType(3281, 1); });
  EXPECT_EQ(typeOfAlice(), 1);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(channel_->localUser(bob).peerManager().remoteVideoStreamTypeOverrides(), 0u);
    bobs.setRemoteVideoStreamType(3281, 0);
    bobs.setRemoteDefaultVideoStreamType(2);
  });
  EXPECT_EQ(typeOfAlice(), 2) << "a new default drops the override";
  RtcLoopbackChannel::onMain([&] { bobs.setRemoteVideoStreamType(3281, 0); });
  EXPECT_EQ(typeOfAlice(), 0);
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(channel_->connection(alice).disconnect(0), 0); });
  ASSERT_TRUE(channel_->step(
      [&] { return !channel_->localUser(bob).peerManager().isPeerOnline(3281); }, 1600));
  EXPECT_EQ(typeOfAlice(), 2) << "gone with her";
}

// Bob leaves and joins again: his book forgot alice with the first call,
// and the second call feeds it again (her next message brings her online
// once more, reaches his application, and his book's timers run again).
TEST_F(PeersEndToEnd, AfterARejoinTheBookIsFedByTheNewCall) {
  const size_t alice = channel_->addConnection({"3251", 1});
  const size_t bob = channel_->addConnection({"3252", 1});
  const int stream = joinAndHear(alice, bob, "one");
  if (HasFailure()) return;
  RtcLoopbackChannel::onMain(
      [&] { EXPECT_TRUE(channel_->localUser(bob).peerManager().isPeerOnline(3251)); });
  ASSERT_TRUE(channel_->leave(bob));
  RtcLoopbackChannel::onMain([&] {
    EXPECT_FALSE(channel_->localUser(bob).peerManager().isPeerOnline(3251));
    EXPECT_FALSE(channel_->localUser(bob).peerManager().receiveTimersRunning());
  });
  PeersSeen& atBob = watch(bob);
  ASSERT_TRUE(channel_->rejoin(bob));
  channel_->run(300);
  ASSERT_EQ(sendText(alice, stream, "two"), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 2; }, 3000));
  channel_->run(300);
  RtcLoopbackChannel::onMain([&] {
    rtc::PeerManagerImpl& book = channel_->localUser(bob).peerManager();
    EXPECT_TRUE(book.isPeerOnline(3251));
    EXPECT_TRUE(book.receiveTimersRunning());
    ASSERT_NE(book.findPeer(3251), nullptr);
    EXPECT_NE(book.findPeer(3251)->receive, nullptr);
    EXPECT_EQ(atBob.onlineCount(3251), 1u);
  });
  EXPECT_EQ(channel_->log(bob).messages().back().payload, "two");
}

// What bob's book says of each user's subscription: alice's audio is not
// subscribed once bob unsubscribes it through his local user, and is again
// when he subscribes it; the recent listing (video users) holds nobody.
TEST_F(PeersEndToEnd, UsersStateFollowsTheLocalUsersAudioSubscription) {
  const size_t alice = channel_->addConnection({"3301", 1});
  const size_t bob = channel_->addConnection({"3302", 1});
  joinAndHear(alice, bob);
  if (HasFailure()) return;
  auto aliceState = [&](bool recentOnly) {
    std::vector<rtc::UserStateEntry> users;
    RtcLoopbackChannel::onMain([&] { channel_->localUser(bob).peerManager().getUsersState(users, recentOnly); });
    for (const rtc::UserStateEntry& entry : users) {
      if (entry.uid == 3301) return static_cast<int64_t>(entry.pstate);
    }
    return int64_t{-1};
  };
  ASSERT_GE(aliceState(false), 0);
  EXPECT_EQ(aliceState(false) & 0x1, 0);
  EXPECT_EQ(channel_->localUser(bob).unsubscribeAudio("3301", 0), 0);
  ASSERT_TRUE(channel_->step(
      [&] {
        std::vector<rtc::UserStateEntry> users;
        channel_->localUser(bob).peerManager().getUsersState(users, false);
        return !users.empty() && (users[0].pstate & 0x1) != 0;
      },
      1000));
  EXPECT_EQ(aliceState(false) & 0x1, 0x1);
  EXPECT_EQ(aliceState(true), -1);
  EXPECT_EQ(channel_->localUser(bob).subscribeAudio("3301", 0), 0);
  ASSERT_TRUE(channel_->step(
      [&] {
        std::vector<rtc::UserStateEntry> users;
        channel_->localUser(bob).peerManager().getUsersState(users, false);
        return !users.empty() && (users[0].pstate & 0x1) == 0;
      },
      1000));
}

// A data-stream message of alice's that the edge drops once: bob's record
// of her sees the gap when the next one comes, asks her for it again
// through the edge, and the application hears all three in order, each
// once. On the classic edge: there the messages of a reliable stream ride
// the media link, which may lose them; the multipath client carries them on
// a reliable stream of its own.
TEST_F(PeersEndToEnd, ADataStreamMessageTheEdgeDropsIsAskedForAgainAndDelivered) {
  channel_->stop();
  channel_ = std::make_unique<RtcLoopbackChannel>(RtcLoopbackOptions{});
  channel_->start();
  const size_t alice = channel_->addConnection({"3401", 1});
  const size_t bob = channel_->addConnection({"3402", 1});
  const int stream = joinAndHear(alice, bob, "one");
  if (HasFailure()) return;
  const uint16_t uri = channel_->edge().count(rtc::protocol::VosStreamMessageOrdered::kUri) > 0
                           ? rtc::protocol::VosStreamMessageOrdered::kUri
                           : rtc::protocol::VosStreamMessage::kUri;
  const size_t asked = channel_->edge().count(rtc::protocol::VosDataStreamRexferReq::kUri);
  channel_->edge().dropNext(uri);
  ASSERT_EQ(sendText(alice, stream, "two"), 0);
  channel_->run(200);
  ASSERT_EQ(sendText(alice, stream, "three"), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 3; }, 3000));
  channel_->run(500);
  std::vector<std::string> heard;
  for (const LoopbackConnectionLog::Message& m : channel_->log(bob).messages()) heard.push_back(m.payload);
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_GT(channel_->edge().count(rtc::protocol::VosDataStreamRexferReq::kUri), asked);
}

}  // namespace
}  // namespace peers_suite

namespace peers_audio_suite {
namespace {

constexpr char kAlice[] = "3501";
constexpr char kBob[] = "3502";
constexpr char kCarol[] = "3503";
constexpr uint32_t kAliceUid = 3501;

// The assembled call (a started service with the media engine) on the
// multipath edge: alice publishes a PCM track and speaks; bob and carol
// listen as audience.
class PeersAudioEndToEnd : public StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = "peers-audio";
    options.dropSignalling = [this](uint32_t sender, uint16_t uri) {
      return sender == kAliceUid && uri == base::VosBroadcastPacket::kUri && dropAliceBroadcasts_.load();
    };
    startEngine(options);
  }
  void TearDown() override {
    RtcLoopbackChannel::onMain([&] { seen_.clear(); });
    if (carol_) carol_->disconnect(0);
    carol_ = nullptr;
    setGlobalBool("rtc.pstatus_use_noti", true);
    StartedCallTest::TearDown();
  }
  void setGlobalBool(const char* key, bool value) {
    if (api_ == nullptr) return;
    IParameterAccessor* parameters = api_->getZorvaParameter();
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(0, parameters->setBool(key, value));
    parameters->releaseRef();
  }
  // Alice (broadcaster), bob and carol (audience) are connected.
  void joinAll() {
    joinBoth(kAlice, kBob);
    if (HasFatalFailure()) return;
    carol_ = join(kCarol, 2);
    ASSERT_TRUE(carol_);
    ASSERT_TRUE(channel_->step([&] { return connected(carol_); }, 10000));
  }
  PeersSeen& watch(const zorva_refptr<rtc::IRtcConnection>& conn) {
    RtcLoopbackChannel::onMain([&] {
      auto* impl = dynamic_cast<rtc::RtcConnectionImpl*>(conn.get());
      ASSERT_NE(impl, nullptr);
      auto* context = dynamic_cast<rtc::CallContext*>(impl->getCallContext());
      ASSERT_NE(context, nullptr);
      seen_.push_back(std::make_unique<PeersSeen>());
      seen_.back()->attach(*context);
    });
    return *seen_.back();
  }
  static bool online(const zorva_refptr<rtc::IRtcConnection>& conn, uint32_t uid) {
    bool result = false;
    RtcLoopbackChannel::onMain([&] {
      auto* impl = dynamic_cast<rtc::RtcConnectionImpl*>(conn.get());
      if (impl != nullptr && impl->localUserForTest()) {
        result = impl->localUserForTest()->peerManager().isPeerOnline(uid);
      }
    });
    return result;
  }
  std::vector<double> silence(double seconds) const {
    return std::vector<double>(static_cast<size_t>(seconds * options_.rate), 0.0);
  }
  std::vector<double> tone(double seconds) const {
    return ::fakes::makeTone(1000.0, options_.rate, static_cast<size_t>(seconds * options_.rate), 3000.0, 0.0);
  }

  std::atomic<bool> dropAliceBroadcasts_{false};
  zorva_refptr<rtc::IRtcConnection> carol_;
  std::vector<std::unique_ptr<PeersSeen>> seen_;
};

// Neither her own broadcasts (the edge drops them) nor the edge's notices
// (off) tell bob and carol of alice: her first audio packet brings her
// online at each, once, with the ms since their join, and is traced as her
// first audio.
TEST_F(PeersAudioEndToEnd, TheFirstAudioPacketBringsAUserOnline) {
  setGlobalBool("rtc.pstatus_use_noti", false);
  dropAliceBroadcasts_ = true;
  joinAll();
  if (HasFatalFailure()) return;
  PeersSeen& atBob = watch(bob_);
  PeersSeen& atCarol = watch(carol_);
  channel_->run(1000);
  EXPECT_FALSE(online(bob_, kAliceUid));
  EXPECT_FALSE(online(carol_, kAliceUid));
  publishPcmTrack();
  if (HasFatalFailure()) return;
  play(tone(1.0));
  ASSERT_TRUE(channel_->step([&] { return atBob.onlineCount(kAliceUid) > 0 && atCarol.onlineCount(kAliceUid) > 0; },
                             2000));
  RtcLoopbackChannel::onMain([&] {
    for (const PeersSeen* seen : {&atBob, &atCarol}) {
      EXPECT_EQ(seen->onlineCount(kAliceUid), 1u);
      EXPECT_EQ(seen->firstAudioCount(kAliceUid), 1u);
      for (const auto& [uid, ms] : seen->online) {
        if (uid != kAliceUid) continue;
        EXPECT_GE(ms, 1000) << "since the listener's own join";
        EXPECT_LT(ms, 10000);
      }
    }
  });
  // Brought online by her audio: nothing of hers came between going online
  // and her first audio.
  RtcLoopbackChannel::onMain([&] {
    for (const PeersSeen* seen : {&atBob, &atCarol}) {
      std::vector<char> hers;
      for (const auto& [what, uid] : seen->order) {
        if (uid == kAliceUid) hers.push_back(what);
      }
      EXPECT_EQ(hers, (std::vector<char>{'o', 'a'}));
    }
  });
}

// While alice speaks, bob's call reports her audio statistics each second
// and their 95th-percentile jitter beside them.
TEST_F(PeersAudioEndToEnd, ASpeakersAudioStatisticsReachTheListenerEachSecond) {
  joinBoth(kAlice, kBob);
  if (HasFatalFailure()) return;
  PeersSeen& atBob = watch(bob_);
  publishPcmTrack();
  if (HasFatalFailure()) return;
  // Long enough for a few windows: each is evaluated some seconds after
  // it ends.
  play(tone(10.0));
  RtcLoopbackChannel::onMain([&] {
    std::vector<int> stats;
    for (const auto& [uid, jitter95] : atBob.audioStats) {
      if (uid == kAliceUid) stats.push_back(jitter95);
    }
    EXPECT_GE(stats.size(), 2u);
    EXPECT_LE(stats.size(), 11u) << "at most one a second";
    std::vector<int> jitters;
    for (const auto& [uid, j, a, b] : atBob.jitter) {
      if (uid != kAliceUid) continue;
      EXPECT_EQ(a, -1);
      EXPECT_EQ(b, -1);
      jitters.push_back(j);
    }
    EXPECT_EQ(jitters, stats);
  });
}

// Alice mutes: her broadcast reaches bob and carol as her audio muted, and
// the edge's notice of the same that follows within her broadcast's hold
// changes nothing, then or when the hold ends.
TEST_F(PeersAudioEndToEnd, AMuteBroadcastWinsAndTheEdgesLaterNoticeChangesNothing) {
  joinAll();
  if (HasFatalFailure()) return;
  PeersSeen& atBob = watch(bob_);
  PeersSeen& atCarol = watch(carol_);
  publishPcmTrack();
  if (HasFatalFailure()) return;
  play(tone(1.5));
  ASSERT_TRUE(online(bob_, kAliceUid));
  ASSERT_TRUE(online(carol_, kAliceUid));
  size_t before[2] = {0, 0};
  RtcLoopbackChannel::onMain([&] {
    before[0] = atBob.audioMutedOf(kAliceUid).size();
    before[1] = atCarol.audioMutedOf(kAliceUid).size();
    dynamic_cast<rtc::RtcConnectionImpl*>(alice_.get())->muteLocalAudio(true);
  });
  ASSERT_TRUE(channel_->step(
      [&] {
        return atBob.audioMutedOf(kAliceUid).size() > before[0] && atCarol.audioMutedOf(kAliceUid).size() > before[1];
      },
      1000));
  ASSERT_TRUE(channel_->listener().announceUserState(kAliceUid, 0x1));
  // Past the hold (the call's default), alice still speaking into her muted
  // track.
  play(silence(3.0));
  RtcLoopbackChannel::onMain([&] {
    const PeersSeen* seen[2] = {&atBob, &atCarol};
    for (int i = 0; i < 2; ++i) {
      const std::vector<bool> muted = seen[i]->audioMutedOf(kAliceUid);
      EXPECT_EQ(std::vector<bool>(muted.begin() + static_cast<std::ptrdiff_t>(before[i]), muted.end()),
                std::vector<bool>{true});
      EXPECT_EQ(seen[i]->offlineCount(kAliceUid), 0u);
    }
  });
  EXPECT_TRUE(online(bob_, kAliceUid));
  EXPECT_TRUE(online(carol_, kAliceUid));
}

}  // namespace
}  // namespace peers_audio_suite
}  // namespace zorva::testing
