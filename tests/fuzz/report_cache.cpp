// The persisted resend cache over arbitrary report cache documents (the
// payload of the report cache file). Contracts: reading never crashes or
// reads past the bytes; every item taken from it has a payload of 1 to 1348
// bytes; an item written back as a cache entry reads as the same item; a
// document packed from the items read holds them all again, in order.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "commons/cache_manager.h"
#include "fuzz/fuzz_support.h"
#include "report/report_cache_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  namespace report = zorva::report;
  zorva::commons::ReportCacheDocument document;
  document.Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto items = report::reportItemsFromEntries(document.entries);
  check(items.size() <= document.entries.size(), "more items than entries");

  zorva::commons::ReportCacheDocument again;
  for (const auto& [seq, item] : items) {
    check(!item.payload.empty() && item.payload.size() <= report::kReportMaxPersistedPayload,
          "item payload out of bounds");
    const auto back = report::fromReportCacheEntry(report::toReportCacheEntry(item));
    check(back.has_value() && *back == item, "item does not come back from its entry");
    again.entries.emplace(static_cast<int64_t>(seq), report::toReportCacheEntry(item));
  }
  zorva::commons::ReportCacheDocument reread;
  reread.Unpack(again.Pack());
  const auto items2 = report::reportItemsFromEntries(reread.entries);
  check(items2.size() == items.size(), "packed items do not all come back");
  auto a = items.begin();
  for (auto b = items2.begin(); b != items2.end() && a != items.end(); ++a, ++b) {
    check(a->second == b->second, "packed item differs");
  }
  return 0;
}
