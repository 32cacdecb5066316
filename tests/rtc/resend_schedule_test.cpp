#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>
#include <random>
#include <vector>

#include "rtc/media_transport/resend_schedule.h"

namespace zorva::rtc {
namespace {

// A plain model of the schedule: by number, and by (due, turn).
class RsModel {
 public:
  bool add(uint32_t seq, uint64_t ts) {
    if (bySeq_.count(seq) != 0) return false;
    bySeq_[seq] = {ts, ts, turn_++};
    return true;
  }
  bool remove(uint32_t seq) { return bySeq_.erase(seq) != 0; }
  void popFront(size_t n) {
    while (n-- > 0 && !bySeq_.empty()) bySeq_.erase(bySeq_.begin());
  }
  std::vector<uint32_t> takeDue(uint64_t now, uint64_t nextDue, size_t limit) {
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> due;
    for (const auto& [seq, e] : bySeq_) {
      if (e.due <= now) due.emplace_back(e.due, e.turn, seq);
    }
    const size_t n = std::min(limit, due.size());
    std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(n), due.end());
    std::vector<uint32_t> out;
    for (size_t k = 0; k < n; ++k) out.push_back(std::get<2>(due[k]));
    for (uint32_t seq : out) {
      bySeq_[seq].due = nextDue;
      bySeq_[seq].turn = turn_++;
    }
    return out;
  }
  struct E {
    uint64_t firstMissing;
    uint64_t due;
    uint64_t turn;
  };
  std::map<uint32_t, E> bySeq_;
  uint64_t turn_ = 0;
};

void rsExpectSame(const ResendSchedule& s, const RsModel& m) {
  ASSERT_EQ(s.size(), m.bySeq_.size());
  size_t i = 0;
  for (const auto& [seq, e] : m.bySeq_) {
    ASSERT_EQ(s.at(i).seq, seq) << i;
    EXPECT_EQ(s.at(i).firstMissing, e.firstMissing) << seq;
    EXPECT_EQ(s.dueTime(seq), e.due) << seq;
    ++i;
  }
}

TEST(ResendSchedule, EqualDueTimesComeOutInTurnAndRescheduledOnesGoBehind) {
  ResendSchedule s;
  for (uint32_t seq : {30u, 10u, 20u}) ASSERT_TRUE(s.add(seq, 100));
  EXPECT_FALSE(s.add(20, 50));  // already scheduled: its times stay
  EXPECT_EQ(s.dueTime(20), 100u);
  ASSERT_TRUE(s.add(5, 120));
  std::vector<uint32_t> out;
  EXPECT_EQ(s.takeDue(99, 200, 10, out), 0u);  // nothing due a tick early
  EXPECT_EQ(s.takeDue(100, 200, 2, out), 2u);
  EXPECT_EQ(out, (std::vector<uint32_t>{30, 10}));
  // 30 and 10 are due at 200 now; 20 then 5 are due first, and new numbers
  // due at 200 follow the two moved there before them.
  ASSERT_TRUE(s.add(40, 200));
  out.clear();
  EXPECT_EQ(s.takeDue(200, 300, 10, out), 5u);
  EXPECT_EQ(out, (std::vector<uint32_t>{20, 5, 30, 10, 40}));
  // Removing the earliest leaves the rest due when they are due.
  out.clear();
  EXPECT_TRUE(s.remove(20));
  EXPECT_FALSE(s.remove(20));
  EXPECT_EQ(s.takeDue(299, 400, 10, out), 0u);
  EXPECT_EQ(s.takeDue(300, 400, 10, out), 4u);
  EXPECT_EQ(out, (std::vector<uint32_t>{5, 30, 10, 40}));
}

// Numbers at the top of the 32-bit range, thousands outstanding at once,
// the front given up while the back grows: the schedule matches the model
// after every step.
TEST(ResendSchedule, MatchesAPlainModelUnderLongMixedUse) {
  struct Case {
    uint32_t base;
    uint32_t spread;
    size_t steps;
  };
  const Case cases[] = {
      {1, 40, 8000},                   // few outstanding, as on a real stream
      {0xFFFFE000u, 3000, 8000},       // across the top of the range
      {1000, 2000, 8000},              // many outstanding, the array grows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    std::mt19937 rng(7);
    ResendSchedule s;
    RsModel m;
    uint64_t now = 1000;
    size_t maxOutstanding = 0;
    uint32_t top = c.spread;  // offset of the highest number scheduled so far
    for (size_t step = 0; step < c.steps; ++step) {
      now += rng() % 3;
      const uint32_t op = rng() % 10;
      if (op < 5) {
        // Mostly new numbers at the top, some below it.
        uint32_t seq = 0;
        if (op < 4) {
          top += 1 + static_cast<uint32_t>(rng() % 3);
          seq = c.base + top;
        } else {
          seq = c.base + top - static_cast<uint32_t>(rng() % c.spread);
        }
        ASSERT_EQ(s.add(seq, now), m.add(seq, now));
      } else if (op < 7) {
        const uint32_t seq = c.base + top - static_cast<uint32_t>(rng() % c.spread);
        ASSERT_EQ(s.remove(seq), m.remove(seq));
      } else if (op < 8) {
        const size_t n = rng() % 4;
        s.popFront(n);
        m.popFront(n);
      } else {
        std::vector<uint32_t> out;
        const uint64_t next = now + 1 + rng() % 5;
        s.takeDue(now, next, 10, out);
        ASSERT_EQ(out, m.takeDue(now, next, 10));
      }
      if (step % 997 == 0) rsExpectSame(s, m);
      maxOutstanding = std::max(maxOutstanding, s.size());
    }
    rsExpectSame(s, m);
    EXPECT_GE(maxOutstanding, c.spread / 4);
    s.clear();
    EXPECT_TRUE(s.empty());
    std::vector<uint32_t> out;
    EXPECT_EQ(s.takeDue(~uint64_t{0}, 0, 10, out), 0u);
  }
}

}  // namespace
}  // namespace zorva::rtc
