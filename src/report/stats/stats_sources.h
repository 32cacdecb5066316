// The statistics sources and their readings, as the report library names
// them (they are declared at the common layer, where the producers below
// this library see them too).
#ifndef ZP_REPORT_STATS_STATS_SOURCES_H
#define ZP_REPORT_STATS_STATS_SOURCES_H

#include "commons/stats/stats_source_registry.h"
#include "commons/stats/stats_sources.h"

namespace zorva::report {
using namespace zorva::stats;  // NOLINT: the collector's own vocabulary
}  // namespace zorva::report

#endif  // ZP_REPORT_STATS_STATS_SOURCES_H
