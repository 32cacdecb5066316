#include "ap/dns_info.h"

#include <utility>

#include "base/log/log.h"
#include "commons/clock.h"

namespace zorva::ap {

namespace {

constexpr char kDnsInfoTag[] = "[dns-info]";

DnsParseRecord newRecord(const std::string& domain) {
  DnsParseRecord r;
  r.domain = domain;
  r.startTick = static_cast<int64_t>(commons::tickNowMs());
  return r;
}

// Now minus the start, on the low 32 bits.
int32_t elapsedSince(int64_t startTick) {
  const auto now = static_cast<uint32_t>(commons::tickNowMs());
  return static_cast<int32_t>(now - static_cast<uint32_t>(startTick));
}

}  // namespace

std::string describeDnsParse(const DnsParseRecord& record) {
  std::string out = "domain: " + record.domain +
                    ", is_success: " + (record.is_success ? "true" : "false") +
                    ", error_code: " + std::to_string(record.error_code) +
                    ", time_consumed: " + std::to_string(record.time_consumed) + ", results: [";
  for (size_t i = 0; i < record.results.size(); ++i) {
    if (i > 0) out += ", ";
    out += record.results[i];
  }
  out += "]";
  return out;
}

DnsInfo::DnsInfo(DnsInfoEnvironment environment) : env_(std::move(environment)) {}

DnsInfo::~DnsInfo() {
  auto pending = std::move(records_);
  records_.clear();
  for (const auto& [id, record] : pending) reportDnsParseResult(record);
}

void DnsInfo::startParse(int parserId, const std::string& domain) {
  if (records_.count(parserId) != 0) return;
  base::log(base::kLogDebug, "%s start parse dns, domain %s", kDnsInfoTag, domain.c_str());
  records_.emplace(parserId, newRecord(domain));
}

void DnsInfo::onParsed(int parserId, int errorCode, const std::vector<std::string>& results) {
  const auto it = records_.find(parserId);
  if (it == records_.end()) {
    base::log(base::kLogError, "%s parser id not exists", kDnsInfoTag);
    return;
  }
  DnsParseRecord record = std::move(it->second);
  records_.erase(it);
  record.is_success = errorCode == 0;
  record.time_consumed = elapsedSince(record.startTick);
  record.error_code = errorCode;
  record.finished = true;
  record.results = results;
  base::log(base::kLogInfo, "%s dns parsed, %s", kDnsInfoTag, describeDnsParse(record).c_str());
  reportDnsParseResult(record);
}

void DnsInfo::useCache(const std::string& domain, const std::vector<std::string>& results) {
  DnsParseRecord record = newRecord(domain);
  record.is_success = true;
  record.fromCache = true;
  record.finished = true;
  record.error_code = 0;
  record.time_consumed = elapsedSince(record.startTick);
  record.results = results;
  base::log(base::kLogInfo, "%s use cache dns results, %s", kDnsInfoTag,
            describeDnsParse(record).c_str());
  reportDnsParseResult(record);
}

void DnsInfo::reportDnsParseResult(const DnsParseRecord& record) {
  if (!env_.report) return;
  DnsParseReport event;
  event.eventTimeMs = commons::currentTimeMs();
  if (env_.identityText) event.identityText = env_.identityText();
  if (env_.vendorId) event.vendorId = env_.vendorId();
  event.domain = record.domain;
  const auto resultAt = [&](size_t i) {
    return i < record.results.size() ? record.results[i] : std::string();
  };
  event.ip1 = resultAt(0);
  event.ip2 = resultAt(1);
  event.ip3 = resultAt(2);
  event.errorCode = record.error_code;
  event.timeConsumed = record.time_consumed;
  event.fromCache = record.fromCache;
  event.success = record.is_success;
  env_.report(event);
}

}  // namespace zorva::ap
