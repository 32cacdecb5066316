// AudioPcmFrame's clamped copy and the frame utilities: parameter checks,
// conversions, channel splits and joins, remix-and-resample, the spatial
// JSON text and the named rate calculator.
#include "audio/nodes/audio_frame_utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common_audio/resampler/push_resampler.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "webrtc/api/audio/audio_frame.h"
#include "zorva/zorva_audio_filter.h"

namespace zorva {
namespace {

using rtc::AudioPcmFrame;

// A heap frame whose samples count up from `first`.
std::unique_ptr<AudioPcmFrame> frameUtilsRamp(size_t spc, size_t channels, int rate,
                                              int16_t first = 1) {
  // Kept on the heap because the frame carries its whole sample array inside.
  auto f = std::make_unique<AudioPcmFrame>();
  f->samples_per_channel_ = spc;
  f->num_channels_ = channels;
  f->sample_rate_hz_ = rate;
  f->capture_timestamp = 77;
  // Fills the whole array whatever the header says, so tests can look past the announced samples.
  // The modulo keeps values in the 16-bit range and does not wrap within 3840 samples.
  for (size_t i = 0; i < AudioPcmFrame::kMaxDataSizeSamples; ++i) {
    f->data_[i] = static_cast<int16_t>(first + static_cast<int>(i % 30000));
  }
  return f;
}

TEST(AudioPcmFrame, DefaultsAndSelfCopy) {
  auto f = std::make_unique<AudioPcmFrame>();
  EXPECT_EQ(f->bytes_per_sample, 2);
  EXPECT_EQ(f->capture_timestamp, 0);
  EXPECT_EQ(f->samples_per_channel_, 0u);
  EXPECT_EQ(f->sample_rate_hz_, 0);
  EXPECT_EQ(f->num_channels_, 0u);
  EXPECT_EQ(f->data_[0], 0);
  // Index 3839 is the last sample, so the check reaches the end of the array.
  EXPECT_EQ(f->data_[3839], 0);
  auto r = frameUtilsRamp(480, 2, 48000);
  // Copying a frame onto itself must keep header and data: the last of 480 * 2 samples is still
  // 960, as the ramp starts at 1.
  r->CopyFrom(*r);
  EXPECT_EQ(r->samples_per_channel_, 480u);
  EXPECT_EQ(r->data_[959], 960);
}

TEST(AudioPcmFrame, CopyOfAnOversizedHeaderIsClampedWithItsData) {
  // The header claims 2000 * 2 = 4000 samples, more than the 3840 the array holds.
  auto src = frameUtilsRamp(2000, 2, 48000);
  auto dst = std::make_unique<AudioPcmFrame>();
  dst->CopyFrom(*src);
  EXPECT_EQ(dst->samples_per_channel_, 1920u) << "3840 samples of 2 channels";
  EXPECT_EQ(dst->num_channels_, 2u);
  EXPECT_EQ(dst->data_[3839], src->data_[3839]);
  // The clamped copy can be copied again without reading past the array.
  auto again = std::make_unique<AudioPcmFrame>();
  // Copying the copy shows that its header now matches its data; had 2000 been kept, this second
  // copy would face the same oversize again.
  again->CopyFrom(*dst);
  EXPECT_EQ(again->samples_per_channel_, 1920u);
  // A short copy leaves the rest of the samples as they were.
  auto shortSrc = frameUtilsRamp(10, 1, 16000, 500);
  again->CopyFrom(*shortSrc);
  // The ramp starts at 500, so index 9 is 509, while index 10 still holds the value from the
  // earlier copy.
  EXPECT_EQ(again->data_[9], 509);
  EXPECT_EQ(again->data_[10], src->data_[10]);
  // Channel counts beyond the capacity copy nothing.
  src->num_channels_ = 5000;
  src->samples_per_channel_ = 1;
  // 3840 / 5000 is 0 in whole numbers, so no samples per channel are left.
  again->CopyFrom(*src);
  EXPECT_EQ(again->samples_per_channel_, 0u);
}

TEST(AudioFrameUtilities, CheckAudioFrameParamsTable) {
  // `want` is the result code: 0 for accepted, 1 for a channel count other than 1 or 2, 2 for a
  // sample width other than two bytes, 4 for a refused rate.
  struct Case {
    size_t spc, bytes, channels;
    int rate;
    int want;
  };
  // The row {1, 4, 3, 1} breaks several rules and gives 1, so channels are checked first. Rates
  // 8000 and 192000 pass, 7900 and 192100 fall outside, and 44110 is refused although it lies
  // between them. The sample count is not matched to the rate: 1 passes at 192000.
  const Case cases[] = {
      {480, 2, 2, 48000, 0}, {480, 2, 3, 48000, 1}, {480, 4, 1, 48000, 2}, {441, 2, 1, 44100, 0},
      {480, 2, 1, 44110, 4}, {80, 2, 1, 7900, 4},   {1, 4, 3, 1, 1},       {0, 2, 0, 48000, 1},
      {1, 2, 1, 192000, 0},  {1, 2, 1, 192100, 4},  {1, 2, 2, 8000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::checkAudioFrameParams(c.spc, c.bytes, c.channels, c.rate), c.want)
        << c.spc << " " << c.bytes << " " << c.channels << " " << c.rate;
  }
}

TEST(AudioFrameUtilities, CopyAudioPcmFrameBoundsItsCopy) {
  auto src = frameUtilsRamp(2000, 2, 48000);
  // The target's ramp starts at -100, so its last sample differs from the source's and a match
  // shows that the copy reached the end.
  auto dst = frameUtilsRamp(0, 0, 0, -100);
  audio::copyAudioPcmFrame(*src, *dst, true);
  EXPECT_EQ(dst->samples_per_channel_, 1920u);
  EXPECT_EQ(dst->data_[3839], src->data_[3839]);
  EXPECT_EQ(dst->capture_timestamp, 77);
  // With the flag off the target gets silence instead of the source's samples, over the whole
  // array.
  audio::copyAudioPcmFrame(*src, *dst, false);
  EXPECT_EQ(dst->data_[0], 0);
  EXPECT_EQ(dst->data_[3839], 0);
}

TEST(AudioFrameUtilities, ConvertBetweenFrameKinds) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  std::vector<int16_t> pcm(320);
  std::iota(pcm.begin(), pcm.end(), int16_t{1});
  frame->UpdateFrame(0, pcm.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
  auto p = std::make_unique<AudioPcmFrame>();
  // Set away from the default of 2, so that a conversion writing this field would be noticed.
  p->bytes_per_sample = 4;
  audio::convertAudioFrame(*frame, *p, audio::ConvertDirection::kToPcmFrame);
  EXPECT_EQ(p->samples_per_channel_, 160u);
  EXPECT_EQ(p->num_channels_, 2u);
  EXPECT_EQ(p->sample_rate_hz_, 16000);
  EXPECT_EQ(p->data_[319], 320);
  EXPECT_EQ(p->bytes_per_sample, 4) << "untouched";
  // The field starts at 0, so a positive value shows that the conversion set it.
  EXPECT_GT(p->capture_timestamp, 0);
  // The header is rewritten by hand to 480 mono samples, with a marker in the last one, for the
  // way back.
  p->samples_per_channel_ = 480;
  p->num_channels_ = 1;
  p->sample_rate_hz_ = 48000;
  p->data_[479] = -5;
  // A muted webrtc frame reads as zeros whatever was stored, so the conversion has to clear the
  // mute for -5 to be visible.
  frame->Mute();
  audio::convertAudioFrame(*frame, *p, audio::ConvertDirection::kToAudioFrame);
  EXPECT_FALSE(frame->muted());
  EXPECT_EQ(frame->samples_per_channel_, 480u);
  EXPECT_EQ(frame->num_channels_, 1u);
  EXPECT_EQ(frame->data()[479], -5);
  // An oversized header converts only what fits.
  p->samples_per_channel_ = 3841;
  audio::convertAudioFrame(*frame, *p, audio::ConvertDirection::kToAudioFrame);
  // One channel leaves room for 3840 samples, so 3841 is cut by one.
  EXPECT_EQ(frame->samples_per_channel_, 3840u);
  EXPECT_EQ(audio::silenceAudioFrame(*frame)[100], 0);
  EXPECT_TRUE(audio::codecHasRateVariants(9));
  EXPECT_FALSE(audio::codecHasRateVariants(10));
}

TEST(AudioFrameUtilities, ExtractAndInterleaveChannels) {
  auto st = frameUtilsRamp(4, 2, 8000);  // 1..8
  auto left = std::make_unique<AudioPcmFrame>();
  left->CopyFrom(*st);
  // extractChannel overwrites the frame it is given, hence a copy for each side. The flag picks
  // the second channel when true.
  audio::extractChannel(*left, false);
  auto right = std::make_unique<AudioPcmFrame>();
  right->CopyFrom(*st);
  audio::extractChannel(*right, true);
  EXPECT_EQ(left->num_channels_, 1u);
  EXPECT_EQ(std::vector<int16_t>(left->data_, left->data_ + 4), (std::vector<int16_t>{1, 3, 5, 7}));
  EXPECT_EQ(std::vector<int16_t>(right->data_, right->data_ + 4),
            (std::vector<int16_t>{2, 4, 6, 8}));
  auto out = std::make_unique<AudioPcmFrame>();
  // Joining the two halves must rebuild the original order, 1 to 8.
  audio::interleaveChannels(*left, *right, *out);
  EXPECT_EQ(out->num_channels_, 2u);
  EXPECT_EQ(std::vector<int16_t>(out->data_, out->data_ + 8),
            (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Different lengths leave out unchanged; so does a non-mono input.
  right->samples_per_channel_ = 3;
  // Starts at 40, so samples written from `left` or `right` would show. The lengths are now 4 and
  // 3, which the join refuses.
  auto untouched = frameUtilsRamp(9, 1, 8000, 40);
  audio::interleaveChannels(*left, *right, *untouched);
  EXPECT_EQ(untouched->num_channels_, 1u);
  EXPECT_EQ(untouched->data_[0], 40);
  audio::extractChannel(*untouched, true);  // mono: left alone
  EXPECT_EQ(untouched->samples_per_channel_, 9u);
}

TEST(AudioFrameUtilities, SpatialJsonTexts) {
  // The old text shows that the function replaces the string rather than appending to it.
  std::string out = "old";
  audio::spatialAudioParamsToJson({}, out);
  // With no value given the first key is still written, and the closing flag says false.
  EXPECT_EQ(out, R"({"Dummy":"holder","_params_seted":false})");
  audio::SpatialAudioParams p;
  p.speaker_azimuth = 30;
  audio::spatialAudioParamsToJson(p, out);
  EXPECT_EQ(out, R"({"Dummy":"holder","speaker_azimuth":30,"_params_seted":true})");
  // The values are set in another order than they are printed, as the text has a fixed key order.
  // A value explicitly set to false is still printed, so being set, not being true, decides
  // whether a key appears.
  p.speaker_orientation = 2;
  p.enable_doppler = false;
  p.speaker_attenuation = 0.5;
  p.enable_blur = true;
  audio::spatialAudioParamsToJson(p, out);
  EXPECT_EQ(out,
            R"({"Dummy":"holder","speaker_azimuth":30,"speaker_orientation":2,"enable_blur":true,)"
            R"("enable_doppler":false,"speaker_attenuation":0.500000,"_params_seted":true})")
      << "numbers print as the system's JSON printer prints them";
}

TEST(AudioFrameUtilities, RemixAndResampleCases) {
  std::vector<int16_t> stereo(960);
  for (size_t i = 0; i < 480; ++i) {
    // Constant levels of 1000 and 3000 make the mono average 2000, easy to tell from either
    // channel alone.
    stereo[2 * i] = 1000;
    stereo[2 * i + 1] = 3000;
  }
  // Large enough for a full frame of 3840 samples, whatever format a case converts to.
  std::vector<int16_t> dst(3840, 7);
  webrtc::PushResampler resampler;
  // Stereo 48 kHz to mono 16 kHz: 160 stereo frames, averaged to 160 samples.
  int n = 0;
  // The resampler keeps filter history between calls, so it is fed three blocks and the last one
  // is judged, once the start-up has died away.
  for (int block = 0; block < 3; ++block) {
    n = audio::remixAndResample(2, 48000, 1, 16000, stereo.data(), 480, resampler, dst.data());
  }
  // The returned number counts samples over the output channels; equal stereo formats therefore
  // give 960 below, not 480.
  EXPECT_EQ(n, 160);
  EXPECT_NEAR(dst[100], 2000, 20) << "after the filter settles";
  // Equal format: a copy.
  EXPECT_EQ(audio::remixAndResample(2, 48000, 2, 48000, stereo.data(), 480, resampler, dst.data()),
            960);
  EXPECT_EQ(dst[959], 3000);
  // Layout only.
  EXPECT_EQ(audio::remixAndResample(2, 48000, 1, 48000, stereo.data(), 480, resampler, dst.data()),
            480);
  // Without a rate change there is no filter, so the average is exact from the first sample.
  EXPECT_EQ(dst[0], 2000);
  EXPECT_EQ(audio::remixAndResample(1, 16000, 2, 16000, stereo.data(), 160, resampler, dst.data()),
            320);
  EXPECT_EQ(dst[0], 1000);
  // The input's second sample is 3000, so 1000 here proves duplication into both channels and not
  // a plain copy.
  EXPECT_EQ(dst[1], 1000);
  // Three channels are not remixed, at any rate, and never written past.
  std::vector<int16_t> three(3 * 480, 5);
  EXPECT_EQ(audio::remixAndResample(3, 48000, 1, 48000, three.data(), 480, resampler, dst.data()),
            0);
  EXPECT_EQ(audio::remixAndResample(3, 48000, 1, 16000, three.data(), 480, resampler, dst.data()),
            0);
  // A source larger than a frame is refused.
  EXPECT_EQ(audio::remixAndResample(1, 48000, 1, 48000, three.data(), 3841, resampler, dst.data()),
            0);
}

TEST(AudioFrameUtilities, ChangeChannelCountInPlace) {
  // Arguments are frames, old channels, new channels and data. The buffer must already have room
  // for the wider layout, here 2 * 2 samples, and the result is the change in sample count.
  std::vector<int16_t> up = {10, 20, 0, 0};
  // Working in place, 20 has to be read before slot 1 receives the second 10; filling from the
  // front would lose it.
  EXPECT_EQ(audio::changeChannelCount(2, 1, 2, up.data()), 2);
  EXPECT_EQ(up, (std::vector<int16_t>{10, 10, 20, 20}));
  std::vector<int16_t> wide = {1, 2, 3, 4, 5, 6, 0, 0, 0};
  // The added third channel repeats the frame's first: 1, 2 becomes 1, 2, 1. Six samples become
  // nine, hence 3.
  EXPECT_EQ(audio::changeChannelCount(3, 2, 3, wide.data()), 3);
  EXPECT_EQ(wide, (std::vector<int16_t>{1, 2, 1, 3, 4, 3, 5, 6, 5}));
  std::vector<int16_t> down = {1, 2, 3, 4, 5, 6};
  // Narrowing keeps the first channel instead of averaging, and clears the freed tail: six samples
  // become two, hence -4.
  EXPECT_EQ(audio::changeChannelCount(2, 3, 1, down.data()), -4);
  EXPECT_EQ(down, (std::vector<int16_t>{1, 4, 0, 0, 0, 0}));
  // Equal counts, and a count of zero channels, both report no change.
  EXPECT_EQ(audio::changeChannelCount(2, 2, 2, down.data()), 0);
  EXPECT_EQ(audio::changeChannelCount(2, 0, 2, down.data()), 0);
}

class FrameUtilsRateRecorder : public audio::IOutputRateListener {
 public:
  void onOutputRate(int rate) override { rates.push_back(rate); }
  std::vector<int> rates;
};

TEST(AudioFrameUtilities, NamedOutputRateCalculatorTellsItsListener) {
  auto listener = std::make_shared<FrameUtilsRateRecorder>();
  // The listener is shared, so the test can still read the rates it was told.
  audio::NamedOutputRateCalculator calc("rx_mixer", nullptr, listener);
  EXPECT_EQ(calc.CalculateOutputRate({}), 16000);
  // 44100 leads to 48000, and a later list with a lower rate brings the result down again, so
  // earlier calls do not raise the floor.
  EXPECT_EQ(calc.CalculateOutputRate({44100, 8000}), 48000);
  EXPECT_EQ(calc.CalculateOutputRate({16000}), 16000);
  EXPECT_EQ(listener->rates, (std::vector<int>{48000, 16000})) << "not told for an empty list";
  // The empty list counts as a call although the listener was not told.
  EXPECT_EQ(calc.callCount(), 3);
  EXPECT_EQ(calc.name(), "rx_mixer");
}

}  // namespace
}  // namespace zorva
