// The service environment's report service: made by the environment's host
// factory while it initialises, with everything it owns (transport helper,
// clock, log sink, resend-cache store, generic service, server sources) wired
// to the environment's access points, DNS, caches and signals.
//
// Main queue only.
#ifndef ZP_REPORT_REPORT_ENVIRONMENT_H
#define ZP_REPORT_REPORT_ENVIRONMENT_H

#include <memory>

namespace zorva::ap {
class ServiceEnvironment;
struct ServiceEnvironmentHost;
}  // namespace zorva::ap

namespace zorva::commons {
class ReportService;
}

namespace zorva::report {

class ReportService;

// A report service over `environment` (which must outlive it). The
// returned pointer is the ReportService itself and keeps what it owns alive.
std::shared_ptr<commons::ReportService> makeEnvironmentReportService(
    ap::ServiceEnvironment& environment);

// Makes makeEnvironmentReportService the host's report service factory.
void installReportServiceFactory(ap::ServiceEnvironmentHost& host);

// The environment's report service as the report layer knows it; null when
// there is no environment or it holds none of this kind.
ReportService* environmentReportService(const ap::ServiceEnvironment* environment);

// Installs the factory on every new service environment of the process
// globals; each made service also becomes the globals' IRtcReportService
// (which then reaches it while it lives), and the event and metadata
// reporters over it are registered with the globals' dispatchers while it
// lives. Any thread.
void registerReportServiceFactory();

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_ENVIRONMENT_H
