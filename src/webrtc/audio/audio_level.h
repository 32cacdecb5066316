// The loudness meter that every voice channel, audio-processing proxy and
// audio node keeps: a coarse level 0..255 refreshed every eleventh 10 ms
// frame, the peak of the last period, and the energy and duration of all the
// audio seen. ComputeLevel runs on the owner's audio thread; every reader may
// be on another thread, so all members sit behind one lock.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_LEVEL_H
#define ZP_WEBRTC_AUDIO_AUDIO_LEVEL_H

#include <array>
#include <cstdint>

#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class AudioFrame;

class AudioLevel {
 public:
  // Level by peak / 128.
  static const std::array<uint8_t, 256>& levelTable();

  AudioLevel();
  AudioLevel(const AudioLevel&) = delete;
  AudioLevel& operator=(const AudioLevel&) = delete;

  // Takes one frame of `duration_s` seconds. A muted frame counts as silence
  // and still adds its duration.
  void ComputeLevel(const AudioFrame& frame, double duration_s);

  uint8_t Level() const;
  // The peak sample value taken at the last refresh.
  int16_t LevelFullRange() const;
  // Restarts the level measurement; the energy and duration totals stay.
  void Clear();
  double TotalEnergy() const;
  double TotalDuration() const;
  // smoothed = ((10 - weight) x smoothed + weight x Level()) / 10, integer
  // division; stored back and returned.
  int SmoothLevel(int& smoothed, int weight) const;

 private:
  rtc::CriticalSection lock_;
  // Guarded by lock_.
  int16_t peak_ = 0;
  int16_t count_ = 0;
  uint8_t level_ = 0;
  int16_t level_full_range_ = 0;
  double total_energy_ = 0.0;
  double total_duration_ = 0.0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_LEVEL_H
