// Generation 1's buffer level filter: the level in samples.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_BUFFER_LEVEL_FILTER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_BUFFER_LEVEL_FILTER_H

#include <cstddef>
#include <cstdint>

#include "webrtc/modules/audio_coding/neteq/buffer_level_filter_base.h"

namespace webrtc::neteq1 {

class BufferLevelFilter : public neteq_shared::BufferLevelFilterBase {
 public:
  virtual void Update(size_t buffer_size_samples, int time_stretched_samples);
  // Target in ms: 251 up to 20, 252 up to 60, 253 up to 140, else 254.
  virtual void SetTargetBufferLevel(int target_buffer_level_ms);
  // Samples, rounded.
  virtual int filtered_current_level() const {
    return static_cast<int>((static_cast<int64_t>(filtered_current_level_) + 128) >> 8);
  }
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_BUFFER_LEVEL_FILTER_H
