/*
 * A process-wide registry hands out named histograms while it is enabled and null otherwise. Locks
 * are taken in one order: the global mutex, the registry's map mutex, then a histogram's own. Add
 * takes only the last, so recording never waits for a lookup.
 */
#include "webrtc/voice_engine/metrics.h"

#include <algorithm>
#include <memory>

namespace webrtc {

namespace {

// Bounds the memory of one histogram when its samples vary widely.
constexpr size_t kMetricsMaxDistinctSamples = 300;

struct MetricsRegistry {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<RtcHistogram>, std::less<>> histograms;  // guarded by mutex
};

std::mutex g_metrics_registry_mutex;
// Made once and never freed: callers keep the histograms they were handed
// (some in function-local statics), so a reset clears samples and stops
// handing out histograms but leaves every one of them valid.
MetricsRegistry* g_metrics_registry = nullptr;  // guarded by g_metrics_registry_mutex
bool g_metrics_enabled = false;                 // guarded by g_metrics_registry_mutex

// The caller holds g_metrics_registry_mutex and has checked that the registry exists.
void metricsClearSamples() {
  std::lock_guard<std::mutex> lock(g_metrics_registry->mutex);
  for (auto& [name, histogram] : g_metrics_registry->histograms) histogram->ClearSamples();
}

// The first call for a name fixes the bounds; later calls get the same histogram whatever bounds
// they pass.
RtcHistogram* metricsFindOrCreate(std::string_view name, int min, int max, int bucket_count) {
  std::lock_guard<std::mutex> registry_lock(g_metrics_registry_mutex);
  // The flag is set only after the registry is made, so the pointer is not null past this point.
  if (!g_metrics_enabled) return nullptr;
  std::lock_guard<std::mutex> lock(g_metrics_registry->mutex);
  auto& map = g_metrics_registry->histograms;
  auto it = map.find(name);
  if (it == map.end()) {
    it = map.emplace(std::string(name),
                     std::make_unique<RtcHistogram>(std::string(name), min, max, bucket_count))
             .first;
  }
  return it->second.get();
}

// The caller holds g_metrics_registry_mutex. Unlike metricsFindOrCreate, an unknown name creates
// nothing.
const RtcHistogram* metricsFind(std::string_view name) {
  if (!g_metrics_enabled) return nullptr;
  std::lock_guard<std::mutex> lock(g_metrics_registry->mutex);
  auto it = g_metrics_registry->histograms.find(name);
  return it == g_metrics_registry->histograms.end() ? nullptr : it->second.get();
}

}  // namespace

RtcHistogram* RtcHistogramMap::GetCountsHistogram(std::string_view name, int min, int max,
                                                  int bucket_count) {
  return metricsFindOrCreate(name, min, max, bucket_count);
}

RtcHistogram* RtcHistogramMap::GetEnumerationHistogram(std::string_view name, int boundary) {
  // A boundary of 10 gives 11 buckets, and Add then clamps samples to 0 to 10.
  return metricsFindOrCreate(name, 1, boundary, boundary + 1);
}

RtcHistogram::RtcHistogram(std::string name, int min, int max, int bucket_count)
    : name_(std::move(name)), min_(min), max_(max), bucket_count_(bucket_count) {}

void RtcHistogram::Add(RtcHistogram* histogram, int sample) {
  if (histogram == nullptr) return;
  // The value min - 1 collects everything too small: with bounds 1 and 100, -5 counts as 0 and 250
  // as 100.
  sample = std::clamp(sample, histogram->min_ - 1, histogram->max_);
  std::lock_guard<std::mutex> lock(histogram->mutex_);
  auto it = histogram->samples_.find(sample);
  if (it != histogram->samples_.end()) {
    // Known samples keep counting even when the map is full.
    ++it->second;
  } else if (histogram->samples_.size() < kMetricsMaxDistinctSamples) {
    histogram->samples_.emplace(sample, 1);
  }
}

std::map<int, int> RtcHistogram::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

void RtcHistogram::ClearSamples() {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.clear();
}

void EnableMetricsForTest() {
  std::lock_guard<std::mutex> lock(g_metrics_registry_mutex);
  if (g_metrics_registry == nullptr) g_metrics_registry = new MetricsRegistry();
  // Add does not look at the enabled flag, so handles kept from earlier may have recorded since
  // the last reset.
  metricsClearSamples();
  g_metrics_enabled = true;
}

void ResetMetricsForTest() {
  std::lock_guard<std::mutex> lock(g_metrics_registry_mutex);
  g_metrics_enabled = false;
  if (g_metrics_registry != nullptr) metricsClearSamples();
}

std::map<int, int> MetricsSamplesForTest(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_metrics_registry_mutex);
  // The global mutex stays held until the samples are copied, so a reset cannot clear them between
  // lookup and copy.
  const RtcHistogram* histogram = metricsFind(name);
  return histogram ? histogram->Samples() : std::map<int, int>();
}

int MetricsNumSamplesForTest(std::string_view name) {
  int total = 0;
  // Takes the locks inside MetricsSamplesForTest, so a caller must not hold the global mutex.
  for (const auto& [sample, count] : MetricsSamplesForTest(name)) total += count;
  return total;
}

}  // namespace webrtc
