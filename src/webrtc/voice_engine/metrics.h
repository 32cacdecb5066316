// The metrics histogram registry. In this system no registry exists, so
// every lookup returns none and callers record nothing. Tests enable a
// registry with EnableMetricsForTest to see the samples callers would have
// recorded.
//
// Threading: lookups and Add may come from any thread; the registry map and
// each histogram have their own lock.
#ifndef ZP_WEBRTC_VOICE_ENGINE_METRICS_H
#define ZP_WEBRTC_VOICE_ENGINE_METRICS_H

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace webrtc {

class RtcHistogram;

class RtcHistogramMap {
 public:
  // The histogram of that name, created with these bounds on first use;
  // null when no registry exists. The handle lives until the registry is
  // reset.
  static RtcHistogram* GetCountsHistogram(std::string_view name, int min, int max,
                                          int bucket_count);
  // As above with bounds 1 and `boundary` and boundary + 1 buckets.
  static RtcHistogram* GetEnumerationHistogram(std::string_view name, int boundary);
  // As above for a C text; a null name reads as the empty name.
  static RtcHistogram* GetCountsHistogram(const char* name, int min, int max, int bucket_count) {
    return GetCountsHistogram(textOrEmpty(name), min, max, bucket_count);
  }
  static RtcHistogram* GetEnumerationHistogram(const char* name, int boundary) {
    return GetEnumerationHistogram(textOrEmpty(name), boundary);
  }

 private:
  static std::string_view textOrEmpty(const char* name) {
    return name ? std::string_view(name) : std::string_view();
  }
};

class RtcHistogram {
 public:
  RtcHistogram(std::string name, int min, int max, int bucket_count);
  // Clamps the sample to [min - 1, max] and counts it, unless 300 distinct
  // samples are already held and this one is new. A null handle is ignored.
  static void Add(RtcHistogram* histogram, int sample);

  const std::string& name() const { return name_; }
  int min() const { return min_; }
  int max() const { return max_; }
  int bucket_count() const { return bucket_count_; }
  // sample -> count, copied under the lock.
  std::map<int, int> Samples() const;
  void ClearSamples();

 private:
  const std::string name_;
  const int min_;
  const int max_;
  const int bucket_count_;
  mutable std::mutex mutex_;
  std::map<int, int> samples_;  // guarded by mutex_
};

// Lets lookups hand out histograms, each starting without samples.
void EnableMetricsForTest();
// Clears every sample; lookups return none again. Histograms already handed
// out stay valid (and see the samples of the next enabled period).
void ResetMetricsForTest();
// The samples recorded under `name` (empty when none or no registry).
std::map<int, int> MetricsSamplesForTest(std::string_view name);
// The total count of samples recorded under `name`.
int MetricsNumSamplesForTest(std::string_view name);

}  // namespace webrtc

#endif  // ZP_WEBRTC_VOICE_ENGINE_METRICS_H
