// Voice activity detection: the instance API's checks and hangover, and
// detection on a speech-like signal made at test time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common_audio/resampler/push_resampler.h"
#include "common_audio/vad/vad.h"
#include "common_audio/vad/vad_core.h"
#include "common_audio/vad/webrtc_vad.h"
#include "fakes/audio_generators.h"
#include "fakes/spoken_phrases.h"

namespace {

// Lets unique_ptr release the instance through the C API, also when an assertion leaves a test
// early.
struct VadDeleter {
  void operator()(VadInst* v) const { WebRtcVad_Free(v); }
};
using VadPtr = std::unique_ptr<VadInst, VadDeleter>;

VadPtr makeVad() {
  VadPtr vad(WebRtcVad_Create());
  // Init is required, as an instance fresh from Create refuses to process. EXPECT is used because
  // ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(WebRtcVad_Init(vad.get()), 0);
  return vad;
}

TEST(Vad, SilenceAnswersZeroAndLeavesTheModelsUnchanged) {
  VadPtr vad = makeVad();
  // The snapshot takes the four model tables and nothing else, so its other fields must not be
  // compared.
  const webrtc::VadInstT before = [&] {
    webrtc::VadInstT copy;
    std::memcpy(copy.noise_means, vad->noise_means, sizeof(copy.noise_means));
    std::memcpy(copy.speech_means, vad->speech_means, sizeof(copy.speech_means));
    std::memcpy(copy.noise_stds, vad->noise_stds, sizeof(copy.noise_stds));
    std::memcpy(copy.speech_stds, vad->speech_stds, sizeof(copy.speech_stds));
    return copy;
  }();
  std::vector<int16_t> silence(160, 0);
  EXPECT_EQ(WebRtcVad_Process(vad.get(), 16000, silence.data(), silence.size()), 0);
  EXPECT_EQ(std::memcmp(before.noise_means, vad->noise_means, sizeof(before.noise_means)), 0);
  EXPECT_EQ(std::memcmp(before.speech_means, vad->speech_means, sizeof(before.speech_means)), 0);
  EXPECT_EQ(std::memcmp(before.noise_stds, vad->noise_stds, sizeof(before.noise_stds)), 0);
  EXPECT_EQ(std::memcmp(before.speech_stds, vad->speech_stds, sizeof(before.speech_stds)), 0);
  // The silent frame is not even counted, which fits an early return ahead of the model update.
  EXPECT_EQ(vad->frame_counter, 0);
}

TEST(Vad, BadArgumentsGiveMinusOne) {
  VadPtr vad = makeVad();
  // Longer than any length in the table, so a wrongly accepted case would still read inside the
  // buffer.
  std::vector<int16_t> frame(1440, 100);
  struct Case { int rate; size_t length; };
  // Valid lengths are 10, 20 or 30 ms: 400 samples at 16000 Hz are 25 ms, and 81 at 8000 is one
  // too many. The 44100 and 96000 cases have proper lengths, so there the rate alone is refused.
  for (Case c : {Case{16000, 400}, Case{44100, 441}, Case{44100, 882}, Case{8000, 81},
                 Case{0, 80}, Case{-8000, 80}, Case{48000, 0}, Case{96000, 960}}) {
    EXPECT_EQ(WebRtcVad_Process(vad.get(), c.rate, frame.data(), c.length), -1)
        << c.rate << " " << c.length;
  }
  EXPECT_EQ(WebRtcVad_Process(nullptr, 8000, frame.data(), 80), -1);
  EXPECT_EQ(WebRtcVad_Process(vad.get(), 8000, nullptr, 80), -1);
  // Created but not initialised: both processing and setting a mode must fail.
  VadPtr raw(WebRtcVad_Create());
  EXPECT_EQ(WebRtcVad_Process(raw.get(), 8000, frame.data(), 80), -1);
  EXPECT_EQ(WebRtcVad_set_mode(raw.get(), 0), -1);
  EXPECT_EQ(WebRtcVad_set_mode(nullptr, 0), -1);
  EXPECT_EQ(WebRtcVad_Init(nullptr), -1);
  EXPECT_EQ(WebRtcVad_set_mode(vad.get(), 4), -1);
  EXPECT_EQ(WebRtcVad_set_mode(vad.get(), -1), -1);
  // The first threshold serves as a mark of the mode: 57 in mode 0, 1100 in mode 3. A refused mode
  // must leave it alone.
  EXPECT_EQ(vad->total[0], 57);  // still mode 0
  EXPECT_EQ(WebRtcVad_set_mode(vad.get(), 3), 0);
  EXPECT_EQ(vad->total[0], 1100);
  WebRtcVad_Free(nullptr);
}

// A loud, broadband "speech" frame: harmonics of 150 Hz.
std::vector<int16_t> voicedFrame(int rate, size_t samples, size_t start) {
  std::vector<double> v(samples, 0.0);
  // The last harmonic is number 25 at 3750 Hz, below the 4000 Hz limit of 8 kHz audio, so the
  // signal does not alias at the lowest rate.
  for (int h = 1; h * 150 < 3800; ++h) {
    for (size_t i = 0; i < samples; ++i) {
      // The phase comes from the absolute index start + i, so consecutive frames join without a
      // click when each caller advances start by the frame length.
      v[i] += 1500.0 / std::sqrt(double(h)) *
              std::sin(2 * 3.14159265358979323846 * 150 * h * double(start + i) / rate);
    }
  }
  return fakes::toS16(v);
}

TEST(Vad, HangoverKeepsFourteenFramesAfterASpeechRun) {
  VadPtr vad = makeVad();
  std::vector<int16_t> silence(80, 0);
  int speech = 0;
  for (int f = 0; f < 20; ++f) {
    speech += WebRtcVad_Process(vad.get(), 8000, voicedFrame(8000, 80, size_t(f) * 80).data(), 80);
  }
  // At least seven speech decisions while num_of_speech stands at 6 show that the run counter is
  // capped. A full run earns the long hangover of 14.
  ASSERT_GE(speech, 7);
  ASSERT_EQ(vad->num_of_speech, 6);
  ASSERT_EQ(vad->over_hang, 14);
  // The split filters ring for a frame or two after the voice stops; the
  // hangover starts with the first frame decided as non-speech.
  int ringing = 0;
  // Both kinds of frame return 1, so the internal value tells them apart: 1 is a real speech
  // decision, larger values are hangover. The call that ends this loop has already used the first
  // hangover frame.
  while (WebRtcVad_Process(vad.get(), 8000, silence.data(), 80) == 1 && vad->vad == 1) {
    ASSERT_LT(++ringing, 3);
  }
  // The hangover value is 2 plus the frames left, here 2 + 14.
  EXPECT_EQ(vad->vad, 16);
  // Starts at 1 because the loop above consumed frame 0. The value falls from 15 to 3 over
  // thirteen frames, which makes fourteen in all; the next one answers 0.
  for (int f = 1; f < 14; ++f) {
    EXPECT_EQ(WebRtcVad_Process(vad.get(), 8000, silence.data(), 80), 1) << f;
    EXPECT_EQ(vad->vad, 16 - f) << f;
  }
  EXPECT_EQ(WebRtcVad_Process(vad.get(), 8000, silence.data(), 80), 0);
  EXPECT_EQ(vad->vad, 0);
}

TEST(Vad, ThirtyMillisecondsAt48kHzAreThreeBlocks) {
  VadPtr vad = makeVad();
  const auto frame = voicedFrame(48000, 1440, 0);
  EXPECT_GE(WebRtcVad_Process(vad.get(), 48000, frame.data(), 1440), 0);
  // The instance's resampler was set up for 10 ms blocks of 480 samples.
  ASSERT_NE(vad->resampler, nullptr);
  EXPECT_EQ(vad->resampler->kindForTest(), webrtc::PushResampler::kPolyphase);
  // A 48 kHz decision equals the 8 kHz decision on the same resampled audio.
  webrtc::PushResampler reference;
  // One resampler takes all three blocks in order, because its filter state carries over from
  // block to block.
  ASSERT_EQ(reference.InitializeIfNeeded(48000, 8000, 1, "FastVad"), 0);
  std::vector<int16_t> low(240);
  for (int b = 0; b < 3; ++b) {
    ASSERT_EQ(reference.Resample(frame.data() + b * 480, 480, low.data() + b * 80, 80), 80u);
  }
  // Two fresh instances are needed: the first has already processed this frame, so its state has
  // moved on.
  VadPtr direct = makeVad();
  VadPtr again = makeVad();
  EXPECT_EQ(WebRtcVad_Process(direct.get(), 8000, low.data(), 240),
            WebRtcVad_Process(again.get(), 48000, frame.data(), 1440));
  // Equal noise models are a stronger check than equal decisions, which could agree by chance.
  EXPECT_EQ(std::memcmp(direct->noise_means, again->noise_means, sizeof(direct->noise_means)), 0);
}

TEST(Vad, CreateVadDiesOnAnUnknownAggressiveness) {
  // The statement runs in a child process, and the pattern must match what that process prints as
  // it dies. Modes end at 3, so 5 is refused.
  EXPECT_DEATH(webrtc::CreateVad(5),
               "WebRtcVad_set_mode\\(handle_, aggressiveness_\\) == 0");
}

TEST(Vad, VadObjectMapsTheDecisions) {
  auto vad = webrtc::CreateVad(0);
  std::vector<int16_t> silence(160, 0);
  EXPECT_EQ(vad->VoiceActivity(silence.data(), 160, 16000), webrtc::Vad::kPassive);
  // 150 samples at 16000 Hz are no valid frame length, and the C API's -1 becomes kError.
  EXPECT_EQ(vad->VoiceActivity(silence.data(), 150, 16000), webrtc::Vad::kError);
  int active = 0;
  for (int f = 0; f < 10; ++f) {
    active += vad->VoiceActivity(voicedFrame(16000, 160, size_t(f) * 160).data(), 160, 16000) ==
              webrtc::Vad::kActive;
  }
  EXPECT_GE(active, 8);
  vad->Reset();
  // Without the reset, the hangover earned by the speech run would keep this silent frame active.
  EXPECT_EQ(vad->VoiceActivity(silence.data(), 160, 16000), webrtc::Vad::kPassive);
}

// Phrases separated by 400 ms of silence; a frame is speech when its clean
// energy lies within 25 dB of its phrase's loudest frame.
struct VadDetectionCase {
  int rate;
  bool noisy;
  bool spoken;  // espeak-ng sentences, else the synthetic speech-like signal
};

class VadDetection : public ::testing::TestWithParam<VadDetectionCase> {};

TEST_P(VadDetection, FindsTheSpeechFramesAndReleasesTheGaps) {
  const auto [rate, noisy, spoken] = GetParam();
  std::string error;
  const auto speech = spoken ? fakes::makeSpokenPhrases(rate, fakes::defaultSentences(), 400, 12000, &error)
                             : fakes::makeSpeechLike(rate, 4, 400, 12000, 7);
  // A failed generator stops the test here with its message, before the result is dereferenced.
  ASSERT_TRUE(speech) << error;
  const auto input =
      fakes::toS16(noisy ? fakes::addNoiseAtSnr(speech->samples, 20, 11) : speech->samples);
  const size_t frame = size_t(rate) / 100;
  // Whole frames are counted; a partial one at the end is left out.
  const size_t frames = input.size() / frame;

  std::vector<double> energy(frames, 0);
  for (size_t f = 0; f < frames; ++f) {
    // Energy is taken from the clean samples even in noisy cases, so the noise changes the
    // detector's input but not which frames are labelled speech.
    for (size_t i = 0; i < frame; ++i) energy[f] += speech->samples[f * frame + i] * speech->samples[f * frame + i];
  }
  VadPtr vad = makeVad();
  std::vector<int> decision(frames);
  for (size_t f = 0; f < frames; ++f) {
    // One instance hears the entire signal in order, so its models adapt and its hangover runs
    // across phrase borders.
    decision[f] = WebRtcVad_Process(vad.get(), rate, input.data() + f * frame, frame);
    ASSERT_GE(decision[f], 0);
  }
  size_t speech_frames = 0, speech_hits = 0, gap_frames = 0, gap_zero = 0;
  for (const auto& [begin, end] : speech->phrases) {
    const size_t first = begin / frame, last = std::min(frames, end / frame);
    double peak = 0;
    for (size_t f = first; f < last; ++f) peak = std::max(peak, energy[f]);
    for (size_t f = first; f < last; ++f) {
      // The test for positive energy keeps zero out of the logarithm and also guarantees a
      // positive peak. The limit of -25 dB is about 0.3 percent of the peak energy.
      if (energy[f] > 0 && 10 * std::log10(energy[f] / peak) >= -25) {
        ++speech_frames;
        speech_hits += decision[f] == 1;
      }
    }
    // Gap after the phrase, past the 14-frame hangover.
    const size_t gap_end = std::min(frames, (end + size_t(rate) * 400 / 1000) / frame);
    // One frame is skipped because the phrase may end partway through it, then 14 for the
    // hangover. A 400 ms gap has 40 frames, so about 25 are scored.
    for (size_t f = last + 1 + 14; f < gap_end; ++f) {
      ++gap_frames;
      gap_zero += decision[f] == 0;
    }
  }
  // Without a minimum number of frames, the 90 percent check below would pass on an empty set.
  ASSERT_GT(speech_frames, 100u);
  EXPECT_GE(double(speech_hits), 0.9 * double(speech_frames))
      << speech_hits << " of " << speech_frames;
  // Gaps are scored for clean input alone; in the noisy cases they hold noise, and the test
  // demands nothing of them.
  if (!noisy) {
    ASSERT_GT(gap_frames, 50u);
    EXPECT_GE(double(gap_zero), 0.9 * double(gap_frames)) << gap_zero << " of " << gap_frames;
  }
}

INSTANTIATE_TEST_SUITE_P(Vad, VadDetection,
                         ::testing::ValuesIn([] {
                           // Two signals, four rates and two noise settings give 16 cases.
                           std::vector<VadDetectionCase> cases;
                           for (bool spoken : {false, true}) {
                             for (int rate : {8000, 16000, 32000, 48000}) {
                               for (bool noisy : {false, true}) cases.push_back({rate, noisy, spoken});
                             }
                           }
                           return cases;
                         }()),
                         [](const ::testing::TestParamInfo<VadDetectionCase>& info) {
                           // GoogleTest needs unique names made of letters and digits, such as
                           // Spoken16000Noisy.
                           return std::string(info.param.spoken ? "Spoken" : "Synthetic") +
                                  std::to_string(info.param.rate) + (info.param.noisy ? "Noisy" : "Clean");
                         });

}  // namespace
