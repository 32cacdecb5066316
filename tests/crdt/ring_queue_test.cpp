#include "crdt/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace zorva::crdt {
namespace {

template <class T>
std::vector<T> itemsOf(const RingQueue<T>& q) {
  std::vector<T> out;
  for (const T& v : q) out.push_back(v);
  return out;
}

// Against std::deque through growth at every head position, wrap-arounds,
// emptying and clearing.
TEST(CrdtRingQueue, MatchesADequeModel) {
  std::mt19937_64 rng(11);
  RingQueue<uint64_t> q;
  std::deque<uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t op = rng() % 10;
    if (op < 4) {
      q.push_back(step);
      model.push_back(step);
    } else if (op < 6) {
      q.push_front(step);
      model.push_front(step);
    } else if (op < 9 && !model.empty()) {
      ASSERT_EQ(q.front(), model.front());
      q.pop_front();
      model.pop_front();
    } else if (step % 1000 == 999) {
      q.clear();
      model.clear();
    }
    ASSERT_EQ(q.size(), model.size());
    ASSERT_EQ(q.empty(), model.empty());
    if (step % 97 == 0) {
      ASSERT_EQ(itemsOf(q), std::vector<uint64_t>(model.begin(), model.end()));
      for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(q[i], model[i]);
    }
  }
}

// A popped item's resources go at once, not when its slot is reused; so do
// those of the items a clear drops.
TEST(CrdtRingQueue, PopAndClearReleaseWhatItemsOwn) {
  auto owned = std::make_shared<int>(1);
  RingQueue<std::shared_ptr<int>> q;
  q.push_back(owned);
  q.push_front(owned);
  EXPECT_EQ(owned.use_count(), 3);
  q.pop_front();
  EXPECT_EQ(owned.use_count(), 2);
  q.push_back(owned);
  q.clear();
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_TRUE(q.empty());
  q.push_back(owned);  // usable after a clear
  EXPECT_EQ(q.front(), owned);
}

// A queue filled at both ends wraps inside its ring; growing must keep the
// items in order.
TEST(CrdtRingQueue, GrowthKeepsOrderAcrossTheWrap) {
  RingQueue<int> q;
  q.push_back(2);
  q.push_back(3);
  q.push_front(1);
  q.push_front(0);  // ring of 4, full, head in the middle
  q.push_back(4);   // grows
  q.push_front(-1);
  EXPECT_EQ(itemsOf(q), (std::vector<int>{-1, 0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace zorva::crdt
