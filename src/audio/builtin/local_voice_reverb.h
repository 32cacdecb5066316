// The built-in reverb: a plate reverberator after Dattorro's "Effect Design,
// Part 1" (1997): a bandwidth filter, four input diffusers, a two-sided tank
// with a modulated allpass, damping and decay, fourteen output taps, then a
// delayed wet path mixed with the dry signal. Only the left input feeds the
// tank.
//
// Parameters (setParameter index: clamp, effect):
//   0: -20..10, dry gain 0.9 (p + 20) / 30;   1: -20..10, wet gain 0.4 (p + 20) / 30;
//   2: 0..100, bandwidth p / 100, damping 1 - bandwidth;
//   3: 0..200, wet delay 20 p samples;        4: 1..100, decay p / 150.
// Every parameter or rate change rebuilds the lines, which cuts the tail.
//
// Threading: one mutex guards parameters and processing. Frames hold at
// most 480 samples per channel; no allocation per frame.
#ifndef ZP_AUDIO_BUILTIN_LOCAL_VOICE_REVERB_H
#define ZP_AUDIO_BUILTIN_LOCAL_VOICE_REVERB_H

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "audio/builtin/builtin_audio_filter.h"

namespace zorva::audio {

class LocalVoiceReverb {
 public:
  LocalVoiceReverb() = default;

  void setEnabled(bool enable) { enabled_.store(enable); }
  bool isEnabled() const { return enabled_.load(); }
  void init(int sample_rate, int channels);
  bool initialised();
  // Indices outside 0..4 are ignored; values are clamped.
  void setParameter(int index, int value);
  void setSampleRate(int sample_rate);
  // 0 (disabled: out untouched); -1 for a frame not at 48 kHz, of other than
  // 1 or 2 channels, or of more than 480 samples per channel.
  int process(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out);

  float parameterForTest(int index);
  int wetDelayForTest();
  std::vector<uint16_t> lfoOffsetsForTest();

 private:
  // A delay of `delay` samples in a circular buffer of delay + 1.
  struct Line {
    std::vector<float> buffer;
    size_t write = 0;
    size_t read = 1;

    void reset(size_t size);
    float tap() const { return buffer[read]; }
    void push(float v) {
      buffer[write] = v;
      if (++write == buffer.size()) write = 0;
      if (++read == buffer.size()) read = 0;
    }
    float delay(float v) {
      const float d = tap();
      push(v);
      return d;
    }
  };

  void initLocked(int sample_rate, int channels);
  void applyParameters();
  void runPlate(float* left, float* right, size_t n);
  float allpass(Line& line, float in, float g);
  float modulatedAllpass(Line& line, float in, float g);
  uint16_t lfoOffset(int phase) const;

  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  // Guarded by mutex_:
  bool initialised_ = false;
  int fs_ = 48000;
  int channels_ = 1;
  std::vector<float> params_;
  int scale_ = 1;
  float input_diffusion1_ = 0.75f, input_diffusion2_ = 0.625f;
  float decay_diffusion1_ = 0.7f, decay_diffusion2_ = 0.5f;
  float bandwidth_ = 0.f, damping_ = 1.f, decay_ = 0.5f;
  float dry_gain_ = 0.f, wet_gain_ = 0.f;
  int wet_delay_ = 0;
  int excursion_ = 8;
  int lfo_period_ = 48000;
  int lfo_phase_ = 0;
  // The modulated allpass's read offset for each LFO phase, made with the
  // lines (empty for periods too long to tabulate).
  std::vector<uint16_t> lfo_offsets_;
  float feedback_left_ = 0.f, feedback_right_ = 0.f;
  float bandwidth_state_ = 0.f, damping_left_ = 0.f, damping_right_ = 0.f;
  std::array<Line, 4> diffusers_;
  std::array<Line, 4> left_tank_;   // modulated allpass, delay, allpass, delay
  std::array<Line, 4> right_tank_;
  // The output taps read six tank signals (A, B, C, D, E', F) through
  // delays; each signal keeps one history as long as its longest tap.
  std::array<Line, 6> tap_histories_;
  std::array<size_t, 14> tap_delays_ = {};  // the left output's seven, then the right's
  std::vector<float> dry_left_, dry_right_;
  std::vector<float> wet_left_, wet_right_;  // wet delay + one frame each
  std::vector<float> work_left_, work_right_;
};

class LocalVoiceReverbFilter : public BuiltinAudioFilter {
 public:
  explicit LocalVoiceReverbFilter(std::string name) : BuiltinAudioFilter(std::move(name)) {}

  // Disabled: copy and false. Otherwise the reverb's result (true for 0);
  // on failure out is a copy of in.
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override;
  void setEnabled(bool enable) override { reverb_.setEnabled(enable); }
  bool isEnabled() override { return reverb_.isEnabled(); }
  // "parameter": JSON {"param1": index, "param2": value} (integers, default
  // 0). 0; -1 for a null key or value or any other key.
  int setProperty(const char* key, const void* buf, int buf_size) override;

  LocalVoiceReverb& reverbForTest() { return reverb_; }

 protected:
  ~LocalVoiceReverbFilter() override = default;

 private:
  void initialiseOnce();

  LocalVoiceReverb reverb_;
  std::once_flag initialised_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_LOCAL_VOICE_REVERB_H
