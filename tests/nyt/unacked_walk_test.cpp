// Where walks over the unacked window start: past its settled front, never
// past a packet that may still be in flight or whose acknowledgement could
// still change something; the loss verdicts stay those of a walk from the
// oldest packet in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nyt/congestion/loss_detection.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {
namespace {

class WalkClock : public TransportClock {
 public:
  int64_t Now() const override { return 0; }
  int64_t GetGranularity() const override { return 1000; }
};

PacketNumber WalkPn(uint32_t n) { return PacketNumber::FromWire(n); }

class NytUnackedWalk : public ::testing::Test {
 protected:
  NytUnackedWalk() { rtt_.SetEstimatesForTest(100000, 0, 100000); }

  // Packet n at `now`: 100 stream bytes, or a ping only (never in flight).
  void Send(uint32_t n, int64_t now, bool ping_only = false) {
    DataPacket* p = map_.NewPacket();
    if (ping_only) {
      p->AddPingFrame();
    } else {
      StreamFrame f;
      f.stream_id = 1;
      std::vector<uint8_t> bytes(100, 0x5A);
      f.payload = BufferChain(BufferBlock::CreateFrom(bytes.data(), 100));
      p->AddStreamFrame(std::move(f));
    }
    p->SetPacketNumber(WalkPn(n));
    map_.OnPacketSent(*p, now, 0);
  }
  void Ack(uint32_t n, int64_t now) { map_.MarkAcked(WalkPn(n), now, 0, -1); }
  // The packet number at the first open slot.
  uint32_t FirstOpen() { return map_.least_unacked().Plus(static_cast<uint32_t>(map_.FirstOpenSlot())).value(); }
  std::vector<uint32_t> Losses(int64_t now, uint32_t largest) {
    std::vector<PacketNumber> lost;
    const int64_t adaptive = -1;
    loss_.FindLosses(map_, now, rtt_, WalkPn(largest), &adaptive, &lost);
    std::vector<uint32_t> out;
    for (PacketNumber n : lost) out.push_back(n.value());
    for (PacketNumber n : lost) map_.MarkLost(n, now);
    return out;
  }

  WalkClock clock_;
  RttStats rtt_;
  UnackedPacketMap map_{1200};
  AdaptiveSequenceLossAlgorithm loss_{clock_, nullptr};
};

TEST_F(NytUnackedWalk, StartsAtTheFirstPacketThatMayBeInFlight) {
  for (uint32_t n = 1; n <= 10; ++n) Send(n, n * 1000, n == 6);
  EXPECT_EQ(FirstOpen(), 1u);
  struct Step {
    const char* what;
    uint32_t acked;  // 0: a loss of `lost` instead
    uint32_t lost;
    uint32_t first_open;
  };
  const Step steps[] = {
      {"a gap keeps the cursor", 2, 0, 1},
      {"the front acknowledged skips the settled run", 1, 0, 3},
      {"a later ack leaves the open packet", 5, 0, 3},
      {"a lost packet is settled too", 0, 3, 4},
      {"a ping that never flew is skipped with the acked", 4, 0, 7},
      {"an ack of a settled packet changes nothing", 4, 0, 7},
  };
  for (const Step& s : steps) {
    if (s.acked != 0) {
      Ack(s.acked, 20000);
    } else {
      map_.MarkLost(WalkPn(s.lost), 20000);
    }
    EXPECT_EQ(FirstOpen(), s.first_open) << s.what;
  }
}

TEST_F(NytUnackedWalk, StopsAtAPacketNotYetSentAndFindsItOnceItFlies) {
  Send(1, 1000);
  Send(2, 2000);
  Ack(1, 3000);
  Ack(2, 3000);
  // A packet taken from the pool but not yet numbered and sent.
  DataPacket* pending = map_.NewPacket();
  EXPECT_EQ(map_.FirstOpenSlot(), 2u);
  StreamFrame f;
  f.stream_id = 1;
  std::vector<uint8_t> bytes(100, 0x5A);
  f.payload = BufferChain(BufferBlock::CreateFrom(bytes.data(), 100));
  pending->AddStreamFrame(std::move(f));
  pending->SetPacketNumber(WalkPn(3));
  map_.OnPacketSent(*pending, 4000, 0);
  for (uint32_t n = 4; n <= 8; ++n) Send(n, n * 1000);
  Ack(8, 9000);
  // Packet 3 lies far enough behind the largest acknowledged to be lost
  // by the reordering threshold, as the first in flight.
  const std::vector<uint32_t> lost = Losses(9000, 8);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front(), 3u);
}

TEST_F(NytUnackedWalk, LossVerdictsMatchAWalkFromTheOldestInFlight) {
  // A long lossless stretch moves the cursor far ahead of the oldest packet
  // in flight as the map last recorded it; a straggler behind it and the
  // packets after it must still be judged.
  for (uint32_t n = 1; n <= 400; ++n) Send(n, n * 10);
  for (uint32_t n = 2; n <= 300; ++n) Ack(n, 5000);
  // Packet 1 is a straggler, the only one in flight behind 300: nothing
  // may be skipped.
  EXPECT_EQ(FirstOpen(), 1u);
  Ack(1, 5000);
  // Once the straggler settles, the oldest in flight and the walk's start
  // both move past the settled stretch.
  EXPECT_EQ(map_.oldest_in_flight().value(), 301u);
  EXPECT_EQ(FirstOpen(), 301u);
  // 301..309 unanswered, 310 acknowledged: the threshold marks the oldest.
  Ack(310, 6000);
  const std::vector<uint32_t> lost = Losses(6000, 310);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front(), 301u);
  EXPECT_EQ(FirstOpen(), lost.back() + 1);
  // Dropping old slots moves the front under the cursor.
  map_.RemoveOld(10000000, 1000);
  EXPECT_EQ(map_.slot_count(), 0u);
  EXPECT_EQ(map_.FirstOpenSlot(), 0u);
  Send(401, 10000001);
  EXPECT_EQ(FirstOpen(), 401u);
}

TEST_F(NytUnackedWalk, RepeatedAckRangesSkipOnlyWhatAnAckCannotChange) {
  for (uint32_t n = 1; n <= 6; ++n) Send(n, n * 1000, n == 5);
  const auto first_ackable = [this] {
    return map_.least_unacked().Plus(static_cast<uint32_t>(map_.FirstAckableSlot())).value();
  };
  Ack(1, 7000);
  Ack(2, 7000);
  map_.MarkLost(WalkPn(3), 7000);
  Ack(4, 7000);
  // A lost packet still waits for the acknowledgement that shows the loss
  // was spurious.
  EXPECT_EQ(first_ackable(), 3u);
  UnackedSlot* late = map_.MarkAcked(WalkPn(3), 8000, 0, -1);
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->acked_after_loss);
  // Then it, the acknowledged 4 and the ping that never flew are settled.
  EXPECT_EQ(first_ackable(), 6u);
  EXPECT_EQ(map_.MarkAcked(WalkPn(4), 8000, 0, -1), nullptr);
  // Acknowledging a settled number again only moves the largest acknowledged.
  EXPECT_EQ(map_.largest_acked().value(), 4u);
  map_.NoteSettledAck(WalkPn(5));
  EXPECT_EQ(map_.largest_acked().value(), 5u);
  map_.NoteSettledAck(WalkPn(9));
  EXPECT_EQ(map_.largest_acked().value(), 5u);
  map_.NoteSettledAck(WalkPn(2));
  EXPECT_EQ(map_.largest_acked().value(), 5u);
}

// A lost packet that is never acknowledged keeps the settled front where it
// is; the ranges later acks repeat then visit only the numbers whose
// acknowledgement can still change something, the same ones a walk over
// every number would find, and move the largest acknowledged as far.
TEST_F(NytUnackedWalk, AckWalksBehindALostPacketVisitOnlyWhatAnAckCanChange) {
  // Fates of 1..400: acknowledged, lost, lost then acknowledged, a ping
  // (never in flight), or still in flight; seeded, so the same every run.
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % 100;
  };
  constexpr uint32_t kPackets = 400;
  for (uint32_t n = 1; n <= kPackets; ++n) Send(n, n * 10, n != 2 && next() < 5);
  for (uint32_t n = 1; n <= kPackets; ++n) {
    const uint32_t fate = next();
    if (n == 2 || (fate < 10 && n < 300)) {
      map_.MarkLost(WalkPn(n), 5000);
      if (fate < 3 && n != 2) Ack(n, 6000);
    } else if (n < 300 || fate < 50) {
      Ack(n, 6000);
    }
  }
  ASSERT_EQ(map_.least_unacked().value(), 1u);
  const auto ackable = [this](uint32_t n) {
    const UnackedSlot* s = map_.Find(WalkPn(n));
    return s != nullptr && !(s->state == UnackedSlot::kAcked || s->state == UnackedSlot::kNeverInFlight ||
                             (s->state == UnackedSlot::kLost && s->acked_after_loss));
  };
  const struct {
    uint32_t lo, hi;
  } ranges[] = {{1, 2}, {3, 250}, {250, 350}, {299, 301}, {380, 401}, {1, 401}, {1, 401}};
  for (const auto& r : ranges) {
    std::vector<uint32_t> expected;
    for (uint32_t n = r.lo; n < r.hi; ++n) {
      if (ackable(n)) expected.push_back(n);
    }
    const uint32_t largest_before = map_.largest_acked().value();
    std::vector<uint32_t> visited;
    map_.ForEachAckable(WalkPn(r.lo), WalkPn(r.hi), [&](PacketNumber p) {
      visited.push_back(p.value());
      map_.MarkAcked(p, 7000, 0, -1);  // as an acknowledgement does
    });
    EXPECT_EQ(visited, expected) << r.lo << ".." << r.hi;
    EXPECT_EQ(map_.largest_acked().value(), std::max(largest_before, r.hi - 1)) << r.lo << ".." << r.hi;
  }
  // Everything is settled now; packet 2 was lost and is now acknowledged late.
  for (uint32_t n = 1; n <= kPackets; ++n) EXPECT_FALSE(ackable(n)) << n;
  EXPECT_TRUE(map_.Find(WalkPn(2))->acked_after_loss);
  // Dropping the front leaves nothing stale behind the walk.
  map_.RemoveOld(10000, 1000);
  Send(401, 20000);
  std::vector<uint32_t> visited;
  map_.ForEachAckable(map_.least_unacked(), WalkPn(402), [&](PacketNumber p) { visited.push_back(p.value()); });
  EXPECT_EQ(visited, std::vector<uint32_t>{401});
}

// At its bound the map gives up only settled front slots whose packets are
// back in the pool (or never flew); an unsettled oldest packet, or one whose
// frames the owner has not had yet, keeps the room closed.
TEST_F(NytUnackedWalk, RoomAtTheBoundComesOnlyFromSettledReleasedSlots) {
  map_.SetMaxSlotsForTest(4);
  Send(1, 1000, true);
  for (uint32_t n = 2; n <= 4; ++n) Send(n, 1000);
  EXPECT_TRUE(map_.MakeRoom());  // the ping's slot goes
  EXPECT_EQ(3u, map_.slot_count());
  EXPECT_EQ(2u, map_.least_unacked().value());
  Send(5, 2000);
  EXPECT_FALSE(map_.MakeRoom());  // 2 is in flight
  Ack(2, 3000);
  EXPECT_FALSE(map_.MakeRoom());  // acknowledged, frames not yet handed on
  map_.ReleasePacket(WalkPn(2));
  EXPECT_TRUE(map_.MakeRoom());
  EXPECT_EQ(3u, map_.least_unacked().value());
  EXPECT_EQ(3u, map_.slot_count());
  EXPECT_EQ(3u, map_.oldest_in_flight().value());
  // Lost and released goes too; what flies stays counted.
  Send(6, 3000);
  ASSERT_NE(nullptr, map_.MarkLost(WalkPn(3), 4000));
  EXPECT_FALSE(map_.MakeRoom());
  map_.ReleasePacket(WalkPn(3));
  EXPECT_TRUE(map_.MakeRoom());
  EXPECT_EQ(4u, map_.oldest_in_flight().value());
  EXPECT_EQ(3u, map_.packets_in_flight());
  ASSERT_NE(nullptr, map_.Find(WalkPn(6)));
}

}  // namespace
}  // namespace zorva::nyt
