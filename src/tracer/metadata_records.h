// The metadata records the tracer sends: a common header and a list of
// items, packed by the record itself as its group message inside the report
// envelope when the report service asks (IMetadata::pack).
//
//   record                   id     group message          items
//   RtcInvocationMetadata    10029  RtcInvocationGroup     RIitems: RtcInvocation
//   RtcFeatureStatsMetadata  10036  RtcFeatureStatsGroup   RFSitems: RtcFeatureStats
//
// Group fields: lts, vid, serviceId, sid, ver; the header's ip has no field
// in either group and is not sent. A record lives only while its report
// function runs; the dispatcher's reporters pack it before they return.
#ifndef ZP_TRACER_METADATA_RECORDS_H
#define ZP_TRACER_METADATA_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "commons/report_event.h"
#include "tracer/feature_usage_collector.h"
#include "tracer/tracer_records.h"

namespace zorva::tracer {

inline constexpr int32_t kRtcInvocationGroupId = 10029;
inline constexpr int32_t kRtcFeatureStatsGroupId = 10036;

// The header of every tracer metadata record. Only the record kinds below
// can be made.
class MetadataBasicHeader : public rtc::IMetadata {
 public:
  ~MetadataBasicHeader() override = default;

  // ---- rtc::IMetadata
  int32_t eventId() const override { return id; }
  // The report's user id: the low 32 bits of vid (0: the service's own).
  uint32_t vendorId() const override { return static_cast<uint32_t>(vid); }

  int32_t id = 0;
  std::string serviceId;
  std::string ver;
  std::string sid;
  std::string ip;   // never set by the tracer
  int64_t vid = 0;  // the context's vid widened with its sign
  int64_t lts = 0;  // wall-clock ms when the header was filled

 protected:
  MetadataBasicHeader() = default;
};

class RtcInvocationMetadata final : public MetadataBasicHeader {
 public:
  // ---- rtc::IMetadata
  // The envelope of `id` around an RtcInvocationGroup with one RtcInvocation
  // per item, in order; logs one line per item.
  std::string pack() const override;

  std::vector<ApiInvocationRecord> items;
};

class RtcFeatureStatsMetadata final : public MetadataBasicHeader {
 public:
  // ---- rtc::IMetadata
  // The envelope of `id` around an RtcFeatureStatsGroup with one
  // RtcFeatureStats per item, in order; logs one line per item.
  std::string pack() const override;

  std::vector<FeatureUsageRecord> items;
};

// The method name a line about `item` shows: its own, or, when the record
// came without one, its API's name in the descriptor table ("" for an API
// the table lacks).
const char* invocationName(const ApiInvocationRecord& item);

// Build the record of the kind from `items` and `context` and hand it to the
// tracer host's metadata dispatcher; nothing without a host. Main queue.
void reportApiInvocationMetadata(std::vector<ApiInvocationRecord> items,
                                 const MetadataContext& context);
void reportFeatureMetadata(std::vector<FeatureUsageRecord> items, const MetadataContext& context);

}  // namespace zorva::tracer

#endif  // ZP_TRACER_METADATA_RECORDS_H
