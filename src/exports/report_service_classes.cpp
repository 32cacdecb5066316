// A service of the shared library gets a report service in its environment,
// and a metering collector and the tracer's two reporters in its globals:
// loading the library only stores the factories. The statistics collector's
// factory is stored too, so that the first service already has the
// collector its statistics reporter joins.
#include "report/metering_collector.h"
#include "report/report_environment.h"
#include "report/tracer_reporters.h"
#include "rtc/stats/rtc_stats_collector.h"

namespace {

[[maybe_unused]] const bool kReportServiceFactoryRegistered =
    (zorva::report::registerReportServiceFactory(), zorva::report::installMeteringCollector(),
     zorva::report::installTracerReporters(),
     zorva::rtc::RtcGlobals::setDefaultStatsCollectorFactory(&zorva::rtc::createRtcStatsCollector),
     true);

}  // namespace
