// Sends the usage of the built-in audio and video features: on every tick of
// its timer (and when the call layer leaves a channel) it drains the feature
// usage collector, keeps the records the policy allows, and sends them in
// packages of at most maxItemsPerPackage records and maxRawPackageSize
// characters of parameter text as RtcFeatureStatsGroup reports (id 10036).
// Nothing is sent without a sid, a non-zero vid and a service id; the
// records of such a flush are dropped.
//
// Thread: the main queue, for every operation (built there too: its timer
// runs there). `mutex_` guards the pending records.
#ifndef ZP_TRACER_FEATURE_REPORTER_H
#define ZP_TRACER_FEATURE_REPORTER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "tracer/feature_usage_collector.h"
#include "tracer/tracer_records.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::tracer {

class FeatureReporter final : public ITracerReporter {
 public:
  // Takes the package limits and the interval (read only here) from the
  // policy and starts the timer. Main queue.
  FeatureReporter();
  ~FeatureReporter() override;
  FeatureReporter(const FeatureReporter&) = delete;
  FeatureReporter& operator=(const FeatureReporter&) = delete;

  // ---- ITracerReporter
  // Feature records come from the collector: call records are ignored.
  void addRecord(const ApiTraceRecord&) override {}
  // Types 3 (features) and 4 (all) switch the reporter.
  void setEnabled(int32_t flag, int32_t type) override;
  void flush() override;
  void updateContext(const MetadataContext& context) override;
  void reset() override;
  // Type 1 the raw package size, 2 the items per package.
  void setLimit(int32_t value, int32_t type) override;

  const MetadataContext& contextForTest() const { return context_; }

 private:
  using Queue = std::deque<FeatureUsageRecord>;

  void send(Queue& queue);
  size_t packageSize(const Queue& queue) const;
  // False when nothing was taken from the queue.
  bool sendPackage(Queue& queue, size_t count, const std::string& sid);

  std::mutex mutex_;
  Queue pending_;  // guarded by mutex_
  MetadataContext context_;
  std::unique_ptr<base::XpalTimer> timer_;
  int32_t maxRawPackageSize_ = 0;
  int32_t maxItemsPerPackage_ = 0;
  bool enabled_ = true;
};

}  // namespace zorva::tracer

#endif  // ZP_TRACER_FEATURE_REPORTER_H
