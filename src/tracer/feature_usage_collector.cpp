/*
 * Turns periodic polls of feature sources into one usage record per feature. A timer tick runs
 * samplePass, which takes one batch of samples per registry and feature kind, stores it as the
 * registry's snapshot and passes a copy to aggregate. There the samples are cleaned and folded
 * into pending_, which drainFeatureRecords later reads and resets. The mutexes cover only the
 * source sets and the snapshots; pending_ has none, so aggregation and draining must stay on the
 * same queue.
 */
#include "tracer/feature_usage_collector.h"

#include <limits>
#include <utility>

#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "tracer/api_param_hiding.h"
#include "xpal/xpal.h"

namespace zorva::tracer {

namespace {

// The table's format with the members put in place of its "%s" ("%%" gives
// "%"; anything else is kept as written). Done by hand rather than by printf
// so that no text from the table is ever a live format string.
std::string featureFormat(const std::string& format, const std::string& param) {
  std::string out;
  out.reserve(format.size() + param.size());
  bool used = false;
  for (size_t i = 0; i < format.size(); ++i) {
    // Only the format is scanned, so a "%" inside the inserted members is never interpreted. A
    // format of {%s} with the members "a":1 gives {"a":1}; a second "%s" or a "%" at the very end
    // is copied as it stands.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's' && !used) {
        out += param;
        used = true;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace

FeatureUsageCollector::FeatureUsageCollector(FeatureRowLookup rows) : rows_(std::move(rows)) {
  // Created in the body, after every other member exists, because a tick uses the registries,
  // rows_ and pending_ through the captured `this`.
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { samplePass(); }, kIntervalMs,
                                             xpal_mpq_main(), true);
}

FeatureUsageCollector::~FeatureUsageCollector() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void FeatureUsageCollector::addTo(Registry& registry, IFeatureUsageSource* source) {
  // Null is refused here because sampleRegistry calls through each stored pointer without checking
  // it.
  if (source == nullptr) return;
  std::lock_guard<std::mutex> lock(registry.setLock);
  registry.sources.insert(source);
}

void FeatureUsageCollector::removeFrom(Registry& registry, IFeatureUsageSource* source) {
  // A pass holds this same mutex while it calls the sources, so removal waits for a running batch,
  // and after it returns the collector no longer calls the source.
  std::lock_guard<std::mutex> lock(registry.setLock);
  registry.sources.erase(source);
}

void FeatureUsageCollector::addLocalUserSource(IFeatureUsageSource* s) { addTo(localUsers_, s); }
void FeatureUsageCollector::removeLocalUserSource(IFeatureUsageSource* s) {
  removeFrom(localUsers_, s);
}
void FeatureUsageCollector::addAudioEngineSource(IFeatureUsageSource* s) {
  addTo(audioEngines_, s);
}
void FeatureUsageCollector::removeAudioEngineSource(IFeatureUsageSource* s) {
  removeFrom(audioEngines_, s);
}
void FeatureUsageCollector::addVideoFilterSource(IFeatureUsageSource* s) {
  addTo(videoFilters_, s);
}
void FeatureUsageCollector::removeVideoFilterSource(IFeatureUsageSource* s) {
  removeFrom(videoFilters_, s);
}

void FeatureUsageCollector::samplePass() {
  sampleRegistry(localUsers_, 1);
  // Each kind needs a call of its own, since aggregate books a whole batch under a single feature
  // id.
  for (int32_t kind : {2, 3, 4}) sampleRegistry(audioEngines_, kind);
  for (int32_t kind : {5, 6}) sampleRegistry(videoFilters_, kind);
}

void FeatureUsageCollector::sampleRegistry(Registry& registry, int32_t kind) {
  std::vector<ExtensionStateInfo> fresh;
  {
    std::lock_guard<std::mutex> lock(registry.setLock);
    fresh.reserve(registry.sources.size());
    for (IFeatureUsageSource* source : registry.sources) {
      fresh.push_back(source->sampleFeatureUsage(kind));
    }
  }
  std::vector<ExtensionStateInfo> working;
  {
    std::lock_guard<std::mutex> lock(registry.snapshotLock);
    // The swap leaves the previous batch in `fresh`, to be freed after the lock is released.
    // Working on a copy lets aggregate run with neither mutex held.
    registry.snapshot.swap(fresh);
    working = registry.snapshot;
  }
  aggregate(working);
}

std::string FeatureUsageCollector::cleanParam(const std::optional<FeatureRow>& row,
                                              const std::string& param) {
  if (!row) return {};
  std::string text = featureFormat(row->format, param);
  if (text.size() > kMaxParamChars) text.resize(kMaxParamChars);
  if (text.empty()) return text;
  return applyReportHideList(text, row->propertyNames);
}

void FeatureUsageCollector::aggregate(const std::vector<ExtensionStateInfo>& samples) {
  if (samples.empty() || samples.front().featureId == 0) return;
  // This may create an entry to which no sample is then added; its distinctSeconds stays 0 and the
  // drain passes over it.
  Pending& entry = pending_[samples.front().featureId];
  for (const ExtensionStateInfo& sample : samples) {
    if (!sample.enabled || sample.param.empty()) continue;
    // Calling an empty std::function would throw, so a collector built without a lookup treats
    // each feature as having no row. The cleaned text is then empty and the sample is skipped.
    std::string cleaned = cleanParam(rows_ ? rows_(sample.featureId) : std::nullopt, sample.param);
    if (cleaned.empty()) continue;
    // Only the count of distinct seconds and the last sample are kept: with
    // the clock running forward equal seconds arrive together, so counting
    // changes of second counts the distinct ones in constant memory.
    const uint64_t second = sample.ts > 0 ? static_cast<uint64_t>(sample.ts) / 1000u : 0u;
    // `counted` tells a fresh entry from one last seen in second 0, which would otherwise look the
    // same. Samples at 12000 and 12999 ms both fall in second 12 and count once; one at 14000 ms
    // adds another.
    if (!entry.counted || second != entry.lastSecond) {
      if (entry.distinctSeconds < std::numeric_limits<uint32_t>::max()) ++entry.distinctSeconds;
      entry.lastSecond = second;
      entry.counted = true;
    }
    entry.last = sample;
    entry.last.param = std::move(cleaned);
  }
}

std::vector<FeatureUsageRecord> FeatureUsageCollector::drainFeatureRecords() {
  std::vector<FeatureUsageRecord> out;
  const int64_t now = static_cast<int64_t>(commons::currentTimeMs());
  for (auto& [featureId, entry] : pending_) {
    if (entry.distinctSeconds == 0) continue;
    FeatureUsageRecord record;
    record.lts = now;
    record.featureId = featureId;
    // Multiplied in 64 bits, then clamped: 3 seconds give 6000 ms, while from 1073742 seconds on
    // the product exceeds the int32_t maximum and that maximum is reported.
    const uint64_t dur = uint64_t{2000} * entry.distinctSeconds;
    record.dur = dur > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                     ? std::numeric_limits<int32_t>::max()
                     : static_cast<int32_t>(dur);
    record.param = entry.last.param;
    record.name = entry.last.name;
    out.push_back(std::move(record));
    // Resetting in place keeps the map key, so the loop's iteration stays valid. It also clears
    // `counted`, so the next sample starts a new count whatever its second.
    entry = Pending{};
  }
  return out;
}

}  // namespace zorva::tracer
