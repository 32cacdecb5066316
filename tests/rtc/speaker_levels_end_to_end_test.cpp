// Who speaks, as a listener is told it on the assembled call: four
// broadcasters speak one speech-like utterance at four levels, 6 dB apart,
// through the multipath edge; bob (audience) asks for volume indications
// and watches the active speaker. The four share one utterance, so their
// levels compare at every instant and the order never depends on where a
// syllable happens to fall.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/audio_generators.h"
#include "fakes/started_call.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/network_quality/network_tactics.h"
#include "webrtc/audio/audio_level.h"
#include "xpal/xpal_clock.h"
#include "zorva/local_user.h"

namespace zorva::rtc::speaker_levels_end_to_end {

constexpr int kRate = 48000;
constexpr char kBob[] = "1002";
constexpr const char* kSpeakers[] = {"2001", "2002", "2003", "2004"};
constexpr double kLevelsDbfs[] = {-10, -16, -22, -28};
constexpr size_t kSpeakerCount = 4;
// The local user's polling tick, after which the active speaker is chosen.
constexpr int64_t kCheckMs = 200;
constexpr int kIndicationMs = 200;

struct Indication {
  int64_t atMs = 0;
  // The listed users and their volumes, in the order given.
  std::vector<std::pair<std::string, uint32_t>> speakers;
};

// What bob's observer is told, stamped with the virtual clock.
class SpeakerLog : public ILocalUserObserver {
 public:
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count, int) override {
    Indication indication;
    indication.atMs = static_cast<int64_t>(xpal_tick_now());
    for (unsigned int i = 0; i < count; ++i) {
      indication.speakers.emplace_back(speakers[i].userId != nullptr ? speakers[i].userId : "", speakers[i].volume);
    }
    std::lock_guard<std::mutex> lock(mu_);
    indications_.push_back(std::move(indication));
  }
  void onActiveSpeaker(const char* userId) override {
    std::lock_guard<std::mutex> lock(mu_);
    active_.emplace_back(static_cast<int64_t>(xpal_tick_now()), userId != nullptr ? userId : "");
  }
  std::vector<Indication> indications() const {
    std::lock_guard<std::mutex> lock(mu_);
    return indications_;
  }
  std::vector<std::pair<int64_t, std::string>> active() const {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Indication> indications_;
  std::vector<std::pair<int64_t, std::string>> active_;
};

class SpeakerLevelsEndToEnd : public zorva::testing::StartedCallTest {
 protected:
  struct Speaker {
    zorva_refptr<IRtcConnection> connection;
    zorva_refptr<IAudioPcmDataSender> sender;
    zorva_refptr<ILocalAudioTrack> track;
  };

  void SetUp() override {
    CallOptions options;
    options.channel = "speaker-levels";
    options.rate = kRate;
    startEngine(options);
  }
  void TearDown() override {
    if (bob_ && bob_->getLocalUser() != nullptr) bob_->getLocalUser()->unregisterLocalUserObserver(&log_);
    for (Speaker& s : speakers_) {
      s.track = nullptr;
      s.sender = nullptr;
      if (s.connection) s.connection->disconnect(0);
    }
    if (channel_) channel_->run(200);
    speakers_.clear();
    StartedCallTest::TearDown();
  }

  // Four broadcasters that hear nobody, each publishing a PCM track, and bob
  // in the audience hearing all four.
  void startSpeakers() {
    factory_ = api_->createMediaNodeFactory();
    ASSERT_TRUE(factory_);
    for (const char* account : kSpeakers) {
      RtcConnectionConfiguration config;
      config.clientRoleType = 1;
      config.autoSubscribeAudio = false;
      // A state of its own, whose uplink carries only this speaker's track
      // (on the engine's one state, every connection sends the process's
      // mix).
      config.enableAudioRecordingOrPlayout = false;
      Speaker s;
      s.connection = api_->createRtcConnection(config);
      ASSERT_TRUE(s.connection) << account;
      ASSERT_EQ(0, s.connection->connect(zorva::testing::RtcLoopbackChannel::kAppId, channel_->channel().c_str(),
                                         account, 0));
      speakers_.push_back(s);
    }
    bob_ = join(kBob, 2);
    ASSERT_TRUE(bob_);
    ASSERT_TRUE(channel_->step(
        [&] {
          return connected(bob_) && std::all_of(speakers_.begin(), speakers_.end(),
                                                [](const Speaker& s) { return connected(s.connection); });
        },
        10000));
    for (Speaker& s : speakers_) {
      s.sender = factory_->createAudioPcmDataSender();
      ASSERT_TRUE(s.sender);
      s.track = api_->createCustomAudioTrack(s.sender);
      ASSERT_TRUE(s.track);
      base::XpalAres enabled;
      ASSERT_EQ(0, s.track->setEnabled(true, enabled.id()));
      ASSERT_EQ(0, resultOf(enabled));
      base::XpalAres published;
      ASSERT_EQ(0, s.connection->getLocalUser()->publishAudio(s.track, published.id()));
      ASSERT_EQ(0, resultOf(published));
    }
    ASSERT_EQ(0, bob_->getLocalUser()->registerLocalUserObserver(&log_, nullptr, 0));
    base::XpalAres set;
    ASSERT_EQ(0, bob_->getLocalUser()->setAudioVolumeIndicationParameters(kIndicationMs, 3, false, set.id()));
    ASSERT_EQ(0, resultOf(set));
  }

  // A speech-like utterance without pauses between its phrases, scaled to
  // a peak of 1: the levels are peak levels, as the engine's level scale
  // reads them (its RMS lies some 13 dB lower, so an RMS of -10 dBFS would
  // clip).
  static std::vector<double> utterance(double seconds) {
    ::fakes::SpeechLikeSignal speech = ::fakes::makeSpeechLike(kRate, static_cast<int>(seconds) + 2, 0, 1.0, 17);
    std::vector<double> s = std::move(speech.samples);
    s.resize(static_cast<size_t>(seconds * kRate));
    double peak = 0;
    for (double v : s) peak = std::max(peak, std::abs(v));
    for (double& v : s) v /= peak;
    return s;
  }
  static double gainOf(double dbfs) { return 32768.0 * std::pow(10.0, dbfs / 20.0); }

  // Each 10 ms, speaker i pushes the utterance's next block scaled to
  // `dbfs[i]`; the clock moves, what was sent reaches bob and bob's playout
  // is pulled, which decodes his tracks and measures their levels.
  void speak(const std::vector<double>& speech, size_t& at, double seconds, const double (&dbfs)[kSpeakerCount]) {
    const size_t n = block();
    const size_t end = std::min(speech.size(), at + static_cast<size_t>(seconds * kRate));
    std::vector<double> scaled(n);
    for (; at + n <= end; at += n) {
      for (size_t i = 0; i < kSpeakerCount; ++i) {
        const double gain = gainOf(dbfs[i]);
        for (size_t k = 0; k < n; ++k) scaled[k] = speech[at + k] * gain;
        const std::vector<int16_t> frame = ::fakes::toS16(scaled);
        ASSERT_EQ(0, speakers_[i].sender->sendAudioPcmData(frame.data(), 0, 0, n, TWO_BYTES_PER_SAMPLE, 1, kRate));
      }
      const size_t before = relayed();
      xpal_vclock_advance(10);
      zorva::testing::waitFor([&] { return relayed() >= before + kSpeakerCount; }, std::chrono::milliseconds(5));
      zorva::testing::RtcLoopbackChannel::onMain([] {});
      std::vector<int16_t> pulled(n, 0);
      AudioPcmDataInfo info;
      info.samplesPerChannel = n;
      info.channelNum = 1;
      info.sampleCount = n;
      ASSERT_EQ(0, api_->pullPlaybackAudioPcmData(pulled.data(), info));
    }
  }

  SpeakerLog log_;
  std::vector<Speaker> speakers_;
};

// Bob is told the three loudest in order of level, their volumes 6 dB apart
// on the engine's level scale, and the loudest becomes the active speaker.
// When the loudest and the quietest trade levels, the quietest takes over
// no sooner than the scoring allows: the old speaker's score held at 12
// decays by one a check while the newcomer's grows by one from 1, so the
// newcomer leads only at the sixth check and passes the minimum score of 6
// at the seventh.
TEST_F(SpeakerLevelsEndToEnd, TheThreeLoudestAreListedInOrderAndTheActiveSpeakerFollowsTheLoudest) {
  startSpeakers();
  if (HasFatalFailure()) return;
  const std::vector<double> speech = utterance(12.0);

  size_t at = 0;
  speak(speech, at, 3.0, kLevelsDbfs);
  if (HasFatalFailure()) return;
  const int64_t measureFrom = static_cast<int64_t>(xpal_tick_now());
  speak(speech, at, 3.0, kLevelsDbfs);
  if (HasFatalFailure()) return;
  const int64_t swappedAt = static_cast<int64_t>(xpal_tick_now());
  const double swapped[kSpeakerCount] = {kLevelsDbfs[3], kLevelsDbfs[1], kLevelsDbfs[2], kLevelsDbfs[0]};
  speak(speech, at, 5.0, swapped);
  if (HasFatalFailure()) return;
  zorva::testing::RtcLoopbackChannel::onMain([] {});

  // While the levels hold: the three loudest, loudest first, with distinct
  // volumes; the quietest is never listed.
  std::map<std::string, std::vector<uint32_t>> volumes;
  int measured = 0;
  for (const Indication& indication : log_.indications()) {
    if (indication.atMs < measureFrom || indication.atMs >= swappedAt) continue;
    ++measured;
    SCOPED_TRACE(indication.atMs);
    ASSERT_EQ(3u, indication.speakers.size());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(kSpeakers[i], indication.speakers[i].first);
      volumes[indication.speakers[i].first].push_back(indication.speakers[i].second);
    }
    EXPECT_GT(indication.speakers[0].second, indication.speakers[1].second);
    EXPECT_GT(indication.speakers[1].second, indication.speakers[2].second);
  }
  EXPECT_GE(measured, 14) << "3 s at " << kIndicationMs << " ms";
  auto mean = [](const std::vector<uint32_t>& v) {
    double sum = 0;
    for (uint32_t x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  const double loudest = mean(volumes[kSpeakers[0]]);
  const double second = mean(volumes[kSpeakers[1]]);
  const double third = mean(volumes[kSpeakers[2]]);
  // Each 6 dB step halves the peak the level scale is read from: on
  // average each speaker reads at least 20 levels below the one before.
  EXPECT_GT(loudest - second, 20.0);
  EXPECT_GT(second - third, 20.0);
  // At the utterance's loudest a speaker reads what the scale gives for its
  // peak, less what the smoothing and the narrowband codec take off.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kSpeakers[i]);
    const std::vector<uint32_t>& v = volumes[kSpeakers[i]];
    ASSERT_FALSE(v.empty());
    const int expected = webrtc::AudioLevel::levelTable()[static_cast<size_t>(gainOf(kLevelsDbfs[i])) / 128];
    const int highest = static_cast<int>(*std::max_element(v.begin(), v.end()));
    EXPECT_LE(highest, expected);
    EXPECT_GE(highest, expected - 10);
  }

  const std::vector<std::pair<int64_t, std::string>> active = log_.active();
  ASSERT_FALSE(active.empty());
  EXPECT_EQ(kSpeakers[0], active.front().second);
  EXPECT_LT(active.front().first, measureFrom) << "announced within the first three seconds";

  // After the trade: the former quietest is listed first from the moment
  // bob's tracks carry the new levels.
  int64_t crossedAt = -1;
  for (const Indication& indication : log_.indications()) {
    if (indication.atMs < swappedAt || indication.speakers.empty()) continue;
    if (indication.speakers[0].first == kSpeakers[3]) {
      crossedAt = indication.atMs;
      break;
    }
  }
  ASSERT_GE(crossedAt, swappedAt) << "the former quietest never led the list";
  const auto switched = std::find_if(active.begin(), active.end(), [&](const auto& a) { return a.first >= swappedAt; });
  ASSERT_NE(active.end(), switched);
  EXPECT_EQ(kSpeakers[3], switched->second);
  EXPECT_EQ(1, std::count_if(active.begin(), active.end(), [&](const auto& a) { return a.first >= swappedAt; }))
      << "one change, no flapping back";
  // A newcomer without a score needs seven checks in a row as the loudest
  // (1, 2, .. 7 > 6), six intervals after its first; the indication that
  // shows the crossing may come up to one interval after that first check.
  const int64_t delay = switched->first - crossedAt;
  EXPECT_GE(delay, 5 * kCheckMs) << "switched sooner than the scoring allows";
  EXPECT_LE(delay, 8 * kCheckMs) << "switched later than the scoring gives";
  const std::vector<Indication> all = log_.indications();
  for (const Indication& indication : all) {
    if (indication.atMs < crossedAt + 2 * kIndicationMs) continue;
    SCOPED_TRACE(indication.atMs);
    ASSERT_EQ(3u, indication.speakers.size());
    EXPECT_EQ(kSpeakers[3], indication.speakers[0].first);
    EXPECT_EQ(kSpeakers[1], indication.speakers[1].first);
    EXPECT_EQ(kSpeakers[2], indication.speakers[2].first);
  }
}

// The last remote statistics bob's observer was told, per user.
class StatisticsLog : public ILocalUserObserver {
 public:
  void onRemoteAudioTrackStatistics(zorva_refptr<IRemoteAudioTrack>, const RemoteAudioTrackStatistics& stats) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = stats;
    ++count_;
  }
  std::pair<int, RemoteAudioTrackStatistics> last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {count_, last_};
  }

 private:
  mutable std::mutex mu_;
  RemoteAudioTrackStatistics last_;
  int count_ = 0;
};

using DownlinkReportEndToEnd = SpeakerLevelsEndToEnd;

// Each full poll's report of a remote user reaches the call's network
// tactics as their view of the downlink: the delay, jitter and loss bob's
// observer is told in the same poll.
TEST_F(DownlinkReportEndToEnd, TheListenersTacticsSeeWhatHisStatisticsSay) {
  startCall("1001", kBob);
  if (HasFatalFailure()) return;
  StatisticsLog stats;
  ASSERT_EQ(0, bob_->getLocalUser()->registerLocalUserObserver(&stats, nullptr, 0));
  auto tactics = [&] {
    PeerTacticsRecord view;
    zorva::testing::RtcLoopbackChannel::onMain([&] {
      auto* impl = dynamic_cast<RtcConnectionImpl*>(bob_.get());
      auto* call = impl != nullptr ? dynamic_cast<CallContext*>(impl->getCallContext()) : nullptr;
      auto* manager = call != nullptr ? dynamic_cast<CallManager*>(call->getCallManager()) : nullptr;
      ASSERT_NE(nullptr, manager);
      view = manager->tactics().localView();
    });
    return view;
  };
  const std::vector<double> tone = ::fakes::makeTone(1000.0, kRate, 4 * kRate, gainOf(-10), 0.0);
  play(tone);
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  const auto [count, last] = stats.last();
  ASSERT_GE(count, 1);
  const PeerTacticsRecord view = tactics();
  EXPECT_GT(last.jitter_buffer_ms, 0) << "a jitter buffer that holds nothing proves nothing";
  EXPECT_EQ(static_cast<uint32_t>(last.jitter_buffer_ms), view.jitter);
  EXPECT_EQ(static_cast<uint32_t>(last.network_delay), view.rtt);
  EXPECT_EQ(static_cast<uint32_t>(last.loss_rate), view.frameLoss);
  EXPECT_EQ(0u, view.continuousLoss) << "the peer book keeps no report value";
  bob_->getLocalUser()->unregisterLocalUserObserver(&stats);
}

}  // namespace zorva::rtc::speaker_levels_end_to_end
