// What passes between the API logger and the reporters: the trace record of
// one call with its invocation payload, the interface both reporters
// implement, and the context that heads every metadata report.
#ifndef ZP_TRACER_TRACER_RECORDS_H
#define ZP_TRACER_TRACER_RECORDS_H

#include <cstdint>
#include <memory>
#include <string>

namespace zorva::tracer {

class MetadataBasicHeader;

// One traced call (or the insight into one). Times are wall-clock ms since
// 1970. All fields are copied with the record.
struct ApiInvocationRecord {
  int64_t lts = 0;
  int32_t classId = 0;
  int32_t apiId = 0;
  // Low 32 bits of the call's sequence number.
  int32_t seq = 0;
  // Parameter text after the report hide list.
  std::string param;
  int32_t code = 0;
  int32_t dur = 0;
  // Short method name of the call.
  std::string name;
};

// Record kinds.
inline constexpr int32_t kTraceRecordInvocation = 1;

// A record handed to a reporter: copied, never shared. A copy copies the
// payload too.
struct ApiTraceRecord {
  int64_t lts = 0;
  int32_t kind = kTraceRecordInvocation;
  // Group key at the reporter: the call's sid, or "api_insight".
  std::string sid;
  // The invocation; may be null, and a reporter then ignores the record.
  std::unique_ptr<ApiInvocationRecord> payload;

  ApiTraceRecord() = default;
  ApiTraceRecord(const ApiTraceRecord& other);
  ApiTraceRecord& operator=(const ApiTraceRecord& other);
  ApiTraceRecord(ApiTraceRecord&&) noexcept = default;
  ApiTraceRecord& operator=(ApiTraceRecord&&) noexcept = default;
  ~ApiTraceRecord();
};

// The source of a metadata report's header.
struct MetadataContext {
  std::string sid;
  std::string service_id;
  std::string ver;
  int32_t vid = 0;

  // Sets the header's id, its lts to now (wall-clock ms) and its sid, vid,
  // ver and serviceId from this context, and logs the header.
  void fillHeader(int32_t id, MetadataBasicHeader& header) const;

  bool operator==(const MetadataContext&) const = default;
};

// The update rule both reporters follow: `current` takes sid, service_id and
// ver from `update` each only when it is not empty, and vid only when not 0.
void applyContextUpdate(MetadataContext& current, const MetadataContext& update);

// Implemented by the API reporter and the feature reporter. Every operation
// is called on the main queue.
class ITracerReporter {
 public:
  virtual ~ITracerReporter() = default;
  // Copies what it keeps; the caller keeps its record. A record without a
  // payload is ignored.
  virtual void addRecord(const ApiTraceRecord& record) = 0;
  // `type` selects what the flag switches; an unknown type changes nothing.
  virtual void setEnabled(int32_t flag, int32_t type) = 0;
  virtual void flush() = 0;
  // Takes sid, service_id and ver each only when not empty, and vid only
  // when not 0.
  virtual void updateContext(const MetadataContext& context) = 0;
  // Empties the context and everything collected.
  virtual void reset() = 0;
  // `type` selects the limit; an unknown type changes nothing.
  virtual void setLimit(int32_t value, int32_t type) = 0;
};

}  // namespace zorva::tracer

#endif  // ZP_TRACER_TRACER_RECORDS_H
