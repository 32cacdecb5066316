// The resend cache's persisted form in the cache manager's report document.
// A ReportCacheEntry (service 1, uri 7) is the item's persisted form field
// for field:
//
//   | item                        | ReportCacheEntry           |
//   |-----------------------------|----------------------------|
//   | first header value (1)      | service id                 |
//   | second header value (7)     | uri                        |
//   | payload hash                | payloadHash                |
//   | time                        | createdSeconds             |
//   | payload                     | payload                    |
//   | qos                         | reportType                 |
//   | vendor id                   | extra0                     |
//   | channel id                  | extra1                     |
//   | kind                        | cacheType                  |
//
// The document's key is the sequence number. The report id is not kept.
#ifndef ZP_REPORT_REPORT_CACHE_STORE_H
#define ZP_REPORT_REPORT_CACHE_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "commons/cache_manager.h"
#include "report/generic_report_service.h"

namespace zorva::report {

// The longest payload the report service builds; a persisted entry with a
// longer one is damaged and is not read back.
inline constexpr size_t kReportMaxPersistedPayload = 1348;

zorva::commons::ReportCacheEntry toReportCacheEntry(const ReportItem& item);
// None for an entry that cannot be a cached item: an empty payload or one
// longer than kReportMaxPersistedPayload.
std::optional<ReportItem> fromReportCacheEntry(const zorva::commons::ReportCacheEntry& entry);
// The items of a document's entries, keyed by sequence number; a damaged
// entry or a negative key is left out with a log line.
std::map<uint64_t, ReportItem> reportItemsFromEntries(const zorva::commons::ReportCacheEntries& entries);

// Exchanges the resend cache with the cache manager's report document
// (thread-safe there: the document has its own lock).
class CacheManagerReportStore : public IReportCacheStore {
 public:
  // `manager` must outlive the store.
  explicit CacheManagerReportStore(zorva::commons::CacheManager& manager) : manager_(manager) {}

  std::map<uint64_t, ReportItem> exchange(std::map<uint64_t, ReportItem> items) override;

 private:
  zorva::commons::CacheManager& manager_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_CACHE_STORE_H
