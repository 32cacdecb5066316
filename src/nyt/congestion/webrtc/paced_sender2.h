// The small pacer of the sender types 4-6: no queue, only an answer to
// "may I send now?" (0) or "wait 5 ms" (5), from a byte budget refilled at
// the pacing rate and from the congestion window. Times in ms.
#ifndef ZP_NYT_CONGESTION_WEBRTC_PACED_SENDER2_H
#define ZP_NYT_CONGESTION_WEBRTC_PACED_SENDER2_H

#include <cstdint>

namespace zorva::nyt::webrtc {

// Bytes that may be sent: refilled per interval, never accumulating beyond
// one interval's worth, allowed into debt down to half a second.
class IntervalBudget {
 public:
  explicit IntervalBudget(int32_t initial_target_rate_kbps = 0);

  void set_target_rate_kbps(int32_t target_rate_kbps);
  void IncreaseBudget(int64_t delta_time_ms);
  void UseBudget(uint64_t bytes);
  // Never negative.
  int32_t bytes_remaining() const;

  int32_t target_rate_kbps() const { return target_rate_kbps_; }
  int32_t max_bytes_in_budget() const { return max_bytes_in_budget_; }
  // May be negative: the debt.
  int32_t raw_bytes_remaining() const { return bytes_remaining_; }

 private:
  int32_t target_rate_kbps_ = 0;
  int32_t max_bytes_in_budget_ = 0;
  int32_t bytes_remaining_ = 0;
};

class PacedSender2 {
 public:
  static constexpr int64_t kMinProcessIntervalMs = 5;
  static constexpr int64_t kMaxIntervalMs = 2000;

  explicit PacedSender2(int64_t now_ms);

  // The padding rate has no effect on sending decisions.
  void SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps);
  // -1: no window.
  void SetCongestionWindow(int64_t bytes) { congestion_window_bytes_ = bytes; }
  void UpdateOutstandingData(int64_t bytes) { outstanding_bytes_ = bytes; }
  void OnPacketSent(int64_t now_ms, uint64_t bytes);
  // 0: send now; 5: wait.
  int32_t TimeUntilNextProcess(int64_t now_ms);

  const IntervalBudget& media_budget() const { return media_budget_; }
  uint32_t pacing_bitrate_kbps() const { return pacing_bitrate_kbps_; }
  int64_t congestion_window_bytes() const { return congestion_window_bytes_; }
  int64_t outstanding_bytes() const { return outstanding_bytes_; }

 private:
  IntervalBudget media_budget_;
  uint32_t pacing_bitrate_kbps_ = 0;
  int64_t time_last_process_ms_;
  int64_t congestion_window_bytes_ = -1;
  int64_t outstanding_bytes_ = 0;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_PACED_SENDER2_H
