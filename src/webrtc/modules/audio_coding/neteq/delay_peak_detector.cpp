#include "webrtc/modules/audio_coding/neteq/delay_peak_detector.h"

#include <algorithm>

namespace webrtc::neteq0 {

DelayPeakDetector::DelayPeakDetector(const TickTimer* tick_timer) : tick_timer_(tick_timer) {}
DelayPeakDetector::~DelayPeakDetector() = default;

void DelayPeakDetector::Reset() {
  peak_period_stopwatch_.reset();
  peak_found_ = false;
  peak_history_.clear();
}

void DelayPeakDetector::SetPacketAudioLength(int length_ms) {
  if (length_ms > 0) {
    peak_detection_threshold_ = 78 / length_ms;
    if (frame_length_change_experiment_) peak_detection_threshold_ = std::max(2, peak_detection_threshold_);
  }
  if (frame_length_change_experiment_) peak_history_.clear();
}

int DelayPeakDetector::MaxPeakHeight() const {
  int max_height = -1;
  for (const Peak& p : peak_history_) max_height = std::max(max_height, p.peak_height_packets);
  return max_height;
}

int DelayPeakDetector::SecondMaxPeakHeight() const {
  int max_height = -1;
  int second = -1;
  for (const Peak& p : peak_history_) {
    if (p.peak_height_packets > max_height) {
      second = max_height;
      max_height = p.peak_height_packets;
    } else if (p.peak_height_packets < max_height && p.peak_height_packets > second) {
      second = p.peak_height_packets;
    }
  }
  return second >= 0 ? second : max_height;
}

uint64_t DelayPeakDetector::MaxPeakPeriod() const {
  uint64_t max_period = 0;
  for (const Peak& p : peak_history_) max_period = std::max(max_period, p.period_ms);
  return max_period;
}

bool DelayPeakDetector::Update(int inter_arrival_time, int target_level) {
  if (inter_arrival_time > target_level + peak_detection_threshold_ ||
      inter_arrival_time > 2 * target_level) {
    if (!peak_period_stopwatch_) {
      peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
    } else if (peak_period_stopwatch_->ElapsedMs() > 0) {
      const uint64_t elapsed = peak_period_stopwatch_->ElapsedMs();
      if (elapsed <= kMaxPeakPeriodMs) {
        peak_history_.push_back(Peak{elapsed, inter_arrival_time});
        while (peak_history_.size() > kMaxNumPeaks) peak_history_.pop_front();
        peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      } else if (elapsed <= kResetPeriodMs) {
        peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      } else {
        Reset();
      }
    }
  }
  return CheckPeakConditions();
}

bool DelayPeakDetector::CheckPeakConditions() {
  if (peak_history_.size() >= 2 && peak_period_stopwatch_) {
    peak_found_ = peak_period_stopwatch_->ElapsedMs() <= 2 * MaxPeakPeriod();
  } else {
    peak_found_ = false;
  }
  return peak_found_;
}

}  // namespace webrtc::neteq0
