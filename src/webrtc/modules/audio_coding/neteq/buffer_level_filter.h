// Generation 0's buffer level filter: the level in packets (Q8).
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BUFFER_LEVEL_FILTER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BUFFER_LEVEL_FILTER_H

#include <cstddef>

#include "webrtc/modules/audio_coding/neteq/buffer_level_filter_base.h"

namespace webrtc::neteq0 {

class BufferLevelFilter : public neteq_shared::BufferLevelFilterBase {
 public:
  // `time_stretched_samples` removed by time stretching come off the level
  // as packets of `packet_len_samples` (ignored while that is 0).
  virtual void Update(size_t buffer_size_packets, int time_stretched_samples, size_t packet_len_samples);
  // Target in packets: 251 up to 1, 252 up to 3, 253 up to 7, else 254.
  virtual void SetTargetBufferLevel(int target_buffer_level);
  // Q8 packets.
  virtual int filtered_current_level() const { return filtered_current_level_; }
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BUFFER_LEVEL_FILTER_H
