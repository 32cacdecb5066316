// The process-wide statistics collector: the calls' statistics register with
// it, and while it is started a 2000 ms main-queue timer takes every
// registered call's counter set, keeping the previous and the new one.
// Reporting the sets is the report subsystem's.
//
// Threading: registration from the main queue; the sets and the registry are
// guarded by the collector's mutex, and takeCounters runs under it.
#ifndef ZP_RTC_STATS_RTC_STATS_COLLECTOR_H
#define ZP_RTC_STATS_RTC_STATS_COLLECTOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rtc/stats/call_counters.h"
#include "rtc/stats/call_stats_host.h"
#include "service/globals/rtc_globals.h"

namespace zorva::rtc {

class CallStatistics;
class CallTimer;

class RtcStatsCollector : public IRtcStatsCollector {
 public:
  static constexpr uint32_t kIntervalMs = 2000;
  using TimerFactory =
      std::function<std::unique_ptr<CallTimer>(std::function<void()> callback, uint32_t ms)>;

  // Default factory: a main-queue timer.
  explicit RtcStatsCollector(TimerFactory timers = {});
  ~RtcStatsCollector() override;

  // IRtcStatsCollector
  void start() override;
  void stop() override;

  void registerCallStatistics(CallStatistics* stats);
  void unregisterCallStatistics(CallStatistics* stats);
  // One collection: takes every registered call's counters.
  void collect();

  // The snapshot of a call that ended, and a peer that left a call: kept
  // for the statistics dump (the latest of each).
  void onCallEnded(const CallInfoSnapshot& snapshot);
  void onPeerOffline(uint32_t uid);
  std::optional<CallInfoSnapshot> lastEndedCall() const;
  std::optional<uint32_t> lastOfflinePeer() const;

  size_t registeredCount() const;
  // (previous, new) of a registered call; nothing when it is not registered.
  std::optional<std::pair<CallCounters, CallCounters>> sets(const CallStatistics* stats) const;

 private:
  struct Entry {
    CallCounters previous;
    CallCounters latest;
  };
  TimerFactory timers_;
  mutable std::mutex mu_;
  std::map<CallStatistics*, Entry, std::less<>> calls_;  // guarded by mu_
  std::unique_ptr<CallTimer> timer_;              // main queue
  std::optional<CallInfoSnapshot> lastEndedCall_;  // guarded by mu_
  std::optional<uint32_t> lastOfflinePeer_;        // guarded by mu_
};

// A collector for the engine globals' statistics member.
std::unique_ptr<IRtcStatsCollector> createRtcStatsCollector();
// Makes it the engine globals' default collector and, while the service
// runs, installs one now when there is none. Main queue.
void installRtcStatsCollector();

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_RTC_STATS_COLLECTOR_H
