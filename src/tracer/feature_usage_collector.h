// Which built-in audio and video features are on, and for how long. Every
// 2000 ms (a main-queue timer started at construction) the collector asks its
// sources for a sample of each feature kind, cleans each sample's parameters
// into a JSON object text with the feature's hidden names removed, and keeps
// per feature how many distinct seconds it was seen on and its last sample.
// The feature reporter drains one record per feature.
//
// Threading: sources are added and removed from any thread (each registry's
// set mutex); sampling, the pending records and drainFeatureRecords belong to
// the main queue. No path holds two of the mutexes at once.
//
// Memory: constant per feature, however long nobody drains.
#ifndef ZP_TRACER_FEATURE_USAGE_COLLECTOR_H
#define ZP_TRACER_FEATURE_USAGE_COLLECTOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tracer/extension_state_info.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::tracer {

// One feature's usage since the previous drain.
struct FeatureUsageRecord {
  int64_t lts = 0;  // wall-clock ms of the drain
  int32_t featureId = 0;
  int32_t dur = 0;  // ms the feature was seen on: 2000 per distinct second
  std::string param;
  std::string name;
};

// A feature owner the collector samples. `kind` is a feature id; a source
// with nothing for it returns a sample with featureId 0. Called on the main
// queue under the registry's set mutex: the source must not add or remove
// feature sources from inside.
class IFeatureUsageSource {
 public:
  virtual ~IFeatureUsageSource() = default;
  virtual ExtensionStateInfo sampleFeatureUsage(int32_t kind) = 0;
};

// The built-in feature table's row of a feature: its parameter format (one
// "%s" for the members) and its colon-separated hidden parameter names.
struct FeatureRow {
  std::string format;
  std::string propertyNames;
};
using FeatureRowLookup = std::function<std::optional<FeatureRow>(int32_t featureId)>;

class FeatureUsageCollector {
 public:
  static constexpr uint32_t kIntervalMs = 2000;
  // Longest cleaned parameter text kept, in characters.
  static constexpr size_t kMaxParamChars = 511;

  // `rows` looks features up in the built-in table; a feature without a row
  // is never recorded. Starts the sampling timer on the main queue.
  explicit FeatureUsageCollector(FeatureRowLookup rows);
  virtual ~FeatureUsageCollector();
  FeatureUsageCollector(const FeatureUsageCollector&) = delete;
  FeatureUsageCollector& operator=(const FeatureUsageCollector&) = delete;

  // One record per feature seen on since the last drain, ascending by id.
  // Main queue.
  virtual std::vector<FeatureUsageRecord> drainFeatureRecords();
  // Adding a source twice or removing an unknown one changes nothing. Any
  // thread; the owner removes its source before destroying it.
  virtual void addLocalUserSource(IFeatureUsageSource* source);
  virtual void removeLocalUserSource(IFeatureUsageSource* source);
  virtual void addAudioEngineSource(IFeatureUsageSource* source);
  virtual void removeAudioEngineSource(IFeatureUsageSource* source);
  virtual void addVideoFilterSource(IFeatureUsageSource* source);
  virtual void removeVideoFilterSource(IFeatureUsageSource* source);

  // One sampling pass now, as a timer tick would run it. Main queue.
  void samplePassForTest() { samplePass(); }

  // The cleaned text of `param` under `row`: the format with the members put
  // in, cut at kMaxParamChars, then the report hiding. Empty when there is no
  // row.
  static std::string cleanParam(const std::optional<FeatureRow>& row, const std::string& param);

 private:
  struct Registry {
    std::mutex setLock;
    std::unordered_set<IFeatureUsageSource*> sources;  // guarded by setLock
    std::mutex snapshotLock;
    std::vector<ExtensionStateInfo> snapshot;  // guarded by snapshotLock
  };
  struct Pending {
    uint32_t distinctSeconds = 0;
    bool counted = false;
    uint64_t lastSecond = 0;
    ExtensionStateInfo last;
  };

  void samplePass();
  void sampleRegistry(Registry& registry, int32_t kind);
  void aggregate(const std::vector<ExtensionStateInfo>& samples);
  static void addTo(Registry& registry, IFeatureUsageSource* source);
  static void removeFrom(Registry& registry, IFeatureUsageSource* source);

  const FeatureRowLookup rows_;  // fixed after construction
  Registry localUsers_;
  Registry audioEngines_;
  Registry videoFilters_;
  std::map<int32_t, Pending> pending_;      // main queue
  std::unique_ptr<base::XpalTimer> timer_;  // main queue
};

}  // namespace zorva::tracer

#endif  // ZP_TRACER_FEATURE_USAGE_COLLECTOR_H
