// The built-in formant filter: moves the spectral envelope of a voice up or
// down without changing its pitch. Each channel has one FormantChanger2,
// which works on 48 kHz audio in hops of 480 samples: a 960-sample Hann
// analysis frame, a cepstral envelope (40 coefficients) from a 1024-point
// real FFT, a per-bin gain that moves the envelope by the formant ratio, and
// a 50 % overlap-add. The output trails the input by one hop.
//
// Threading: each changer guards its parameters and processing with its own
// mutex, so properties may be set from any thread while frames run.
// No allocation per frame (buffers are made once, by prepare).
#ifndef ZP_AUDIO_BUILTIN_AUDIO_FILTER_FORMANT_H
#define ZP_AUDIO_BUILTIN_AUDIO_FILTER_FORMANT_H

#include <atomic>
#include <memory>
#include <mutex>

#include "audio/builtin/builtin_audio_filter.h"

namespace webrtc {
class SimdFft;
}  // namespace webrtc

namespace zorva::audio {

class FormantChanger2 {
 public:
  static constexpr int kHop = 480;
  static constexpr int kWindow = 960;
  static constexpr int kFftSize = 1024;

  FormantChanger2();
  ~FormantChanger2();
  FormantChanger2(const FormantChanger2&) = delete;
  FormantChanger2& operator=(const FormantChanger2&) = delete;

  // Percent; 100 applies the envelope move fully, 0 not at all. Returns 0.
  int SetFormantStress(int stress);
  // > 1 raises the formants. Returns 0.
  int SetFormantRatio(float ratio);
  // Makes the buffers and the FFT (once) and restarts the overlap-add.
  void prepare();
  bool prepared();
  // Stored only while the can-enable flag is set.
  void setEnabled(bool enable);
  bool isEnabled();
  void setCanEnable(bool can_enable);
  // One hop of a one-channel 48 kHz frame, from in into out (which may be
  // the same frame). 0; -1 when not prepared, at another rate, or for a
  // frame of another length than 480 samples. Disabled: 0, out untouched.
  int process(const int16_t* in, size_t samples, int sample_rate, int16_t* out);

 private:
  struct Buffers;

  void frameStep(float* hop);
  void formantChange();

  std::mutex mutex_;
  // Guarded by mutex_:
  float ratio_ = 1.f;
  int lifter_ = 40;
  int stress_ = 100;
  int frames_done_ = 0;
  bool enabled_ = false;
  bool can_enable_ = true;
  std::unique_ptr<Buffers> buffers_;
};

class AudioFilterFormant : public BuiltinAudioFilter {
 public:
  explicit AudioFilterFormant(std::string name);

  // Disabled: copy and false. Otherwise one or two channels of exactly 480
  // samples at 48 kHz; any other frame gives false with out a copy of in.
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override;
  void setEnabled(bool enable) override;
  // Both changers enabled.
  bool isEnabled() override;
  // "parameter": JSON {"param1": stress (int), "param2": formant}. Without
  // "param1" (or with -2) the result is -1 unless "param2" is given, whose
  // SetFormant result then stands; a formant switches the filter on. -1 for
  // a null key or value and any other key.
  int setProperty(const char* key, const void* buf, int buf_size) override;

  int SetFormantStress(int stress);
  // Ratio 2^(2 x formant) on both changers, which are enabled. Returns 0.
  int SetFormant(double formant);

 protected:
  ~AudioFilterFormant() override;

 private:
  void prepareOnce();

  FormantChanger2 left_;
  FormantChanger2 right_;
  std::atomic<bool> prepared_{false};
  // Used on the audio thread only.
  int16_t right_work_[FormantChanger2::kHop] = {};
  int16_t left_work_[FormantChanger2::kHop] = {};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_AUDIO_FILTER_FORMANT_H
