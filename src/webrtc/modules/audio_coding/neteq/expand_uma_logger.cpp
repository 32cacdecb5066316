#include "webrtc/modules/audio_coding/neteq/expand_uma_logger.h"

#include "webrtc/voice_engine/metrics.h"

namespace webrtc::neteq_shared {

namespace {
uint64_t ExpandUmaTicks(int logging_period_s, const TickTimer& tick_timer) {
  return static_cast<uint64_t>(1000 * logging_period_s / tick_timer.ms_per_tick());
}
}  // namespace

ExpandUmaLogger::ExpandUmaLogger(std::string uma_name, int logging_period_s,
                                 const TickTimer* tick_timer)
    : uma_name_(std::move(uma_name)),
      logging_period_s_(logging_period_s),
      tick_timer_(*tick_timer),
      period_start_tick_(tick_timer_.ticks()) {}

ExpandUmaLogger::~ExpandUmaLogger() = default;

void ExpandUmaLogger::UpdateSampleCounter(uint64_t samples, int sample_rate_hz) {
  if ((last_logged_value_ && *last_logged_value_ > samples) || sample_rate_hz_ != sample_rate_hz) {
    last_logged_value_ = samples;
  }
  last_value_ = samples;
  sample_rate_hz_ = sample_rate_hz;
  if (!last_logged_value_) last_logged_value_ = samples;
  if (tick_timer_.ticks() - period_start_tick_ < ExpandUmaTicks(logging_period_s_, tick_timer_)) {
    return;
  }
  const uint64_t diff = last_value_ - *last_logged_value_;
  last_logged_value_ = last_value_;
  const int64_t denominator = int64_t{sample_rate_hz} * logging_period_s_;
  if (denominator > 0) {
    const int rate_percent = static_cast<int>(100 * diff / static_cast<uint64_t>(denominator));
    RtcHistogram::Add(RtcHistogramMap::GetEnumerationHistogram(uma_name_, 101), rate_percent);
  }
  period_start_tick_ = tick_timer_.ticks();
}

}  // namespace webrtc::neteq_shared
