/*
 * Smooths the buffer level in Q8 for both generations. Each Update converts the time-stretched
 * samples into the unit of its level, packets or samples, and hands them to Smooth as a
 * correction; SetTargetBufferLevel picks the weight that later updates give to the old level.
 */
#include "webrtc/modules/audio_coding/neteq/buffer_level_filter.h"

#include <algorithm>
#include <limits>

#include "webrtc/modules/audio_coding/neteq-new/buffer_level_filter.h"

namespace webrtc::neteq_shared {

void BufferLevelFilterBase::Smooth(int64_t buffer_size, int64_t correction_q8) {
  // The weights add up to 256, so an unscaled buffer size yields a Q8 term. With factor 253, a
  // level of 2560 (10.0) and a size of 20, the result is 2530 + 60 = 2590, about 10.1.
  const int64_t level = ((static_cast<int64_t>(level_factor_) * filtered_current_level_) >> 8) +
                        (256 - level_factor_) * buffer_size - correction_q8;
  filtered_current_level_ =
      static_cast<int>(std::clamp<int64_t>(level, 0, std::numeric_limits<int>::max()));
}

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {

void BufferLevelFilter::Update(size_t buffer_size_packets, int time_stretched_samples,
                               size_t packet_len_samples) {
  int64_t correction = 0;
  if (time_stretched_samples != 0 && packet_len_samples > 0) {
    // 160 stretched samples with packets of 320 give 128, half a packet in Q8.
    correction = (static_cast<int64_t>(time_stretched_samples) << 8) / static_cast<int64_t>(packet_len_samples);
  }
  Smooth(static_cast<int64_t>(std::min<size_t>(buffer_size_packets, 1u << 30)), correction);
}

void BufferLevelFilter::SetTargetBufferLevel(int target_buffer_level) {
  if (target_buffer_level <= 1) {
    // A new reading counts for 5/256 here and 2/256 at factor 254, so higher targets follow
    // changes more slowly.
    level_factor_ = 251;
  } else if (target_buffer_level <= 3) {
    level_factor_ = 252;
  } else if (target_buffer_level <= 7) {
    level_factor_ = 253;
  } else {
    level_factor_ = 254;
  }
}

}  // namespace webrtc::neteq0

namespace webrtc::neteq1 {

void BufferLevelFilter::Update(size_t buffer_size_samples, int time_stretched_samples) {
  Smooth(static_cast<int64_t>(std::min<size_t>(buffer_size_samples, 1u << 30)),
         static_cast<int64_t>(time_stretched_samples) * 256);
}

void BufferLevelFilter::SetTargetBufferLevel(int target_buffer_level_ms) {
  if (target_buffer_level_ms <= 20) {
    level_factor_ = 251;
  } else if (target_buffer_level_ms <= 60) {
    level_factor_ = 252;
  } else if (target_buffer_level_ms <= 140) {
    level_factor_ = 253;
  } else {
    level_factor_ = 254;
  }
}

}  // namespace webrtc::neteq1
