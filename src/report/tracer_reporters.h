// The tracer's API and feature reporters as members of the process globals:
// installing makes every service of the process build them, so that their
// metadata reports reach this layer's report service.
#ifndef ZP_REPORT_TRACER_REPORTERS_H
#define ZP_REPORT_TRACER_REPORTERS_H

namespace zorva::report {

// Stores the two factories in the globals. Any thread; idempotent.
void installTracerReporters();

}  // namespace zorva::report

#endif  // ZP_REPORT_TRACER_REPORTERS_H
