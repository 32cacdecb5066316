// The playout request of the downlink proxy and the remix-and-resample forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "common_audio/channel_remix.h"
#include "common_audio/resampler/push_resampler.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/downlink_audio_processing_proxy.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "webrtc/audio/remix_resample.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

namespace {

// A source that gives left and right their own constant values.
class DownlinkTestSource : public webrtc::AudioMixer::Source {
 public:
  DownlinkTestSource(int16_t left, int16_t right, size_t channels)
      : left_(left), right_(right), channels_(channels) {}
  // Builds one 10 ms block at whatever rate the mixer asks for: 48000 gives n = 480 samples per
  // channel, stored interleaved, so a stereo block holds 960 values.
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    const size_t n = static_cast<size_t>(rate / 100);
    std::vector<int16_t> d(n * channels_);
    for (size_t i = 0; i < n; ++i) {
      d[i * channels_] = left_;
      // A mono source has one slot per sample. Writing right_ as well would overwrite the next
      // sample and run past the vector's end on the last one.
      if (channels_ == 2) d[i * channels_ + 1] = right_;
    }
    frame->UpdateFrame(0, d.data(), n, rate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, channels_, nullptr, 0, nullptr, 0);
    // Recognisable times let a test tell which of them survive mixing: the elapsed time reaches
    // the playout request as 42, the NTP time does not.
    frame->elapsed_time_ms_ = 42;
    frame->ntp_time_ms_ = 4242;
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 1; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  const int16_t left_;
  const int16_t right_;
  const size_t channels_;
};

// Records the calls of the adapter's extra processing, through its
// reference as the adapter's own object would be reached.
class DownlinkRecordingProcessing : public zorva::base::XpalRefObject,
                                    public webrtc::ExtraAudioProcessing {
 public:
  void ProcessDownlinkFrame(webrtc::AudioFrame* frame) override {
    // The name records the order of the two hooks, and the doubling makes this hook audible in the
    // output, so a test can see from the samples whether it ran.
    calls.push_back("first");
    frame->ScaleSamples(2.f);
  }
  // Leaves the samples alone, so a change in level can only come from the first hook or from the
  // proxy's own volume stages.
  void ProcessDownlinkFramePost(webrtc::AudioFrame*) override { calls.push_back("second"); }
  std::vector<std::string> calls;
};

// Joins one constant source, a mixer and the proxy under test. The mixer is given the address of
// the source member, so a fixture must not be copied or moved. Members are destroyed in reverse
// order, which lets the source outlive the fixture's hold on the mixer.
struct DownlinkFixture {
  explicit DownlinkFixture(int16_t left = 1000, int16_t right = 3000, size_t channels = 2)
      : source(left, right, channels) {
    // The mix is fixed at 48000 Hz whatever the device asks for, so a request at another rate
    // makes the proxy resample.
    mixer = std::shared_ptr<webrtc::AudioMixerImpl>(webrtc::AudioMixerImpl::Create(
        std::make_unique<webrtc::FixedRateCalculator>(48000), true));
    mixer->AddSource(&source);
    // The proxy gets the shared pointer but does not keep the mixer alive: once the fixture's own
    // pointer is reset, requests return silence.
    proxy = std::make_unique<webrtc::DownlinkAudioProcessingProxy>(mixer);
  }
  // One request; returns the written samples.
  std::vector<int16_t> request(uint32_t rate, size_t channels, bool stereo_request = true) {
    // A nonzero fill keeps samples the proxy never wrote from passing as silence.
    std::vector<int16_t> buffer(rate / 100 * channels, 0x5555);
    size_t written = 0;
    // The second argument is the size in bytes of one sample across all channels, two bytes per
    // int16_t: 4 for stereo, 2 for mono.
    proxy->NeedMorePlayData(rate / 100, 2 * channels, channels, rate, buffer.data(), &written,
                            &elapsed, &ntp, stereo_request);
    // written counts values over all channels, for example 882 for stereo at 44100 Hz. Cutting the
    // buffer to it lets tests check the count through the vector's size.
    buffer.resize(written);
    return buffer;
  }
  DownlinkTestSource source;
  std::shared_ptr<webrtc::AudioMixerImpl> mixer;
  std::unique_ptr<webrtc::DownlinkAudioProcessingProxy> proxy;
  // Both times keep the answer of the latest request, so a test reads them right after the call it
  // is interested in.
  int64_t elapsed = 0;
  int64_t ntp = 0;
};

// One 10 ms block at 44100 Hz is 441 samples per channel, made from the mixer's 480.
TEST(DownlinkProxy, ResamplesTheMixToTheDeviceRate) {
  DownlinkFixture fx;
  fx.request(44100, 2);  // the first mix ramps in
  const auto out = fx.request(44100, 2);
  EXPECT_EQ(out.size(), 2u * 441u);
  EXPECT_EQ(fx.elapsed, 42);
  EXPECT_EQ(fx.ntp, -1);  // the mix carries no NTP time
  // Past the resampler's start-up the channels keep their levels.
  EXPECT_NEAR(out[400 * 2], 1000, 30);
  // Sample 400 of 441 lies late in the block. The tolerance of 30 allows for filter ripple, yet is
  // far too small to hide a swap or a blend of 1000 and 3000.
  EXPECT_NEAR(out[400 * 2 + 1], 3000, 30);
}

// With stereo playout off, left and right are averaged into both channels: (1000 + 3000) / 2 =
// 2000.
TEST(DownlinkProxy, StereoOffGivesEqualChannelsAndMuteGivesZeros) {
  DownlinkFixture fx;
  fx.proxy->SetStereoPlayout(false);
  // The first request is thrown away because the source ramps in during it; the exact comparisons
  // below need the settled level.
  fx.request(48000, 2);
  auto out = fx.request(48000, 2);
  ASSERT_EQ(out.size(), 960u);
  for (size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
    ASSERT_EQ(out[2 * i], 2000);
  }
  // Without the stereo request the channels stay apart.
  out = fx.request(48000, 2, false);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], 3000);

  fx.proxy->SetMute(true);
  out = fx.request(48000, 2);
  // Muting still delivers a full block: 960 zeros are reported as written, not an empty result.
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
  fx.proxy->SetMute(false);
  // Stereo playout is still off, so the right channel comes back as the average 2000 and not as
  // 3000.
  EXPECT_EQ(fx.request(48000, 2)[1], 2000);
}

TEST(DownlinkProxy, VolumeStagesExtraProcessingAndLevel) {
  DownlinkFixture fx(1000, 1000, 1);
  EXPECT_EQ(fx.proxy->playoutVolume(), 100);
  auto* processing = new DownlinkRecordingProcessing();
  // The id goes along with the pointer so that the proxy can find out later whether the object
  // still has its reference.
  fx.proxy->SetExtraAudioProcessing(processing, processing->refId());
  fx.proxy->SetPlayoutGain(0.5f);
  fx.proxy->SetSecondPlayoutGain(0.5f);
  // The ramped samples are dropped, but the hooks ran for this request too, which is why two pairs
  // of calls are expected below.
  fx.request(48000, 1);
  auto out = fx.request(48000, 1);
  // x2 in the extra processing, then x0.5 twice.
  EXPECT_EQ(out, std::vector<int16_t>(480, 500));
  EXPECT_EQ(processing->calls, (std::vector<std::string>{"first", "second", "first", "second"}));

  // Once the adapter's reference is gone the processing is skipped.
  processing->destroy(false);
  out = fx.request(48000, 1);
  // Without the doubling only the two gains remain: 1000 x 0.5 x 0.5 = 250.
  EXPECT_EQ(out, std::vector<int16_t>(480, 250));
  fx.proxy->SetExtraAudioProcessing(nullptr, 0);
  processing->destroy(true);

  // The level is taken before the volume stages: two whole periods of 1000
  // (index 7 of the level table), not of the 250 that leaves.
  for (int i = 0; i < 22; ++i) fx.request(48000, 1);
  // Three requests above and 22 here make 25 blocks of 10 ms. A level taken after the gains would
  // show at most 500.
  EXPECT_EQ(fx.proxy->level().LevelFullRange(), 1000);
  EXPECT_EQ(fx.proxy->level().Level(), 25);
  EXPECT_GT(fx.proxy->smoothedLevel(), 0);
}

TEST(DownlinkProxy, SilenceOnceTheMixerIsGone) {
  DownlinkFixture fx;
  fx.request(48000, 2);
  // Drops the last owning pointer, so the next request finds no mixer to pull from.
  fx.mixer.reset();
  const auto out = fx.request(48000, 2);
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
  // The elapsed time is overwritten as unknown; it does not keep the value of the last real mix.
  EXPECT_EQ(fx.elapsed, -1);
  std::vector<int16_t> pulled(960, 7);
  // No sample count is passed here: the length follows from the rate, 48000 / 100 x 2 = 960
  // values. The fill of 7 shows that the whole buffer is cleared.
  fx.proxy->PullRenderData(48000, 2, pulled.data(), &fx.elapsed, &fx.ntp);
  EXPECT_EQ(pulled, std::vector<int16_t>(960, 0));
}

TEST(DownlinkProxy, AverageExecutionTimeIsKeptEveryTwoHundredRequests) {
  DownlinkFixture fx(100, 100, 1);
  for (int i = 0; i < 199; ++i) fx.request(16000, 1);
  // One request short of the full round the average is still at its initial 0.
  EXPECT_EQ(fx.proxy->lastAverageExecutionUs(), 0);
  fx.request(16000, 1);
  // The value is measured time and differs from run to run, so only its sign can be checked.
  EXPECT_GT(fx.proxy->lastAverageExecutionUs(), 0);
}

TEST(RemixAndResample, MonoSixteenKilohertzIntoStereoFortyEight) {
  webrtc::PushResampler resampler;
  std::vector<int16_t> mono(160);
  // Values that cycle from 1000 to 1060 keep the signal from being constant, so the comparison of
  // the two channels below covers changing samples.
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<int16_t>(1000 + 10 * (i % 7));
  webrtc::AudioFrame src;
  src.UpdateFrame(1234, mono.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                  webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  src.elapsed_time_ms_ = 77;
  src.ntp_time_ms_ = 88;
  webrtc::AudioFrame dst;
  // The destination's channel count and rate are inputs: they tell the call which format to
  // produce and must be set before it.
  dst.num_channels_ = 2;
  dst.sample_rate_hz_ = 48000;
  webrtc::RemixAndResample(src, &resampler, &dst, "test");
  // Three times the rate gives three times the samples: 160 becomes 480 per channel.
  EXPECT_EQ(dst.samples_per_channel_, 480u);
  EXPECT_EQ(dst.num_channels_, 2u);
  // The single channel is duplicated after or before resampling with no difference between the
  // copies, so the pairs must match exactly.
  for (size_t i = 0; i < 480; ++i) ASSERT_EQ(dst.data()[2 * i], dst.data()[2 * i + 1]) << i;
  EXPECT_EQ(dst.timestamp_, 1234u);
  EXPECT_EQ(dst.elapsed_time_ms_, 77);
  EXPECT_EQ(dst.ntp_time_ms_, 88);
}

TEST(RemixAndResample, DownmixAndRefusedRates) {
  webrtc::PushResampler resampler;
  std::vector<int16_t> stereo(2 * 480);
  for (size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = 3000;
    stereo[2 * i + 1] = -1200;
  }
  // The voice engine's own stereo-to-mono, not the frame operation's.
  std::vector<int16_t> expected(480);
  // The expected values come from the function itself, so the test pins which downmix is used and
  // not its arithmetic.
  webrtc::DownmixChannels(stereo.data(), 2, 480, 1, expected.data());
  webrtc::AudioFrame dst;
  dst.num_channels_ = 1;
  dst.sample_rate_hz_ = 48000;
  EXPECT_EQ(webrtc::RemixAndResample(stereo.data(), 480, 2, 48000, &resampler, &dst, "t"), 480u);
  EXPECT_EQ(dst.num_channels_, 1u);
  EXPECT_EQ(dst.data()[100], expected[100]);
  // The plain average would be 900. If both methods agreed on this input, the comparison above
  // could not tell them apart.
  EXPECT_NE(expected[100], (3000 - 1200) >> 1);

  // A rate the resampler refuses leaves the frame silent.
  dst.sample_rate_hz_ = 1000;
  EXPECT_EQ(webrtc::RemixAndResample(stereo.data(), 480, 2, 48000, &resampler, &dst, "t"), 0u);
  EXPECT_TRUE(dst.muted());
  EXPECT_EQ(dst.samples_per_channel_, 0u);
  // A source longer than a frame is refused before anything is read.
  dst.sample_rate_hz_ = 48000;
  // The vector holds 480 stereo samples, so reading 3000 of them would run far past its end. The
  // refusal has to come from the sizes alone.
  EXPECT_EQ(webrtc::RemixAndResample(stereo.data(), 3000, 2, 48000, &resampler, &dst, "t"), 0u);
}

TEST(RemixAndResample, BufferFormExpandsToMoreChannels) {
  webrtc::PushResampler resampler;
  const std::vector<int16_t> mono(160, 500);
  // The fill of 9 shows that the extra channels are really written with zeros and not just left
  // alone.
  std::vector<int16_t> four(160 * 4, 9);
  webrtc::RemixAndResample(mono.data(), 160, 1, 16000, &resampler, four.data(), 160, 4, 16000,
                           "t");
  // Mono goes into the first two of the four channels, and the remaining two are silent.
  EXPECT_EQ(four[4 * 10 + 0], 500);
  EXPECT_EQ(four[4 * 10 + 1], 500);
  EXPECT_EQ(four[4 * 10 + 2], 0);
  EXPECT_EQ(four[4 * 10 + 3], 0);

  std::vector<int16_t> stereo(160 * 2);
  for (size_t i = 0; i < 160; ++i) {
    // Opposite signs reveal mistakes: a downmix on the way would cancel to 0, and swapped channels
    // would change the signs.
    stereo[2 * i] = 100;
    stereo[2 * i + 1] = -100;
  }
  // The remaining conversions get resamplers of their own, so no state from another channel layout
  // enters them.
  webrtc::PushResampler second;
  std::vector<int16_t> mono_out(160 * 2, 9);
  webrtc::PushResampler third;
  webrtc::RemixAndResample(mono.data(), 160, 1, 16000, &third, mono_out.data(), 160, 2, 16000,
                           "t");
  // Index 21 is the right channel of sample 10, which shows that mono fills both sides.
  EXPECT_EQ(mono_out[21], 500);
  std::vector<int16_t> wide(160 * 4, 9);
  webrtc::RemixAndResample(stereo.data(), 160, 2, 16000, &second, wide.data(), 160, 4, 16000,
                           "t");
  EXPECT_EQ(wide[4 * 50 + 0], 100);
  EXPECT_EQ(wide[4 * 50 + 1], -100);
  EXPECT_EQ(wide[4 * 50 + 2], 0);
  // Missing pointers or buffers too small for the block do nothing.
  webrtc::RemixAndResample(nullptr, 160, 1, 16000, &resampler, four.data(), 160, 4, 16000, "t");
  webrtc::RemixAndResample(mono.data(), 160, 1, 16000, &resampler, nullptr, 160, 4, 16000, "t");
  // The block claims 2 x 3000 values while the vector holds 160, so the call has to return before
  // it reads. These three calls have no check after them; they only have to return.
  webrtc::RemixAndResample(mono.data(), 3000, 2, 16000, &resampler, four.data(), 160, 4, 16000,
                           "t");
}

}  // namespace
