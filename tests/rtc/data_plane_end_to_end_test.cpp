// The local user's data plane between two users of one channel, through the
// public interfaces, on the multipath form of the loopback channel: alice
// (a broadcaster who publishes a PCM track) and bob (an audience member).
// Data channels with their messages, audio metadata on alice's frames,
// synced stream messages against her audio, publish statistics and the
// capability override reaching the edge client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "data_channel_test_support.h"
#include "fakes/started_call.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/zorva_service_impl.h"
#include "zorva/local_user.h"

namespace zorva::rtc {
namespace {

using testing::RtcLoopbackChannel;

constexpr char kAlice[] = "1801";
constexpr char kBob[] = "1802";
// The number form of kAlice, for the interfaces that identify users by uid. The two must change
// together.
constexpr uint32_t kAliceUid = 1801;

// What bob's local user tells him; filled on the main queue, read under the
// lock.
class BobHears : public ILocalUserObserver {
 public:
  struct Metadata {
    std::string userId;
    std::string data;
  };
  void onAudioMetadataReceived(const char* userId, const char* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    metadata_.push_back(Metadata{userId, std::string(data, length)});
  }
  void onStreamMessage(const char* userId, int, const char* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Messages from other users are dropped, and the stream id is ignored, so a test with several
    // streams could not tell them apart here.
    if (std::string(userId) == kAlice) streamMessages_.push_back(std::string(data, length));
  }
  std::vector<Metadata> metadata() const {
    std::lock_guard<std::mutex> lock(mu_);
    return metadata_;
  }
  std::vector<std::string> streamMessages() const {
    // Returns a copy made under the lock, so the test can look at it while further messages
    // arrive.
    std::lock_guard<std::mutex> lock(mu_);
    return streamMessages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Metadata> metadata_;
  std::vector<std::string> streamMessages_;
};

// Starts the engine with no users in the call; each test brings in its own, through startCall,
// joinBoth or the channel's own connections. TearDown therefore has to cope with `bob_` or
// `channelBob_` being unset.
class DataPlaneEndToEnd : public testing::StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.multipath = true;
    options.channel = "data-plane";
    startEngine(options);
  }
  void TearDown() override {
    // The observers are members of this class and are destroyed before the base fixture's members,
    // so they are unregistered while the users still exist.
    if (channelBob_ != nullptr) channelBob_->unregisterDataChannelObserver(nullptr);
    if (bob_) {
      bob_->getLocalUser()->unregisterLocalUserObserver(&bobHears_);
      bob_->getLocalUser()->unregisterDataChannelObserver(nullptr);
    }
    // The local channels were created through the engine's api, so these references are dropped
    // before the base class tears down.
    channels_.clear();
    StartedCallTest::TearDown();
  }
  // Gives null when either cast fails, so callers check the result before using it.
  CallContext* callOf(const zorva_refptr<IRtcConnection>& conn) {
    auto* impl = dynamic_cast<RtcConnectionImpl*>(conn.get());
    return impl != nullptr ? dynamic_cast<CallContext*>(impl->getCallContext()) : nullptr;
  }
  // The returned pointer is borrowed: `channels_` holds the reference until TearDown. Null means
  // that creation failed; a metadata failure is recorded by EXPECT and the channel is still
  // returned.
  ILocalDataChannel* makeChannel(int32_t id, const std::string& meta) {
    DataChannelConfig config;
    config.channelId = id;
    config.ordered = true;
    zorva_refptr<ILocalDataChannel> ch(channel_->api()->createLocalDataChannel(config));
    EXPECT_TRUE(ch);
    if (!ch) return nullptr;
    base::XpalAres ares;
    // The direct return value and the result delivered through `ares` are separate outcomes, so
    // both are checked.
    EXPECT_EQ(0, ch->setMetaData(meta.data(), meta.size(), ares.id()));
    EXPECT_EQ(0, resultOf(ares));
    channels_.push_back(ch);
    return ch.get();
  }
  // 10 ms of a 1 kHz tone at a third of full scale.
  std::vector<int16_t> toneFrame() {
    std::vector<int16_t> frame(block());
    for (size_t i = 0; i < frame.size(); ++i) {
      // `toneAt_` runs on from frame to frame, so the sine has no jump at the frame borders. At a
      // rate of 48000, sample 12 is a quarter period in and reaches 10000.
      frame[i] = static_cast<int16_t>(10000.0 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(toneAt_++) /
                                                         static_cast<double>(options_.rate)));
    }
    return frame;
  }
  // The largest absolute sample, or 0 when nothing was heard.
  static double peak(const std::vector<double>& heard) {
    double p = 0;
    for (double v : heard) p = std::max(p, std::fabs(v));
    return p;
  }

  BobHears bobHears_;
  testing::DataChannelEventRecorder bobChannels_;
  // Borrowed, and set just by the test that uses the channel's own connections; it tells TearDown
  // to unregister `bobChannels_`.
  ILocalUser* channelBob_ = nullptr;
  std::vector<zorva_refptr<ILocalDataChannel>> channels_;
  size_t toneAt_ = 0;
};

// Follows a data channel through its stages: publish, announce, subscribe, wait until the edge
// knows of the subscription, then send. Each stage waits for the one before it, since a message
// sent too early would not reach bob and the final comparison would fail.
TEST_F(DataPlaneEndToEnd, BobSeesAlicesTwoChannelsAndHearsHerMessagesInOrder) {
  // Connections of the channel's own, made by the service's connection
  // factory as the stream channels make theirs.
  const size_t a = channel_->addConnection({kAlice, 1});
  const size_t b = channel_->addConnection({kBob, 2});
  ASSERT_TRUE(channel_->connectAll(10000));
  ILocalUser* alice = &channel_->localUser(a);
  ILocalUser* bob = &channel_->localUser(b);
  // Stored before registering, so TearDown unregisters the observer even if an assertion ends the
  // test early.
  channelBob_ = bob;
  base::XpalAres registered;
  ASSERT_EQ(0, bob->registerDataChannelObserver(&bobChannels_, registered.id()));
  ASSERT_EQ(0, resultOf(registered));
  ILocalDataChannel* chat = makeChannel(1, "chat");
  ILocalDataChannel* notes = makeChannel(4, "notes");
  ASSERT_TRUE(chat && notes);
  for (ILocalDataChannel* ch : {chat, notes}) {
    base::XpalAres published;
    ASSERT_EQ(0, alice->publishDataChannel(ch, published.id()));
    ASSERT_EQ(0, resultOf(published));
    // The edge learns of a stream from its first frame; bob, not yet
    // subscribed, does not hear it.
    ASSERT_EQ(0, ch->sendDataPacket("unheard", 7));
  }
  // Bob's updates name both channels of alice's.
  auto announced = [&] {
    bool one = false;
    bool four = false;
    // The recorder has no lock of its own, so the test reads its lists on the main queue.
    RtcLoopbackChannel::onMain([&] {
      for (const std::string& u : bobChannels_.updates) {
        // Keeps the part before " -", so a channel named as removed does not count as announced.
        // "updated +1801[1:chat] -" becomes "updated +1801[1:chat]". The two channels may come in
        // separate updates.
        const std::string added = u.substr(0, u.find(" -"));
        if (added.find("1:chat") != std::string::npos) one = true;
        if (added.find("4:notes") != std::string::npos) four = true;
      }
    });
    return one && four;
  };
  ASSERT_TRUE(channel_->step(announced, 5000));
  for (int id : {1, 4}) {
    base::XpalAres subscribed;
    ASSERT_EQ(0, bob->subscribeDataChannel(kAlice, id, subscribed.id()));
    ASSERT_EQ(0, resultOf(subscribed));
  }
  // Bob's stream status at the edge asks for both: her next frames reach
  // him.
  const uint32_t bobUid = 1802;
  // Channel n has the bit 256 << n: 0x0200 for 1 and 0x1000 for 4, together 0x1200. Comparing the
  // whole masked byte also requires that no other channel's bit in it is set.
  ASSERT_TRUE(channel_->step(
      [&] { return (channel_->listener().statusFor(bobUid, kAliceUid) & 0xFF00u) == ((256u << 1) | (256u << 4)); },
      5000));
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("message " + std::to_string(i));
    // Even numbers go to chat and odd ones to notes, ten messages each.
    ASSERT_EQ(0, (i % 2 == 0 ? chat : notes)->sendDataPacket(sent.back().data(), sent.back().size()));
    channel_->run(20);
  }
  // Waits for the number of messages sent; the comparisons below then check which ones they were,
  // so an "unheard" that slipped through would show there.
  ASSERT_TRUE(channel_->step(
      [&] {
        size_t n = 0;
        RtcLoopbackChannel::onMain([&] { n = bobChannels_.messages.size(); });
        return n == sent.size();
      },
      5000));
  size_t added = 0;
  RtcLoopbackChannel::onMain([&] { added = bobChannels_.added.size(); });
  EXPECT_EQ(2u, added);
  std::vector<std::string> chatHeard;
  std::vector<std::string> notesHeard;
  RtcLoopbackChannel::onMain([&] {
    // Order is compared within each channel; the order between the two is not checked. Any id
    // other than 1 lands in `notesHeard` and would show up as a difference.
    for (const auto& m : bobChannels_.messages) (m.channelId == 1 ? chatHeard : notesHeard).push_back(m.payload);
  });
  std::vector<std::string> chatSent;
  std::vector<std::string> notesSent;
  for (size_t i = 0; i < sent.size(); ++i) (i % 2 == 0 ? chatSent : notesSent).push_back(sent[i]);
  EXPECT_EQ(chatSent, chatHeard);
  EXPECT_EQ(notesSent, notesHeard);
}

TEST_F(DataPlaneEndToEnd, SyncedStreamMessagesReachBobNoEarlierThanTheirAudio) {
  startCall(kAlice, kBob);
  // A failed ASSERT inside a helper returns from the helper alone, so the test has to stop itself.
  if (HasFatalFailure()) return;
  base::XpalAres registered;
  ASSERT_EQ(0, bob_->getLocalUser()->registerLocalUserObserver(&bobHears_, nullptr, registered.id()));
  ASSERT_EQ(0, resultOf(registered));
  int stream = -1;
  ASSERT_EQ(0, alice_->createDataStream(&stream, false, false, true));
  // Silence long enough for bob's statistics of alice's audio to exist.
  for (int i = 0; i < 300; ++i) stepOnce({});
  // The tone starts with the message.
  ASSERT_EQ(0, alice_->sendStreamMessage(stream, "cue", 3, 0));
  // Step numbers rather than times, with -1 for not yet. The loop ends when both are known or
  // after 200 steps of 10 ms, which is two seconds.
  int toneHeardAt = -1;
  int messageAt = -1;
  for (int i = 0; i < 200 && (toneHeardAt < 0 || messageAt < 0); ++i) {
    const std::vector<double> heard = stepOnce(toneFrame());
    if (toneHeardAt < 0 && peak(heard) > 0.05) toneHeardAt = i;
    if (messageAt < 0 && !bobHears_.streamMessages().empty()) messageAt = i;
  }
  ASSERT_GE(toneHeardAt, 0);
  ASSERT_GE(messageAt, 0);
  // Both landing in the same step passes, as one step is the finest difference seen here. A
  // message at step 57 with the tone at 60 fails and reports 30 ms.
  EXPECT_GE(messageAt, toneHeardAt) << "the message came " << (toneHeardAt - messageAt) * 10
                                    << " ms before its audio";
  EXPECT_EQ(std::vector<std::string>{"cue"}, bobHears_.streamMessages());
}

TEST_F(DataPlaneEndToEnd, BobsSyncPassLinesAlicesSyncedChannelUpWithHerAudioStream) {
  startCall(kAlice, kBob);
  if (HasFatalFailure()) return;
  DataChannelConfig config;
  config.channelId = 2;
  config.syncWithAudio = true;
  zorva_refptr<ILocalDataChannel> captions(channel_->api()->createLocalDataChannel(config));
  ASSERT_TRUE(captions);
  channels_.push_back(captions);
  base::XpalAres published;
  ASSERT_EQ(0, alice_->getLocalUser()->publishDataChannel(captions, published.id()));
  ASSERT_EQ(0, resultOf(published));
  base::XpalAres subscribed;
  ASSERT_EQ(0, bob_->getLocalUser()->subscribeDataChannel(kAlice, 2, subscribed.id()));
  ASSERT_EQ(0, resultOf(subscribed));
  // The accessors for the synchronizer are on the implementation class, not on the public
  // interface.
  auto* bobImpl = dynamic_cast<RtcConnectionImpl*>(bob_.get());
  ASSERT_NE(nullptr, bobImpl);
  // Three passes over alice's audio and captions.
  for (int i = 0; i < 300; ++i) {
    // One caption for every ten audio frames, so 30 captions over the three seconds. Single send
    // results are not checked.
    if (i % 10 == 0) captions->sendDataPacket("caption", 7);
    stepOnce(toneFrame());
  }
  RtcLoopbackChannel::onMain([&] {
    LocalUserImpl* user = bobImpl->localUserForTest();
    // This ASSERT leaves just the lambda, which is enough because the test has nothing to do after
    // it.
    ASSERT_NE(nullptr, user);
    const AvMessageSync* sync = user->mediaSyncForTest(kAlice, 2);
    ASSERT_NE(nullptr, sync) << "no synchronizer for alice's channel";
    // A synchronizer could exist without being tied to the audio, so its kind and its stream id
    // are checked as well.
    EXPECT_TRUE(sync->isAudio());
    EXPECT_NE(0, sync->avStreamId());
  });
}

TEST_F(DataPlaneEndToEnd, ABroadcastersPublishStatisticsReachBobEveryThreeSeconds) {
  joinBoth(kAlice, kBob);
  if (HasFatalFailure()) return;
  std::mutex mu;
  std::vector<uint64_t> at;
  // Declared after `mu` and `at`, which the handler uses by reference, so it is destroyed before
  // them.
  base::SignalReceiver receiver;
  RtcLoopbackChannel::onMain([&] {
    CallContext* call = callOf(bob_);
    // On failure just the lambda ends: no handler is connected, the wait below runs out and
    // `three` stays false.
    ASSERT_NE(nullptr, call);
    call->callSignals().peerPublishStat.connect(&receiver, [&](uint32_t uid, const PeerPublishStatRecord&) {
      std::lock_guard<std::mutex> lock(mu);
      if (uid == kAliceUid) at.push_back(xpal_tick_now());
    });
  });
  // Three reports three seconds apart take about nine seconds at most, so 12000 ms leaves room for
  // one late start.
  const bool three = channel_->step(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return at.size() >= 3;
      },
      12000);
  // Disconnected on the main queue before the ASSERT that may end the test, so the handler cannot
  // run once its captured locals are gone.
  RtcLoopbackChannel::onMain([&] { receiver.disconnectAllSignals(); });
  ASSERT_TRUE(three);
  std::lock_guard<std::mutex> lock(mu);
  // Checks the spacing and not when the first report came: reports at 3000 and 6050 are 3050 apart
  // and pass.
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 2900u) << i;
    EXPECT_LE(at[i] - at[i - 1], 3100u) << i;
  }
}

TEST_F(DataPlaneEndToEnd, AnOverrideWithoutKindSevenRefreshesTheEdgeClientsCapabilities) {
  joinBoth(kAlice, kBob);
  if (HasFatalFailure()) return;
  std::mutex mu;
  std::vector<std::string> reports;
  base::SignalReceiver receiver;
  RtcLoopbackChannel::onMain([&] {
    CallContext* call = callOf(alice_);
    ASSERT_NE(nullptr, call);
    // Connected after the join and before the override is set, so the reports it causes cannot be
    // missed.
    call->callSignals().capabilitiesReport.connect(&receiver, [&](int kind, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu);
      if (kind == 0) reports.push_back(text);
    });
  });
  // The entries point to the maps and the maps to the items. All are locals of the test, so they
  // outlive both the call and the wait.
  CapabilityItem zero[] = {{1, "BROADCASTING"}};
  CapabilityItem five[] = {{0, "WEBINTEROP"}};
  CapabilityItemMap zeroMap{zero, 1};
  CapabilityItemMap fiveMap{five, 1};
  Capabilities caps[] = {{&zeroMap, 0}, {&fiveMap, 5}};
  alice_->getLocalUser()->setCapabilityOverride(caps, 2);
  const bool refreshed = channel_->step(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        // Looks through all reports collected, so others before or after the expected one do no
        // harm. The text must match exactly, including the two spaces after each kind.
        for (const std::string& r : reports) {
          if (r == "0:{1:BROADCASTING}  5:{0:WEBINTEROP}  ") return true;
        }
        return false;
      },
      3000);
  // The handler refers to `mu` and `reports`, so it is disconnected before they go out of scope.
  RtcLoopbackChannel::onMain([&] { receiver.disconnectAllSignals(); });
  EXPECT_TRUE(refreshed);
}

}  // namespace
}  // namespace zorva::rtc
