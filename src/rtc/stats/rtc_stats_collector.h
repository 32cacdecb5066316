// The engine's statistics collector: the report side's RtcStatsCollector
// under the engine globals' interface, so that RtcGlobals (which cannot name
// the report library) makes, starts, stops and keeps it, and every statistics
// source of the engine reaches the one collector of the running service.
//
// Threading: as report::RtcStatsCollector; the globals call start and stop on
// the main queue.
#ifndef ZP_RTC_STATS_RTC_STATS_COLLECTOR_H
#define ZP_RTC_STATS_RTC_STATS_COLLECTOR_H

#include <memory>

#include "report/stats/rtc_stats_collector.h"
#include "service/globals/rtc_globals.h"

namespace zorva::rtc {

// The engine's collector is also where the producers below the call layer
// (the audio engine, its streams and tracks) register: it installs itself in
// the common statistics slot for its life.
class EngineStatsCollector final : public IRtcStatsCollector, public report::RtcStatsCollector {
 public:
  EngineStatsCollector();
  ~EngineStatsCollector() override;
  EngineStatsCollector(const EngineStatsCollector&) = delete;
  EngineStatsCollector& operator=(const EngineStatsCollector&) = delete;

  // IRtcStatsCollector (and the collector's own start and stop)
  void start() override { report::RtcStatsCollector::start(); }
  void stop() override { report::RtcStatsCollector::stop(); }
};

// A collector for the engine globals' statistics member.
std::unique_ptr<IRtcStatsCollector> createRtcStatsCollector();
// Makes it the engine globals' default collector and, while the service
// runs, installs one now when there is none. Main queue.
void installRtcStatsCollector();
// The collector of the engine globals, or null (no service, or the globals
// hold a collector of another kind). Read it at each use: initService
// replaces the collector, so a pointer kept across services may dangle.
// Main queue.
report::RtcStatsCollector* engineStatsCollector();

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_RTC_STATS_COLLECTOR_H
