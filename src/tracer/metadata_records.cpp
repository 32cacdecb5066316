/*
 * Wraps drained items in a record and serialises that record to bytes. A report function builds
 * the record on its stack, fills the header from the context, moves the items in and hands it to
 * the host, which gets the bytes through pack. Packing copies numbers but only borrows text: the
 * protobuf-c messages point into the record's own strings, and the group points at item messages
 * kept in per-thread storage. The record must therefore stay alive and unchanged until
 * packEnvelope has returned.
 */
#include "tracer/metadata_records.h"

#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/proto/vosdk.pb-c.h"
#include "commons/report_envelope_pack.h"
#include "tracer/api_descriptor.h"
#include "tracer/tracer_host.h"

namespace zorva::tracer {

namespace {

// protobuf-c takes text members as mutable C strings; it only reads them
// while packing.
char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }

// A template because the generated group structs are unrelated C types that merely share these
// field names.
template <class Group>
void writeHeader(const MetadataBasicHeader& header, Group& group) {
  group.lts = header.lts;
  // The group's vid field is 32 bits wide.
  group.vid = static_cast<int32_t>(header.vid);
  // These fields hold pointers into `header`, not copies, so the group is usable only as long as
  // the header is.
  group.serviceid = text(header.serviceId);
  group.sid = text(header.sid);
  group.ver = text(header.ver);
}

// The item messages of a group and the pointers the group holds, kept per
// thread between packs so that a pack allocates only the bytes it returns.
template <class Message>
struct ItemMessages {
  std::vector<Message> messages;
  std::vector<Message*> pointers;

  // `n` messages, each cleared by `init`, with their pointers.
  void reset(size_t n, void (*init)(Message*)) {
    // Both resizes come before any address is taken, since growing `messages` may move its
    // elements and leave earlier pointers dangling. Running `init` on each slot also wipes what
    // the previous pack left there, including text pointers into a record that may be gone.
    messages.resize(n);
    pointers.resize(n);
    for (size_t i = 0; i < n; ++i) {
      init(&messages[i]);
      pointers[i] = &messages[i];
    }
  }
};

}  // namespace

// The result is borrowed from the item, from the descriptor table or from a literal: the caller
// must not free it, nor use it once the item is changed or destroyed.
const char* invocationName(const ApiInvocationRecord& item) {
  if (!item.name.empty()) return item.name.c_str();
  const ApiDescriptor* d = ApiDescriptorTable::instance().lookup(item.classId, item.apiId);
  return d != nullptr ? d->name.c_str() : "";
}

void MetadataContext::fillHeader(int32_t id, MetadataBasicHeader& header) const {
  header.id = id;
  // The clock is read here, so the group's time is that of building the report, while each item
  // carries its own `lts`.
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
  static thread_local ItemMessages<Zorva__Pb__Vosdk__RtcInvocation> slots;
  slots.reset(items.size(), &zorva__pb__vosdk__rtc_invocation__init);
  // Asked once before the loop, so that with info logging off no item pays for invocationName,
  // which may search the descriptor table.
  const bool logItems = base::mayLog(base::kLogInfo);
  for (size_t i = 0; i < items.size(); ++i) {
    const ApiInvocationRecord& item = items[i];
    Zorva__Pb__Vosdk__RtcInvocation& m = slots.messages[i];
    m.lts = item.lts;
    m.classid = item.classId;
    m.apiid = item.apiId;
    m.seq = item.seq;
    m.param = text(item.param);
    m.code = item.code;
    m.dur = item.dur;
    if (logItems) {
      base::log(base::kLogInfo, "[TRACER2] RI#%d %s:[%d-%d] ts:%ld param:%s",
                static_cast<int>(i + 1), invocationName(item), item.classId, item.apiId,
                static_cast<long>(item.lts), item.param.c_str());
    }
  }
  // protobuf-c describes a repeated field as a count plus an array of message pointers, so the two
  // must agree. The array belongs to `slots` and is reused by this thread's next call.
  group.n_riitems = items.size();
  group.riitems = items.empty() ? nullptr : slots.pointers.data();
  return commons::packEnvelope(id, group.base);
}

std::string RtcFeatureStatsMetadata::pack() const {
  Zorva__Pb__Vosdk__RtcFeatureStatsGroup group = ZORVA__PB__VOSDK__RTC_FEATURE_STATS_GROUP__INIT;
  writeHeader(*this, group);
  static thread_local ItemMessages<Zorva__Pb__Vosdk__RtcFeatureStats> slots;
  slots.reset(items.size(), &zorva__pb__vosdk__rtc_feature_stats__init);
  for (size_t i = 0; i < items.size(); ++i) {
    const FeatureUsageRecord& item = items[i];
    Zorva__Pb__Vosdk__RtcFeatureStats& m = slots.messages[i];
    m.lts = item.lts;
    m.featureid = item.featureId;
    m.dur = item.dur;
    m.param = text(item.param);
    // The feature's name appears only in this log line; the packed message identifies the feature
    // by its id alone.
    base::log(base::kLogInfo, "[TRACER2] RFS#%d %s:[%d] dur:%d ts:%ld param:%s",
              static_cast<int>(i + 1), item.name.c_str(), item.featureId, item.dur,
              static_cast<long>(item.lts), item.param.c_str());
  }
  group.n_rfsitems = items.size();
  group.rfsitems = items.empty() ? nullptr : slots.pointers.data();
  // `base` is the protobuf-c header embedded in the group. Its descriptor lets code that doesn't
  // know the concrete group type serialise it.
  return commons::packEnvelope(id, group.base);
}

void reportApiInvocationMetadata(std::vector<ApiInvocationRecord> items,
                                 const MetadataContext& context) {
  // The record owns the items from here on. Without a host they are destroyed with it on return,
  // not kept for a later attempt.
  RtcInvocationMetadata record;
  context.fillHeader(kRtcInvocationGroupId, record);
  record.items = std::move(items);
  if (ITracerHost* host = tracerHost()) host->reportMetadata(record);
}

void reportFeatureMetadata(std::vector<FeatureUsageRecord> items, const MetadataContext& context) {
  RtcFeatureStatsMetadata record;
  // The id set here is what eventId returns and what pack gives to the envelope, so the header has
  // to be filled before the host sees the record.
  context.fillHeader(kRtcFeatureStatsGroupId, record);
  record.items = std::move(items);
  if (ITracerHost* host = tracerHost()) host->reportMetadata(record);
}

}  // namespace zorva::tracer
