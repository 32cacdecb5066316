// A service of the shared library gets a report service in its environment:
// loading the library only stores the factory's installer.
#include "report/report_environment.h"

namespace {

[[maybe_unused]] const bool kReportServiceFactoryRegistered =
    (zorva::report::registerReportServiceFactory(), true);

}  // namespace
