#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "rtc/flat_u32_map.h"
#include "rtc/media_transport/seen_table.h"

namespace zorva::rtc {
namespace {

// Sequential numbers, numbers a power of two apart (which a plain modulo
// would pile into one run), and both ends of the range, with sweeps in
// between: every lookup and count matches a plain map.
TEST(FlatSeenTable, MatchesAPlainMapThroughGrowthAndSweeps) {
  struct Case {
    const char* name;
    uint32_t (*number)(uint32_t i);
  };
  const Case cases[] = {
      {"sequential", [](uint32_t i) { return 5000 + i; }},
      {"power-of-two strides", [](uint32_t i) { return i << 20; }},
      {"around the top", [](uint32_t i) { return 0xFFFFFFFFu - (i % 3000) * 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    FlatSeenTable t;
    std::map<uint32_t, uint64_t> m;
    uint64_t now = 0;
    for (uint32_t i = 0; i < 6000; ++i) {
      now += 1;
      const uint32_t seq = c.number(i);
      ASSERT_EQ(t.contains(seq), m.count(seq) != 0) << seq;
      const uint64_t expiry = now + rng() % 400;
      t.set(seq, expiry);
      m[seq] = expiry;
      if (i % 500 == 499) {
        // A full sweep drops exactly the expired ones.
        size_t expired = 0;
        for (auto it = m.begin(); it != m.end();) {
          if (it->second <= now) {
            it = m.erase(it);
            ++expired;
          } else {
            ++it;
          }
        }
        ASSERT_EQ(t.sweep(now, true), static_cast<int>(expired));
      }
      ASSERT_EQ(t.size(), m.size());
    }
    for (const auto& [seq, expiry] : m) ASSERT_TRUE(t.contains(seq)) << seq;
    EXPECT_FALSE(t.contains(c.number(6000) + 1) && m.count(c.number(6000) + 1) == 0);
    // Everything is due later on: even a partial sweep empties it.
    EXPECT_EQ(t.sweep(now + 1000, false), static_cast<int>(m.size()));
    EXPECT_TRUE(t.empty());
    EXPECT_FALSE(t.contains(c.number(10)));
  }
}

TEST(FlatSeenTable, PartialSweepStopsAtAHeldEntryAndFullSweepPassesIt) {
  FlatSeenTable t;
  for (uint32_t seq = 1; seq <= 20; ++seq) t.set(seq, seq == 7 ? 1000 : 10);
  t.set(3, 2000);  // a later set moves the expiry
  const int partial = t.sweep(10, false);
  EXPECT_LE(partial, 18);
  EXPECT_TRUE(t.contains(7));
  EXPECT_TRUE(t.contains(3));
  EXPECT_EQ(t.sweep(10, true), 18 - partial);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.sweep(1000, true), 1);
  EXPECT_TRUE(t.contains(3));
  EXPECT_FALSE(t.contains(7));
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.contains(3));
  t.set(3, 1);
  EXPECT_TRUE(t.contains(3));
}

// Random sets and erases over keys that crowd one run (a power of two
// apart) and keys spread out: after every step each key's value, or its
// absence, matches a plain map, so backward-shift erasing never cuts a run.
TEST(FlatU32Map, FindsWhatAPlainMapHoldsThroughSetsAndErases) {
  struct Case {
    const char* name;
    uint32_t (*key)(uint32_t i);
  };
  const Case cases[] = {
      {"power-of-two strides", [](uint32_t i) { return (i % 300) << 22; }},
      {"spread", [](uint32_t i) { return (i % 700) * 2654435761u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    FlatU32Map<int*> t;
    std::map<uint32_t, int*> m;
    int values[4] = {};
    for (uint32_t step = 0; step < 20000; ++step) {
      const uint32_t key = c.key(rng());
      if (rng() % 3 == 0) {
        ASSERT_EQ(t.erase(key), m.erase(key) != 0) << key;
      } else {
        int* value = &values[rng() % 4];
        t.set(key, value);
        m[key] = value;
      }
      ASSERT_EQ(t.size(), m.size());
      const uint32_t probe = c.key(rng());
      int* const* found = t.find(probe);
      auto it = m.find(probe);
      ASSERT_EQ(found != nullptr, it != m.end()) << probe;
      if (found != nullptr) {
        ASSERT_EQ(*found, it->second);
      }
    }
    for (const auto& [key, value] : m) {
      ASSERT_NE(t.find(key), nullptr) << key;
      EXPECT_EQ(*t.find(key), value);
    }
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.find(m.begin()->first), nullptr);
    EXPECT_FALSE(t.erase(m.begin()->first));
  }
}

}  // namespace
}  // namespace zorva::rtc
