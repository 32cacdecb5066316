// A call on the engine's default audio profile (no custom payload type:
// Opus) between two users through the fake multipath edge, in one process
// through the public interfaces (StartedCallTest): alice pushes a 1 kHz
// tone, a 6 kHz tone that narrowband audio cannot carry, and spoken
// phrases; bob's playout pull returns what he hears. Under seeded random
// loss of alice's audio behind the edge, with Opus's in-band FEC asked for,
// the phrases stay intelligible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio/nodes/audio_network_transport.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/spoken_phrases.h"
#include "fakes/started_call.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/local_user/local_user_impl.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/audio/channel.h"
#include "webrtc/audio/channel_proxy.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_encoder_opus.h"
#include "zorva/zorva_parameter.h"

namespace zorva::rtc {
namespace {

constexpr int kRate = 48000;
constexpr char kAlice[] = "1001";
constexpr char kBob[] = "1002";
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);  // -10 dBFS peak
// The phrases are compared below 3 kHz, searched at 8 kHz, then refined.
constexpr size_t kPhraseDecimation = 6;
constexpr double kPhraseCutoffHz = 3000.0;

// Drops a seeded share of one publisher's audio frames at the edge while
// on; asked on the edge's thread.
class SeededFrameLoss {
 public:
  SeededFrameLoss(uint32_t publisher, double share, uint32_t seed)
      : publisher_(publisher), draw_(share), random_(seed) {}
  void setOn(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    on_ = on;
  }
  bool drop(uint32_t publisher) {
    std::lock_guard<std::mutex> lock(mu_);
    if (publisher != publisher_ || !on_) return false;
    ++seen_;
    if (!draw_(random_)) return false;
    ++dropped_;
    return true;
  }
  std::pair<size_t, size_t> droppedOfSeen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {dropped_, seen_};
  }

 private:
  const uint32_t publisher_;
  mutable std::mutex mu_;
  bool on_ = false;
  std::bernoulli_distribution draw_;
  std::mt19937 random_;
  size_t seen_ = 0;
  size_t dropped_ = 0;
};

class DefaultProfileCall : public zorva::testing::StartedCallTest {
 protected:
  void SetUp() override {
    loss_ = std::make_unique<SeededFrameLoss>(1001, 0.10, 17);
    CallOptions options;
    options.channel = "default-profile";
    options.rate = kRate;
    options.customPayloadType = -1;
    options.dropAudioFrame = [this](uint32_t publisher) { return loss_->drop(publisher); };
    startEngine(options);
  }

  std::vector<double> tone(double hz, double seconds) const {
    return ::fakes::makeTone(hz, kRate, static_cast<size_t>(seconds * kRate), kToneAmplitude, 0.0);
  }
  static std::vector<double> tail(const std::vector<double>& in, size_t count) {
    return std::vector<double>(in.end() - static_cast<std::ptrdiff_t>(std::min(count, in.size())), in.end());
  }

  // Alice and bob, both broadcasters as in a conversation, joined; alice
  // publishes. With `inbandFec`, "che.audio.opus_inbandfec" is set first,
  // and RS-FEC is switched off so that Opus's own FEC is all that repairs.
  void startCall(bool inbandFec) {
    IParameterAccessor* parameters = api_->getZorvaParameter();
    ASSERT_NE(nullptr, parameters);
    if (inbandFec) {
      EXPECT_EQ(0, parameters->setBool("che.audio.opus_inbandfec", true));
      EXPECT_EQ(0, parameters->setBool("che.audio.enable_rsfec_in_video", false));
    }
    parameters->releaseRef();
    joinBoth(kAlice, kBob, 1);
    if (HasFatalFailure()) return;
    publishPcmTrack();
  }

  // What alice's send stream and its Opus encoder hold now: the payload
  // type, whether in-band FEC is on, the loss percentage libopus codes
  // for, and the loss the peers' receiver reports gave the channel.
  struct AliceEncoder {
    int payloadType = -1;
    bool opus = false;
    bool fec = false;
    int lossPercent = -1;
    float reportedLoss = -1;
    // The downlink loss (percent) the FEC controller has from the peers'
    // network reports (only while RS-FEC is on), and its level (n, k).
    int fecControllerLoss = -1;
    int fecN = -1;
    int fecK = -1;
  };
  AliceEncoder readAlice() {
    AliceEncoder a;
    auto* user = dynamic_cast<LocalUserImpl*>(alice_->getLocalUser());
    if (user == nullptr) return a;
    zorva::testing::RtcLoopbackChannel::onMain([&] {
      audio::AudioNetworkTransport* transport = user->audioStreamManager().audioTransport();
      if (transport == nullptr) return;
      audio::AudioSendConfigReading reading;
      transport->getSendConfig(0, &reading);
      a.payloadType = reading.payloadType;
      auto* stream = dynamic_cast<webrtc::internal::AudioSendStream*>(transport->streamForTest(0));
      if (stream == nullptr) return;
      a.fecControllerLoss = stream->FecControllerForTest()->dl_loss();
      const uint16_t level = stream->FecControllerForTest()->LevelWord();
      a.fecN = level & 0xff;
      a.fecK = level >> 8;
      webrtc::voe::Channel* channel = stream->ChannelProxyForTest()->channel();
      a.reportedLoss = channel->LastUplinkLossForTest();
      channel->acm()->ModifyEncoder([&](std::unique_ptr<webrtc::AudioEncoder>* encoder) {
        auto* opus = encoder != nullptr ? dynamic_cast<webrtc::AudioEncoderOpus*>(encoder->get()) : nullptr;
        if (opus == nullptr) return;
        a.opus = true;
        a.fec = opus->fec_enabled();
        a.lossPercent = opus->packet_loss_percent();
      });
    });
    return a;
  }

  // The phrases' mean correlation, window by window: what bob heard of
  // `spoken` against it, both low-passed, in 250 ms windows each aligned on
  // its own within a second; quiet windows (20 dB below the loudest) are
  // left out. `perWindow` gets the figures.
  static double phraseCorrelation(const std::vector<double>& spoken, const std::vector<double>& heardAll,
                                  std::string* perWindow) {
    const std::vector<double> reference = ::fakes::lowPassDecimated(spoken, kRate, kPhraseCutoffHz, 1);
    const std::vector<double> heard = ::fakes::lowPassDecimated(heardAll, kRate, kPhraseCutoffHz, 1);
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
    double sum = 0;
    size_t windows = 0;
    for (size_t at = 0; at + window <= reference.size(); at += window) {
      const std::vector<double> part = slice(reference, at, at + window);
      if (::fakes::rmsDbfs(part) < loudest - 20.0) continue;
      size_t lag = 0;
      const double c = ::fakes::correlationAfterFineAlignment(part, slice(heard, at, at + window + maxLag), maxLag,
                                                              kPhraseDecimation, &lag);
      sum += c;
      ++windows;
      if (perWindow != nullptr) *perWindow += std::to_string(std::lround(c * 100)) + " ";
    }
    return windows >= 10 ? sum / static_cast<double>(windows) : 0.0;
  }

  // The longest of the phrases (about four seconds: the call stays cheap).
  std::vector<double> phrases() {
    std::string error;
    const std::vector<std::string> sentences{::fakes::defaultSentences()[2]};
    const auto made = ::fakes::makeSpokenPhrases(kRate, sentences, 300, 12000.0, &error);
    EXPECT_TRUE(made.has_value()) << error;
    return made ? made->samples : std::vector<double>();
  }

  // Plays `chunk` again and again until a whole chunk of what bob hears
  // is within 20 dB of it, at most `times` times.
  bool bobHearsWithin(const std::vector<double>& chunk, int times) {
    const double level = ::fakes::rmsDbfs(chunk);
    for (int i = 0; i < times; ++i) {
      if (::fakes::rmsDbfs(play(chunk)) > level - 20.0) return true;
    }
    return false;
  }

  std::unique_ptr<SeededFrameLoss> loss_;
};

// Opus carries the call: bob hears the 1 kHz tone and the 6 kHz one, each
// at its frequency and clean, and the phrases as alice said them.
TEST_F(DefaultProfileCall, BobHearsBothTonesAndThePhrases) {
  const std::vector<double> spoken = phrases();
  ASSERT_FALSE(spoken.empty());
  startCall(false);
  if (HasFatalFailure()) return;
  const AliceEncoder encoder = readAlice();
  EXPECT_TRUE(encoder.opus) << "payload type " << encoder.payloadType;

  struct Tone {
    double hz;
    double seconds;
  };
  // The call's start takes a number of steps that grows with the
  // machine's load (its set-up crosses real loopback sockets while the
  // clock moves on), so the first tone plays until bob hears it (bounded)
  // before anything is measured.
  ASSERT_TRUE(bobHearsWithin(tone(1000.0, 0.1), 100)) << "bob heard nothing of 10 s of tone";
  // Each tone's last half second: the first has the jitter buffer's start
  // to settle, the second the switch between them.
  for (const Tone& t : {Tone{1000.0, 1.0}, Tone{6000.0, 1.0}}) {
    SCOPED_TRACE(std::to_string(t.hz) + " Hz");
    const std::vector<double> heard = tail(play(tone(t.hz, t.seconds)), kRate / 2);
    EXPECT_NEAR(t.hz, ::fakes::dominantFrequencyHz(heard, kRate), 0.01 * t.hz);
    const double snr = ::fakes::snrAfterAlignmentDb(tone(t.hz, 0.5), heard, static_cast<size_t>(kRate / t.hz) + 1);
    RecordProperty("snr_" + std::to_string(static_cast<int>(t.hz)) + "_db", std::to_string(snr));
    EXPECT_GE(snr, 25.0);
  }

  std::vector<double> withTrail = spoken;
  withTrail.resize(withTrail.size() + kRate / 2, 0.0);
  std::string perWindow;
  const double correlation = phraseCorrelation(spoken, play(withTrail), &perWindow);
  RecordProperty("phrase_correlation", std::to_string(correlation));
  EXPECT_GE(correlation, 0.9) << "windows (%): " << perWindow;
}

// A tenth of alice's audio lost at random behind the edge, with in-band
// FEC asked for: bob still follows the phrases. Opus codes in-band FEC
// only once its loss percentage is above 0; no RTCP of bob's reaches
// alice across the edge, so that percentage follows the downlink loss in
// bob's network reports (without FEC the phrase falls to about 0.7).
TEST_F(DefaultProfileCall, TenPercentLossWithFec) {
  const std::vector<double> spoken = phrases();
  ASSERT_FALSE(spoken.empty());
  startCall(true);
  if (HasFatalFailure()) return;
  play(tone(1000.0, 2.0));
  loss_->setOn(true);
  // Time for bob's network reports of the loss to reach alice.
  play(tone(1000.0, 7.0));
  const AliceEncoder during = readAlice();
  RecordProperty("opus_loss_percent", std::to_string(during.lossPercent));
  RecordProperty("reported_loss", std::to_string(during.reportedLoss));
  RecordProperty("fec_controller_loss", std::to_string(during.fecControllerLoss));
  EXPECT_TRUE(during.opus);
  EXPECT_TRUE(during.fec);
  EXPECT_EQ(0, during.fecK) << "no RS-FEC redundancy: level (" << during.fecN << "," << during.fecK << ")";

  std::vector<double> withTrail = spoken;
  withTrail.resize(withTrail.size() + kRate / 2, 0.0);
  std::string perWindow;
  const double correlation = phraseCorrelation(spoken, play(withTrail), &perWindow);
  loss_->setOn(false);
  const auto [dropped, seen] = loss_->droppedOfSeen();
  RecordProperty("phrase_correlation", std::to_string(correlation));
  RecordProperty("dropped", std::to_string(dropped) + " of " + std::to_string(seen));
  EXPECT_GE(dropped * 100, seen * 7) << "about a tenth lost";
  EXPECT_LE(dropped * 100, seen * 13);
  EXPECT_GT(during.lossPercent, 0) << "the loss bob reports reaches alice's encoder (her FEC controller's "
                                   << during.fecControllerLoss << ")";
  EXPECT_GE(correlation, 0.8) << "windows (%): " << perWindow;
}

}  // namespace
}  // namespace zorva::rtc
