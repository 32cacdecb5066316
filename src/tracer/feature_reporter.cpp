#include "tracer/feature_reporter.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "tracer/metadata_records.h"
#include "tracer/metadata_report_policy.h"
#include "tracer/tracer_host.h"
#include "xpal/xpal.h"

namespace zorva::tracer {

FeatureReporter::FeatureReporter() {
  const MetadataReportPolicy& policy = MetadataReportPolicy::instance();
  policy.getPackageLimits(maxRawPackageSize_, maxItemsPerPackage_);
  const int32_t interval = policy.getReportInterval(kIntervalFeature);
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { flush(); },
                                             static_cast<uint32_t>(std::max(interval, 1)),
                                             xpal_mpq_main(), true);
}

FeatureReporter::~FeatureReporter() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void FeatureReporter::flush() {
  if (!enabled_) return;
  ITracerHost* host = tracerHost();
  const MetadataReportPolicy& policy = MetadataReportPolicy::instance();
  Queue local;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FeatureUsageRecord> drained;
    if (host != nullptr) drained = host->drainFeatureRecords();
    for (FeatureUsageRecord& record : drained) {
      const std::optional<MetadataCategory> category = host->featureCategory(record.featureId);
      if (!category) {
        std::printf("[TRACER2] ERROR: Feature %s: %d doesn't exist!!!\n", "", record.featureId);
        continue;
      }
      if (policy.isFeatureReportAllowed(*category, record.featureId)) {
        pending_.push_back(std::move(record));
      }
    }
    local.swap(pending_);
  }
  send(local);
}

void FeatureReporter::send(Queue& queue) {
  size_t remaining = queue.size();
  if (remaining == 0) return;
  const std::string sid = context_.sid;
  if (sid.empty()) {
    base::log(base::kLogWarning, "[TRACER2] WARNING: no sid is awailable");
    return;
  }
  while (remaining > 0) {
    // At least one record per package, so the loop always ends.
    const size_t count = std::min(std::max(packageSize(queue), size_t{1}), remaining);
    remaining -= count;
    sendPackage(queue, count, sid);
  }
}

size_t FeatureReporter::packageSize(const Queue& queue) const {
  if (queue.empty()) return 0;
  const size_t limit = static_cast<size_t>(std::max(maxItemsPerPackage_, 1));
  int64_t sum = 0;
  size_t n = 0;
  for (const FeatureUsageRecord& record : queue) {
    if (n >= limit) break;
    sum += static_cast<int64_t>(record.param.size());
    if (sum > maxRawPackageSize_) break;
    ++n;
  }
  if (n == 0) {
    const FeatureUsageRecord& first = queue.front();
    base::log(base::kLogError,
              "[TRACER2] ERROR: the feature %s:[%d] param is too long to report!!! %s",
              first.name.c_str(), first.featureId, first.param.c_str());
    n = 1;
  }
  return n;
}

bool FeatureReporter::sendPackage(Queue& queue, size_t count, const std::string& sid) {
  if (context_.vid == 0) {
    base::log(base::kLogWarning, "[TRACER2] WARNING: vid cannot be 0");
    return false;
  }
  if (context_.service_id.empty() || queue.size() < count) return false;
  std::vector<FeatureUsageRecord> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    records.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  reportFeatureMetadata(std::move(records),
                        MetadataContext{sid, context_.service_id, context_.ver, context_.vid});
  return true;
}

void FeatureReporter::setEnabled(int32_t flag, int32_t type) {
  if (type == kReportTypeFeature || type == kReportTypeAll) enabled_ = flag != 0;
}

void FeatureReporter::updateContext(const MetadataContext& context) {
  applyContextUpdate(context_, context);
}

void FeatureReporter::reset() {
  context_ = MetadataContext{};
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

void FeatureReporter::setLimit(int32_t value, int32_t type) {
  if (type == kLimitRawPackageSize) maxRawPackageSize_ = value;
  if (type == kLimitItemsPerPackage) maxItemsPerPackage_ = value;
}

}  // namespace zorva::tracer
