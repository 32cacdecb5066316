#include "tracer/metadata_records.h"

#include <utility>

#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/proto/vosdk.pb-c.h"
#include "commons/report_envelope_pack.h"
#include "tracer/tracer_host.h"

namespace zorva::tracer {

namespace {

// protobuf-c takes text members as mutable C strings; it only reads them
// while packing.
char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }

template <class Group>
void writeHeader(const MetadataBasicHeader& header, Group& group) {
  group.lts = header.lts;
  // The group's vid field is 32 bits wide.
  group.vid = static_cast<int32_t>(header.vid);
  group.serviceid = text(header.serviceId);
  group.sid = text(header.sid);
  group.ver = text(header.ver);
}

// The packed group inside the envelope of `id`.
std::string packGroup(int32_t id, const ProtobufCMessage& group) {
  std::string inner(protobuf_c_message_get_packed_size(&group), '\0');
  if (!inner.empty()) protobuf_c_message_pack(&group, reinterpret_cast<uint8_t*>(inner.data()));
  return commons::packEnvelope(id, inner);
}

}  // namespace

void MetadataContext::fillHeader(int32_t id, MetadataBasicHeader& header) const {
  header.id = id;
  header.lts = static_cast<int64_t>(commons::currentTimeMs());
  header.sid = sid;
  header.vid = vid;
  header.ver = ver;
  header.serviceId = service_id;
  base::log(base::kLogInfo,
            "[TRACER2] MetadataBasicHeader lts %ld sid %s vid %d ver %s service_id %s",
            static_cast<long>(header.lts), header.sid.c_str(), static_cast<int>(header.vid),
            header.ver.c_str(), header.serviceId.c_str());
}

std::string RtcInvocationMetadata::pack() const {
  Zorva__Pb__Vosdk__RtcInvocationGroup group = ZORVA__PB__VOSDK__RTC_INVOCATION_GROUP__INIT;
  writeHeader(*this, group);
  std::vector<Zorva__Pb__Vosdk__RtcInvocation> messages(items.size());
  std::vector<Zorva__Pb__Vosdk__RtcInvocation*> pointers(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const ApiInvocationRecord& item = items[i];
    Zorva__Pb__Vosdk__RtcInvocation& m = messages[i];
    zorva__pb__vosdk__rtc_invocation__init(&m);
    m.lts = item.lts;
    m.classid = item.classId;
    m.apiid = item.apiId;
    m.seq = item.seq;
    m.param = text(item.param);
    m.code = item.code;
    m.dur = item.dur;
    pointers[i] = &m;
    base::log(base::kLogInfo, "[TRACER2] RI#%d %s:[%d-%d] ts:%ld param:%s", static_cast<int>(i + 1),
              item.name.c_str(), item.classId, item.apiId, static_cast<long>(item.lts),
              item.param.c_str());
  }
  group.n_riitems = pointers.size();
  group.riitems = pointers.empty() ? nullptr : pointers.data();
  return packGroup(id, group.base);
}

std::string RtcFeatureStatsMetadata::pack() const {
  Zorva__Pb__Vosdk__RtcFeatureStatsGroup group = ZORVA__PB__VOSDK__RTC_FEATURE_STATS_GROUP__INIT;
  writeHeader(*this, group);
  std::vector<Zorva__Pb__Vosdk__RtcFeatureStats> messages(items.size());
  std::vector<Zorva__Pb__Vosdk__RtcFeatureStats*> pointers(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const FeatureUsageRecord& item = items[i];
    Zorva__Pb__Vosdk__RtcFeatureStats& m = messages[i];
    zorva__pb__vosdk__rtc_feature_stats__init(&m);
    m.lts = item.lts;
    m.featureid = item.featureId;
    m.dur = item.dur;
    m.param = text(item.param);
    pointers[i] = &m;
    base::log(base::kLogInfo, "[TRACER2] RFS#%d %s:[%d] dur:%d ts:%ld param:%s",
              static_cast<int>(i + 1), item.name.c_str(), item.featureId, item.dur,
              static_cast<long>(item.lts), item.param.c_str());
  }
  group.n_rfsitems = pointers.size();
  group.rfsitems = pointers.empty() ? nullptr : pointers.data();
  return packGroup(id, group.base);
}

void reportApiInvocationMetadata(std::vector<ApiInvocationRecord> items,
                                 const MetadataContext& context) {
  RtcInvocationMetadata record;
  context.fillHeader(kRtcInvocationGroupId, record);
  record.items = std::move(items);
  if (ITracerHost* host = tracerHost()) host->reportMetadata(record);
}

void reportFeatureMetadata(std::vector<FeatureUsageRecord> items, const MetadataContext& context) {
  RtcFeatureStatsMetadata record;
  context.fillHeader(kRtcFeatureStatsGroupId, record);
  record.items = std::move(items);
  if (ITracerHost* host = tracerHost()) host->reportMetadata(record);
}

}  // namespace zorva::tracer
