// The assembled call in one process, through the public interfaces, on
// both edges (StartedCallTest): alice pushes a -10 dBFS 1 kHz tone, then
// spoken phrases, and bob's playout pull returns what he hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/options/audio_options.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/spoken_phrases.h"
#include "fakes/started_call.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_signals.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/connection/rtc_service_classes.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/media_engine_manager.h"
#include "rtc/signaling/vos_client2_media.h"
#include "service/engine_environment.h"
#include "service/ref_counted_object.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

namespace zorva::rtc {
namespace {

constexpr int kRate = 48000;
constexpr char kAlice[] = "1001";
constexpr char kBob[] = "1002";
// -10 dBFS peak.
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);
// The phrases are compared below 3 kHz, as PCMU carries nothing above
// 4 kHz; delays are searched at 8 kHz, then refined at the full rate.
constexpr size_t kPhraseDecimation = 6;
constexpr double kPhraseCutoffHz = 3000.0;
// An audience member's jitter buffer grows to the audience's larger
// minimum playout delay by stretching what it plays, which takes seconds.
constexpr double kAudienceSettleSeconds = 8.0;

// What bob's local user tells about remote tracks.
class RemoteTrackLog : public ILocalUserObserver {
 public:
  struct StateChange {
    std::string userId;
    int state = 0;
    int reason = 0;
    zorva_refptr<IRemoteAudioTrack> track;
  };
  void onUserAudioTrackSubscribed(const char* userId, zorva_refptr<IRemoteAudioTrack> track) override {
    std::lock_guard<std::mutex> lock(mu_);
    subscribed_.emplace_back(userId);
    tracks_.push_back(std::move(track));
  }
  void onUserAudioTrackStateChanged(const char* userId, zorva_refptr<IRemoteAudioTrack> track, int state,
                                    int reason, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    changes_.push_back(StateChange{userId, state, reason, std::move(track)});
  }
  // The tracks handed out, oldest first; the log keeps a reference to each.
  std::vector<zorva_refptr<IRemoteAudioTrack>> tracks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tracks_;
  }
  std::vector<StateChange> changes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }
  // Gives back every track reference before the engine goes.
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    tracks_.clear();
    changes_.clear();
  }
  size_t subscribedCount(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(subscribed_.begin(), subscribed_.end(), userId));
  }
  // How many times the user's track stopped.
  size_t stoppedCount(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(changes_.begin(), changes_.end(), [&](const StateChange& c) {
      return c.userId == userId && c.state == REMOTE_AUDIO_STATE_STOPPED;
    }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> subscribed_;
  std::vector<zorva_refptr<IRemoteAudioTrack>> tracks_;
  std::vector<StateChange> changes_;
};

// What alice's local user tells about her publishing, in order.
class PublishLog : public ILocalUserObserver {
 public:
  void onAudioTrackPublishStart(zorva_refptr<ILocalAudioTrack>) override { add("start"); }
  void onAudioTrackPublishSuccess(zorva_refptr<ILocalAudioTrack>) override { add("success"); }
  void onAudioPublishStateChanged(const char*, int oldState, int newState, int) override {
    add("state " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

std::vector<double> phraseBand(const std::vector<double>& in) {
  return ::fakes::lowPassDecimated(in, kRate, kPhraseCutoffHz, 1);
}

std::vector<double> tail(const std::vector<double>& in, size_t count) {
  return std::vector<double>(in.end() - static_cast<std::ptrdiff_t>(std::min(count, in.size())), in.end());
}

class CallAudioEndToEnd : public zorva::testing::StartedCallTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    CallOptions options;
    options.multipath = GetParam();
    options.channel = "call-audio";
    options.rate = kRate;
    startEngine(options);
  }
  void TearDown() override {
    if (bobUser_ != nullptr) bobUser_->unregisterLocalUserObserver(&bobLog_);
    if (aliceUser_ != nullptr) aliceUser_->unregisterLocalUserObserver(&aliceLog_);
    aliceUser_ = bobUser_ = nullptr;
    bobLog_.clear();
    StartedCallTest::TearDown();
    // Nothing of the call is left: no connection, no service user.
    EXPECT_EQ(0, service::ZorvaService::useCountForTest());
  }

  // Alice and bob joined, their observers registered before alice publishes.
  void startCall() {
    joinBoth(kAlice, kBob);
    if (HasFatalFailure()) return;
    aliceUser_ = alice_->getLocalUser();
    bobUser_ = bob_->getLocalUser();
    ASSERT_NE(nullptr, aliceUser_);
    ASSERT_NE(nullptr, bobUser_);
    ASSERT_EQ(0, bobUser_->registerLocalUserObserver(&bobLog_, nullptr, 0));
    ASSERT_EQ(0, aliceUser_->registerLocalUserObserver(&aliceLog_, nullptr, 0));
    publishPcmTrack();
  }

  std::vector<double> tone(double seconds) const {
    return ::fakes::makeTone(1000.0, kRate, static_cast<size_t>(seconds * kRate), kToneAmplitude, 0.0);
  }

  ILocalUser* aliceUser_ = nullptr;
  ILocalUser* bobUser_ = nullptr;
  RemoteTrackLog bobLog_;
  PublishLog aliceLog_;
};

TEST_P(CallAudioEndToEnd, BobHearsAlicesToneAndFollowsSubscriptionAndUnpublish) {
  startCall();
  if (HasFatalFailure()) return;

  // The tone, once playout has settled: its last second.
  const std::vector<double> heardTone = play(tone(3.0));
  EXPECT_EQ(1u, bobLog_.subscribedCount(kAlice)) << "alice's first packet made bob's track for her";
  const std::vector<double> lastSecond = tail(heardTone, kRate);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(lastSecond, kRate), 1.0);
  const std::vector<double> reference = tone(1.0);
  EXPECT_GE(::fakes::snrAfterAlignmentDb(reference, lastSecond, kRate / 1000), 30.0);

  // The track bob's observer was handed is alice's remote track: it reports
  // decoding and her statistics, and her state changes carry it.
  ASSERT_EQ(1u, bobLog_.tracks().size());
  const zorva_refptr<IRemoteAudioTrack> aliceTrack = bobLog_.tracks().front();
  ASSERT_TRUE(aliceTrack);
  EXPECT_EQ(REMOTE_AUDIO_STATE_DECODING, aliceTrack->getState());
  RemoteAudioTrackStatistics trackStats;
  ASSERT_TRUE(aliceTrack->getStatistics(trackStats));
  EXPECT_GT(trackStats.received_bytes, 0);
  bool decodingReported = false;
  for (const RemoteTrackLog::StateChange& change : bobLog_.changes()) {
    if (change.userId != kAlice || change.state != REMOTE_AUDIO_STATE_DECODING) continue;
    decodingReported = true;
    EXPECT_EQ(aliceTrack.get(), change.track.get());
  }
  EXPECT_TRUE(decodingReported);

  // Bob unsubscribes: silence within 200 ms, and it stays.
  base::XpalAres unsubscribed;
  ASSERT_EQ(0, bobUser_->unsubscribeAudio(kAlice, unsubscribed.id()));
  EXPECT_EQ(0, resultOf(unsubscribed));
  const std::vector<double> afterUnsubscribe = play(tone(1.0));
  const std::vector<double> after200ms(afterUnsubscribe.begin() + kRate / 5, afterUnsubscribe.end());
  EXPECT_LT(::fakes::rmsDbfs(after200ms), -60.0);
  EXPECT_EQ(1u, bobLog_.stoppedCount(kAlice));

  // Subscribing again brings her back.
  base::XpalAres subscribed;
  ASSERT_EQ(0, bobUser_->subscribeAudio(kAlice, subscribed.id()));
  EXPECT_EQ(0, resultOf(subscribed));
  const std::vector<double> back = tail(play(tone(2.0)), kRate / 2);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(back, kRate), 1.0);
  EXPECT_GT(::fakes::rmsDbfs(back), -20.0);
  EXPECT_EQ(2u, bobLog_.subscribedCount(kAlice));

  // Alice unpublishes: bob's track for her goes.
  base::XpalAres unpublished;
  ASSERT_EQ(0, aliceUser_->unpublishAudio(track_, unpublished.id()));
  EXPECT_EQ(0, resultOf(unpublished));
  EXPECT_TRUE(channel_->step([&] { return bobLog_.stoppedCount(kAlice) == 2u; }, 3000));
  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(0.5)), kRate / 4)), -60.0);
}

// Bob, an audience member, hears the spoken phrases at one delay from the
// first sentence to the last, across the wraps of the 16-bit timestamps
// the wire carries (every 8.192 s at 8 kHz; two fall within the run). His
// jitter buffer has settled on the audience's minimum delay during the
// tone, and each speech window is a close copy of what alice said. On an
// idle machine every window is heard at one delay to the sample; under
// load a packet may come late and the buffer stretch by a 10 ms block, so
// nine windows in ten must lie within 20 ms of the median delay.
TEST_P(CallAudioEndToEnd, BobHearsAlicesPhrasesAtAConstantDelay) {
  std::string error;
  const auto phrases = ::fakes::makeSpokenPhrases(kRate, ::fakes::defaultSentences(), 300, 12000.0, &error);
  ASSERT_TRUE(phrases.has_value()) << error;
  startCall();
  if (HasFatalFailure()) return;
  play(tone(kAudienceSettleSeconds));

  // The phrases, with a second of silence after them for the delay.
  std::vector<double> spoken = phrases->samples;
  spoken.resize(spoken.size() + kRate, 0.0);
  const std::vector<double> reference = phraseBand(phrases->samples);
  const std::vector<double> heard = phraseBand(play(spoken));

  // 250 ms windows of speech, each aligned on its own within a second; the
  // quiet ones (more than 20 dB below the loudest) are left out, as their
  // alignment rests on little.
  const size_t window = static_cast<size_t>(kRate) / 4;
  const size_t maxLag = static_cast<size_t>(kRate);
  auto slice = [](const std::vector<double>& v, size_t begin, size_t end) {
    return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(std::min(begin, v.size())),
                               v.begin() + static_cast<std::ptrdiff_t>(std::min(end, v.size())));
  };
  double loudest = -300.0;
  for (size_t at = 0; at + window <= reference.size(); at += window) {
    loudest = std::max(loudest, ::fakes::rmsDbfs(slice(reference, at, at + window)));
  }
  struct Window {
    size_t lag;
    double correlation;
  };
  std::vector<Window> speech;
  std::string lagsMs;
  for (size_t at = 0; at + window <= reference.size(); at += window) {
    const std::vector<double> part = slice(reference, at, at + window);
    if (::fakes::rmsDbfs(part) < loudest - 20.0) continue;
    Window w{};
    w.correlation = ::fakes::correlationAfterFineAlignment(part, slice(heard, at, at + window + maxLag), maxLag,
                                                           kPhraseDecimation, &w.lag);
    speech.push_back(w);
    lagsMs += std::to_string(w.lag * 1000 / static_cast<size_t>(kRate)) + "/" +
              std::to_string(std::lround(w.correlation * 100)) + " ";
  }
  RecordProperty("window_delays_ms", lagsMs);
  ASSERT_GE(speech.size(), 20u);
  std::vector<size_t> lags;
  for (const Window& w : speech) lags.push_back(w.lag);
  std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2), lags.end());
  const size_t median = lags[lags.size() / 2];
  const size_t tolerance = 2 * static_cast<size_t>(kRate) / 100;
  const size_t held = static_cast<size_t>(std::count_if(speech.begin(), speech.end(), [&](const Window& w) {
    return w.correlation >= 0.95 && w.lag + tolerance >= median && w.lag <= median + tolerance;
  }));
  EXPECT_GE(held * 10, speech.size() * 9)
      << held << " of " << speech.size() << " windows at " << median * 1000 / static_cast<size_t>(kRate)
      << " ms; delays (ms)/correlations (%) " << lagsMs;
}

// What an application may get wrong through the public interfaces: the
// track alice publishes is published on bob's connection too, bob's
// playout is pulled from two threads at once, and alice's connection is
// released while her track is still published. Each gets an error or
// silence, never a crash; bob keeps hearing alice until she goes, then
// hears silence, and nothing is left running (TearDown).
TEST_P(CallAudioEndToEnd, MisuseThroughThePublicInterfacesGivesErrorsOrSilence) {
  startCall();
  if (HasFatalFailure()) return;
  play(tone(2.0));

  base::XpalAres onBob;
  const int direct = bobUser_->publishAudio(track_, onBob.id());
  const int64_t posted = direct == 0 ? resultOf(onBob) : direct;
  RecordProperty("second_connection_publish", std::to_string(posted));
  const std::vector<double> stillHeard = tail(play(tone(1.0)), kRate / 2);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(stillHeard, kRate), 1.0) << "publish on bob: " << posted;
  EXPECT_GT(::fakes::rmsDbfs(stillHeard), -20.0);

  // A second thread pulls while the steps pull: every pull answers.
  std::atomic<bool> pulling{true};
  std::atomic<int> pulls{0};
  std::atomic<int> failures{0};
  std::thread other([&] {
    std::vector<int16_t> block(kRate / 100);
    rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = block.size();
    info.channelNum = 1;
    info.sampleCount = block.size();
    // At least one pull, then more while the steps run (a bounded number,
    // so that a fast pull does not spin for the whole second).
    do {
      if (api_->pullPlaybackAudioPcmData(block.data(), info) != 0) ++failures;
      ++pulls;
      std::this_thread::yield();
    } while (pulling.load() && pulls.load() < 300);
  });
  play(tone(1.0));
  pulling.store(false);
  other.join();
  EXPECT_GT(pulls.load(), 0);
  EXPECT_EQ(0, failures.load());

  // Alice's connection goes while her track is published: her sender's
  // frames go nowhere, and once his buffer has played out what it held
  // (the audience's delay, under a second) bob hears silence.
  aliceUser_->unregisterLocalUserObserver(&aliceLog_);
  aliceUser_ = nullptr;
  alice_ = nullptr;
  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(2.0)), kRate / 2)), -60.0);
}

// Alice's application publishes and unpublishes her one track from two
// threads at once while she speaks. Each call answers with its result (0,
// or -19 for a track already published, or -2 for one not published), the
// last one wins, and once she publishes it again bob hears her; her final
// unpublish stops his track for her.
TEST_P(CallAudioEndToEnd, OneTrackPublishedAndUnpublishedFromTwoThreadsEndsInOneState) {
  startCall();
  if (HasFatalFailure()) return;
  play(tone(1.0));

  std::mutex mu;
  std::vector<int64_t> answers;
  auto churn = [&](bool publish) {
    for (int i = 0; i < 25; ++i) {
      base::XpalAres done;
      const int direct = publish ? aliceUser_->publishAudio(track_, done.id())
                                 : aliceUser_->unpublishAudio(track_, done.id());
      const int64_t answer = direct == 0 ? resultOf(done) : direct;
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back(answer);
    }
  };
  std::thread publisher(churn, true);
  std::thread unpublisher(churn, false);
  play(tone(0.5));
  publisher.join();
  unpublisher.join();
  ASSERT_EQ(50u, answers.size());
  for (int64_t a : answers) EXPECT_TRUE(a == 0 || a == -19 || a == -2) << a;
  EXPECT_GT(std::count(answers.begin(), answers.end(), 0), 1);

  // Whatever the race left, one unpublish and one publish settle it.
  base::XpalAres unpublished;
  ASSERT_EQ(0, aliceUser_->unpublishAudio(track_, unpublished.id()));
  const int64_t first = resultOf(unpublished);
  EXPECT_TRUE(first == 0 || first == -2) << first;
  base::XpalAres published;
  ASSERT_EQ(0, aliceUser_->publishAudio(track_, published.id()));
  EXPECT_EQ(0, resultOf(published));
  const std::vector<double> heard = tail(play(tone(2.0)), kRate / 2);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(heard, kRate), 1.0);
  EXPECT_GT(::fakes::rmsDbfs(heard), -20.0);

  const size_t stopped = bobLog_.stoppedCount(kAlice);
  base::XpalAres last;
  ASSERT_EQ(0, aliceUser_->unpublishAudio(track_, last.id()));
  EXPECT_EQ(0, resultOf(last));
  EXPECT_TRUE(channel_->step([&] { return bobLog_.stoppedCount(kAlice) > stopped; }, 3000));
  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(0.5)), kRate / 4)), -60.0);
}

// The engine's options know whether anybody is online with bob: set once
// alice is there, cleared when she goes (the scenario strategies choose
// the device's echo canceller on it).
TEST_P(CallAudioEndToEnd, RemotePeersOptionFollowsWhoIsOnline) {
  startCall();
  if (HasFatalFailure()) return;
  play(tone(1.0));
  auto* bobLocal = dynamic_cast<LocalUserImpl*>(bobUser_);
  ASSERT_NE(nullptr, bobLocal);
  // On the main queue.
  auto flagOnMain = [&] {
    audio::AudioOptions merged;
    if (bobLocal->audioStreamManager().copyAudioOptions(&merged) != 0) return std::optional<bool>();
    return merged.has_remote_peers;
  };
  auto remotePeers = [&] {
    std::optional<bool> flag;
    zorva::testing::RtcLoopbackChannel::onMain([&] { flag = flagOnMain(); });
    return flag;
  };
  EXPECT_EQ(std::optional<bool>(true), remotePeers());

  aliceUser_->unregisterLocalUserObserver(&aliceLog_);
  aliceUser_ = nullptr;
  alice_->disconnect(0);
  EXPECT_TRUE(channel_->step([&] { return flagOnMain() == std::optional<bool>(false); }, 5000))
      << "still " << remotePeers().value_or(true);
}

// Parameters alice sets on her connection during the call take effect on
// her next packets, though her edge client keeps what it reads for every
// packet: pausing silences her and resuming brings her back; on the
// multipath edge the endpoint form moves her audio to a new type-9 stream,
// which bob hears through, and switching it off again to a new type-6 one.
// (The edge acknowledging capability sets is checked on the way.)
TEST_P(CallAudioEndToEnd, SendParametersChangedDuringTheCallTakeEffect) {
  startCall();
  if (HasFatalFailure()) return;
  auto heardTone = [&](double seconds) {
    const std::vector<double> heard = tail(play(tone(seconds)), kRate / 2);
    EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(heard, kRate), 1.0);
    EXPECT_GT(::fakes::rmsDbfs(heard), -20.0);
  };
  heardTone(1.5);
  IParameterAccessor* parameters = alice_->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);

  EXPECT_EQ(0, parameters->setBool("che.audio.paused", true));
  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(1.2)), kRate / 2)), -60.0);
  EXPECT_EQ(0, parameters->setBool("che.audio.paused", false));
  {
    SCOPED_TRACE("resumed");
    heardTone(1.5);
  }
  if (!GetParam()) return;  // the send form is the multipath edge's

  // The form's switch has no default in the parameter set, so the public
  // accessor refuses it: it goes into her connection's store directly.
  auto* aliceConnection = dynamic_cast<RtcConnectionImpl*>(alice_.get());
  ASSERT_NE(nullptr, aliceConnection);
  ASSERT_TRUE(aliceConnection->vfsIdForTest());
  const int64_t aliceStore = aliceConnection->vfsIdForTest()->id;
  const auto aliceUid = static_cast<uint32_t>(alice_->getConnectionInfo().localUid);
  zorva::testing::FakeMediaEdgeNyt& edge = channel_->listener();
  // The edge acknowledged both users' capability sets long ago: neither is
  // sent again while the call runs.
  const size_t capabilitySets = edge.controlPackets(150);
  EXPECT_GE(capabilitySets, 1u);
  const size_t audio3Streams = edge.clientStreams(aliceUid, 6);
  EXPECT_GE(audio3Streams, 1u);
  EXPECT_EQ(0u, edge.clientStreams(aliceUid, 9));
  EXPECT_TRUE(commons::writeParamAs(kVosAudioEndpointFormKey, aliceStore, true));
  {
    SCOPED_TRACE("endpoint form");
    heardTone(1.5);
  }
  EXPECT_EQ(1u, edge.clientStreams(aliceUid, 9));
  EXPECT_EQ(audio3Streams, edge.clientStreams(aliceUid, 6));
  EXPECT_TRUE(commons::writeParamAs(kVosAudioEndpointFormKey, aliceStore, false));
  play(tone(0.3));
  EXPECT_EQ(audio3Streams + 1, edge.clientStreams(aliceUid, 6));
  EXPECT_EQ(1u, edge.clientStreams(aliceUid, 9));
  EXPECT_EQ(capabilitySets, edge.controlPackets(150));
}

// Bob leaves, and the call's signals about alice come after it: she comes
// online, mutes and unmutes, her subscribe state moves on (which arms the
// first-frame timer), her publish statistics and metadata arrive, new
// options, bob's own mute, and she goes offline. None makes bob a track
// for her or tells his observer of one, the timers run out on a left
// call, and everything is released cleanly (TearDown).
TEST_P(CallAudioEndToEnd, SignalsAfterLeaveMakeNoTrackAndNoNotice) {
  startCall();
  if (HasFatalFailure()) return;
  play(tone(1.0));
  ASSERT_EQ(1u, bobLog_.subscribedCount(kAlice));

  auto* bobConnection = dynamic_cast<RtcConnectionImpl*>(bob_.get());
  ASSERT_NE(nullptr, bobConnection);
  auto* bobLocal = dynamic_cast<LocalUserImpl*>(bobUser_);
  ASSERT_NE(nullptr, bobLocal);
  uint32_t aliceUid = 0;
  zorva::testing::RtcLoopbackChannel::onMain([&] { bobConnection->getUidByUserAccount(kAlice, aliceUid); });
  ASSERT_NE(0u, aliceUid);

  bob_->disconnect(0);
  channel_->run(200);
  ASSERT_FALSE(connected(bob_));
  bool heldAfterLeave = true;
  zorva::testing::RtcLoopbackChannel::onMain(
      [&] { heldAfterLeave = bobLocal->audioStreamManager().hasRemoteAudioTrack(aliceUid); });
  EXPECT_FALSE(heldAfterLeave) << "the leave released bob's track for alice";
  auto* call = dynamic_cast<CallContext*>(bobConnection->getCallContextHandle());
  ASSERT_NE(nullptr, call);

  zorva::testing::RtcLoopbackChannel::onMain([&] {
    CallSignals& signals = call->callSignals();
    signals.peerOnline(aliceUid, 10);
    signals.peerAudioMuted(aliceUid, true);
    signals.peerAudioMuted(aliceUid, false);
    signals.remoteAudioSubscribeStateChanged(aliceUid, 1, 2, 5);
    signals.peerPublishStat(aliceUid, PeerPublishStatRecord{});
    signals.userAudioMetadata(aliceUid, "late");
    signals.audioOptionsUpdated(0);
    signals.localAudioMuted(true);
    signals.localAudioMuted(false);
  });
  play(tone(3.0));
  zorva::testing::RtcLoopbackChannel::onMain([&] { call->callSignals().peerOffline(aliceUid, kAlice, 0); });
  play(tone(0.5));

  bool hasTrack = true;
  size_t tracks = 99;
  zorva::testing::RtcLoopbackChannel::onMain([&] {
    hasTrack = bobLocal->audioStreamManager().hasRemoteAudioTrack(aliceUid);
    tracks = bobLocal->audioStreamManager().getTotalAudioTrackCount();
  });
  EXPECT_FALSE(hasTrack);
  EXPECT_EQ(0u, tracks);
  EXPECT_EQ(1u, bobLog_.subscribedCount(kAlice));
}

// The phrase windows' alignment, on its own: a quiet window finds its copy
// beside a louder passage that a raw cross-correlation would prefer, and a
// band-limited copy delayed between two 8 kHz samples is found to the
// 48 kHz sample, where comparing only the 8 kHz samples leaves a large
// phase error near the top of the band.
TEST(PhraseWindowAlignment, FindsTheCopyToTheSampleAtTheHighestNormalisedCorrelation) {
  const std::vector<double> noise = phraseBand(::fakes::makeWhiteNoise(kRate, 3000.0, 7));
  const std::vector<double> window(noise.begin(), noise.begin() + kRate / 4);
  struct Case {
    const char* name;
    size_t lag;
    double copyGain;
    double louderGain;  // an unrelated passage after the copy
  };
  const Case cases[] = {
      {"quiet copy before a loud passage", 4800, 0.02, 1.0},
      {"copy between two 8 kHz samples", 4803, 1.0, 0.0},
      {"copy on an 8 kHz sample", 6000, 1.0, 0.0},
  };
  const std::vector<double> other = phraseBand(::fakes::makeWhiteNoise(window.size() + kRate, 3000.0, 8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> heard(window.size() + static_cast<size_t>(kRate), 0.0);
    for (size_t i = 0; i < window.size(); ++i) heard[c.lag + i] = c.copyGain * window[i];
    for (size_t i = c.lag + window.size(); i < heard.size(); ++i) heard[i] += c.louderGain * other[i];
    size_t lag = 0;
    const double correlation = ::fakes::correlationAfterFineAlignment(window, heard, static_cast<size_t>(kRate),
                                                                      kPhraseDecimation, &lag);
    EXPECT_EQ(c.lag, lag);
    EXPECT_GT(correlation, 0.999);
  }
}

// An application's packet observer that counts what it is offered and
// takes it while told to.
class TakingPacketObserver : public ITransportPacketObserver {
 public:
  int onReceivedTransportPacket(const ConnectionInfo& connection, const uint8_t*, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++seen_;
    if (lengths_.size() < 1000) lengths_.push_back(length);
    if (connection.localUserId.get() != nullptr) user_ = connection.localUserId.get()->c_str();
    state_ = connection.state;
    return take_ ? 1 : 0;
  }
  void take(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    take_ = on;
  }
  size_t seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // How many packets of `length` bytes it was offered.
  size_t seenOfLength(size_t length) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(lengths_.begin(), lengths_.end(), length));
  }
  std::string user() const {
    std::lock_guard<std::mutex> lock(mu_);
    return user_;
  }
  int state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  bool take_ = false;
  size_t seen_ = 0;
  std::vector<size_t> lengths_;
  std::string user_;
  int state_ = 0;
};

// The uplink's sender in the assembled call: what comes back from bob
// reaches alice's transport controller, and it goes when she leaves.
class UplinkEndToEnd : public CallAudioEndToEnd {
 protected:
  static LocalUserImpl* impl(ILocalUser* user) { return dynamic_cast<LocalUserImpl*>(user); }
  static EngineCongestionControlSender* engineSender(ILocalUser* user) {
    LocalUserImpl* local = impl(user);
    return local != nullptr ? dynamic_cast<EngineCongestionControlSender*>(local->ccSender()) : nullptr;
  }
  // Registered observers must outlive the connections.
  TakingPacketObserver bobObserver_;
  TakingPacketObserver aliceObserver_;
  // One transport-wide feedback packet: one received status with a
  // one-byte delta, padded to 32 bits (the padding flag set, the last byte
  // its count).
  static std::string feedbackPacket() {
    const uint8_t bytes[] = {0xAF, 205, 0x00, 0x05, 0, 0, 0, 1,    0x00, 0x00, 0x30, 0x39,
                             0x00, 0x01, 0x00, 0x01, 0, 0, 2, 7, 0x20, 0x01, 0x04, 0x01};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }
};

TEST_P(UplinkEndToEnd, BobDecodesAlicesToneAndHisFeedbackReachesHerControllerUntilSheLeaves) {
  // Transport-wide feedback drives the congestion control of type 2.
  IParameterAccessor* parameters = api_->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);
  EXPECT_EQ(0, parameters->setBool("rtc.net.enable_pelo2", false));
  startCall();
  EXPECT_EQ(0, parameters->setBool("rtc.net.enable_pelo2", true));
  parameters->releaseRef();
  if (HasFatalFailure()) return;
  const std::vector<double> heard = tail(play(tone(1.5)), kRate / 2);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(heard, kRate), 1.0);
  EXPECT_GT(::fakes::rmsDbfs(heard), -20.0);
  // Alice saw her publishing start, then succeed, and the publish state go
  // from not published through publishing to published.
  const std::vector<std::string> published = aliceLog_.events();
  auto at = [&](const char* e) {
    return std::find(published.begin(), published.end(), e) - published.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(published.size());
  EXPECT_LT(at("start"), at("success")) << ::testing::PrintToString(published);
  EXPECT_LT(at("success"), end) << ::testing::PrintToString(published);
  EXPECT_LT(at("state 1->2"), at("state 2->3")) << ::testing::PrintToString(published);
  EXPECT_LT(at("state 2->3"), end) << ::testing::PrintToString(published);
  // Her send stream's figures: PCMU, 20 ms packets over 1.5 s.
  LocalAudioDetailedStats stats;
  ASSERT_TRUE(aliceUser_->getLocalAudioStatistics(stats));
  EXPECT_STREQ("PCMU", stats.codec_name);
  EXPECT_EQ(0, stats.codec_payload_type);
  EXPECT_NE(0u, stats.local_ssrc);
  EXPECT_GE(stats.packets_sent, 50);
  EXPECT_GE(stats.bytes_sent, 50 * 160);
  EXPECT_GT(stats.total_input_duration, 1.0);

  EngineCongestionControlSender* sender = engineSender(aliceUser_);
  ASSERT_NE(nullptr, sender) << "publishing made alice's sender";
  const size_t before = sender->transportFeedbackCount();
  // Bob sends feedback to alice as a peer message; only broadcasters do.
  auto* bobConnection = dynamic_cast<RtcConnectionImpl*>(bob_.get());
  ASSERT_NE(nullptr, bobConnection);
  bobConnection->setUserRole(1);
  const uint32_t aliceUid = static_cast<uint32_t>(alice_->getConnectionInfo().localUid);
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  ASSERT_EQ(0, bobConnection->sendPeerMessage(PeerMessageRecord{aliceUid, 100, kAlice, feedbackPacket()}));
  EXPECT_TRUE(channel_->step([&] { return sender->transportFeedbackCount() > before; }, 3000));

  // Nothing published and the call left: the sender goes.
  base::XpalAres unpublished;
  ASSERT_EQ(0, aliceUser_->unpublishAudio(track_, unpublished.id()));
  EXPECT_EQ(0, resultOf(unpublished));
  ASSERT_EQ(0, alice_->disconnect(0));
  EXPECT_TRUE(channel_->step([&] { return impl(aliceUser_)->ccSender() == nullptr; }, 3000));
}

// Bob's block list silences alice whatever he subscribed, and clearing it
// brings her back.
TEST_P(UplinkEndToEnd, BobsBlockListSilencesAliceUntilItIsCleared) {
  startCall();
  if (HasFatalFailure()) return;
  EXPECT_GT(::fakes::rmsDbfs(tail(play(tone(1.5)), kRate / 2)), -20.0);

  const char* const blocked[] = {kAlice};
  base::XpalAres set;
  ASSERT_EQ(0, bobUser_->setSubscribeAudioBlocklist(blocked, 1, set.id()));
  EXPECT_EQ(0, resultOf(set));
  // No packet reaches her track any more; what was buffered fades out as
  // the jitter buffer conceals the gap (about 400 ms), as when an edge
  // stops forwarding.
  const std::vector<double> whileBlocked = play(tone(1.5));
  EXPECT_LT(::fakes::rmsDbfs(tail(whileBlocked, kRate)), -60.0);

  base::XpalAres cleared;
  ASSERT_EQ(0, bobUser_->setSubscribeAudioBlocklist(nullptr, 0, cleared.id()));
  EXPECT_EQ(0, resultOf(cleared));
  const std::vector<double> back = tail(play(tone(2.0)), kRate / 2);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(back, kRate), 1.0);
  EXPECT_GT(::fakes::rmsDbfs(back), -20.0);
}

// Bob's packet observer is offered alice's audio with his connection's
// record, and what it takes bob never hears; what alice's takes never
// reaches her sender.
TEST_P(UplinkEndToEnd, APacketObserverSeesTheConnectionsPacketsAndWhatItTakesGoesNoFurther) {
  startCall();
  if (HasFatalFailure()) return;
  EXPECT_EQ(-2, bobUser_->registerTransportPacketObserver(nullptr));
  ASSERT_EQ(0, bobUser_->registerTransportPacketObserver(&bobObserver_));
  ASSERT_EQ(0, aliceUser_->registerTransportPacketObserver(&aliceObserver_));

  EXPECT_GT(::fakes::rmsDbfs(tail(play(tone(1.5)), kRate / 2)), -20.0) << "observed, not taken";
  EXPECT_GE(bobObserver_.seen(), 50u) << "a second of alice's 20 ms packets at least";
  EXPECT_EQ(kBob, bobObserver_.user());
  EXPECT_EQ(kConnectionStateConnected, bobObserver_.state());

  bobObserver_.take(true);
  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(1.5)), kRate)), -60.0) << "taken packets are not played";
  bobObserver_.take(false);
  EXPECT_GT(::fakes::rmsDbfs(tail(play(tone(2.0)), kRate / 2)), -20.0);

  // Feedback from bob that alice's observer takes never reaches her sender.
  EngineCongestionControlSender* sender = engineSender(aliceUser_);
  ASSERT_NE(nullptr, sender);
  aliceObserver_.take(true);
  const size_t seenBefore = aliceObserver_.seen();
  const size_t feedbackBefore = sender->transportFeedbackCount();
  auto* bobConnection = dynamic_cast<RtcConnectionImpl*>(bob_.get());
  ASSERT_NE(nullptr, bobConnection);
  bobConnection->setUserRole(1);
  const uint32_t aliceUid = static_cast<uint32_t>(alice_->getConnectionInfo().localUid);
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  ASSERT_EQ(0, bobConnection->sendPeerMessage(PeerMessageRecord{aliceUid, 100, kAlice, feedbackPacket()}));
  EXPECT_TRUE(channel_->step([&] { return aliceObserver_.seen() > seenBefore; }, 3000));
  channel_->run(200);
  EXPECT_EQ(feedbackBefore, sender->transportFeedbackCount());
}

// The call's sinks go when a call ends: alice's connection leaves and joins
// again, and bob's feedback still reaches her local user in the second call.
TEST_P(UplinkEndToEnd, PeerMessagesReachTheSecondCallOfAConnection) {
  startCall();
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, aliceUser_->registerTransportPacketObserver(&aliceObserver_));
  auto* bobConnection = dynamic_cast<RtcConnectionImpl*>(bob_.get());
  ASSERT_NE(nullptr, bobConnection);
  bobConnection->setUserRole(1);
  const size_t kFeedbackBytes = feedbackPacket().size();
  const auto sendFeedback = [&] {
    const uint32_t aliceUid = static_cast<uint32_t>(alice_->getConnectionInfo().localUid);
    zorva::testing::RtcLoopbackChannel::onMain([] {});
    return bobConnection->sendPeerMessage(PeerMessageRecord{aliceUid, 100, kAlice, feedbackPacket()});
  };
  ASSERT_EQ(0, sendFeedback());
  ASSERT_TRUE(channel_->step([&] { return aliceObserver_.seenOfLength(kFeedbackBytes) == 1; }, 3000))
      << "the first call";

  ASSERT_EQ(0, alice_->disconnect(0));
  ASSERT_TRUE(channel_->step([&] { return !connected(alice_); }, 3000));
  ASSERT_EQ(0, alice_->connect(zorva::testing::RtcLoopbackChannel::kAppId, channel_->channel().c_str(), kAlice, 0));
  ASSERT_TRUE(channel_->step([&] { return connected(alice_); }, 10000));
  // The edge has to know her again before it relays to her: sent until
  // one arrives, a bounded number of times.
  bool arrived = false;
  for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
    ASSERT_EQ(0, sendFeedback());
    arrived = channel_->step([&] { return aliceObserver_.seenOfLength(kFeedbackBytes) >= 2; }, 1000);
  }
  EXPECT_TRUE(arrived) << "the second call";
}

INSTANTIATE_TEST_SUITE_P(Edges, UplinkEndToEnd, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Multipath") : std::string("Classic");
                         });

INSTANTIATE_TEST_SUITE_P(Edges, CallAudioEndToEnd, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Multipath") : std::string("Classic");
                         });

}  // namespace
}  // namespace zorva::rtc
