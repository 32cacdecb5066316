#include "base/seq_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <utility>

namespace zorva::base {
namespace {

void expectSame(const SeqRing<uint32_t>& ring, const std::deque<uint32_t>& model) {
  ASSERT_EQ(ring.size(), model.size());
  ASSERT_EQ(ring.empty(), model.empty());
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i], model[i]) << "at " << i;
  if (!model.empty()) {
    EXPECT_EQ(ring.front(), model.front());
    EXPECT_EQ(ring.back(), model.back());
  }
}

// A long script of appends and consumptions whose count rises past several
// capacities while the head wraps many times: the ring reads as a plain
// queue throughout, through growth at every head position.
TEST(SeqRing, ReadsAsAQueueThroughGrowthAndWraps) {
  SeqRing<uint32_t> ring;
  std::deque<uint32_t> model;
  std::mt19937 rng(7);
  uint32_t next = 0;
  size_t maxHeld = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = rng() % 100;
    if (op < 55) {
      // Rising bias: the held count climbs to a few thousand.
      const uint32_t n = 1 + rng() % 8;
      for (uint32_t k = 0; k < n; ++k) {
        if (ring.hasRoom() && (k & 1) != 0) {
          ring.push_back_in_room(next);
        } else {
          ring.push_back(next);
        }
        model.push_back(next++);
      }
    } else {
      const size_t n = rng() % 9;
      ring.pop_front(n);
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
    }
    // Emptied now and then, both ways, then climbing again from head 0.
    if (step % 7000 == 3499) {
      ring.pop_front(model.size() + 5);  // more than held empties it
      model.clear();
    } else if (step % 7000 == 6999) {
      ring.clear();
      model.clear();
    }
    maxHeld = std::max(maxHeld, model.size());
    if (step % 97 == 0) expectSame(ring, model);
  }
  expectSame(ring, model);
  EXPECT_GT(maxHeld, 2000u);  // grown through several capacities
}

TEST(SeqRing, RoomEndsAtTheCapacityAndAGrowthKeepsTheOrder) {
  SeqRing<uint32_t> ring;
  EXPECT_FALSE(ring.hasRoom());  // nothing allocated yet
  // Move the head first, so the growth must unroll a split run.
  std::deque<uint32_t> model;
  for (uint32_t i = 0; i < 100; ++i) ring.push_back(i);
  ring.pop_front(60);
  for (uint32_t i = 60; i < 100; ++i) model.push_back(i);
  for (uint32_t i = 0; i < SeqRing<uint32_t>::kBlock - 40; ++i) {
    ASSERT_TRUE(ring.hasRoom());
    ring.push_back_in_room(1000 + i);
    model.push_back(1000 + i);
  }
  EXPECT_FALSE(ring.hasRoom());
  ring.push_back(5);
  model.push_back(5);
  EXPECT_TRUE(ring.hasRoom());
  expectSame(ring, model);
}

TEST(SeqRing, CopiesAreIndependentAndAMoveLeavesAnEmptyRing) {
  SeqRing<uint32_t> ring;
  for (uint32_t i = 0; i < 300; ++i) ring.push_back(i);
  ring.pop_front(50);
  std::deque<uint32_t> model;
  for (uint32_t i = 50; i < 300; ++i) model.push_back(i);

  SeqRing<uint32_t> copy(ring);
  expectSame(copy, model);
  copy.push_back(999);
  copy.front() = 7;
  expectSame(ring, model);  // the original is untouched

  SeqRing<uint32_t> assigned;
  assigned.push_back(1);
  assigned = ring;
  expectSame(assigned, model);

  SeqRing<uint32_t> moved(std::move(ring));
  expectSame(moved, model);
  EXPECT_TRUE(ring.empty());  // NOLINT(bugprone-use-after-move): a moved-from ring is empty
  EXPECT_FALSE(ring.hasRoom());
  ring.push_back(3);  // and usable again
  EXPECT_EQ(ring.front(), 3u);
}

// Shared owners held in the ring keep their count: a growth moves them,
// consuming leaves them until overwritten or the ring goes.
TEST(SeqRing, OwnersSurviveGrowthWithoutExtraReferences) {
  auto item = std::make_shared<int>(4);
  {
    SeqRing<std::shared_ptr<int>> ring;
    for (size_t i = 0; i < SeqRing<int>::kBlock * 3; ++i) ring.push_back(item);
    EXPECT_EQ(item.use_count(), static_cast<long>(SeqRing<int>::kBlock * 3 + 1));
    EXPECT_EQ(*ring.back(), 4);
  }
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace zorva::base
