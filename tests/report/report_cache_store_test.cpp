/*
 * Checks that a report item survives conversion to a cache entry and back, and a stay in a cache
 * file on disk. The first test converts in memory and hands the loader a map with bad entries; the
 * second writes through one manager and reads through another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "commons/cache_manager.h"
#include "fakes/scratch_dir.h"
#include "report/report_cache_store.h"

namespace zorva::report {
namespace {

// The fixed time and the closing 11 and 12 come back in the mapping test as createdSeconds, extra0
// and extra1.
ReportItem rcsItem(std::string payload, int32_t qos = 50, int32_t kind = kReportKindCompressedEvent) {
  return ReportItem::make(std::move(payload), 1700000000, qos, kind, 11, 12);
}

TEST(ReportItemCache, PersistedEntriesMapFieldForFieldAndDamagedOnesAreDropped) {
  const ReportItem item = rcsItem("abc");
  const zorva::commons::ReportCacheEntry e = toReportCacheEntry(item);
  EXPECT_EQ(item.payloadHash, e.payloadHash);
  EXPECT_EQ(1700000000u, e.createdSeconds);
  EXPECT_EQ("abc", e.payload);
  EXPECT_EQ(50u, e.reportType);
  EXPECT_EQ(11u, e.extra0);
  EXPECT_EQ(12u, e.extra1);
  EXPECT_EQ(3u, e.cacheType);
  EXPECT_EQ(item.firstHeaderValue, e.service());
  EXPECT_EQ(item.secondHeaderValue, e.uri());
  ASSERT_TRUE(fromReportCacheEntry(e).has_value());
  EXPECT_EQ(item, *fromReportCacheEntry(e));

  zorva::commons::ReportCacheEntries entries;
  // Keys -1, 0 and 1 must go: a negative key, an empty payload, one byte over the limit. A payload
  // of exactly the limit stays, so two of five remain, under their own keys.
  entries[-1] = toReportCacheEntry(rcsItem("negative key"));
  entries[0] = toReportCacheEntry(rcsItem(""));
  entries[1] = toReportCacheEntry(rcsItem(std::string(kReportMaxPersistedPayload + 1, 'x')));
  entries[2] = toReportCacheEntry(rcsItem(std::string(kReportMaxPersistedPayload, 'y')));
  entries[3] = toReportCacheEntry(rcsItem("kept", 0, 4));  // kind 4 leaves at resend, not here
  const auto items = reportItemsFromEntries(entries);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(kReportMaxPersistedPayload, items.at(2).payload.size());
  EXPECT_EQ(4, items.at(3).kind);
}

TEST(ReportItemCache, TheCacheFileKeepsItemsInOrderAndNumbersThemFromZero) {
  zorva::testing::ScratchDir dir;
  {
    zorva::commons::CacheManager manager(dir.path());
    CacheManagerReportStore store(manager);
    EXPECT_TRUE(store.exchange({{7, rcsItem("seven")}, {9, rcsItem("nine")}}).empty());
  }  // written as the manager goes
  zorva::commons::CacheManager manager(dir.path());
  CacheManagerReportStore store(manager);
  // Exchanging with an empty map takes the stored items out, so the count ends at 0.
  const auto back = store.exchange({});
  ASSERT_EQ(2u, back.size());
  // The document keeps no numbers: items come back by their order.
  EXPECT_EQ("seven", back.at(0).payload);
  EXPECT_EQ("nine", back.at(1).payload);
  EXPECT_EQ(0u, manager.reportCacheCount());
}

}  // namespace
}  // namespace zorva::report
