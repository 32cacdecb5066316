// A mono tone source for the mixing benchmarks: at 48 kHz it serves 10 ms
// slices of one second computed up front, as the anchors' appsrc elements
// are fed ready buffers, so that a row times the engine rather than a sine
// per sample. Other rates are computed per call (correct, slower).
#ifndef ZP_BENCH_TABLE_TONE_SOURCE_H
#define ZP_BENCH_TABLE_TONE_SOURCE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/modules/audio_mixer/audio_mixer.h"

namespace zorva::bench {

inline std::vector<int16_t> monoTone(size_t samples, double hz, int rate, double amplitude) {
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < samples; ++i) {
    pcm[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  }
  return pcm;
}

class TableToneSource final : public webrtc::AudioMixer::Source {
 public:
  static constexpr int kTableRate = 48000;

  // `hz` should divide into whole periods per second, so that the table
  // wraps without a step.
  TableToneSource(double hz, double amplitude)
      : hz_(hz), amplitude_(amplitude), table_(monoTone(kTableRate, hz, kTableRate, amplitude)) {}

  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    const size_t n = static_cast<size_t>(rate / 100);
    if (n == 0 || n > sizeof(scratch_) / sizeof(scratch_[0])) return AudioFrameInfo::kError;
    const int16_t* samples = scratch_;
    if (rate == kTableRate) {
      samples = table_.data() + next_;
      next_ = (next_ + n) % table_.size();
    } else {
      for (size_t i = 0; i < n; ++i) {
        scratch_[i] = static_cast<int16_t>(amplitude_ * std::sin(phase_));
        phase_ = std::fmod(phase_ + 2 * M_PI * hz_ / rate, 2 * M_PI);
      }
    }
    frame->UpdateFrame(0, samples, n, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1,
                       nullptr, 0, nullptr, 0);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 77; }
  int PreferredSampleRate() const override { return kTableRate; }

 private:
  const double hz_;
  const double amplitude_;
  const std::vector<int16_t> table_;
  size_t next_ = 0;
  double phase_ = 0;
  int16_t scratch_[1920] = {};
};

}  // namespace zorva::bench

#endif  // ZP_BENCH_TABLE_TONE_SOURCE_H
