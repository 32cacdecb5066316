// The engine's small built-in audio effects, created by name by the built-in
// extension provider and run by the filter composites on 10 ms frames:
// sound position, the five-shelf headphone equalizer, the four-band peaking
// equalizer and the inert noise-suppression playback filter.
//
// Threading: processFrame on one audio thread at a time; properties from any
// thread. The headphone equalizer and the sound position processor lock
// internally; the peaking equalizer has no settings to race with.
// No allocation per frame.
#ifndef ZP_AUDIO_BUILTIN_BUILTIN_AUDIO_FILTERS_H
#define ZP_AUDIO_BUILTIN_BUILTIN_AUDIO_FILTERS_H

#include <array>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/builtin/builtin_audio_filter.h"
#include "audio/builtin/sound_position_processor.h"

namespace zorva::audio {

// Frames of the 48 kHz equalizers, reverb and formant filter hold at most
// this many samples per channel (one 10 ms frame at 48 kHz).
inline constexpr size_t kBuiltinMaxFrameSamples = 480;

// int16 <-> unit float as the equalizers and the reverb convert their
// frames: x / 32767 for positive samples, x / 32768 otherwise, and back with
// rounding half away from zero, saturation at +-1 and NaN as 0.
//
// The frame forms give bit for bit what the per-sample forms give; they run
// four samples per channel at a time, which is what keeps the conversion
// from dominating a 10 ms stereo frame's cost.
// Inline: the scalar forms run per sample in the frame forms' tails.
inline float builtinS16ToFloat(int16_t x) { return x > 0 ? x / 32767.f : x / 32768.f; }

inline int16_t builtinFloatToS16(float x) {
  if (x >= 1.f) return INT16_MAX;
  if (x <= -1.f) return INT16_MIN;
  if (x > 0) return static_cast<int16_t>(x * 32767.f + 0.5f);
  if (x <= 0) return static_cast<int16_t>(x * 32768.f - 0.5f);
  return 0;  // NaN
}

// n interleaved stereo samples (2n values) into two planes of n.
void builtinStereoS16ToFloat(const int16_t* interleaved, size_t n, float* left, float* right);
// Two planes of n back into n interleaved stereo samples.
void builtinFloatToStereoS16(const float* left, const float* right, size_t n,
                             int16_t* interleaved);
// One channel of n samples each way.
void builtinMonoS16ToFloat(const int16_t* in, size_t n, float* out);
void builtinFloatToMonoS16(const float* in, size_t n, int16_t* out);

class SoundPositionFilter : public BuiltinAudioFilter {
 public:
  explicit SoundPositionFilter(std::string name);

  // Disabled: copies in into out and returns false.
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override;
  int getPreferredSampleRate() override { return 0; }
  void setEnabled(bool enable) override { processor_.setEnabled(enable ? 1 : 0); }
  bool isEnabled() override { return processor_.getEnabled(); }
  // "parameter": JSON {"pan": -1..1 (default 0), "gain": percent (default
  // 100, unchanged level)}. 0; -1 for a null key or value or another key.
  int setProperty(const char* key, const void* buf, int buf_size) override;

  SoundPositionProcessor& processorForTest() { return processor_; }

 protected:
  ~SoundPositionFilter() override = default;

 private:
  SoundPositionProcessor processor_;
};

// One second-order section in direct form I, run in float in place:
// y = (b0 x + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]) / a0.
struct DirectFormSection {
  void run(float* samples, size_t n);
  // One sample through the section. The feed-forward part and the older
  // output come first, so that only a1 y[n-1] waits for the previous sample;
  // a0 is 1 after every design.
  float step(float x) {
    float y = b0 * x + b1 * x1 + b2 * x2 - a2 * y2 - a1 * y1;
    if (a0 != 1.f) y /= a0;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  float a0 = 1, a1 = 0, a2 = 0, b0 = 1, b1 = 0, b2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// Runs `count` sections in series over the samples, sample by sample, so
// that the sections' recursions overlap; the result equals running each
// section over the whole block in turn.
template <typename Section>
void runCascade(Section* sections, size_t count, float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    float x = samples[i];
    for (size_t k = 0; k < count; ++k) x = sections[k].step(x);
    samples[i] = x;
  }
}

// As runCascade for a count known when compiling: the sections run from a
// local copy that no sample store can alias, so their state stays in
// registers.
template <size_t N, typename Section>
void runCascadeFixed(Section* sections, float* samples, size_t n) {
  std::array<DirectFormSection, N> local;
  for (size_t k = 0; k < N; ++k) local[k] = sections[k];
  for (size_t i = 0; i < n; ++i) {
    float x = samples[i];
    for (size_t k = 0; k < N; ++k) x = local[k].step(x);
    samples[i] = x;
  }
  for (size_t k = 0; k < N; ++k) static_cast<DirectFormSection&>(sections[k]) = local[k];
}

// A shelving section, designed in double. Every coefficient is 1 until the
// first design.
struct ShelfSection : DirectFormSection {
  enum Kind { kLowShelf, kHighShelf };

  ShelfSection() { a0 = a1 = a2 = b0 = b1 = b2 = 1; }
  // Bilinear-transformed analog shelf at 48 kHz (gain in dB, both Qs).
  void design(Kind kind, double fc, double gain_db, double q1, double q2);

  int32_t sample_rate = 48000;
};

// Five shelves in a fixed order: low 80 Hz, low 20 Hz, high 3000, 8000 and
// 12000 Hz.
class EqualizerBank {
 public:
  // Designed for (0.3, 0.5) and ready.
  EqualizerBank();
  // 80 Hz: 8 x low dB, 20 Hz: -8 x low, 3000 Hz: 15 x high, 8000 Hz:
  // -15 x high, 12000 Hz: -7 dB. State is kept.
  void design(float low, float high);
  void run(float* samples, size_t n);
  const std::array<ShelfSection, 5>& sections() const { return sections_; }

 private:
  std::array<ShelfSection, 5> sections_;
  bool ready_ = false;
};

class HeadphoneEqualizer {
 public:
  HeadphoneEqualizer() = default;
  void setEnabled(bool enable) { enabled_.store(enable); }
  bool isEnabled() const { return enabled_.load(); }
  void setGains(float low, float high);
  // In place on a 48 kHz frame of 1 or 2 channels and at most 480 samples
  // per channel; -1 (frame unchanged) otherwise or while disabled.
  int process(rtc::AudioPcmFrame& frame);
  // Copies of the banks' sections.
  std::array<ShelfSection, 5> sectionsForTest(bool right);

 private:
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  // Guarded by mutex_:
  EqualizerBank left_;
  EqualizerBank right_;
  float left_buffer_[kBuiltinMaxFrameSamples] = {};
  float right_buffer_[kBuiltinMaxFrameSamples] = {};
};

class HeadphoneEqualizerFilter : public BuiltinAudioFilter {
 public:
  explicit HeadphoneEqualizerFilter(std::string name) : BuiltinAudioFilter(std::move(name)) {}

  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override;
  void setEnabled(bool enable) override { eq_.setEnabled(enable); }
  bool isEnabled() override { return eq_.isEnabled(); }
  // "parameter": JSON {"param1": low, "param2": high} (defaults 0);
  // "preset": a 32-bit integer (4 bytes, or its decimal text), 0x4000001
  // giving (-0.4, 0.5) and anything else (0, 0); any other key (0, 0).
  // 0; -1 for a null key or value.
  int setProperty(const char* key, const void* buf, int buf_size) override;

  HeadphoneEqualizer& equalizerForTest() { return eq_; }

 protected:
  ~HeadphoneEqualizerFilter() override = default;

 private:
  HeadphoneEqualizer eq_;
};

// One peaking band (Zoelzer's second-order peak filter at 48 kHz).
struct PeakingBand : DirectFormSection {
  PeakingBand(int frequency_hz, float q, float gain_db);

  int32_t frequency;
  float q;
  float gain;
};

class BiquadEqualizerFilter : public BuiltinAudioFilter {
 public:
  // The fixed bands: 4000 Hz Q 2 -4 dB, 7500 Hz Q 8 -4 dB, 8500 Hz Q 6
  // -4 dB, 9680 Hz Q 8 -4.9 dB.
  struct BandSpec {
    int frequency;
    float q;
    float gain;
  };
  static const std::array<BandSpec, 4> kBands;

  explicit BiquadEqualizerFilter(std::string name) : BuiltinAudioFilter(std::move(name)) {}

  // Disabled: copy and false. Otherwise false (out untouched) unless a
  // 48 kHz frame of 1 or 2 channels and at most 480 samples per channel.
  // The right bands exist only when the first enabled frame was stereo;
  // without them the right channel passes unchanged.
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override;
  void setEnabled(bool enable) override { enabled_.store(enable); }
  bool isEnabled() override { return enabled_.load(); }
  // 0 for non-null key and value, else -1.
  int setProperty(const char* key, const void* buf, int) override {
    return key != nullptr && buf != nullptr ? 0 : -1;
  }

  // Replaces the bands (both lists) with `bands`; for measurements.
  void setBandsForTest(const std::vector<BandSpec>& bands, bool stereo);
  size_t rightBandCountForTest() const { return right_.size(); }

 protected:
  ~BiquadEqualizerFilter() override = default;

 private:
  std::atomic<bool> enabled_{false};
  // Used on the audio thread only.
  bool bands_built_ = false;
  std::vector<PeakingBand> left_;
  std::vector<PeakingBand> right_;
  float left_buffer_[kBuiltinMaxFrameSamples] = {};
  float right_buffer_[kBuiltinMaxFrameSamples] = {};
};

// Never enabled and never changes audio: processFrame returns false without
// touching out.
class NoiseSuppressionPlaybackFilter : public BuiltinAudioFilter {
 public:
  explicit NoiseSuppressionPlaybackFilter(std::string name)
      : BuiltinAudioFilter(std::move(name)) {}

  bool processFrame(const rtc::AudioPcmFrame&, rtc::AudioPcmFrame&) override { return false; }
  int getPreferredSampleRate() override { return 0; }
  void setEnabled(bool) override {}
  bool isEnabled() override { return false; }
  int setProperty(const char*, const void*, int) override { return 0; }
  int getProperty(const char*, void*, int) override { return 0; }

 protected:
  ~NoiseSuppressionPlaybackFilter() override = default;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_BUILTIN_AUDIO_FILTERS_H
