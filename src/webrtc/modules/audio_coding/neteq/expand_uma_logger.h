// Reports the share of concealed samples to an enumeration histogram (0 to
// 100 percent) once per logging period, measured on the jitter buffer's tick
// timer. A counter that goes backwards or a change of sample rate restarts
// the reference without reporting. Both generations use it. The tick timer
// is borrowed and must outlive the logger. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_UMA_LOGGER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_UMA_LOGGER_H

#include <cstdint>
#include <optional>
#include <string>

#include "webrtc/modules/audio_coding/neteq/tick_timer.h"

namespace webrtc::neteq_shared {

class ExpandUmaLogger {
 public:
  ExpandUmaLogger(std::string uma_name, int logging_period_s, const TickTimer* tick_timer);
  ~ExpandUmaLogger();
  ExpandUmaLogger(const ExpandUmaLogger&) = delete;
  ExpandUmaLogger& operator=(const ExpandUmaLogger&) = delete;

  // `samples` is the running count of concealed samples at `sample_rate_hz`.
  void UpdateSampleCounter(uint64_t samples, int sample_rate_hz);

 private:
  const std::string uma_name_;
  const int logging_period_s_;
  const TickTimer& tick_timer_;
  // The logging period runs from this tick; kept as a number so that a new
  // period allocates nothing.
  uint64_t period_start_tick_;
  std::optional<uint64_t> last_logged_value_;
  uint64_t last_value_ = 0;
  int sample_rate_hz_ = 0;
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::ExpandUmaLogger;
}  // namespace webrtc::neteq0
namespace webrtc::neteq1 {
using neteq_shared::ExpandUmaLogger;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_UMA_LOGGER_H
