// Packet numbers a hostile peer may send: far ahead of what arrived, with
// gaps that would fill the receive-time queues, or wrapped round. Each is
// refused before anything is allocated for it, counted, and the numbers of
// a well-behaved peer still go through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/alloc_counting.h"
#include "nyt/base/logging.h"
#include "nyt/base/packet_number_indexed_queue.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "path_rig.h"

namespace zorva::nyt {
namespace {

using sim::PathRig;
using sim::PathRigOptions;

PacketNumber HostilePn(uint32_t n) { return PacketNumber::FromWire(n); }

// A value with storage of its own, so that the queue's ring is allocated
// through operator new and the counter sees it.
using Boxed = std::shared_ptr<int>;

TEST(NytHostileNumbers, QueueFillsAGapUpToItsBoundAndRefusesLongerWithoutAllocating) {
  constexpr uint32_t kMax = PacketNumberIndexedQueue<Boxed>::kMaxGap;
  {
    // The refusal's log line has a budget of its own: spend it first, so
    // that what is counted below is the queue's storage alone.
    PacketNumberIndexedQueue<Boxed> q;
    q.Emplace(HostilePn(1), Boxed());
    for (int i = 0; i < NytLogCounter::kLimit; ++i) EXPECT_FALSE(q.Emplace(HostilePn(1 + kMax + 2), Boxed()));
  }
  struct Case {
    const char* name;
    uint32_t ahead;  // above the last number
    bool accepted;
  };
  for (const Case& c : {Case{"the bound", kMax + 1, true}, Case{"one past it", kMax + 2, false},
                        Case{"just below half the range", 0x7FFFFEu, false}}) {
    for (bool run : {false, true}) {
      PacketNumberIndexedQueue<Boxed> q;
      ASSERT_TRUE(q.Emplace(HostilePn(0xFFFF00), std::make_shared<int>(1)));  // the gap wraps round zero
      const size_t slots = q.SlotCount();
      testing_alloc::startCountingThisThread();
      const bool stored = run ? q.EmplaceRun(HostilePn(0xFFFF00 + c.ahead), 3, Boxed()) : q.Emplace(HostilePn(0xFFFF00 + c.ahead), Boxed());
      const long allocations = testing_alloc::stopCounting();
      EXPECT_EQ(c.accepted, stored) << c.name << " run " << run;
      if (c.accepted) {
        EXPECT_EQ(1u + c.ahead - 1 + (run ? 3u : 1u), q.EntryCount()) << c.name;
        EXPECT_EQ(0u, q.RefusedGaps());
      } else {
        EXPECT_EQ(0, allocations) << c.name << " run " << run;
        EXPECT_EQ(slots, q.SlotCount()) << c.name;
        EXPECT_EQ(1u, q.EntryCount()) << c.name;
        EXPECT_EQ(1u, q.RefusedGaps()) << c.name;
        // A well-behaved next number still goes in.
        EXPECT_TRUE(q.Emplace(HostilePn(0xFFFF01), Boxed())) << c.name;
      }
    }
  }
}

TEST(NytHostileNumbers, TrackerClassifiesNumbersPastTheBoundAsTooFarAhead) {
  IncomingPacketTracker tracker(HostilePn(100));
  ASSERT_TRUE(tracker.Record(HostilePn(100), 0));
  const uint32_t ahead = IncomingPacketTracker::kMaxAhead;
  const uint32_t window = static_cast<uint32_t>(IncomingPacketTracker::kWindow);
  EXPECT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(100 + ahead)));
  EXPECT_EQ(IncomingPacketTracker::kTooFarAhead, tracker.Classify(HostilePn(100 + ahead + 1)));
  EXPECT_EQ(IncomingPacketTracker::kTooFarAhead, tracker.Classify(HostilePn(100 + window)));
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(100 + window + 1)));
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(99)));
  EXPECT_EQ(IncomingPacketTracker::kDuplicate, tracker.Classify(HostilePn(100)));
  // Wrapped round: near the top of the range is far behind, not ahead.
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(0xFFFFF0)));
}

TEST(NytHostileNumbers, TrackerJumpsAtTheBoundKeepItsEntriesBounded) {
  IncomingPacketTracker tracker(HostilePn(0));
  ASSERT_TRUE(tracker.Record(HostilePn(0), 0));
  const uint32_t ahead = IncomingPacketTracker::kMaxAhead;
  uint32_t n = 0;
  size_t largest_slots = 0;
  // Each jump at the bound; past two of them the oldest entries give way.
  for (int i = 1; i <= 6; ++i) {
    n += ahead;
    ASSERT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(n))) << i;
    ASSERT_TRUE(tracker.Record(HostilePn(n), i));
    ASSERT_LT(tracker.LastHeld().Distance(tracker.FirstHeld()), IncomingPacketTracker::kMaxTracked) << i;
    largest_slots = std::max(largest_slots, tracker.SlotCount());
  }
  EXPECT_LE(largest_slots, 2u * IncomingPacketTracker::kMaxTracked + 2);
  EXPECT_GE(tracker.trimmed(), 4u);
  // What gave way lies below the start now.
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(n - 3 * ahead)));
  EXPECT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(n - 1)));
  EXPECT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(n + 1)));
}

TEST(NytHostileNumbers, TrackerFarJumpsCostWhatNumbersInLineCost) {
  // The same count of packets, their numbers next in line or each at the
  // bound above the last: the far ones occupy no more storage, and what
  // they leave behind is exactly the numbers received.
  constexpr int kPackets = 600;
  size_t slots[2] = {};
  for (const uint32_t step : {1u, IncomingPacketTracker::kMaxAhead}) {
    IncomingPacketTracker tracker(HostilePn(7));
    uint32_t n = 7;
    for (int i = 0; i < kPackets; ++i, n += step) {
      ASSERT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(n))) << step << " " << i;
      ASSERT_TRUE(tracker.Record(HostilePn(n), i)) << step << " " << i;
      // Held numbers span less than kMaxTracked: two at the bound apart.
      ASSERT_LE(tracker.HeldCount(), step == 1 ? size_t(i) + 1 : 2u) << i;
    }
    EXPECT_EQ(IncomingPacketTracker::kDuplicate, tracker.Classify(HostilePn(n - step)));
    ASSERT_NE(nullptr, tracker.ArrivalOf(HostilePn(n - step)));
    EXPECT_EQ(kPackets - 1, *tracker.ArrivalOf(HostilePn(n - step)));
    if (step != 1) {
      // What was skipped is new, not held; the number range wrapped many
      // times over without any entry for it.
      EXPECT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(n - step - 1)));
      EXPECT_EQ(nullptr, tracker.ArrivalOf(HostilePn(n - step - 1)));
      EXPECT_EQ(uint64_t(kPackets - 2), tracker.trimmed());
    }
    slots[step == 1 ? 0 : 1] = tracker.SlotCount();
  }
  EXPECT_LE(slots[1], slots[0]);
  EXPECT_LE(slots[1], 8u);
}

TEST(NytHostileNumbers, TrackerFindsHeldNumbersAcrossTheWrapAndExpiresOldestFirst) {
  IncomingPacketTracker tracker(HostilePn(0xFFFFF0));
  // Gaps of varying size round the end of the 24-bit range.
  const uint32_t offsets[] = {0, 3, 4, 15, 16, 17, 900, 40000};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    ASSERT_TRUE(tracker.Record(HostilePn(0xFFFFF0 + offsets[i]), int64_t(i) * 10));
  }
  EXPECT_FALSE(tracker.Record(HostilePn(0xFFFFF0 + 900), 1)) << "not newer than the last";
  for (uint32_t off = 0; off <= 40001; ++off) {
    const bool held = std::find(std::begin(offsets), std::end(offsets), off) != std::end(offsets);
    ASSERT_EQ(held, tracker.Holds(HostilePn(0xFFFFF0 + off))) << off;
  }
  // Arrivals up to 25 go; the lower bound moves past the last dropped.
  tracker.Expire(125, 100);
  EXPECT_EQ(HostilePn(0xFFFFF0 + 15), tracker.FirstHeld());
  EXPECT_EQ(HostilePn(0xFFFFF0 + 5), tracker.start());
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(0xFFFFF0 + 4)));
  EXPECT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(0xFFFFF0 + 5)));
  EXPECT_EQ(IncomingPacketTracker::kDuplicate, tracker.Classify(HostilePn(0xFFFFF0 + 15)));
  tracker.Expire(1000, 100);
  EXPECT_EQ(0u, tracker.HeldCount());
  EXPECT_EQ(HostilePn(0xFFFFF0 + 40001), tracker.start());
}

// A peer that fills the span below its newest number from the top down:
// every number is held and known as a repeat, the entries stay within the
// span, and what lies below it is refused, not taken as new.
TEST(NytHostileNumbers, TrackerHoldsLateNumbersOnlyWithinTheSpan) {
  constexpr uint32_t kSpan = IncomingPacketTracker::kMaxTracked;
  const uint32_t top = 0xFFFF00 + kSpan;  // the span wraps round zero
  IncomingPacketTracker tracker(HostilePn(0xFFFF00 - 5));
  ASSERT_TRUE(tracker.Record(HostilePn(top), 0));
  for (uint32_t k = 1; k < kSpan; ++k) {
    ASSERT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(top - k))) << k;
    ASSERT_TRUE(tracker.Record(HostilePn(top - k), k)) << k;
  }
  EXPECT_EQ(size_t{kSpan}, tracker.HeldCount());
  EXPECT_EQ(size_t{kSpan - 1}, tracker.LateCount());
  for (uint32_t k = 0; k < kSpan; k += 997) {
    EXPECT_EQ(IncomingPacketTracker::kDuplicate, tracker.Classify(HostilePn(top - k))) << k;
  }
  // One below the span cannot be held, so it is out of the window: a copy
  // of it could not be told from the first.
  EXPECT_EQ(HostilePn(top - kSpan + 1), tracker.start());
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(top - kSpan)));
  EXPECT_FALSE(tracker.Record(HostilePn(top - kSpan), 0));
  // A newer number pushes the lowest late ones out, counted.
  ASSERT_TRUE(tracker.Record(HostilePn(top + 3), 0));
  EXPECT_EQ(3u, tracker.trimmed());
  EXPECT_EQ(size_t{kSpan - 2}, tracker.HeldCount());
  EXPECT_EQ(HostilePn(top + 3 - kSpan + 1), tracker.FirstHeld());
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(top + 3 - kSpan)));
}

// A jump leaves the numbers a whole span below the newest behind the lower
// bound even where nothing was held there to give way.
TEST(NytHostileNumbers, TrackerLowerBoundFollowsTheSpanAcrossAJump) {
  IncomingPacketTracker tracker(HostilePn(0));
  ASSERT_TRUE(tracker.Record(HostilePn(0), 0));
  const uint32_t ahead = IncomingPacketTracker::kMaxAhead;
  ASSERT_TRUE(tracker.Record(HostilePn(ahead), 1));
  ASSERT_TRUE(tracker.Record(HostilePn(2 * ahead + 100), 2));
  EXPECT_EQ(1u, tracker.trimmed());
  EXPECT_EQ(HostilePn(2 * ahead + 100 - IncomingPacketTracker::kMaxTracked + 1), tracker.start());
  EXPECT_EQ(IncomingPacketTracker::kOutOfWindow, tracker.Classify(HostilePn(50)));
  EXPECT_EQ(IncomingPacketTracker::kNew, tracker.Classify(HostilePn(101)));
  EXPECT_TRUE(tracker.Record(HostilePn(101), 3));
  EXPECT_EQ(IncomingPacketTracker::kDuplicate, tracker.Classify(HostilePn(101)));
}

// Path b receives sealed datagrams from a's side numbered as the test says.
class HostilePath {
 public:
  HostilePath() : rig_(Options()) {}
  static PathRigOptions Options() {
    PathRigOptions o;
    o.config.congestion_control_type = kCubicBytes;
    return o;
  }
  bool Deliver(uint32_t number) { return Deliver(Sealed(number)); }
  bool Deliver(const std::vector<uint8_t>& sealed) { return Deliver(PathRig::Slice(sealed)); }
  bool Deliver(const BufferSlice& datagram) {
    return rig_.b()->ProcessDatagram(rig_.options().b, rig_.options().a, datagram);
  }
  static std::vector<uint8_t> Sealed(uint32_t number) {
    DataPacket packet(0, 1000);
    packet.AddStreamFrame(PathRig::Frame(number, 64));
    packet.SetPacketNumber(HostilePn(number));
    packet.SetConnectionId(77);
    packet.SetConnectionPacketNumber(HostilePn(number));
    return PathRig::Seal(true, packet);
  }
  Path* b() { return rig_.b(); }

 private:
  PathRig rig_;
};

TEST(NytHostileNumbers, PathDropsFarAheadNumbersWithoutAllocatingAndCountsThem) {
  HostilePath h;
  const uint32_t base = PathRig::kSeqA + 1;
  ASSERT_TRUE(h.Deliver(base));
  const uint32_t ahead = IncomingPacketTracker::kMaxAhead;
  // Sealed into blocks before counting: only the receiving is measured.
  std::vector<BufferSlice> hostile;
  for (uint32_t k = 1; k <= 40; ++k) hostile.push_back(PathRig::Slice(HostilePath::Sealed(base + ahead + k * 997)));
  // The first few refusals may log; later ones are silent.
  for (size_t i = 0; i < 20; ++i) EXPECT_FALSE(h.Deliver(hostile[i]));
  const size_t entries = h.b()->incoming().HeldCount();
  testing_alloc::startCountingThisThread();
  for (size_t i = 20; i < hostile.size(); ++i) EXPECT_FALSE(h.Deliver(hostile[i]));
  EXPECT_EQ(0, testing_alloc::stopCounting()) << "a refused number costs no allocation";
  EXPECT_EQ(40u, h.b()->drops().too_far_ahead);
  EXPECT_EQ(entries, h.b()->incoming().HeldCount());
  EXPECT_EQ(HostilePn(base), h.b()->incoming().largest());
  // The peer's own next numbers, right at the bound too, still go through.
  EXPECT_TRUE(h.Deliver(base + 1));
  EXPECT_TRUE(h.Deliver(base + 1 + ahead));
  EXPECT_EQ(40u, h.b()->drops().too_far_ahead);
  EXPECT_EQ(Path::kActive, h.b()->state());
}

// A peer whose every packet jumps the most the path takes: each one goes
// through, and the path holds no more for them than for packets in line.
TEST(NytHostileNumbers, PathTakesJumpsAtTheBoundHoldingOnlyWhatArrived) {
  HostilePath h;
  uint32_t n = PathRig::kSeqA + 1;
  ASSERT_TRUE(h.Deliver(n));
  const size_t slots = h.b()->incoming().SlotCount();
  for (int i = 0; i < 40; ++i) {
    n += IncomingPacketTracker::kMaxAhead;
    ASSERT_TRUE(h.Deliver(n)) << i;
    ASSERT_LE(h.b()->incoming().HeldCount(), 2u) << i;
  }
  EXPECT_LE(h.b()->incoming().SlotCount(), std::max<size_t>(slots, 8));
  EXPECT_EQ(HostilePn(n), h.b()->incoming().largest());
  EXPECT_EQ(0u, h.b()->drops().too_far_ahead);
  EXPECT_FALSE(h.Deliver(n)) << "a repeat is still known";
  EXPECT_EQ(Path::kActive, h.b()->state());
}

// A copy of a packet that came after a newer one, replayed or doubled on
// the way: dropped and counted, its frames handed on once.
TEST(NytHostileNumbers, PathDropsTheSecondCopyOfALatePacket) {
  HostilePath h;
  const uint32_t base = PathRig::kSeqA + 1;
  ASSERT_TRUE(h.Deliver(base));
  ASSERT_TRUE(h.Deliver(base + 2));
  ASSERT_TRUE(h.Deliver(base + 1)) << "late but new";
  EXPECT_EQ(0u, h.b()->drops().duplicates);
  EXPECT_FALSE(h.Deliver(base + 1));
  EXPECT_FALSE(h.Deliver(base + 2));
  EXPECT_FALSE(h.Deliver(base + 1));
  EXPECT_EQ(3u, h.b()->drops().duplicates);
  EXPECT_EQ(3u, h.b()->GetStats().packets_processed);
  EXPECT_EQ(Path::kActive, h.b()->state());
}

}  // namespace
}  // namespace zorva::nyt
