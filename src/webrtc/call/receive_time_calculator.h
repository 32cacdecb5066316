// Corrects packet arrival times for jumps of the packet clock: keeps an
// offset to a safe, monotonic reference time and re-anchors it whenever the
// packet clock moves implausibly, so that bandwidth estimation sees smooth
// arrival times. Exists only under its trial. One thread.
#ifndef ZP_WEBRTC_CALL_RECEIVE_TIME_CALCULATOR_H
#define ZP_WEBRTC_CALL_RECEIVE_TIME_CALCULATOR_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace webrtc {

class ReceiveTimeCalculator {
 public:
  static constexpr char kTrialName[] = "WebRTC-BweReceiveTimeCorrection";

  // Null unless the trial's value is "Enabled,<min_delta_ms>,<max_delta_diff_ms>".
  static std::unique_ptr<ReceiveTimeCalculator> CreateFromFieldTrial();
  // The same from a given trial value.
  static std::unique_ptr<ReceiveTimeCalculator> CreateFromTrialValueForTest(std::string_view value);

  ReceiveTimeCalculator(int64_t min_delta_us, int64_t max_delta_diff_us);

  // The corrected receive time in µs: the first call returns `safe_time_us`.
  int64_t ReconcileReceiveTimes(int64_t packet_time_us, int64_t safe_time_us);

 private:
  static std::unique_ptr<ReceiveTimeCalculator> CreateFromValue(std::string_view value);

  const int64_t min_delta_us_;
  const int64_t max_delta_diff_us_;
  std::optional<int64_t> receive_time_offset_us_;
  int64_t last_packet_time_us_ = 0;
  int64_t last_safe_time_us_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_RECEIVE_TIME_CALCULATOR_H
