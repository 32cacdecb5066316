/*
 * Turns resend cache items into cache manager entries and back. An exchange packs the given items
 * into one entry map, passes that map to the manager, and then decodes whatever the same map holds
 * after the call.
 */
#include "report/report_cache_store.h"

#include <utility>

#include "base/log/log.h"

namespace zorva::report {

zorva::commons::ReportCacheEntry toReportCacheEntry(const ReportItem& item) {
  zorva::commons::ReportCacheEntry e;
  e.payloadHash = item.payloadHash;
  e.createdSeconds = item.time;
  e.payload = item.payload;
  e.reportType = static_cast<uint32_t>(item.qos);
  e.extra0 = item.vendorId;
  e.extra1 = item.channelId;
  e.cacheType = static_cast<uint32_t>(item.kind);
  return e;
}

std::optional<ReportItem> fromReportCacheEntry(const zorva::commons::ReportCacheEntry& entry) {
  if (entry.payload.empty() || entry.payload.size() > kReportMaxPersistedPayload) {
    return std::nullopt;
  }
  ReportItem item;
  item.payloadHash = entry.payloadHash;
  item.time = entry.createdSeconds;
  item.payload = entry.payload;
  // Undoes the unsigned cast made when packing, so negative values survive the round trip: -1 is
  // stored as 4294967295 and reads back as -1.
  item.qos = static_cast<int32_t>(entry.reportType);
  item.vendorId = entry.extra0;
  item.channelId = entry.extra1;
  item.kind = static_cast<int32_t>(entry.cacheType);
  return item;
}

std::map<uint64_t, ReportItem> reportItemsFromEntries(
    const zorva::commons::ReportCacheEntries& entries) {
  std::map<uint64_t, ReportItem> items;
  for (const auto& [key, entry] : entries) {
    std::optional<ReportItem> item = fromReportCacheEntry(entry);
    // The key must be checked before the cast below, which would turn -1 into sequence number
    // 18446744073709551615.
    if (key < 0 || !item) {
      base::log(base::kLogWarning, "[RS] drop damaged report cache entry: %lld payload: %zu",
                static_cast<long long>(key), entry.payload.size());
      continue;
    }
    items.emplace(static_cast<uint64_t>(key), std::move(*item));
  }
  return items;
}

std::map<uint64_t, ReportItem> CacheManagerReportStore::exchange(
    std::map<uint64_t, ReportItem> items) {
  zorva::commons::ReportCacheEntries entries;
  for (const auto& [seq, item] : items) {
    // Keys are signed in the document. A larger sequence number would wrap to a negative key and
    // be dropped when read back, so it is left out here without a log line.
    if (seq > static_cast<uint64_t>(INT64_MAX)) continue;
    entries.emplace(static_cast<int64_t>(seq), toReportCacheEntry(item));
  }
  manager_.exchangeReportEntries(entries);
  return reportItemsFromEntries(entries);
}

}  // namespace zorva::report
