// The mixer nodes: the mix format, muted and empty frames, the pts, voice
// over measured on real signals, and the pull node's rate, SSRC and
// preferred rate.
#include "audio/nodes/audio_node_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

// A voice-engine mixer whose mix the test scripts; it only keeps the list.
class NodeMixerScriptedMixer : public webrtc::AudioMixer {
 public:
  // Null and a pointer already in the list are refused with false, as the voice engine's own mixer
  // contract allows, so a second add of the same source can be told apart from the first. The list
  // holds raw pointers and owns nothing.
  bool AddSource(Source* s) override {
    if (s == nullptr || std::find(sources.begin(), sources.end(), s) != sources.end()) return false;
    sources.push_back(s);
    return true;
  }
  // Removing null or a source that was not added matches no entry and leaves the list as it is, so
  // callers need no check first.
  void RemoveSource(Source* s) override {
    sources.erase(std::remove(sources.begin(), sources.end(), s), sources.end());
  }
  size_t SourceCount() const override { return sources.size(); }
  // The channel count is recorded before anything is produced, so a test can read it even when
  // there is no mix. With produce unset the call returns false, which stands for "no mix this
  // time".
  bool Mix(size_t channels, webrtc::AudioFrame* out) override {
    asked_channels = channels;
    return produce ? produce(out) : false;
  }
  std::vector<Source*> sources;
  std::function<bool(webrtc::AudioFrame*)> produce;
  size_t asked_channels = 0;
};

// Builds one 10 ms frame with every interleaved sample equal to value: 48000 Hz gives 480 samples
// per channel, 44100 Hz gives 441. The constant level lets a test predict a sum at any sample. The
// pts is what the tests later read back as extra_value_b_.
void nodeMixerFill(webrtc::AudioFrame* f, int rate, size_t channels, int16_t value,
                   uint64_t pts = 0) {
  const size_t n = static_cast<size_t>(rate / 100);
  std::vector<int16_t> pcm(n * channels, value);
  f->UpdateFrame(0, pcm.data(), n, rate, webrtc::AudioFrame::kNormalSpeech,
                 webrtc::AudioFrame::kVadActive, channels, nullptr, pts, nullptr, 0);
}

class AudioNodeMixer : public ::testing::Test {
 protected:
  // The virtual clock is switched on before xpal_main_get, and the destructor takes the two down
  // in the reverse order.
  AudioNodeMixer() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  // Pending work is run on both sides of xpal_main_put, so that tasks queued by the test and tasks
  // queued by the release have both run before the virtual clock goes away.
  ~AudioNodeMixer() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  std::shared_ptr<NodeMixerScriptedMixer> mixer_ = std::make_shared<NodeMixerScriptedMixer>();
  std::unique_ptr<webrtc::AudioFrame> frame_ = std::make_unique<webrtc::AudioFrame>();
};

TEST_F(AudioNodeMixer, MixFormats) {
  struct Case {
    int frame_rate;
    size_t frame_channels;
    int mix_rate;
    size_t mix_channels;
    int want_rate;
    size_t want_channels;
  };
  // The wanted format takes the higher rate and the larger channel count of the two inputs,
  // whichever side they come from: 32000 Hz stereo with a 16000 Hz mono mix stays 32000 Hz stereo.
  // The 44100 Hz row is the exception, where neither input rate is kept and the result is 48000
  // Hz.
  const Case cases[] = {
      {16000, 1, 48000, 2, 48000, 2},
      {44100, 1, 32000, 1, 48000, 1},  // 44100 is not a multiple of 2000
      {32000, 2, 16000, 1, 32000, 2},
      {16000, 1, 16000, 1, 16000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame_rate << " + " << c.mix_rate);
    // A new mixer node for each case keeps resampler state and the remembered pts of one format
    // out of the next.
    audio::AudioNodeMixerBase base(mixer_);
    mixer_->produce = [&](webrtc::AudioFrame* out) {
      nodeMixerFill(out, c.mix_rate, c.mix_channels, 1000, 77);
      return true;
    };
    for (int i = 0; i < 5; ++i) {  // past the resamplers' start-up
      // Mix writes its result into the frame it is given, so the frame has to be refilled each
      // round; otherwise the second round would start from the sum 3000 in the output format.
      nodeMixerFill(frame_.get(), c.frame_rate, c.frame_channels, 2000);
      EXPECT_EQ(base.Mix(frame_.get()), 0);
    }
    // The voice engine is asked for the frame's channel count, not the mix's: the first case asks
    // for 1 although the scripted mix then answers with 2.
    EXPECT_EQ(mixer_->asked_channels, c.frame_channels);
    EXPECT_EQ(frame_->sample_rate_hz_, c.want_rate);
    EXPECT_EQ(frame_->num_channels_, c.want_channels);
    EXPECT_EQ(frame_->samples_per_channel_, static_cast<size_t>(c.want_rate / 100));
    // 2000 from the frame plus 1000 from the mix gives 3000. The sample is taken from the middle
    // of the block, and the margin of 60 leaves room for resampling ripple.
    EXPECT_NEAR(frame_->data()[frame_->samples_per_channel_ * frame_->num_channels_ / 2], 3000, 60)
        << "the sum";
    // The frame was filled with pts 0, so 77 can only have come from the mix.
    EXPECT_EQ(frame_->extra_value_b_, 77u);
    EXPECT_EQ(base.lastPtsForTest(), 77u);
  }
}

TEST_F(AudioNodeMixer, MutedFramesBecomeTheMixAndFailuresChangeNothing) {
  audio::AudioNodeMixerBase base(mixer_);
  nodeMixerFill(frame_.get(), 16000, 1, 500, 5);
  // The produce function is still unset here, so the mixer reports no mix. That counts as success,
  // and the frame keeps its samples, format and pts.
  EXPECT_EQ(base.Mix(frame_.get()), 0) << "no mix";
  EXPECT_EQ(frame_->data()[0], 500);
  EXPECT_EQ(frame_->extra_value_b_, 5u);
  mixer_->produce = [](webrtc::AudioFrame* out) {
    nodeMixerFill(out, 48000, 2, 1234, 99);
    return true;
  };
  frame_->Mute();
  // A muted frame has nothing to add, so the mix replaces it whole: 16000 Hz mono becomes 48000 Hz
  // stereo, and the sample is exactly 1234 rather than a sum with the old 500.
  EXPECT_EQ(base.Mix(frame_.get()), 0);
  EXPECT_EQ(frame_->sample_rate_hz_, 48000);
  EXPECT_EQ(frame_->num_channels_, 2u);
  EXPECT_EQ(frame_->data()[0], 1234);
  EXPECT_EQ(frame_->extra_value_b_, 99u);
  // A silent mix leaves the frame alone and clears the remembered pts once.
  mixer_->produce = [](webrtc::AudioFrame* out) {
    nodeMixerFill(out, 48000, 2, 0);
    // Muting after the fill gives a mix with a valid format that still counts as silence, which is
    // a different path from a mixer returning false.
    out->Mute();
    return true;
  };
  nodeMixerFill(frame_.get(), 16000, 1, 500, 5);
  base.Mix(frame_.get());
  // The second call runs with the pts already cleared and must leave both the frame and the zero
  // as they are.
  base.Mix(frame_.get());
  EXPECT_EQ(frame_->data()[0], 500);
  EXPECT_EQ(base.lastPtsForTest(), 0u);
}

TEST_F(AudioNodeMixer, SourcesAndVoiceOverSwitchLog) {
  testing::ServiceLogCapture log;
  audio::AudioNodeMixerBase base(mixer_);
  audio::AudioSourceNodeBase source;
  EXPECT_FALSE(base.AddAudioSource(nullptr));
  EXPECT_TRUE(base.AddAudioSource(&source));
  EXPECT_FALSE(base.AddAudioSource(&source));
  // Three add calls leave one log line, since the null and the repeated source are refused without
  // logging.
  EXPECT_EQ(log.count("[AMB]: Add audio source"), 1);
  EXPECT_EQ(base.GetAudioSourceCount(), 1);
  base.RemoveAudioSource(&source);
  base.RemoveAudioSource(nullptr);
  // Removal logs on each call, even for null, so the count here is 2 where adding gave 1.
  EXPECT_EQ(log.count("[AMB]: Remove audio source"), 2);
  EXPECT_EQ(base.GetAudioSourceCount(), 0);
  EXPECT_EQ(base.EnableVoiceOver(true), 0);
  // Setting the switch to the value it already has still succeeds but writes no second log line.
  EXPECT_EQ(base.EnableVoiceOver(true), 0);
  EXPECT_EQ(log.count("[AMB]: Enable voice over 1"), 1);
}

TEST_F(AudioNodeMixer, VoiceOverDucksMusicUnderSpeechAndRecovers) {
  constexpr int kRate = 48000;
  constexpr size_t kBlock = kRate / 100;
  // The key: one phrase of speech-like audio at -20 dBFS RMS, then silence.
  fakes::SpeechLikeSignal speech = fakes::makeSpeechLike(kRate, 1, 300, 10000, 11);
  const auto [begin, end] = speech.phrases.at(0);
  // The level is measured over the phrase alone, because quiet samples around it would lower the
  // RMS and make the scale too large.
  std::vector<double> phrase(speech.samples.begin() + static_cast<long>(begin),
                             speech.samples.begin() + static_cast<long>(end));
  // The gain that moves the phrase to -20 dBFS: a phrase measured at -26 dBFS would need 6 dB, a
  // factor of about 2.
  const double scale = std::pow(10.0, (-20.0 - fakes::rmsDbfs(phrase)) / 20.0);
  std::vector<double> key(speech.samples);
  for (double& s : key) s *= scale;
  // Cuts the key at the end of the phrase and adds 2.5 s of silence. The last window checked below
  // ends 2.4 s after the phrase, so the tail must not get shorter than that; rounding down to
  // whole blocks removes less than 10 ms.
  key.resize(end + kRate * 5 / 2, 0.0);
  key.resize(key.size() / kBlock * kBlock);
  const std::vector<int16_t> key16 = fakes::toS16(key);
  // The music: a tone at -6 dBFS RMS.
  const double amplitude = 32768.0 * std::pow(10.0, -6.0 / 20.0) * std::sqrt(2.0);
  // A sine's peak is the square root of 2 times its RMS, so -6 dBFS RMS needs a peak of about
  // 23226, which still fits in 16 bits without clipping.
  const std::vector<int16_t> music =
      fakes::toS16(fakes::makeTone(440, kRate, key.size(), amplitude));
  size_t music_pos = 0;
  mixer_->produce = [&](webrtc::AudioFrame* out) {
    out->UpdateFrame(0, music.data() + music_pos, kBlock, kRate, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    music_pos += kBlock;
    return true;
  };
  audio::AudioNodeInlineMixer node(mixer_, true);
  node.mixer().EnableVoiceOver(true);
  std::vector<double> ducked;  // the output minus the key: the music as mixed
  auto last = std::make_unique<webrtc::AudioFrame>();
  for (size_t pos = 0; pos < key16.size(); pos += kBlock) {
    frame_->UpdateFrame(0, key16.data() + pos, kBlock, kRate, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    ASSERT_EQ(node.OnFrame(*frame_), 0);
    ASSERT_EQ(node.GetLastFrame(last.get()), 0);
    // Key and music share rate, channel count and block size, so subtracting the key sample by
    // sample leaves the music as the mixer scaled it. Index n of ducked matches index n of the
    // key, which lets the windows below use begin and end directly.
    for (size_t i = 0; i < kBlock; ++i) ducked.push_back(last->data()[i] - key16[pos + i]);
  }
  auto window = [&](size_t from, size_t length) {
    return std::vector<double>(ducked.begin() + static_cast<long>(from),
                               ducked.begin() + static_cast<long>(from + length));
  };
  const double music_db = fakes::rmsDbfs(fakes::toDoubles(music.data(), kRate));
  EXPECT_NEAR(music_db, -6.0, 0.1);
  // While the key speaks (after the attack).
  const double during = fakes::rmsDbfs(window(begin + kRate / 5, end - begin - kRate / 5));
  EXPECT_LE(during, music_db - 10.0);
  // Recovery: the compressor's 1.5 s release brings a reduction of over
  // 20 dB back to about 1.1 dB at 2 s and within 1 dB by 2.2 s.
  const double after_2s = fakes::rmsDbfs(window(end + 2 * kRate, kRate / 20));
  // With about 1.1 dB of reduction left the music sits near -7.1 dBFS, so this margin has to be
  // wider than the 1 dB used for the later window.
  EXPECT_NEAR(after_2s, music_db, 1.5);
  const double after_2200ms = fakes::rmsDbfs(window(end + kRate * 11 / 5, kRate / 5));
  EXPECT_NEAR(after_2200ms, music_db, 1.0);
}

TEST_F(AudioNodeMixer, PullNodeRateSsrcAndPreferredRate) {
  using Info = webrtc::AudioMixer::Source::AudioFrameInfo;
  audio::AudioNodeMixer node(mixer_);
  // With no mix the pull node still answers kNormal, with a mono frame of zeros at the asked rate:
  // 160 samples for 10 ms at 16000 Hz.
  EXPECT_EQ(node.GetAudioFrameWithInfo(16000, frame_.get()), Info::kNormal);
  EXPECT_EQ(frame_->sample_rate_hz_, 16000);
  EXPECT_EQ(frame_->num_channels_, 1u);
  EXPECT_EQ(frame_->samples_per_channel_, 160u);
  EXPECT_EQ(frame_->data()[0], 0);
  // A mix at another rate is brought to the asked one.
  mixer_->produce = [](webrtc::AudioFrame* out) {
    nodeMixerFill(out, 48000, 2, 1000);
    return true;
  };
  auto fresh = std::make_unique<webrtc::AudioFrame>();
  // Only the rate is converted; the stereo layout of the mix is kept.
  EXPECT_EQ(node.GetAudioFrameWithInfo(32000, fresh.get()), Info::kNormal);
  EXPECT_EQ(fresh->sample_rate_hz_, 32000);
  EXPECT_EQ(fresh->num_channels_, 2u);
  // A rate the node cannot deliver is reported as kMuted, so the caller's mixer treats the source
  // as silent.
  EXPECT_EQ(node.GetAudioFrameWithInfo(3850000, fresh.get()), Info::kMuted);
  // A mixer tells its sources apart by SSRC, so the number must stay the same between calls and
  // agree between the two getters.
  const int ssrc = node.GetSsrc();
  EXPECT_GT(ssrc, 0);
  EXPECT_EQ(node.GetSsrc(), ssrc);
  EXPECT_EQ(node.Ssrc(), ssrc);
  EXPECT_EQ(node.GetPreferredSampleRate(), 48000);
  node.setPreferredSampleRate(16000);
  EXPECT_EQ(node.PreferredSampleRate(), 16000);
}

}  // namespace
}  // namespace zorva
