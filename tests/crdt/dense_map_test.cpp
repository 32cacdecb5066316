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

}  // namespace
}  // namespace zorva::crdt
