// What the tracer's reporters and policy need from the process that hosts
// them: the two reporters, the feature usage samples, the feature table's
// categories and the metadata report dispatcher. The process globals
// implement it and install themselves; the tracer names none of them.
#ifndef ZP_TRACER_TRACER_HOST_H
#define ZP_TRACER_TRACER_HOST_H

#include <cstdint>
#include <optional>
#include <vector>

#include "tracer/api_descriptor.h"
#include "tracer/api_logger.h"
#include "tracer/feature_usage_collector.h"
#include "tracer/tracer_records.h"

namespace zorva::rtc {
class IMetadata;
}

namespace zorva::tracer {

class ITracerHost : public IApiReporterSource {
 public:
  // Main queue only, as every operation below: the feature reporter, or
  // null when there is none.
  virtual ITracerReporter* featureReporter() = 0;
  // One record per feature used since the last drain; empty without a
  // feature usage collector.
  virtual std::vector<FeatureUsageRecord> drainFeatureRecords() = 0;
  // The reporting category of a built-in feature; nothing when the feature
  // table has no row for `featureId`.
  virtual std::optional<MetadataCategory> featureCategory(int32_t featureId) = 0;
  // Hands `record` to the metadata report dispatcher; the record stays the
  // caller's.
  virtual void reportMetadata(const rtc::IMetadata& record) = 0;
};

// Installs the host (null: none). The host must stay installed, or be
// removed and the main queue drained, for as long as it lives. Any thread.
void setTracerHost(ITracerHost* host);
// The installed host, or null.
ITracerHost* tracerHost();

}  // namespace zorva::tracer

#endif  // ZP_TRACER_TRACER_HOST_H
