// The buffer level filter both generations share: an exponential smoothing
// of the buffered amount in Q8, whose factor the target level sets. The
// generations differ in units (packets or samples) and factor thresholds.
// No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BUFFER_LEVEL_FILTER_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BUFFER_LEVEL_FILTER_BASE_H

#include <cstdint>

namespace webrtc::neteq_shared {

class BufferLevelFilterBase {
 public:
  virtual ~BufferLevelFilterBase() = default;

  virtual void Reset() {
    filtered_current_level_ = 0;
    level_factor_ = 253;
  }
  // Sets the level to `buffer_size` without smoothing (after a flush).
  virtual void SetFilteredBufferLevel(int buffer_size) { filtered_current_level_ = buffer_size * 256; }
  int level_factor() const { return level_factor_; }

 protected:
  // (factor x level) >> 8 + (256 - factor) x size - correction, never
  // below 0, in 64 bits and saturated to int.
  void Smooth(int64_t buffer_size, int64_t correction_q8);

  int level_factor_ = 253;
  int filtered_current_level_ = 0;  // Q8
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BUFFER_LEVEL_FILTER_BASE_H
