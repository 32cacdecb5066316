/*
 * Hands the process globals two capture-free factories, the API reporter's first and the feature
 * reporter's second; each call of one makes a new reporter its caller owns.
 */
#include "report/tracer_reporters.h"

#include <memory>

#include "service/globals/rtc_globals.h"
#include "tracer/api_reporter.h"
#include "tracer/feature_reporter.h"

namespace zorva::report {

void installTracerReporters() {
  rtc::RtcGlobals::setDefaultTracerReporterFactories(
      []() -> std::unique_ptr<tracer::ITracerReporter> {
        return std::make_unique<tracer::ApiReporter>();
      },
      []() -> std::unique_ptr<tracer::ITracerReporter> {
        return std::make_unique<tracer::FeatureReporter>();
      });
}

}  // namespace zorva::report
