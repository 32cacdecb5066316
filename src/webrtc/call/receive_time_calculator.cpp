#include "webrtc/call/receive_time_calculator.h"

#include <cstdio>
#include <string>

#include "webrtc/rtc_base/logging.h"
#include "webrtc/voice_engine/field_trial.h"

namespace webrtc {

std::unique_ptr<ReceiveTimeCalculator> ReceiveTimeCalculator::CreateFromFieldTrial() {
  return CreateFromValue(FieldTrial::FindFullName(kTrialName));
}

std::unique_ptr<ReceiveTimeCalculator> ReceiveTimeCalculator::CreateFromTrialValueForTest(std::string_view value) {
  return CreateFromValue(value);
}

std::unique_ptr<ReceiveTimeCalculator> ReceiveTimeCalculator::CreateFromValue(std::string_view value) {
  if (value.rfind("Enabled", 0) != 0) return nullptr;
  const std::string text(value);
  int min_delta_ms = 0;
  int max_delta_diff_ms = 0;
  if (std::sscanf(text.c_str(), "Enabled,%d,%d", &min_delta_ms, &max_delta_diff_ms) != 2) {
    RTC_LOG(Warning, "Invalid number of parameters provided.");
    return nullptr;
  }
  return std::make_unique<ReceiveTimeCalculator>(int64_t{min_delta_ms} * 1000, int64_t{max_delta_diff_ms} * 1000);
}

ReceiveTimeCalculator::ReceiveTimeCalculator(int64_t min_delta_us, int64_t max_delta_diff_us)
    : min_delta_us_(min_delta_us), max_delta_diff_us_(max_delta_diff_us) {}

int64_t ReceiveTimeCalculator::ReconcileReceiveTimes(int64_t packet_time_us, int64_t safe_time_us) {
  if (!receive_time_offset_us_) {
    receive_time_offset_us_ = safe_time_us - packet_time_us;
  } else {
    const int64_t safe_delta = safe_time_us - last_safe_time_us_;
    const int64_t packet_delta = packet_time_us - last_packet_time_us_;
    const int64_t delta_diff = packet_delta - safe_delta;
    if (packet_delta < min_delta_us_ || delta_diff > max_delta_diff_us_) {
      RTC_LOG(Warning, "Received a clock jump of ", delta_diff, " resetting offset");
      receive_time_offset_us_ = safe_time_us - packet_time_us;
    }
  }
  last_packet_time_us_ = packet_time_us;
  last_safe_time_us_ = safe_time_us;
  return packet_time_us + *receive_time_offset_us_;
}

}  // namespace webrtc
