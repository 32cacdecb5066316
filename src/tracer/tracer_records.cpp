/*
 * Deep-copies trace records, whose unique_ptr payload rules out a defaulted copy, and merges
 * partial updates into a kept context.
 */
#include "tracer/tracer_records.h"

namespace zorva::tracer {

ApiTraceRecord::ApiTraceRecord(const ApiTraceRecord& other)
    : lts(other.lts),
      kind(other.kind),
      sid(other.sid),
      payload(other.payload ? std::make_unique<ApiInvocationRecord>(*other.payload) : nullptr) {}

ApiTraceRecord& ApiTraceRecord::operator=(const ApiTraceRecord& other) {
  if (this != &other) {
    // Cloning the payload may throw; this record is then still unchanged, as the move that follows
    // is noexcept.
    ApiTraceRecord copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ApiTraceRecord::~ApiTraceRecord() = default;

void applyContextUpdate(MetadataContext& current, const MetadataContext& update) {
  if (!update.sid.empty()) current.sid = update.sid;
  if (!update.service_id.empty()) current.service_id = update.service_id;
  if (!update.ver.empty()) current.ver = update.ver;
  if (update.vid != 0) current.vid = update.vid;
}

}  // namespace zorva::tracer
