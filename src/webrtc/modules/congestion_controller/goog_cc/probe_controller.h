// Decides when the pacer sends probe clusters and at what rates: 3x and 6x
// the start rate at first, twice each good result while results keep
// rising, the new maximum when it grows, a share of the old rate after a
// large drop and (when enabled) periodically in application-limited
// periods. Rates in bps, times in engine ms. Not thread-safe; owned by the
// network controller.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_PROBE_CONTROLLER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_PROBE_CONTROLLER_H

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

class ProbeController {
 public:
  enum class State { kInit, kWaitingForProbingResult, kProbingComplete };

  ProbeController();

  std::vector<ProbeClusterConfig> SetBitrates(int64_t min_bitrate_bps, int64_t start_bitrate_bps,
                                              int64_t max_bitrate_bps, int64_t at_time_ms);
  // The largest total the streams may be given; probes up to it once.
  std::vector<ProbeClusterConfig> OnMaxTotalAllocatedBitrate(int64_t max_total_allocated_bitrate, int64_t at_time_ms);
  std::vector<ProbeClusterConfig> OnNetworkAvailability(bool network_available, Timestamp at_time);
  std::vector<ProbeClusterConfig> SetEstimatedBitrate(int64_t bitrate_bps, int64_t at_time_ms);
  void EnablePeriodicAlrProbing(bool enable) { enable_periodic_alr_probing_ = enable; }
  void SetAlrStartTimeMs(std::optional<int64_t> alr_start_time) { alr_start_time_ms_ = alr_start_time; }
  void SetAlrEndedTimeMs(int64_t alr_end_time) { alr_end_time_ms_ = alr_end_time; }
  // Probes back towards the rate before a large drop, when allowed.
  std::vector<ProbeClusterConfig> RequestProbe(int64_t at_time_ms);
  void Reset(int64_t at_time_ms);
  std::vector<ProbeClusterConfig> Process(int64_t at_time_ms);

  State state_for_test() const { return state_; }
  int64_t min_bitrate_to_probe_further_for_test() const { return min_bitrate_to_probe_further_bps_; }

 private:
  std::vector<ProbeClusterConfig> InitiateExponentialProbing(int64_t at_time_ms);
  std::vector<ProbeClusterConfig> InitiateProbing(int64_t now_ms, std::initializer_list<int64_t> bitrates_to_probe,
                                                  bool probe_further);

  bool network_available_ = true;
  State state_ = State::kInit;
  int64_t min_bitrate_to_probe_further_bps_ = 0;
  int64_t time_last_probing_initiated_ms_ = 0;
  int64_t estimated_bitrate_bps_ = 0;
  int64_t start_bitrate_bps_ = 0;
  int64_t max_bitrate_bps_ = 0;
  int64_t last_bwe_drop_probing_time_ms_ = 0;
  std::optional<int64_t> alr_start_time_ms_;
  std::optional<int64_t> alr_end_time_ms_;
  bool enable_periodic_alr_probing_ = false;
  int64_t time_of_last_large_drop_ms_ = 0;
  int64_t bitrate_before_last_large_drop_bps_ = 0;
  int64_t max_total_allocated_bitrate_ = 0;
  const bool in_rapid_recovery_experiment_ = false;
  bool mid_call_probing_waiting_for_result_ = false;
  int64_t mid_call_probing_bitrate_bps_ = 0;
  int64_t mid_call_probing_success_threshold_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_PROBE_CONTROLLER_H
