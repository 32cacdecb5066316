// The level meter and the whole-frame operations of the playout path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/audio/audio_level.h"

namespace {

using webrtc::AudioFrame;
using webrtc::AudioFrameOperations;
using webrtc::AudioLevel;

// A frame whose samples are all `value` (interleaved, `channels` channels).
std::unique_ptr<AudioFrame> levelOpsFrame(size_t samples_per_channel, size_t channels,
                                          int16_t value, int rate = 48000) {
  auto frame = std::make_unique<AudioFrame>();
  // The vector ends with this function, so the returned frame depends on UpdateFrame having copied
  // the samples into its own storage.
  std::vector<int16_t> data(samples_per_channel * channels, value);
  frame->UpdateFrame(0, data.data(), samples_per_channel, rate, AudioFrame::kNormalSpeech,
                     AudioFrame::kVadActive, channels, nullptr, 0, nullptr, 0);
  return frame;
}

// The null sample pointer is what mutes the frame; length and channel count are still recorded in
// the header, so operations see a normal layout without sound.
std::unique_ptr<AudioFrame> levelOpsMutedFrame(size_t samples_per_channel, size_t channels) {
  auto frame = std::make_unique<AudioFrame>();
  frame->UpdateFrame(0, nullptr, samples_per_channel, 48000, AudioFrame::kNormalSpeech,
                     AudioFrame::kVadActive, channels, nullptr, 0, nullptr, 0);
  return frame;
}

// The table's rule, written from its description rather than from the
// table itself.
int levelOpsRule(int index) {
  struct Step {
    int first;
    int last;
    std::vector<int> values;  // one per index, or one for the whole range
  };
  // Adding 0.5 before floor rounds halves up: index 3 is 10.5 and gives 11, index 31 is 108.5 and
  // gives 109.
  if (index < 32) return static_cast<int>(std::floor(3.5 * index + 0.5));
  // The ranges include both ends and follow each other without gaps from 32 to 255. Flat stretches
  // hold one value, and the climbs between them list one value per index, so such a list must be
  // as long as its range.
  const std::vector<Step> steps = {
      {32, 40, {112}},
      {41, 47, {116, 119, 123, 126, 130, 133, 137}},
      {48, 72, {140}},
      {73, 79, {144, 147, 151, 154, 158, 161, 165}},
      {80, 112, {168}},
      {113, 119, {172, 175, 179, 182, 186, 189, 193}},
      {120, 144, {196}},
      {145, 151, {200, 203, 207, 210, 214, 217, 221}},
      {152, 168, {224}},
      {169, 175, {228, 231, 235, 238, 242, 245, 249}},
      {176, 223, {252}},
      {224, 255, {255}},
  };
  for (const Step& s : steps) {
    if (index >= s.first && index <= s.last) {
      // Index 43 falls in the range 41 to 47, so it takes values[43 - 41], which is 123.
      return s.values.size() == 1 ? s.values[0] : s.values[static_cast<size_t>(index - s.first)];
    }
  }
  // Not reached for indexes 32 to 255. A gap made by editing the ranges would end here and show up
  // as a mismatch with the table.
  return -1;
}

TEST(AudioLevel, TableFollowsItsRule) {
  const auto& table = AudioLevel::levelTable();
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(table[static_cast<size_t>(i)], levelOpsRule(i)) << "index " << i;
  }
}

// ComputeLevel tracks the peak and publishes it on the eleventh call of a period. The next period
// does not begin at zero but at a quarter of the old peak, which gives the reading its slow decay.
TEST(AudioLevel, FullScaleRefreshesOnEleventhCallAndNextPeriodStartsAtAQuarter) {
  AudioLevel meter;
  auto loud = levelOpsFrame(480, 1, 32767);
  for (int i = 0; i < 10; ++i) meter.ComputeLevel(*loud, 0.01);
  EXPECT_EQ(meter.Level(), 0);
  EXPECT_EQ(meter.LevelFullRange(), 0);
  meter.ComputeLevel(*loud, 0.01);
  EXPECT_EQ(meter.Level(), 255);
  EXPECT_EQ(meter.LevelFullRange(), 32767);
  // A quiet period next: its peak is what carried over.
  auto quiet = levelOpsFrame(480, 1, 100);
  for (int i = 0; i < 11; ++i) meter.ComputeLevel(*quiet, 0.01);
  // The carried peak is 32767 / 4 = 8191, well above the quiet samples of 100, so it decides this
  // period.
  EXPECT_EQ(meter.LevelFullRange(), 8191);
  // The table index is the peak divided by 128: 8191 / 128 is 63, in the flat stretch with level
  // 140.
  EXPECT_EQ(meter.Level(), 140);
}

TEST(AudioLevel, PeaksAtTheFirstStepBoundary) {
  struct Case {
    int16_t peak;
    int level;
  };
  // Two neighbouring pairs around an index step: 4095 is index 31 and 4096 is index 32, 127 is
  // index 0 and 128 is index 1. A wrong divisor or a rounding division would move at least one of
  // them.
  for (const Case& c : {Case{4095, 109}, Case{4096, 112}, Case{127, 0}, Case{128, 4}}) {
    AudioLevel meter;
    // The samples are negative, so the test also shows that the peak is taken from magnitudes. A
    // new meter for each case keeps a carried peak from raising the next result.
    auto frame = levelOpsFrame(160, 2, static_cast<int16_t>(-c.peak), 16000);
    for (int i = 0; i < 11; ++i) meter.ComputeLevel(*frame, 0.01);
    EXPECT_EQ(meter.Level(), c.level) << "peak " << c.peak;
  }
}

TEST(AudioLevel, MutedPeriodsDecayAndEnergyFollowsTheFullRangeLevel) {
  AudioLevel meter;
  auto loud = levelOpsFrame(480, 1, 32767);
  auto muted = levelOpsMutedFrame(480, 1);
  double expected_energy = 0;
  auto feed = [&](const AudioFrame& f) {
    meter.ComputeLevel(f, 0.01);
    // The level is read after ComputeLevel because the eleventh call of a period already adds
    // energy with the level it has just published. Reading it before would put the expected sum
    // one call behind.
    const double r = meter.LevelFullRange() / 32767.0;
    expected_energy += r * r * 0.01;
  };
  for (int i = 0; i < 11; ++i) feed(*loud);
  std::vector<int> levels = {meter.Level()};
  std::vector<int> peaks = {meter.LevelFullRange()};
  for (int period = 0; period < 4; ++period) {
    for (int i = 0; i < 11; ++i) feed(*muted);
    levels.push_back(meter.Level());
    peaks.push_back(meter.LevelFullRange());
  }
  // Each muted period quarters the peak: 32767, 8191, 2047, 511, 127. Divided by 128 these are the
  // indexes 255, 63, 15, 3 and 0, which the table turns into the levels listed here.
  EXPECT_EQ(levels, (std::vector<int>{255, 140, 53, 11, 0}));
  EXPECT_EQ(peaks, (std::vector<int>{32767, 8191, 2047, 511, 127}));
  // Eleven loud calls and four periods of eleven muted ones make 55 calls of 0.01 each; muted
  // frames count toward the duration as well.
  EXPECT_NEAR(meter.TotalDuration(), 55 * 0.01, 1e-9);
  EXPECT_NEAR(meter.TotalEnergy(), expected_energy, 1e-12);
  EXPECT_GT(meter.TotalEnergy(), 0.01);  // the one loud refresh alone adds that
}

TEST(AudioLevel, ClearKeepsTotalsAndSmoothingWeighsTheLevel) {
  AudioLevel meter;
  // Peak 18560 is index 145: level 200.
  auto frame = levelOpsFrame(480, 1, 18560);
  for (int i = 0; i < 11; ++i) meter.ComputeLevel(*frame, 0.01);
  ASSERT_EQ(meter.Level(), 200);
  int smoothed = 100;
  // The second argument is the weight of the current level in tenths: (7 x 100 + 3 x 200) / 10 =
  // 130. The result is also written back through the first argument, ready for the next call.
  EXPECT_EQ(meter.SmoothLevel(smoothed, 3), 130);
  EXPECT_EQ(smoothed, 130);

  const double energy = meter.TotalEnergy();
  const double duration = meter.TotalDuration();
  meter.Clear();
  EXPECT_EQ(meter.Level(), 0);
  EXPECT_EQ(meter.LevelFullRange(), 0);
  // Exact comparison of doubles is fine here, since Clear must leave the totals untouched rather
  // than compute them again.
  EXPECT_EQ(meter.TotalEnergy(), energy);
  EXPECT_EQ(meter.TotalDuration(), duration);
  // The counting restarted: ten more frames do not refresh, the totals grow.
  for (int i = 0; i < 10; ++i) meter.ComputeLevel(*frame, 0.01);
  EXPECT_EQ(meter.Level(), 0);
  // Only the duration can be seen to grow: energy is added from the published level, and that is
  // still 0 during these ten calls.
  EXPECT_GT(meter.TotalDuration(), duration);
}

TEST(AudioFrameOperations, MonoToStereoRefusesLongFramesAndDuplicates) {
  // Doubled, this frame would hold 3840 values, and that length is already refused. The refusal
  // must leave the frame as it was, which the channel count below confirms.
  auto longer = levelOpsFrame(1920, 1, 5);
  EXPECT_EQ(AudioFrameOperations::monoToStereo(*longer), -1);
  EXPECT_EQ(longer->num_channels_, 1u);

  auto frame = std::make_unique<AudioFrame>();
  std::vector<int16_t> data(480);
  // The values climb in steps of 7 from -1000, so neighbours always differ. The expansion happens
  // within one frame, and overwriting a sample before it was read would give a wrong pair below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(i * 7 - 1000);
  frame->UpdateFrame(0, data.data(), 480, 48000, AudioFrame::kNormalSpeech,
                     AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  EXPECT_EQ(AudioFrameOperations::monoToStereo(*frame), 0);
  ASSERT_EQ(frame->num_channels_, 2u);
  for (size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(frame->data()[2 * i], data[i]);
    ASSERT_EQ(frame->data()[2 * i + 1], data[i]);
  }
  auto stereo = levelOpsFrame(480, 2, 1);
  EXPECT_EQ(AudioFrameOperations::monoToStereo(*stereo), -1);

  // A muted frame only changes its layout.
  auto muted = levelOpsMutedFrame(480, 1);
  EXPECT_EQ(AudioFrameOperations::monoToStereo(*muted), 0);
  EXPECT_EQ(muted->num_channels_, 2u);
  EXPECT_TRUE(muted->muted());
}

// Mono is the sum of both channels shifted right by one, which rounds down: 3 + 4 = 7 gives 3, but
// -7 gives -4, where a division would give -3. The full-scale pairs add up to 65534 and -65536, so
// the sum needs a type wider than int16_t.
TEST(AudioFrameOperations, StereoToMonoShiftsTheSumAndConvertReportsItsResult) {
  struct Case {
    int16_t left;
    int16_t right;
    int16_t mono;
  };
  for (const Case& c : {Case{3, 4, 3}, Case{-3, -4, -4}, Case{32767, 32767, 32767},
                        Case{-32768, -32768, -32768}}) {
    auto frame = std::make_unique<AudioFrame>();
    const int16_t pair[2] = {c.left, c.right};
    frame->UpdateFrame(0, pair, 1, 8000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 2,
                       nullptr, 0, nullptr, 0);
    EXPECT_EQ(AudioFrameOperations::stereoToMono(*frame), 0);
    EXPECT_EQ(frame->num_channels_, 1u);
    EXPECT_EQ(frame->data()[0], c.mono) << c.left << "," << c.right;
  }
  auto mono = levelOpsFrame(10, 1, 1);
  EXPECT_EQ(AudioFrameOperations::stereoToMono(*mono), -1);
  // A corrupt header longer than the storage is refused, not read.
  auto corrupt = levelOpsFrame(10, 2, 1);
  // 5000 x 2 = 10000 values is beyond the 3840 the frame can hold. The field is set directly,
  // since UpdateFrame would not accept such a length.
  corrupt->samples_per_channel_ = 5000;
  EXPECT_EQ(AudioFrameOperations::stereoToMono(*corrupt), -1);

  auto to_stereo = levelOpsFrame(10, 1, 9);
  // The return values tell the outcomes apart: 0 for a finished conversion, 2 when the frame
  // already has the wanted channel count, 1 for a target such as 4 that is not supported, and -1
  // when the conversion itself refuses. The calls build on each other, as the same frame turns
  // stereo and then mono again.
  EXPECT_EQ(AudioFrameOperations::convertChannelLayout(2, *to_stereo), 0);
  EXPECT_EQ(to_stereo->num_channels_, 2u);
  EXPECT_EQ(AudioFrameOperations::convertChannelLayout(2, *to_stereo), 2);
  EXPECT_EQ(AudioFrameOperations::convertChannelLayout(1, *to_stereo), 0);
  EXPECT_EQ(to_stereo->num_channels_, 1u);
  EXPECT_EQ(AudioFrameOperations::convertChannelLayout(4, *to_stereo), 1);
  auto too_long = levelOpsFrame(1920, 1, 9);
  EXPECT_EQ(AudioFrameOperations::convertChannelLayout(2, *too_long), -1);
}

TEST(AudioFrameOperations, FadeOnMuteChange) {
  // Fade out: 480 - 128 samples untouched, then down to 0.
  auto out = levelOpsFrame(480, 2, 1000);
  // The two flags are the muted state before and after this frame. Going from false to true fades
  // out over the last 128 samples, so the first faded one is 352 with gain 127/128, giving 992,
  // and the last reaches 0 in both channels.
  AudioFrameOperations::fadeOnMuteChange(*out, false, true);
  for (size_t i = 0; i < 352; ++i) ASSERT_EQ(out->data()[2 * i], 1000) << i;
  EXPECT_EQ(out->data()[2 * 352], static_cast<int16_t>(1000.f * 127.f / 128.f));
  EXPECT_EQ(out->data()[2 * 479], 0);
  EXPECT_EQ(out->data()[2 * 479 + 1], 0);

  // Fade in: starts at 1/128 and reaches full gain at sample 127.
  auto in = levelOpsFrame(480, 1, 1000);
  AudioFrameOperations::fadeOnMuteChange(*in, true, false);
  // The fade-in gain is (i + 1) / 128, so sample 0 gets 1000 / 128, cut to 7, and sample 127 gets
  // the full 1000.
  EXPECT_EQ(in->data()[0], static_cast<int16_t>(1000.f / 128.f));
  EXPECT_EQ(in->data()[127], 1000);
  EXPECT_EQ(in->data()[479], 1000);

  // Short frames fade over their whole length.
  auto shorter = levelOpsFrame(80, 1, 800);
  AudioFrameOperations::fadeOnMuteChange(*shorter, false, true);
  // With only 80 samples the step becomes 1/80, so the fade still ends at exactly zero on the last
  // sample instead of being cut off halfway.
  EXPECT_EQ(shorter->data()[0], static_cast<int16_t>(800.f * (1.f - 1.f / 80.f)));
  EXPECT_EQ(shorter->data()[79], 0);

  auto both = levelOpsFrame(480, 1, 1000);
  // Muted before and after needs no ramp: the frame is simply muted. With both flags false, the
  // frame below passes through unchanged.
  AudioFrameOperations::fadeOnMuteChange(*both, true, true);
  EXPECT_TRUE(both->muted());
  auto neither = levelOpsFrame(480, 1, 1000);
  AudioFrameOperations::fadeOnMuteChange(*neither, false, false);
  EXPECT_EQ(neither->data()[479], 1000);
}

TEST(AudioFrameOperations, RampGainFromFirstToLastSample) {
  auto frame = levelOpsFrame(160, 2, 1000);
  // The gain of sample i is start + i x (end - start) / 160, the same for both channels. Sample 80
  // gets 0.5, and the last gets 159/160, giving 993: the end gain itself is left for the first
  // sample of the next frame.
  AudioFrameOperations::rampGain(*frame, 0.f, 1.f);
  EXPECT_EQ(frame->data()[0], 0);
  EXPECT_EQ(frame->data()[1], 0);
  EXPECT_EQ(frame->data()[2 * 80], 500);
  EXPECT_EQ(frame->data()[2 * 159], static_cast<int16_t>(1000.f * (159.f / 160.f)));
  EXPECT_EQ(frame->data()[2 * 159 + 1], frame->data()[2 * 159]);

  auto negative = levelOpsFrame(160, 1, -1000);
  AudioFrameOperations::rampGain(*negative, 1.f, 0.f);
  EXPECT_EQ(negative->data()[0], -1000);
  EXPECT_EQ(negative->data()[159], static_cast<int16_t>(-1000.f * (1.f / 160.f)));

  auto muted = levelOpsMutedFrame(160, 1);
  AudioFrameOperations::rampGain(*muted, 0.f, 1.f);
  EXPECT_TRUE(muted->muted());
  // Gains above one saturate instead of wrapping.
  auto loud = levelOpsFrame(160, 1, 30000);
  // The small difference keeps the two gains from being equal. 30000 x 2 is about 60000, far above
  // the int16_t range, so the clamp has to act.
  AudioFrameOperations::rampGain(*loud, 2.f, 2.f + 1e-3f);
  EXPECT_EQ(loud->data()[100], 32767);
}

TEST(AudioFrameOperations, EnergyCoversTheFirstSamplesPerChannelValues) {
  auto frame = std::make_unique<AudioFrame>();
  const int16_t data[8] = {1, 2, 3, 4, 1000, 1000, 1000, 1000};
  frame->UpdateFrame(0, data, 4, 8000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 2,
                     nullptr, 0, nullptr, 0);
  // The sum runs over the first 4 values only, not over all 8 interleaved ones, and is then
  // divided by the channel count: 30 / 2 = 15. If the later values of 1000 were included, the
  // result would be in the millions.
  EXPECT_EQ(AudioFrameOperations::frameEnergy(*frame), (1u + 4u + 9u + 16u) / 2u);
  auto mono = levelOpsFrame(480, 1, -100);
  EXPECT_EQ(AudioFrameOperations::frameEnergy(*mono), 480u * 10000u);
  EXPECT_EQ(AudioFrameOperations::frameEnergy(*levelOpsMutedFrame(480, 1)), 0u);
}

TEST(AudioFrameOperations, IntoChannelsClearsAndFillsTheFirstTwo) {
  const int16_t mono[3] = {1, 2, 3};
  // The filler 77 shows whether channels three and four are really written with zeros rather than
  // skipped.
  std::vector<int16_t> out(12, 77);
  AudioFrameOperations::monoIntoChannels(mono, 3, 4, out.data());
  EXPECT_EQ(out, (std::vector<int16_t>{1, 1, 0, 0, 2, 2, 0, 0, 3, 3, 0, 0}));
  const int16_t stereo[6] = {1, -1, 2, -2, 3, -3};
  std::fill(out.begin(), out.end(), 77);
  AudioFrameOperations::stereoIntoChannels(stereo, 3, 4, out.data());
  EXPECT_EQ(out, (std::vector<int16_t>{1, -1, 0, 0, 2, -2, 0, 0, 3, -3, 0, 0}));
  std::vector<int16_t> single(3, 77);
  // With a single output channel there is no second slot to fill. The buffer has exactly three
  // values, so a duplicate of the last sample would land outside it.
  AudioFrameOperations::monoIntoChannels(mono, 3, 1, single.data());
  EXPECT_EQ(single, (std::vector<int16_t>{1, 2, 3}));
}

}  // namespace
