/*
 * Checks the transport's 24-bit packet numbers and the containers built on them, then the ring
 * buffer and the time and bandwidth units. The small cases spell out expected intervals, entries
 * and return values, many of them around the step from 0xFFFFFF to 0. The larger ones run a
 * container next to a simpler model, such as std::set or one call per number, and compare the
 * contents. Tests of refused input also read the log through a capture that must be alive before
 * the call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/packet_number_indexed_queue.h"
#include "nyt/base/packet_number_queue.h"
#include "nyt/base/ring_deque.h"
#include "nyt/base/units.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// Takes the word as it stands, flag bits included, so the cases can also build 16-bit mode
// numbers. FromWire instead keeps the low 24 bits and sets the top bit: 0xFFFFFFFF becomes
// 0x80FFFFFF.
PacketNumber pnRaw(uint32_t raw) { return PacketNumber::FromRaw(raw); }
PacketNumber pn(uint32_t value) { return PacketNumber::FromWire(value); }

// Flattens the set to half-open pairs: {5, 8} stands for 5, 6 and 7.
std::vector<std::pair<uint32_t, uint32_t>> pnIntervals(const PacketNumberQueue& q) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const PacketNumberInterval& i : q) out.emplace_back(i.start.value(), i.end.value());
  return out;
}

TEST(NytCodec, PacketNumbersCompareAcrossTheWrap) {
  struct Case {
    uint32_t a;
    uint32_t b;
    bool newer;
  };
  // Newer means ahead by less than half the range, counted modulo the range. 0x000001 is 2 ahead
  // of 0xFFFFFF, so it is newer. In 16-bit mode 0x0002 is 3 ahead of 0xFFFF, whatever bits 16-23
  // hold.
  const Case cases[] = {
      {0x80000001, 0x80FFFFFF, true},   // wrapped ahead
      {0x80FFFFFF, 0x80000001, false},
      {0x80000000, 0x80800000, false},  // exactly half the range apart
      {0x80800000, 0x80000000, false},
      {0x807FFFFE, 0x80000000, true},   // just under half ahead
      {0x80000005, 0x80000005, false},
      {0xC0010002, 0xC000FFFF, true},   // 16-bit mode ignores bits 16-23
      {0xC0000000, 0xC0008000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.a << " vs " << c.b);
    EXPECT_EQ(pnRaw(c.a).IsNewerThan(pnRaw(c.b)), c.newer);
    // The mirrored check must agree with the first. At exactly half the range neither number is
    // newer than the other, so the order is not total there.
    EXPECT_EQ(pnRaw(c.b).IsOlderThan(pnRaw(c.a)), c.newer);
  }
  EXPECT_EQ(pnRaw(0x80FFFFFF).Next(), pnRaw(0x80000000));
  EXPECT_EQ(pnRaw(0x80000000).Previous(), pnRaw(0x80FFFFFF));
  EXPECT_EQ(pnRaw(0x80000001).Distance(pnRaw(0x80FFFFFF)), 2u);
  EXPECT_EQ(PacketNumber().ToString(), "uninitialized");
  EXPECT_EQ(pn(0x1234567).ToString(), std::to_string(0x234567));
  EXPECT_EQ(PacketNumber::FromWire(0xFFFFFFFF).raw(), 0x80FFFFFFu);

  PacketNumber largest;
  // An uninitialized candidate changes nothing, and the first initialized one replaces an
  // uninitialized largest. After that 3 cannot replace 5.
  UpdateLargest(largest, PacketNumber());
  EXPECT_FALSE(largest.IsInitialized());
  UpdateLargest(largest, pn(5));
  UpdateLargest(largest, pn(3));
  EXPECT_EQ(largest, pn(5));
}

TEST(NytCodec, AddMergesNeighboursIntoIntervals) {
  PacketNumberQueue q;
  q.Add(pn(5));
  q.Add(pn(7));
  // 6 touches [5,6) and [7,8), so both collapse into [5,8).
  q.Add(pn(6));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 8}}));
  // An uninitialized number is ignored.
  q.Add(PacketNumber());
  q.Add(pn(2));
  q.Add(pn(10));
  q.Add(pn(12));
  q.Add(pn(11));
  q.Add(pn(4));
  // A duplicate inside [4,8) leaves the set as it was.
  q.Add(pn(6));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}, {4, 8}, {10, 13}}));
  q.Add(pn(3));
  q.Add(pn(9));
  // By now 3 has joined [2,3) to [4,8) and 9 has extended [10,13) down, leaving [2,8) and [9,13).
  // Adding 8 closes the last hole.
  q.Add(pn(8));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 13}}));
  EXPECT_EQ(q.Min(), pn(2));
  EXPECT_EQ(q.Max(), pn(12));
  EXPECT_TRUE(q.Contains(pn(12)));
  EXPECT_FALSE(q.Contains(pn(13)));
}

TEST(NytCodec, AddRangeTakesOnlyTheEdgesOfTheSet) {
  testing::NytLogCapture log;
  PacketNumberQueue q;
  q.Add(pn(10));
  EXPECT_TRUE(q.AddRange(pn(3), pn(5)));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 5}, {10, 11}}));
  // [6,12) would swallow the existing 10, so the whole range is refused and nothing of it is
  // stored. The logged max is the last number held, 10, not the interval's end, 11.
  EXPECT_FALSE(q.AddRange(pn(6), pn(12)));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 5}, {10, 11}}));
  EXPECT_TRUE(log.Contains(2,
                           "[NYT]AddRange only supports adding packets above or below the current "
                           "min:3 and max:10, but adding [6,12)"));
  EXPECT_TRUE(q.AddRange(pn(11), pn(14)));  // extends the last interval
  EXPECT_TRUE(q.AddRange(pn(1), pn(3)));    // extends the first one down
  EXPECT_FALSE(q.AddRange(pn(20), pn(20)));  // empty range: ignored
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 5}, {10, 14}}));
}

TEST(NytCodec, RemovalsCutSplitAndReportBoundChanges) {
  PacketNumberQueue q;
  ASSERT_TRUE(q.AddRange(pn(1), pn(10)));
  q.RemoveRange(pn(4), pn(6));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}, {6, 10}}));
  // One removal can touch several intervals: [3,7) takes 3 off the end of [1,4) and 6 off the
  // start of [6,10).
  q.RemoveRange(pn(3), pn(7));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {7, 10}}));
  // The number passed in is kept, and the result says whether the minimum moved. With 1 as the
  // minimum nothing lies below it; passing 2 then drops 1.
  EXPECT_FALSE(q.RemoveUpTo(pn(1)));
  EXPECT_TRUE(q.RemoveUpTo(pn(2)));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}, {7, 10}}));
  // RemoveAbove mirrors this at the top: 9 is already the maximum, while passing 7 drops 8 and 9.
  EXPECT_FALSE(q.RemoveAbove(pn(9)));
  EXPECT_TRUE(q.RemoveAbove(pn(7)));
  EXPECT_EQ(pnIntervals(q), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}, {7, 8}}));
  q.RemoveRange(pn(0), pn(50));
  EXPECT_TRUE(q.Empty());
  EXPECT_FALSE(q.RemoveUpTo(pn(5)));
}

TEST(NytCodec, NumAckBlocksCountsOneByteBlocks) {
  PacketNumberQueue single;
  ASSERT_TRUE(single.AddRange(pn(0), pn(300)));
  EXPECT_EQ(single.NumAckBlocks(), 1u);
  PacketNumberQueue many;
  // Even numbers from 0 to 510 never touch, so each becomes an interval of its own.
  for (uint32_t i = 0; i < 256; ++i) many.Add(pn(2 * i));
  EXPECT_EQ(many.NumIntervals(), 256u);
  EXPECT_EQ(many.NumAckBlocks(), 255u);
  PacketNumberQueue gapped;  // a gap of 300 costs one extra block
  gapped.Add(pn(0));
  gapped.Add(pn(301));
  EXPECT_EQ(gapped.NumAckBlocks(), 2u);
}

// The set against std::set over unwrapped numbers that cross the 24-bit wrap.
TEST(NytCodec, PacketNumberQueueMatchesASetAcrossTheWrap) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    PacketNumberQueue q;
    // Holds unwrapped 64-bit values, so plain ordering stays right past 0xFFFFFF, while the queue
    // gets the same values cut to 24 bits.
    std::set<uint64_t> oracle;
    uint64_t low = 0xFFFC00;  // the window slides over 0xFFFFFF
    constexpr uint64_t kWindow = 600;
    for (int step = 0; step < 3000; ++step) {
      // Values stay within 600 of low, far less than half the 24-bit range, so the queue's wrapped
      // comparisons remain unambiguous.
      const uint64_t x = low + rng() % kWindow;
      const uint32_t op = rng() % 10;
      if (op < 6) {
        q.Add(pn(static_cast<uint32_t>(x)));
        oracle.insert(x);
      } else if (op == 6) {
        q.RemoveUpTo(pn(static_cast<uint32_t>(x)));
        // lower_bound keeps x itself, as RemoveUpTo does; upper_bound in the next branch keeps x
        // for RemoveAbove.
        oracle.erase(oracle.begin(), oracle.lower_bound(x));
        // The window moves up with the removal, so later numbers are never below the cut.
        low = x;
      } else if (op == 7) {
        q.RemoveAbove(pn(static_cast<uint32_t>(x)));
        oracle.erase(oracle.upper_bound(x), oracle.end());
      } else {
        // y is 1 to 40 past x, so the half-open range is never empty.
        const uint64_t y = x + 1 + rng() % 40;
        q.RemoveRange(pn(static_cast<uint32_t>(x)), pn(static_cast<uint32_t>(y)));
        oracle.erase(oracle.lower_bound(x), oracle.lower_bound(y));
      }
      std::vector<std::pair<uint32_t, uint32_t>> want;
      for (uint64_t v : oracle) {
        const uint32_t w = static_cast<uint32_t>(v & 0xFFFFFF);
        // Ends wrap too: 0xFFFFFF gives the pair {0xFFFFFF, 0}, and the following 0 matches that
        // end and extends it to {0xFFFFFF, 1}. An interval across the wrap therefore stays in one
        // piece.
        if (!want.empty() && want.back().second == w) {
          want.back().second = (w + 1) & 0xFFFFFF;
        } else {
          want.emplace_back(w, (w + 1) & 0xFFFFFF);
        }
      }
      ASSERT_EQ(pnIntervals(q), want) << "step " << step << " op " << op;
    }
    // Proves that the window really passed the wrap; otherwise the run would not have tested it.
    EXPECT_GT(low, 0xFFFFFFu);
  }
}

TEST(NytCodec, AddStopsAllocatingOnceTheRingHasGrown) {
  PacketNumberQueue q;
  for (uint32_t i = 0; i < 64; ++i) q.Add(pn(2 * i));
  const size_t slots = q.SlotCountForTest();
  // The highest number is 126, so this empties the set but keeps its slots.
  q.RemoveUpTo(pn(1000));
  for (uint32_t i = 0; i < 100000; ++i) {
    // Each tenth step adds a number 3 ahead and leaves its own out: step 10 adds 2013, and 2010 is
    // never added. The lasting holes give about one interval per ten numbers.
    q.Add(pn(2000 + i + (i % 10 == 0 ? 3 : 0)));
    // Cuts 33 intervals back to 17, well under the 64 that sized the ring.
    if (q.NumIntervals() > 32) q.RemoveUpTo(q.Interval(16).start);
  }
  EXPECT_EQ(q.SlotCountForTest(), slots);
}

TEST(NytCodec, IndexedQueueFillsGapsAndAdvancesItsFirstNumber) {
  testing::NytLogCapture log;
  // -1 is the value that absent entries report.
  PacketNumberIndexedQueue<int64_t> q(-1);
  EXPECT_FALSE(q.Emplace(PacketNumber(), 1));
  EXPECT_TRUE(log.Contains(2, "[NYT]Try to insert an uninitialized packet number"));
  ASSERT_TRUE(q.Emplace(pn(10), 100));
  // Jumping from 10 to 13 also creates absent entries for 11 and 12: four entries, two present.
  ASSERT_TRUE(q.Emplace(pn(13), 130));
  EXPECT_FALSE(q.Emplace(pn(12), 120));  // not newer than the last number
  EXPECT_EQ(q.EntryCount(), 4u);
  EXPECT_EQ(q.PresentCount(), 2u);
  EXPECT_EQ(q.ValueAt(1), -1);
  EXPECT_FALSE(q.IsPresentAt(2));
  EXPECT_EQ(q.Get(pn(11)), nullptr);
  EXPECT_EQ(q.Get(pn(9)), nullptr);
  EXPECT_EQ(q.Get(pn(14)), nullptr);
  ASSERT_NE(q.Get(pn(13)), nullptr);
  EXPECT_EQ(*q.Get(pn(13)), 130);
  EXPECT_EQ(q.LastNumber(), pn(13));
  // The front may not be absent, so removing 10 drops 11 and 12 with it and 13 becomes first.
  EXPECT_TRUE(q.Remove(pn(10)));
  EXPECT_EQ(q.FirstNumber(), pn(13));
  EXPECT_EQ(q.EntryCount(), 1u);
  EXPECT_FALSE(q.Remove(pn(10)));
  EXPECT_TRUE(q.Erase(pn(13)));
  EXPECT_TRUE(q.Empty());
  EXPECT_FALSE(q.FirstNumber().IsInitialized());
}

TEST(NytCodec, IndexedQueueRemovesRangesAndWraps) {
  PacketNumberIndexedQueue<int64_t> q(-1);
  // 1 is skipped, so six entries run from 0xFFFFFE over the wrap to 3, five of them present.
  for (uint32_t n : {0xFFFFFEu, 0xFFFFFFu, 0u, 2u, 3u}) ASSERT_TRUE(q.Insert(pn(n), n));
  EXPECT_EQ(q.EntryCount(), 6u);
  EXPECT_EQ(q.LastPresent(), pn(3));
  ASSERT_NE(q.Find(pn(0)), nullptr);
  q.RemoveRange(pn(0xFFFFFF), pn(2));
  EXPECT_EQ(q.PresentCount(), 3u);
  EXPECT_EQ(q.FirstNumber(), pn(0xFFFFFE));
  // The range may start before the first entry. Its end is exclusive, so 0xFFFFFE and 2 go and 3
  // stays.
  q.RemoveRange(pn(0xFFFFF0), pn(3));
  EXPECT_EQ(q.FirstNumber(), pn(3));
  q.RemoveRange(pn(3), pn(10));
  EXPECT_TRUE(q.Empty());
}

// A window copied out of a queue holds exactly the source's present entries
// in it, starts at the first of them, and leaves the source alone; the first
// present number of a bounded stretch skips absent entries. Across the wrap.
TEST(NytCodec, IndexedQueueCopiesWindowsAndFindsTheFirstPresent) {
  PacketNumberIndexedQueue<int64_t> src(-1);
  // Present: FFFFFC, FFFFFE, 0, 3; absent: FFFFFD, FFFFFF, 1, 2.
  for (uint32_t n : {0xFFFFFCu, 0xFFFFFEu, 0xFFFFFFu, 0u, 3u}) ASSERT_TRUE(src.Emplace(pn(n), n));
  // Makes a hole by removal, next to the holes that Emplace made by skipping numbers.
  ASSERT_TRUE(src.Remove(pn(0xFFFFFF)));
  // Both ends are inclusive, unlike RemoveRange: the window {3, 3} holds 3.
  struct Window {
    uint32_t from, to;
    std::vector<uint32_t> present;
  };
  const Window windows[] = {
      {0xFFFFF0, 0x10, {0xFFFFFC, 0xFFFFFE, 0, 3}},  // wider than the source
      {0xFFFFFD, 2, {0xFFFFFE, 0}},
      {0xFFFFFF, 2, {0}},
      {1, 2, {}},                // only absent entries
      {3, 3, {3}},
      {4, 9, {}},                // beyond the last
      {0xFFFFF0, 0xFFFFFB, {}},  // before the first
      {3, 0, {}},                // reversed
  };
  PacketNumberIndexedQueue<int64_t> dst(-1);
  ASSERT_TRUE(dst.Emplace(pn(500), 1));  // replaced, not merged
  for (const Window& w : windows) {
    SCOPED_TRACE(::testing::Message() << std::hex << w.from << ".." << w.to);
    // dst is reused for each window, so leftovers of the previous copy would show up here.
    dst.AssignRange(src, pn(w.from), pn(w.to));
    EXPECT_EQ(dst.PresentCount(), w.present.size());
    if (w.present.empty()) {
      EXPECT_TRUE(dst.Empty());
      continue;
    }
    EXPECT_EQ(dst.FirstNumber(), pn(w.present.front()));
    EXPECT_EQ(dst.LastPresent(), pn(w.present.back()));
    for (uint32_t n : w.present) {
      ASSERT_NE(dst.Get(pn(n)), nullptr);
      EXPECT_EQ(*dst.Get(pn(n)), static_cast<int64_t>(n));
    }
  }
  EXPECT_EQ(src.PresentCount(), 4u);
  EXPECT_EQ(src.FirstNumber(), pn(0xFFFFFC));

  struct Search {
    // An uninitialized `from` starts at the front, and an uninitialized `before` sets no upper
    // end.
    PacketNumber from, before, expected;
  };
  const Search searches[] = {
      {PacketNumber(), PacketNumber(), pn(0xFFFFFC)},
      {pn(0xFFFFFD), PacketNumber(), pn(0xFFFFFE)},
      {pn(0xFFFFFF), PacketNumber(), pn(0)},
      {pn(1), PacketNumber(), pn(3)},
      {pn(1), pn(3), PacketNumber()},  // `before` is exclusive
      {pn(1), pn(4), pn(3)},
      {pn(4), PacketNumber(), PacketNumber()},
      {pn(0xFFFF00), pn(0xFFFFFC), PacketNumber()},
  };
  for (const Search& s : searches) {
    EXPECT_EQ(src.FirstPresentIn(s.from, s.before), s.expected)
        << std::hex << s.from.raw() << " " << s.before.raw();
  }
  // Removing a range walks positions: absent entries stay absent, the count
  // drops by the present ones only, and the front advances.
  src.RemoveRange(pn(0xFFFFFB), pn(1));
  // 0xFFFFFC, 0xFFFFFE and 0 go, which leaves one of four; the front then passes the absent 1 and
  // 2.
  EXPECT_EQ(src.PresentCount(), 1u);
  EXPECT_EQ(src.FirstNumber(), pn(3));
}

// A run stores what one Emplace per number would: the same entries, gaps,
// counts and refusals, across the wrap, also after the queue was cleared
// and reused.
TEST(NytCodec, IndexedQueueRunMatchesOneEmplacePerNumber) {
  struct Run {
    uint32_t from, count;
  };
  const std::vector<std::vector<Run>> cases = {
      {{10, 1}},
      {{10, 3}, {20, 2}},                        // a gap between runs
      {{0xFFFFFD, 5}, {4, 1}},                   // across the wrap
      {{100, 4}, {102, 2}},                      // not newer than the last: refused
      {{7, 0}, {7, 2}},                          // an empty run stores nothing
      {{50, 300}, {400, 255}, {700, 1}},         // long runs grow the ring
  };
  for (const auto& runs : cases) {
    PacketNumberIndexedQueue<int64_t> one(-1), bulk(-1);
    // Something cleared first: the ring's old slots must not leak through.
    for (uint32_t n = 1; n < 40; n += 3) ASSERT_TRUE(bulk.Emplace(pn(n), 9));
    // Clearing also forgets the last number, 37; without that, runs starting at 7 or 10 would be
    // refused as not newer.
    bulk.Clear();
    for (const Run& r : runs) {
      SCOPED_TRACE(::testing::Message() << std::hex << r.from << " x" << std::dec << r.count);
      bool each = true;
      // Emplace stands left of && so that it still runs after a refusal. An empty run leaves the
      // result true, and EmplaceRun must agree.
      for (uint32_t i = 0; i < r.count; ++i) each = one.Emplace(pn((r.from + i) & 0xFFFFFF), -1) && each;
      EXPECT_EQ(each, bulk.EmplaceRun(pn(r.from), r.count, -1));
    }
    ASSERT_EQ(one.EntryCount(), bulk.EntryCount());
    EXPECT_EQ(one.PresentCount(), bulk.PresentCount());
    EXPECT_EQ(one.FirstNumber(), bulk.FirstNumber());
    EXPECT_EQ(one.LastPresent(), bulk.LastPresent());
    for (size_t i = 0; i < one.EntryCount(); ++i) {
      // The stored value -1 equals the one for absent entries, so presence has to be compared
      // separately from the values.
      EXPECT_EQ(one.IsPresentAt(i), bulk.IsPresentAt(i)) << i;
      EXPECT_EQ(one.ValueAt(i), bulk.ValueAt(i)) << i;
    }
  }
  testing::NytLogCapture log;
  PacketNumberIndexedQueue<int64_t> q(-1);
  EXPECT_FALSE(q.EmplaceRun(PacketNumber(), 3, 1));
  EXPECT_TRUE(q.Empty());
}

// A full ring that wraps around grows without losing order, whether its
// elements are plain bytes (moved with their memory) or objects (moved one
// by one), and keeps working as a ring afterwards.
template <typename T>
void RingGrowsAcrossTheWrap(T (*make)(int)) {
  for (size_t trimmed : {0u, 1u, 3u, 6u}) {
    SCOPED_TRACE(::testing::Message() << "trimmed " << trimmed);
    RingDeque<T> ring;
    std::vector<int> expected;
    int next = 0;
    // Six elements fill seven slots.
    for (; next < 6; ++next) ring.push_back(make(next));  // 7 slots, full
    for (size_t i = 0; i < trimmed; ++i) ring.pop_front();
    // Refilling after the trim keeps six elements but moves the start along. With three trimmed
    // the ring holds 3 to 8, and growth has to keep that order.
    for (int i = 0; i < static_cast<int>(trimmed); ++i, ++next) ring.push_back(make(next));  // full again
    ASSERT_EQ(ring.slot_count(), 7u);
    for (int i = next - 6; i < next; ++i) expected.push_back(i);
    for (int i = 0; i < 10; ++i, ++next) {
      ring.push_back(make(next));
      expected.push_back(next);
    }
    EXPECT_EQ(ring.slot_count(), 25u);
    ring.pop_front();
    expected.erase(expected.begin());
    // Adding at the front after the growth checks that the ring still works at both ends.
    ring.push_front(make(-1));
    expected.insert(expected.begin(), -1);
    ASSERT_EQ(ring.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(ring[i] == make(expected[i])) << i;
    EXPECT_TRUE(ring.front() == make(expected.front()));
    EXPECT_TRUE(ring.back() == make(expected.back()));
  }
}

TEST(NytCodec, RingGrowsAcrossTheWrapKeepingOrder) {
  RingGrowsAcrossTheWrap<int>([](int v) { return v; });
  // The (v + 1) shift maps -1, the value pushed at the front, to 'a'. The number at the end keeps
  // values 26 apart distinct.
  RingGrowsAcrossTheWrap<std::string>([](int v) { return std::string(40, static_cast<char>('a' + (v + 1) % 26)) + std::to_string(v); });
}

// A fill appends what as many push_backs would, also when it runs past the
// end of the slots and wraps to the front, and after a clear or a trimmed
// front left stale slots behind.
TEST(NytCodec, RingFillMatchesPushBacksAcrossTheWrap) {
  for (size_t trimmed : {0u, 3u, 5u}) {
    // With five trimmed, two elements remain and four more fit, so n = 4 fills the ring exactly
    // and n = 9 forces it to grow.
    for (size_t n : {0u, 1u, 2u, 4u, 9u}) {
      SCOPED_TRACE(::testing::Message() << "trimmed " << trimmed << ", n " << n);
      RingDeque<int> fill, push;
      for (RingDeque<int>* r : {&fill, &push}) {
        for (int i = 0; i < 6; ++i) r->push_back(100 + i);  // 7 slots
        for (size_t i = 0; i < trimmed; ++i) r->pop_front();
        r->push_back(200);
      }
      fill.append(n, 7);
      for (size_t i = 0; i < n; ++i) push.push_back(7);
      ASSERT_EQ(push.size(), fill.size());
      for (size_t i = 0; i < push.size(); ++i) EXPECT_EQ(push[i], fill[i]) << i;
      fill.clear();
      EXPECT_TRUE(fill.empty());
      // Appending after clear must show the new 5s, not the 7s or 100s left in the slots.
      fill.append(2, 5);
      fill.push_back(6);
      ASSERT_EQ(3u, fill.size());
      EXPECT_EQ(5, fill[0]);
      EXPECT_EQ(5, fill[1]);
      EXPECT_EQ(6, fill[2]);
    }
  }
}

TEST(NytCodec, UnitsScaleAndPrint) {
  EXPECT_EQ((TimeDelta::FromMicroseconds(1000) * 1.5).ToMicroseconds(), 1500);
  EXPECT_EQ((TimeDelta::FromMicroseconds(3) * 0.5).ToMicroseconds(), 2);  // llround
  // A negative factor gives zero bandwidth, not a negative one.
  EXPECT_EQ((Bandwidth::FromBitsPerSecond(1000) * -2.0).ToBitsPerSecond(), 0);
  EXPECT_EQ(TimeDelta::FromMicroseconds(1999).ToString(), "1");
  // Prints whole milliseconds cut toward zero: -1500 us gives -1, where rounding down would give
  // -2.
  EXPECT_EQ(TimeDelta::FromMicroseconds(-1500).ToString(), "-1");
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(300999).ToString(), "300 kbps");
}

}  // namespace
}  // namespace zorva::nyt
