#include "crdt/indexed_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace zorva::crdt {
namespace {

TEST(IndexedCache, NewEntryGetsFirstSlotAndLooksUpAgain) {
  IndexedCache cache;
  EXPECT_EQ(cache.lookupOrInsert("a"), 0u);
  EXPECT_EQ(cache.lookupOrInsert("a"), 0u);
  EXPECT_EQ(cache.lookupOrInsert("b"), 1u);
  EXPECT_EQ(cache.get(1), "b");
  EXPECT_TRUE(cache.isReleaseCandidateForTest(0));
}

TEST(IndexedCache, SweepRemovesUnacquiredAndReusesTheSlot) {
  IndexedCache cache;
  EXPECT_EQ(cache.lookupOrInsert("a"), 0u);
  cache.sweep();
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_EQ(cache.get(0), "a");  // a removed slot keeps its value until reused
  EXPECT_EQ(cache.lookupOrInsert("b"), 0u);
  EXPECT_EQ(cache.slotCount(), 1u);
}

TEST(IndexedCache, FreedSlotsAreReusedOldestFirst) {
  IndexedCache cache;
  for (const char* v : {"a", "b", "c"}) cache.acquire(cache.lookupOrInsert(v));
  cache.remove(2);
  cache.remove(0);
  EXPECT_EQ(cache.lookupOrInsert("d"), 2u);
  EXPECT_EQ(cache.lookupOrInsert("e"), 0u);
  EXPECT_EQ(cache.lookupOrInsert("f"), 3u);
  EXPECT_EQ(cache.lookupOrInsert("b"), 1u);
}

TEST(IndexedCache, AcquireAndReleaseBetweenSweeps) {
  IndexedCache cache;
  const uint64_t a = cache.lookupOrInsert("a");
  cache.acquire(a);
  cache.release(a);
  cache.acquire(a);
  EXPECT_FALSE(cache.isReleaseCandidateForTest(a));
  cache.sweep();
  EXPECT_TRUE(cache.contains("a"));

  // Released to 0 and acquired again before the sweep: kept.
  cache.release(a);
  EXPECT_TRUE(cache.isReleaseCandidateForTest(a));
  cache.acquire(a);
  cache.sweep();
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_EQ(cache.countForTest(a), 1u);

  // Released to 0 and swept: gone.
  cache.release(a);
  cache.sweep();
  EXPECT_FALSE(cache.contains("a"));
}

TEST(IndexedCache, SweepOrderFollowsReleaseOrder) {
  IndexedCache cache;
  for (const char* v : {"a", "b", "c"}) cache.acquire(cache.lookupOrInsert(v));
  cache.release(1);
  cache.release(2);
  cache.release(0);
  cache.sweep();
  // Slots were freed in release order 1, 2, 0 and come back in that order.
  EXPECT_EQ(cache.lookupOrInsert("x"), 1u);
  EXPECT_EQ(cache.lookupOrInsert("y"), 2u);
  EXPECT_EQ(cache.lookupOrInsert("z"), 0u);
}

TEST(IndexedCache, RemovingTwiceFreesTheSlotOnce) {
  IndexedCache cache;
  cache.lookupOrInsert("a");
  cache.remove(0);
  cache.sweep();  // 0 was a release candidate too
  cache.remove(0);
  EXPECT_EQ(cache.lookupOrInsert("b"), 0u);
  EXPECT_EQ(cache.lookupOrInsert("c"), 1u);
}

// Small caches are searched slot by slot, larger ones through the index;
// both must answer alike, and neither may find a removed slot that still
// holds the value a newer slot was given.
TEST(IndexedCache, RemovedSlotsHoldingAValueAreNeverFound) {
  for (const size_t n : {size_t{3}, size_t{6}, size_t{20}}) {
    SCOPED_TRACE(n);
    IndexedCache cache;
    for (size_t i = 0; i < n; ++i) cache.acquire(cache.lookupOrInsert("v" + std::to_string(i)));
    // v2 then v1 go; v1 comes back into v2's slot while slot 1 keeps "v1".
    cache.remove(2);
    cache.remove(1);
    const uint64_t again = cache.lookupOrInsert("v1");
    EXPECT_EQ(again, 2u);
    EXPECT_EQ(cache.get(1), "v1");
    EXPECT_EQ(cache.lookupOrInsert("v1"), again);
    cache.acquire(again);
    // Slot 1 is reused next, for a value never seen.
    EXPECT_EQ(cache.lookupOrInsert("w"), 1u);
    EXPECT_EQ(cache.lookupOrInsert("w"), 1u);
    for (size_t i = 3; i < n; ++i) EXPECT_EQ(cache.lookupOrInsert("v" + std::to_string(i)), i);
    EXPECT_EQ(cache.lookupOrInsert("v0"), 0u);
    EXPECT_EQ(cache.slotCount(), n);
  }
}

TEST(IndexedCacheDeathTest, IndexOutOfRangeIsFatal) {
  IndexedCache cache;
  cache.lookupOrInsert("a");
  EXPECT_DEATH(cache.get(1), "");
  EXPECT_DEATH(cache.acquire(5), "");
}

}  // namespace
}  // namespace zorva::crdt
