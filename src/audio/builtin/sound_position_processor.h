// Places a sound between left and right: a mono (or down-mixed) frame in, a
// stereo frame out. At 16 kHz the position is rendered with the per-degree
// direction filters of sound_position_table.h, at every other rate with a
// left and a right gain.
//
// Threading: any thread; pan, gain and processing are guarded by one mutex.
// No allocation per frame.
#ifndef ZP_AUDIO_BUILTIN_SOUND_POSITION_PROCESSOR_H
#define ZP_AUDIO_BUILTIN_SOUND_POSITION_PROCESSOR_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zorva/zorva_audio_filter.h"

namespace zorva::audio {

class SoundPositionProcessor {
 public:
  SoundPositionProcessor() = default;

  // pan in [-1, 1] (-1 left), gain a factor. Values are taken as given.
  void setParameters(float pan, float gain);
  // Copies in into out, then (unless pan is 0 and gain within 1 +- 0.01)
  // renders out as a stereo frame of in's length and rate, stamped with the
  // current time. A frame longer than a stereo frame holds (1920 samples per
  // channel) is rendered over its first 1920. Returns 0.
  int adapt(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out);

  // Stored for the owning filter only.
  void setEnabled(int enabled) { enabled_.store(enabled); }
  bool getEnabled() const { return enabled_.load() != 0; }

  float panForTest();
  float gainForTest();
  bool filterModeForTest();

 private:
  static constexpr int kHistory = 24;
  static constexpr size_t kMaxFrames = rtc::AudioPcmFrame::kMaxDataSizeSamples / 2;

  void render(int16_t* mono, size_t n, int sample_rate, int16_t* stereo);

  std::mutex mutex_;
  // Guarded by mutex_:
  float pan_ = 0.f;
  float gain_ = 1.f;
  bool filter_mode_ = false;
  int16_t history_[kHistory] = {};
  int16_t work_[kMaxFrames] = {};
  std::atomic<int> enabled_{0};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_SOUND_POSITION_PROCESSOR_H
