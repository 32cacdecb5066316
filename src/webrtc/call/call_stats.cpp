#include "webrtc/call/call_stats.h"

#include <algorithm>
#include <limits>

#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal_closure.h"

namespace webrtc {
namespace {

// The smoothed average: 0.3 of the window's mean and 0.7 of the previous
// average, in single precision, truncated. Reports far beyond any real
// round trip must not overflow the conversion back to int64.
int64_t smoothedRtt(int64_t mean, int64_t prev) {
  const float avg = static_cast<float>(mean) * 0.3f + static_cast<float>(prev) * 0.7f;
  constexpr float kLimit = 9.2233715e18f;  // below 2^63, exactly representable
  if (avg >= kLimit) return std::numeric_limits<int64_t>::max();
  if (avg <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(avg);
}

}  // namespace

CallStats::CallStats(Clock* clock)
    : clock_(clock), last_process_time_ms_(clock->TimeInMilliseconds()) {}

CallStats::~CallStats() {
  // Both references die before the members the tasks touch.
  CallStats::StopProcess();
}

int64_t CallStats::TimeUntilNextProcess() {
  return last_process_time_ms_ + kUpdateIntervalMs - clock_->TimeInMilliseconds();
}

void CallStats::Process() {
  const int64_t now = clock_->TimeInMilliseconds();
  last_process_time_ms_ = now;
  const int64_t prev = LastAverageRtt();

  std::erase_if(reports_, [now](const RttReport& r) { return now - r.time_ms > kRttWindowMs; });

  max_rtt_ms_ = -1;
  int64_t avg = -1;
  if (!reports_.empty()) {
    __int128 sum = 0;  // exact for any count of any int64 values
    max_rtt_ms_ = reports_.front().rtt_ms;
    for (const RttReport& r : reports_) {
      sum += r.rtt_ms;
      max_rtt_ms_ = std::max(max_rtt_ms_, r.rtt_ms);
    }
    const auto mean = static_cast<int64_t>(sum / static_cast<__int128>(reports_.size()));
    avg = prev != -1 ? smoothedRtt(mean, prev) : mean;
  }
  {
    rtc::CritScope lock(&avg_rtt_crit_);
    avg_rtt_ms_ = avg;
  }
  if (max_rtt_ms_ < 0) return;

  // An observer may change the list from its callback: walk a copy, and skip
  // whoever was removed meanwhile.
  notifying_.assign(observers_.begin(), observers_.end());
  for (RttStatsObserver* observer : notifying_) {
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) continue;
    observer->OnRttStatsUpdate(avg, max_rtt_ms_);
  }
}

void CallStats::StartProcess() {
  report_ref_.reset(new zorva::base::XpalRefObject());
  report_ref_id_.store(report_ref_->refId(), std::memory_order_release);
  ProcessModule::StartProcess();
}

void CallStats::StopProcess() {
  report_ref_id_.store(0, std::memory_order_release);
  report_ref_.reset();
  ProcessModule::StopProcess();
}

int64_t CallStats::LastAverageRtt() const {
  rtc::CritScope lock(&avg_rtt_crit_);
  return avg_rtt_ms_;
}

void CallStats::OnRttUpdate(int64_t rtt_ms) {
  const int64_t now = clock_->TimeInMilliseconds();
  const xpal_ref_t ref = report_ref_id_.load(std::memory_order_acquire);
  if (ref == 0) return;
  // Always queued, never run inline; the capture fits the task's own
  // storage, so the report costs one queued task. A task whose reference
  // died meanwhile runs free-only.
  xpal_mpq_run_closure(xpal_mpq_main(), ref, "OnRttUpdate",
                       [this, rtt_ms, now](uint64_t, void* robj) {
                         if (zorva::base::isFreeOnly(robj)) return;
                         reports_.push_back({rtt_ms, now});
                         WakeUp();
                       });
}

void CallStats::AddRttObserver(RttStatsObserver* observer) {
  StopProcess();
  if (observer != nullptr &&
      std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
  StartProcess();
}

void CallStats::RemoveRttObserver(RttStatsObserver* observer) {
  StopProcess();
  std::erase(observers_, observer);
  StartProcess();
}

}  // namespace webrtc
