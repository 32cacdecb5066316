// A sliding-window rate meter: counts added per millisecond, reported as a
// rate over the window scaled to the wanted unit (scale 8000 turns bytes per
// millisecond into bits per second). Time is an argument in milliseconds; no
// lock: its owner guards it.
#ifndef ZP_WEBRTC_RTC_BASE_RATE_STATISTICS_H
#define ZP_WEBRTC_RTC_BASE_RATE_STATISTICS_H

#include <cstdint>
#include <memory>
#include <optional>

namespace webrtc {

class RateStatistics {
 public:
  // `max_window_ms` buckets of one millisecond each; a window below 1 ms is
  // taken as 1 ms.
  RateStatistics(int64_t max_window_ms, float scale);
  RateStatistics(const RateStatistics&) = delete;
  RateStatistics& operator=(const RateStatistics&) = delete;

  // Adds `count` at `now_ms`; a time before the oldest kept time is ignored.
  void Update(uint64_t count, int64_t now_ms);
  // The rate over the current window ending at `now_ms`; nothing without
  // samples in it, for a window of no length, or for a single sample that
  // does not yet span the whole window. The low 32 bits of the rounded rate.
  std::optional<uint32_t> Rate(int64_t now_ms);
  // False (and nothing changes) for a window of 0 or less or above the
  // maximum.
  bool SetWindowSize(int64_t window_ms, int64_t now_ms);

 private:
  struct Bucket {
    uint64_t sum;
    uint64_t samples;
  };
  void EraseOld(int64_t now_ms);

  std::unique_ptr<Bucket[]> buckets_;
  uint64_t accumulated_count_ = 0;
  uint64_t num_samples_ = 0;
  int64_t oldest_time_;  // -max_window_ms_: no data yet
  uint32_t oldest_index_ = 0;
  const float scale_;
  const int64_t max_window_ms_;
  int64_t current_window_ms_;
  bool has_data_ = false;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_RTC_BASE_RATE_STATISTICS_H
