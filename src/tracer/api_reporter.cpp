#include "tracer/api_reporter.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "tracer/api_descriptor.h"
#include "tracer/api_logger.h"
#include "tracer/metadata_records.h"
#include "tracer/metadata_report_policy.h"
#include "xpal/xpal.h"

namespace zorva::tracer {

namespace {

constexpr int64_t kDayMs = 86400000;
// Every this many records the reporter looks for a full group.
constexpr uint32_t kFullGroupCheckEvery = 5;

// The cost an insight text states ("cost":N); 0 when it states none.
int64_t insightCost(const std::string& param) {
  static constexpr std::string_view kKey = "\"cost\":";
  const size_t at = param.find(kKey);
  if (at == std::string::npos) return 0;
  int64_t cost = 0;
  const char* begin = param.data() + at + kKey.size();
  std::from_chars(begin, param.data() + param.size(), cost);
  return cost;
}

}  // namespace

ApiReporter::ApiReporter() {
  MetadataReportPolicy::instance().getPackageLimits(maxRawPackageSize_, maxItemsPerPackage_);
  startTimer();
}

ApiReporter::~ApiReporter() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void ApiReporter::startTimer() {
  const int32_t interval = MetadataReportPolicy::instance().getReportInterval(kIntervalApi);
  // The new timer replaces the old one, which may be the one running this
  // tick: the timer keeps its callback alive while it runs.
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { flush(); },
                                             static_cast<uint32_t>(std::max(interval, 1)),
                                             xpal_mpq_main(), true);
}

void ApiReporter::addRecord(const ApiTraceRecord& record) {
  if (!record.payload || !enabled_) return;
  const ApiInvocationRecord& call = *record.payload;
  const MetadataReportPolicy& policy = MetadataReportPolicy::instance();
  const ApiDescriptorTable& table = ApiDescriptorTable::instance();
  // Priority: a record of an unknown API is dropped either way, uncounted.
  // One lookup serves the priority and the category; find() only writes the
  // message of a missing pair.
  const ApiDescriptor* descriptor = table.lookup(call.classId, call.apiId);
  if (descriptor == nullptr) {
    table.find(call.classId, call.apiId, nullptr);
    return;
  }
  if (!policy.treatAllAsHighPriority() && descriptor->lowPriority != 0) return;
  if (policy.isApiReportAllowed(descriptor->category, call.classId, call.apiId)) {
    std::lock_guard<std::mutex> lock(mutex_);
    Item& item = groups_[record.sid].emplace_back();
    item.kind = record.kind;
    ApiInvocationRecord& copy = item.record;
    copy.lts = call.lts;
    copy.classId = call.classId;
    copy.apiId = call.apiId;
    copy.seq = call.seq;
    copy.param = call.param;
    copy.code = call.code;
    copy.dur = call.dur;
    // Only log lines show the name: no copy while they would be dropped.
    if (base::mayLog(base::kLogInfo)) copy.name = call.name;
  }
  // A refused record still counts towards the next look for a full group.
  if (++invocationCount_ % kFullGroupCheckEvery == 0) {
    if (sendFullGroup()) sendFullGroup();
  }
}

bool ApiReporter::sendFullGroup() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (context_.vid == 0) return false;
  const size_t full = static_cast<size_t>(std::max(maxItemsPerPackage_, 1));
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->first == kInsightSid || it->second.size() < full) continue;
    const bool sent = sendPackage(it->first, it->second, packageSize(it->second));
    if (it->second.empty()) groups_.erase(it);
    return sent;
  }
  return false;
}

void ApiReporter::flush() {
  startTimer();
  Groups taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(groups_);
  }
  sendTakenGroups(taken);
}

void ApiReporter::sendTakenGroups(Groups& taken) {
  for (auto& [sid, group] : taken) {
    if (group.empty()) continue;
    if (sid == kInsightSid) costFilter(group);
    size_t remaining = group.size();
    while (remaining > 0) {
      // At least one record per package, so the loop always ends.
      const size_t n = std::min(std::max(packageSize(group), size_t{1}), remaining);
      remaining -= n;
      sendPackage(sid, group, n);
    }
  }
}

size_t ApiReporter::packageSize(const Group& group) const {
  if (group.empty()) return 0;
  const size_t limit = static_cast<size_t>(std::max(maxItemsPerPackage_, 1));
  int64_t sum = 0;
  size_t n = 0;
  for (const Item& item : group) {
    if (n >= limit) break;
    sum += static_cast<int64_t>(item.record.param.size());
    if (sum > maxRawPackageSize_) break;
    ++n;
  }
  if (n == 0) {
    const ApiInvocationRecord& first = group.front().record;
    base::log(base::kLogError,
              "[TRACER2] ERROR: the api %s:[%d %d] param is too long to report!!! %s",
              invocationName(first), first.classId, first.apiId, first.param.c_str());
    n = 1;
  }
  if (MetadataReportPolicy::instance().gatheringStrategy() == 2) {
    // A package never spans a midnight in universal time.
    const int64_t firstDay = group.front().record.lts % kDayMs;
    while (n > 1) {
      const ApiInvocationRecord& last = group[n - 1].record;
      const int64_t lastDay = last.lts % kDayMs;
      if (lastDay >= firstDay) break;
      base::log(base::kLogWarning, "[TRACER2] ##getGatheringStrategy##%d %d %d %lu %lu %d",
                static_cast<int>(group.size()), last.classId, last.apiId,
                static_cast<unsigned long>(lastDay), static_cast<unsigned long>(firstDay),
                static_cast<int>(firstDay - lastDay));
      --n;
    }
  }
  return n;
}

bool ApiReporter::sendPackage(const std::string& sid, Group& group, size_t n) {
  if (context_.vid == 0) {
    base::log(base::kLogWarning, "[TRACER2] WARNING: vid cannot be 0");
    return false;
  }
  if (n < 1 || context_.service_id.empty()) return false;
  MetadataContext header{sid, context_.service_id, context_.ver, context_.vid};
  if (!enabled_ || group.front().kind != kTraceRecordInvocation || group.size() < n) return false;
  std::vector<ApiInvocationRecord> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    records.push_back(std::move(group.front().record));
    group.pop_front();
  }
  if (sid == kInsightSid) header.sid = ApiLogger::lastSid();
  base::postToQueue(
      xpal_mpq_main(), 0, 0, "report",
      [records = std::move(records), header = std::move(header)](uint64_t, void* robj) mutable {
        if (base::isFreeOnly(robj)) return;
        reportApiInvocationMetadata(std::move(records), header);
      });
  return true;
}

void ApiReporter::costFilter(Group& group) const {
  const int32_t threshold = MetadataReportPolicy::instance().apiTimeCostThreshold();
  std::erase_if(
      group, [threshold](const Item& item) { return insightCost(item.record.param) < threshold; });
  if (!group.empty()) {
    base::log(base::kLogWarning, "[TRACER2] WARNING: [%zu] api time cost is longer than %d",
              group.size(), threshold);
  }
}

void ApiReporter::setEnabled(int32_t flag, int32_t type) {
  if (type == kReportTypeApi || type == kReportTypeAll) enabled_ = flag != 0;
}

void ApiReporter::updateContext(const MetadataContext& context) {
  applyContextUpdate(context_, context);
  base::log(base::kLogInfo, "[TRACER2] updateContext sid %s vid %d ver %s service_id %s ## %d",
            context.sid.c_str(), context.vid, context.ver.c_str(), context.service_id.c_str(),
            context_.vid);
}

void ApiReporter::reset() {
  context_ = MetadataContext{};
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.clear();
}

void ApiReporter::setLimit(int32_t value, int32_t type) {
  if (type == kLimitRawPackageSize) maxRawPackageSize_ = value;
  if (type == kLimitItemsPerPackage) maxItemsPerPackage_ = value;
}

size_t ApiReporter::groupSizeForTest(const std::string& sid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = groups_.find(sid);
  return it == groups_.end() ? 0 : it->second.size();
}

}  // namespace zorva::tracer
