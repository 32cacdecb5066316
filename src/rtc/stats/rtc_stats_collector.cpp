/*
 * Ties the engine's statistics collector to the common source registry for its lifetime and to the
 * engine globals through a factory.
 */
#include "rtc/stats/rtc_stats_collector.h"

namespace zorva::rtc {

EngineStatsCollector::EngineStatsCollector() { stats::installStatsSourceRegistry(this); }

// Uninstalled before the registries go, so no producer reaches them after.
EngineStatsCollector::~EngineStatsCollector() { stats::uninstallStatsSourceRegistry(this); }

std::unique_ptr<IRtcStatsCollector> createRtcStatsCollector() {
  return std::make_unique<EngineStatsCollector>();
}

void installRtcStatsCollector() {
  // Set first, so that the next call can already use this factory.
  RtcGlobals::setDefaultStatsCollectorFactory(&createRtcStatsCollector);
  RtcGlobals::instance().ensureStatsCollector();
}

report::RtcStatsCollector* engineStatsCollector() {
  // Gives null for a missing collector too.
  return dynamic_cast<report::RtcStatsCollector*>(RtcGlobals::instance().statsCollector());
}

}  // namespace zorva::rtc
