// The round-trip-time hub of a call: gathers the round-trip times that the
// RTP/RTCP modules report, keeps the largest and a smoothed average over the
// last 1.5 s, and hands both to the registered observers once a second and
// at once after each report. A process module on the xpal main queue.
//
// Threading: OnRttUpdate and LastAverageRtt from any thread; everything else
// on the main queue. Reports count only between StartProcess and
// StopProcess.
#ifndef ZP_WEBRTC_CALL_CALL_STATS_H
#define ZP_WEBRTC_CALL_CALL_STATS_H

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/call/rtt_stats.h"
#include "webrtc/modules/utility/process_module.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;

class CallStats final : public ProcessModule, public RttStats {
 public:
  // How long a report counts.
  static constexpr int64_t kRttWindowMs = 1500;
  // The period of the regular step.
  static constexpr int64_t kUpdateIntervalMs = 1000;

  // `clock` is not owned and outlives the object.
  explicit CallStats(Clock* clock);
  ~CallStats() override;

  // ProcessModule
  int64_t TimeUntilNextProcess() override;
  void Process() override;
  // Reports queued before a restart are dropped.
  void StartProcess() override;
  void StopProcess() override;

  // RttStats
  int64_t LastAverageRtt() const override;
  void OnRttUpdate(int64_t rtt_ms) override;

  // Both restart processing, so reports still queued are dropped. An
  // observer registered twice is notified once; null is ignored. Not owned:
  // an observer stays alive until removed. An observer may add or remove
  // observers (itself included) from OnRttStatsUpdate.
  void AddRttObserver(RttStatsObserver* observer);
  void RemoveRttObserver(RttStatsObserver* observer);

 private:
  struct RttReport {
    int64_t rtt_ms;
    int64_t time_ms;
  };

  Clock* const clock_;
  // Main queue only.
  int64_t last_process_time_ms_;
  int64_t max_rtt_ms_ = -1;
  std::vector<RttReport> reports_;  // oldest first
  std::vector<RttStatsObserver*> observers_;
  // Reused by each notification round, so that a step allocates nothing.
  std::vector<RttStatsObserver*> notifying_;

  mutable rtc::CriticalSection avg_rtt_crit_;
  int64_t avg_rtt_ms_ = -1;  // guarded by avg_rtt_crit_

  // The reference of the "OnRttUpdate" tasks; empty while stopped. Its id is
  // mirrored for the reporting threads, which never touch the holder.
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> report_ref_;
  std::atomic<xpal_ref_t> report_ref_id_{0};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_CALL_STATS_H
