// A tracer host for the reporter tests: it keeps every metadata record
// handed to it (packed at once, as the report service would), hands out the
// reporters the test installs, and serves scripted feature drains and
// feature categories. Main queue, like the real one.
#ifndef ZP_TESTS_TRACER_TRACER_TEST_HOST_H
#define ZP_TESTS_TRACER_TRACER_TEST_HOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/config/config_internal.h"
#include "commons/config/config_store.h"
#include "commons/proto/message.pb-c.h"
#include "commons/proto/vosdk.pb-c.h"
#include "commons/report_event.h"
#include "tracer/metadata_report_policy.h"
#include "tracer/tracer_host.h"
#include "xpal/xpal.h"

namespace zorva::tracer::testing {

// One record as the report service would send it: its id, its user id and
// its packed group, opened.
struct SentRecord {
  int32_t id = 0;
  uint32_t vendorId = 0;
  std::string body;  // the envelope's inner bytes
};

// The inner bytes of a packed envelope; empty when it does not parse.
inline std::string envelopeInner(const std::string& packed, int32_t* id = nullptr) {
  auto* m = zorva__pb__message__message__unpack(nullptr, packed.size(),
                                                reinterpret_cast<const uint8_t*>(packed.data()));
  if (m == nullptr) return {};
  if (id != nullptr) *id = m->id;
  std::string inner(reinterpret_cast<const char*>(m->msg.data), m->msg.len);
  zorva__pb__message__message__free_unpacked(m, nullptr);
  return inner;
}

// An RtcInvocationGroup opened into plain values.
struct InvocationGroup {
  int64_t lts = 0;
  int32_t vid = 0;
  std::string serviceId, sid, ver;
  struct Item {
    int64_t lts = 0;
    int32_t classId = 0, apiId = 0, seq = 0;
    std::string param;
    int32_t code = 0, dur = 0;
  };
  std::vector<Item> items;
};

inline std::optional<InvocationGroup> openInvocationGroup(const std::string& inner) {
  auto* m = zorva__pb__vosdk__rtc_invocation_group__unpack(
      nullptr, inner.size(), reinterpret_cast<const uint8_t*>(inner.data()));
  if (m == nullptr) return std::nullopt;
  InvocationGroup g{m->lts, m->vid, m->serviceid, m->sid, m->ver, {}};
  for (size_t i = 0; i < m->n_riitems; ++i) {
    const auto* r = m->riitems[i];
    g.items.push_back({r->lts, r->classid, r->apiid, r->seq, r->param, r->code, r->dur});
  }
  zorva__pb__vosdk__rtc_invocation_group__free_unpacked(m, nullptr);
  return g;
}

struct FeatureGroup {
  int64_t lts = 0;
  int32_t vid = 0;
  std::string serviceId, sid, ver;
  struct Item {
    int64_t lts = 0;
    int32_t featureId = 0, dur = 0;
    std::string param;
  };
  std::vector<Item> items;
};

inline std::optional<FeatureGroup> openFeatureGroup(const std::string& inner) {
  auto* m = zorva__pb__vosdk__rtc_feature_stats_group__unpack(
      nullptr, inner.size(), reinterpret_cast<const uint8_t*>(inner.data()));
  if (m == nullptr) return std::nullopt;
  FeatureGroup g{m->lts, m->vid, m->serviceid, m->sid, m->ver, {}};
  for (size_t i = 0; i < m->n_rfsitems; ++i) {
    const auto* r = m->rfsitems[i];
    g.items.push_back({r->lts, r->featureid, r->dur, r->param});
  }
  zorva__pb__vosdk__rtc_feature_stats_group__free_unpacked(m, nullptr);
  return g;
}

class TracerTestHost : public ITracerHost {
 public:
  TracerTestHost() : previous_(tracerHost()) { setTracerHost(this); }
  ~TracerTestHost() override { setTracerHost(previous_); }

  // ---- ITracerHost
  ITracerReporter* apiReporter() override { return api; }
  ITracerReporter* featureReporter() override { return feature; }
  std::vector<FeatureUsageRecord> drainFeatureRecords() override {
    ++drains;
    std::vector<FeatureUsageRecord> out;
    out.swap(nextDrain);
    return out;
  }
  std::optional<MetadataCategory> featureCategory(int32_t featureId) override {
    auto it = categories.find(featureId);
    if (it == categories.end()) return std::nullopt;
    return it->second;
  }
  void reportMetadata(const rtc::IMetadata& record) override {
    SentRecord sent;
    int32_t envelopeId = 0;
    sent.body = envelopeInner(record.pack(), &envelopeId);
    sent.id = record.eventId();
    EXPECT_EQ(sent.id, envelopeId);
    sent.vendorId = record.vendorId();
    records.push_back(std::move(sent));
  }

  std::vector<InvocationGroup> invocationGroups() const {
    std::vector<InvocationGroup> out;
    for (const SentRecord& r : records) {
      if (r.id != 10029) continue;
      if (auto g = openInvocationGroup(r.body)) out.push_back(std::move(*g));
    }
    return out;
  }
  std::vector<FeatureGroup> featureGroups() const {
    std::vector<FeatureGroup> out;
    for (const SentRecord& r : records) {
      if (r.id != 10036) continue;
      if (auto g = openFeatureGroup(r.body)) out.push_back(std::move(*g));
    }
    return out;
  }

  ITracerReporter* api = nullptr;
  ITracerReporter* feature = nullptr;
  std::vector<FeatureUsageRecord> nextDrain;
  std::map<int32_t, MetadataCategory> categories;
  std::vector<SentRecord> records;
  int drains = 0;

 private:
  ITracerHost* previous_;
};

// Sets global configuration values from a JSON object text.
inline void setMetadataConfig(const std::string& json) {
  ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), 50)) << json;
}

// Removes `key` from the global configuration.
inline void clearMetadataConfig(const char* key) {
  commons::KobjHandle global(commons::kGlobalConfigPath, false);
  if (global.ok()) xpal_value_rm(global.get(), key);
}

inline void clearAllMetadataConfig() {
  for (const char* key :
       {"rtc.metadata.enable_report", "rtc.metadata.max_raw_package_size",
        "rtc.metadata.max_items_per_package", "rtc.metadata.api_report_interval",
        "rtc.metadata.feature_report_interval", "rtc.metadata.category_blacklist",
        "rtc.metadata.id_blacklist", "rtc.metadata.treat_all_as_high_priority",
        "rtc.metadata.enable_api_insight", "rtc.metadata.api_time_cost_threshold"}) {
    clearMetadataConfig(key);
  }
}

inline void runOnMain(const std::function<void()>& fn) {
  ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
}

}  // namespace zorva::tracer::testing

#endif  // ZP_TESTS_TRACER_TRACER_TEST_HOST_H
