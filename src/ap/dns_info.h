// The record of the service environment's domain resolutions: every
// resolution that starts and ends (or is answered from the DNS cache) is
// logged and reported as a DNS parse event (report event 129).
//
// Main queue only: the DNS resolution calls it there.
#ifndef ZP_AP_DNS_INFO_H
#define ZP_AP_DNS_INFO_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorva::ap {

// The report event id of a DNS parse.
inline constexpr int kDnsParseReportEventId = 129;

// One resolution as it is tracked.
struct DnsParseRecord {
  std::string domain;
  bool is_success = false;
  bool fromCache = false;
  int32_t time_consumed = 0;  // ms
  int64_t startTick = 0;      // monotonic ms at creation
  int32_t error_code = -1;
  bool finished = false;
  std::vector<std::string> results;
};

// The fields of a DNS parse report event, as handed to the report dispatcher.
struct DnsParseReport {
  int eventId = kDnsParseReportEventId;
  uint64_t eventTimeMs = 0;  // wall clock
  std::string identityText;  // the service environment's identity text
  uint32_t vendorId = 0;
  std::string domain;
  // The first three results; "" for each one the results lack.
  std::string ip1;
  std::string ip2;
  std::string ip3;
  int32_t errorCode = -1;
  int32_t timeConsumed = 0;
  bool fromCache = false;
  bool success = false;

  bool operator==(const DnsParseReport&) const = default;
};

// What DnsInfo needs of the service around it; every member may be empty.
struct DnsInfoEnvironment {
  std::function<std::string()> identityText;
  std::function<uint32_t()> vendorId;
  // The engine's report dispatcher.
  std::function<void(const DnsParseReport&)> report;
};

// "domain: d, is_success: true, error_code: 0, time_consumed: 5, results:
// [a, b]".
std::string describeDnsParse(const DnsParseRecord& record);

class DnsInfo {
 public:
  explicit DnsInfo(DnsInfoEnvironment environment);
  // Reports every resolution that started and never ended, as it stands.
  virtual ~DnsInfo();
  DnsInfo(const DnsInfo&) = delete;
  DnsInfo& operator=(const DnsInfo&) = delete;

  // A resolution under `parserId` (chosen by the resolver) starts. A second
  // start under a live id is ignored.
  virtual void startParse(int parserId, const std::string& domain);
  // It ended with `errorCode` (0 success) and the addresses found: logged,
  // reported and forgotten. An id that never started is logged and ignored.
  virtual void onParsed(int parserId, int errorCode, const std::vector<std::string>& results);
  // A request was answered from the DNS cache: reported at once.
  virtual void useCache(const std::string& domain, const std::vector<std::string>& results);

  // Hands the record to the report dispatcher as a DNS parse event.
  void reportDnsParseResult(const DnsParseRecord& record);

  size_t pendingCount() const { return records_.size(); }

 private:
  DnsInfoEnvironment env_;
  std::unordered_map<int, DnsParseRecord> records_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_DNS_INFO_H
