// A service of the shared library gets a report service in its environment
// and a metering collector in its globals: loading the library only stores
// the factories.
#include "report/metering_collector.h"
#include "report/report_environment.h"

namespace {

[[maybe_unused]] const bool kReportServiceFactoryRegistered =
    (zorva::report::registerReportServiceFactory(), zorva::report::installMeteringCollector(),
     true);

}  // namespace
