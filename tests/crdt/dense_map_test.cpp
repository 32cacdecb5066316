#include "crdt/dense_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zorva::crdt {
namespace {

TEST(CrdtDenseMap, EraseMovesTheLastEntryIntoTheHole) {
  DenseMap<std::string, int> m;
  for (int i = 0; i < 5; ++i) m.insert("k" + std::to_string(i), i);
  EXPECT_TRUE(m.erase("k1"));
  std::vector<std::string> order;
  for (const auto& [k, v] : m) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"k0", "k4", "k2", "k3"}));
  EXPECT_FALSE(m.insert("k2", 9).second);  // an existing key keeps its value
  EXPECT_EQ(*m.find("k2"), 2);
  EXPECT_FALSE(m.erase("k1"));
}

// Against a plain model of the same rules, through growth and many erases.
TEST(CrdtDenseMap, MatchesTheOrderModel) {
  std::mt19937_64 rng(5);
  DenseMap<uint64_t, uint64_t> m;
  DenseSet<uint64_t> s;
  std::vector<std::pair<uint64_t, uint64_t>> model;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = rng() % 600;
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
    if (rng() % 3 == 0) {
      const bool present = it != model.end();
      ASSERT_EQ(m.erase(key), present);
      ASSERT_EQ(s.erase(key), present);
      if (present) {
        *it = model.back();
        model.pop_back();
      }
    } else {
      const bool absent = it == model.end();
      ASSERT_EQ(m.insert(key, key * 3).second, absent);
      ASSERT_EQ(s.insert(key), absent);
      if (absent) model.emplace_back(key, key * 3);
    }
  }
  ASSERT_EQ(m.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(m.at(i), model[i]);
    EXPECT_EQ(s.at(i), model[i].first);
    EXPECT_TRUE(m.contains(model[i].first));
  }
  for (uint64_t k = 0; k < 600; ++k) {
    const bool inModel = std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
    EXPECT_EQ(m.contains(k), inModel);
    EXPECT_EQ(s.contains(k), inModel);
  }
}

// Small containers are searched entry by entry and build their index only
// when they outgrow that; they must answer alike on both sides of the limit,
// after shrinking back under it, after a clear and after a reserve, and
// keep the same order rules.
TEST(CrdtDenseMap, SmallContainersMatchTheModelAcrossTheScanLimit) {
  struct Case {
    uint64_t keys;        // keys drawn from [0, keys)
    int clearEvery;       // 0: never
    size_t reserveAfterClear;
  };
  const Case cases[] = {
      {kDenseScanLimit, 0, 0},         // never past the limit
      {kDenseScanLimit + 4, 0, 0},     // in and out of index territory
      {24, 300, 0},                    // cleared back to no index
      {24, 300, kDenseScanLimit + 1},  // a reserve builds the index first
      {24, 300, 2},                    // a small reserve builds none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keys " << c.keys << " reserve " << c.reserveAfterClear);
    std::mt19937_64 rng(c.keys * 31 + c.reserveAfterClear);
    DenseMap<std::string, uint64_t> m;
    DenseSet<uint64_t> s;
    std::vector<std::pair<uint64_t, uint64_t>> model;
    for (int step = 1; step <= 4000; ++step) {
      if (c.clearEvery != 0 && step % c.clearEvery == 0) {
        m.clear();
        s.clear();
        model.clear();
        if (c.reserveAfterClear != 0) {
          m.reserve(c.reserveAfterClear);
          s.reserve(c.reserveAfterClear);
        }
      }
      const uint64_t key = rng() % c.keys;
      const std::string name = "key-" + std::to_string(key);
      auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
      if (rng() % 2 == 0) {
        ASSERT_EQ(m.erase(name), it != model.end());
        ASSERT_EQ(s.erase(key), it != model.end());
        if (it != model.end()) {
          *it = model.back();
          model.pop_back();
        }
      } else {
        ASSERT_EQ(m.insert(name, static_cast<uint64_t>(step)).second, it == model.end());
        ASSERT_EQ(s.insert(key), it == model.end());
        if (it == model.end()) model.emplace_back(key, step);
      }
      ASSERT_EQ(m.size(), model.size());
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(m.at(i).first, "key-" + std::to_string(model[i].first));
        ASSERT_EQ(m.at(i).second, model[i].second);
        ASSERT_EQ(s.at(i), model[i].first);
      }
      for (uint64_t k = 0; k < c.keys; ++k) {
        const auto at = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
        const uint64_t* v = m.find("key-" + std::to_string(k));
        ASSERT_EQ(v != nullptr, at != model.end());
        if (v != nullptr) {
          ASSERT_EQ(*v, at->second);
        }
        ASSERT_EQ(s.contains(k), at != model.end());
      }
    }
  }
}

}  // namespace
}  // namespace zorva::crdt
