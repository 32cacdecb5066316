// The delivery-rate sampler, the windowed maximum filter and the
// ack-aggregation tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "nyt/congestion/bandwidth_sampler.h"
#include "nyt/network/path_stats.h"
#include "nyt/congestion/windowed_filter.h"

namespace zorva::nyt {
namespace {

constexpr int64_t kSamplerUnset = BandwidthSampler::kUnsetReceiveTime;

PacketNumber SamplerPn(uint32_t n) { return PacketNumber::FromWire(n); }

class CcSampler : public ::testing::Test {
 protected:
  void Send(uint32_t n, int64_t t, uint32_t in_flight) { sampler_.OnPacketSent(t, SamplerPn(n), 1460, in_flight, true); }
  BandwidthSample Ack(uint32_t n, int64_t t, int64_t receive = kSamplerUnset, const PathStats* s = nullptr) {
    return sampler_.SampleAck(t, receive, SamplerPn(n), s);
  }
  BandwidthSampler sampler_{nullptr, 10};
};

TEST_F(CcSampler, IdleSendGivesASampleAndAnUnsetSnapshotTheEmptyOne) {
  Send(1, 1000, 0);
  const BandwidthSample s = Ack(1, 41000);
  EXPECT_TRUE(s.send_state.is_valid);
  EXPECT_EQ(s.bandwidth.ToBitsPerSecond(), 1460 * 8000000LL / 40000);
  EXPECT_EQ(s.rtt, 40000);
  EXPECT_EQ(s.delayed_rate, Bandwidth::Infinite());
  // Sent while something was in flight before any ack: nothing to measure from.
  BandwidthSampler fresh(nullptr, 10);
  fresh.OnPacketSent(5000, SamplerPn(7), 1460, 1460, true);
  const BandwidthSample e = fresh.SampleAck(45000, kSamplerUnset, SamplerPn(7), nullptr);
  EXPECT_FALSE(e.send_state.is_valid);
  EXPECT_EQ(e.bandwidth.ToBitsPerSecond(), 0);
  EXPECT_EQ(e.delayed_rate, Bandwidth::Infinite());
  // Unknown, uninitialised and lost-twice lookups.
  EXPECT_FALSE(Ack(99, 50000).send_state.is_valid);
  EXPECT_FALSE(sampler_.SampleAck(50000, kSamplerUnset, PacketNumber(), nullptr).send_state.is_valid);
  EXPECT_FALSE(sampler_.OnPacketLost(SamplerPn(99)).is_valid);
  // An acknowledged packet leaves the sampler; a lost one reports its state.
  EXPECT_FALSE(fresh.OnPacketLost(SamplerPn(7)).is_valid);
  fresh.OnPacketSent(6000, SamplerPn(8), 1460, 1460, true);
  EXPECT_EQ(fresh.OnPacketLost(SamplerPn(8)).total_bytes_sent, 2920u);
  EXPECT_EQ(fresh.total_bytes_lost(), 1460u);
}

// A steady transfer whose first packet was lost: acknowledged snapshots go
// at once and the lost one steps aside, so the ring keeps reusing its slots
// instead of holding every packet until the lost one settles; the lost
// packet still gives a sample when a late ack arrives, and leaves once its
// number is settled.
TEST_F(CcSampler, ALostPacketDoesNotHoldTheRingBehindIt) {
  constexpr uint32_t kInFlight = 100;
  constexpr uint32_t kPackets = 20000;
  Send(1, 1000, 0);
  for (uint32_t n = 2; n <= kPackets; ++n) {
    Send(n, 1000 * n, kInFlight * 1460);
    if (n == 10) {
      EXPECT_TRUE(sampler_.OnPacketLost(SamplerPn(1)).is_valid);
    }
    if (n > kInFlight) {
      EXPECT_TRUE(Ack(n - kInFlight, 1000 * n + 40000).send_state.is_valid);
    }
  }
  EXPECT_LT(sampler_.ring_slots(), 4 * kInFlight);
  EXPECT_LE(sampler_.tracked_entries(), kInFlight + 1);
  EXPECT_EQ(sampler_.total_bytes_lost(), 1460u);
  // Spurious: the lost packet is acknowledged late, then settled.
  EXPECT_TRUE(Ack(1, 1000 * kPackets + 50000).send_state.is_valid);
  const size_t before = sampler_.tracked_entries();
  sampler_.DropPacketsBefore(SamplerPn(2));
  EXPECT_EQ(sampler_.tracked_entries(), before - 1);
  EXPECT_FALSE(Ack(1, 1000 * kPackets + 60000).send_state.is_valid);
  // Acknowledged ones are gone; the ones still in flight are all there.
  EXPECT_FALSE(Ack(kPackets - kInFlight, 1000 * kPackets + 60000).send_state.is_valid);
  EXPECT_TRUE(Ack(kPackets, 1000 * kPackets + 60000).send_state.is_valid);
}

TEST_F(CcSampler, AcksAtTheSameTimeCountTwoMilliseconds) {
  Send(1, 40000, 0);
  Send(2, 40000, 1460);
  EXPECT_EQ(Ack(1, 40000).bandwidth.ToBitsPerSecond(), 1460 * 4000);
  EXPECT_EQ(Ack(2, 40000).bandwidth.ToBitsPerSecond(), 2920 * 4000);
}

TEST_F(CcSampler, ReceiveTimestampsGiveTheReceiveRateCappedByTheSendRate) {
  sampler_.set_in_startup(true);
  // Ten packets 1 ms apart; the peer receives them 2 ms apart.
  for (uint32_t n = 1; n <= 10; ++n) Send(n, 1000 * n, (n - 1) * 1460);
  // No earlier timestamp in packet 1's snapshot: the classic sample.
  EXPECT_EQ(Ack(1, 42000, 22000).bandwidth.ToBitsPerSecond(), 1460 * 8000000LL / 41000);
  for (uint32_t n = 2; n <= 4; ++n) Ack(n, 40000 + 2000 * n, 20000 + 2000 * n);
  Send(11, 50000, 6 * 1460);
  for (uint32_t n = 5; n <= 10; ++n) Ack(n, 50000 + 2000 * n, 20000 + 2000 * n);
  // Packet 11's snapshot saw packet 4's timestamp (28 ms) and the send of
  // packet 4 (4 ms, 4 packets sent). Received at 70 ms: 7 packets over 42 ms
  // of receive time, capped by 7 packets sent over 46 ms.
  const BandwidthSample s = Ack(11, 90000, 70000);
  const int64_t receive_rate = 7 * 1460 * 8000000LL / 42000;
  const int64_t send_rate = 7 * 1460 * 8000000LL / 46000;
  EXPECT_EQ(s.bandwidth.ToBitsPerSecond(), std::min(receive_rate, send_rate));
  EXPECT_EQ(s.timestamp_rate, s.bandwidth);
  // A packet acked with a timestamp not after its snapshot's: classic.
  Send(12, 91000, 0);
  const BandwidthSample old = Ack(12, 131000, 60000);
  EXPECT_EQ(old.bandwidth.ToBitsPerSecond(), 1460 * 8000000LL / 40000);
  EXPECT_EQ(old.timestamp_rate.ToBitsPerSecond(), 0);
}

TEST_F(CcSampler, ReceiveWindowClosesAfter400MsAndRestartsAfterAGap) {
  int64_t t = 1000;
  uint32_t n = 1;
  Send(n, t, 0);
  Ack(n, t + 40000, 500000);  // the window starts at 500 ms receive time
  struct Case {
    int64_t receive;
    bool closes;
  } cases[] = {
      {700000, false},  // 200 ms in
      {900000, false},  // exactly 400 ms: not more
      {900001, true},   // closes, next window starts here
      {1000000, false},
      {1300000, true},  // 300 ms gap > 220 ms: restarted at 1.3 s... and closes? no
  };
  for (const Case& c : cases) {
    ++n;
    t += 10000;
    Send(n, t, 1460);
    const BandwidthSample s = Ack(n, t + 40000, c.receive);
    if (c.receive == 1300000) {
      // The gap restarted the window at this timestamp; nothing closed.
      EXPECT_EQ(s.window_receive_rate.ToBitsPerSecond(), 0);
      continue;
    }
    EXPECT_EQ(s.window_receive_rate.ToBitsPerSecond() > 0, c.closes) << c.receive;
  }
}

TEST_F(CcSampler, DelayedRateNeedsAnOwdVariationOf51Ms) {
  const int64_t t0 = 10000000;  // the path's clock well past its start
  for (int32_t extra_ms : {50, 51}) {
    BandwidthSampler sampler(nullptr, 10);
    PathStats stats;
    sampler.set_in_startup(true);
    // A baseline one-way delay of 20 ms...
    sampler.OnPacketSent(t0, SamplerPn(1), 1460, 0, true);
    sampler.SampleAck(t0 + 40000, t0 + 20000, SamplerPn(1), &stats);
    // ...then 29 packets in flight together, each extra_ms later.
    for (uint32_t n = 2; n <= 30; ++n) sampler.OnPacketSent(t0 + 41000 + n * 1000, SamplerPn(n), 1460, 1460, true);
    BandwidthSample last;
    for (uint32_t n = 2; n <= 30; ++n) {
      const int64_t sent = t0 + 41000 + n * 1000;
      last = sampler.SampleAck(sent + 40000 + extra_ms * 1000, sent + 20000 + extra_ms * 1000, SamplerPn(n), &stats);
    }
    ASSERT_TRUE(sampler.owd_variation_ms().has_value());
    EXPECT_EQ(*sampler.owd_variation_ms(), extra_ms);
    EXPECT_EQ(last.delayed_rate.IsInfinite(), extra_ms < 51) << extra_ms;
    if (extra_ms == 51) {
      EXPECT_EQ(last.delayed_rate, last.timestamp_rate);
    }
  }
}

TEST_F(CcSampler, AppLimitedStateAndMarkingTwice) {
  Send(1, 1000, 0);
  Send(2, 2000, 1460);
  sampler_.MarkAppLimited(2000);
  EXPECT_TRUE(sampler_.is_app_limited());
  EXPECT_EQ(sampler_.app_limited_until(), SamplerPn(2));
  Send(3, 3000, 2920);
  sampler_.MarkAppLimited(3000);  // only moves the mark
  EXPECT_EQ(sampler_.app_limited_until(), SamplerPn(3));
  EXPECT_TRUE(sampler_.is_app_limited());
  Send(4, 4000, 4380);
  EXPECT_TRUE(Ack(3, 43000).send_state.is_app_limited);
  EXPECT_TRUE(sampler_.is_app_limited());  // not newer than the mark
  Ack(4, 44000);
  EXPECT_FALSE(sampler_.is_app_limited());
}

TEST_F(CcSampler, DropPacketsBeforeShrinksTheQueue) {
  for (uint32_t n = 1; n <= 100; ++n) Send(n, 1000 * n, (n - 1) * 1460);
  EXPECT_EQ(sampler_.tracked_entries(), 100u);
  sampler_.DropPacketsBefore(SamplerPn(61));
  EXPECT_EQ(sampler_.tracked_entries(), 40u);
  EXPECT_FALSE(Ack(60, 200000).send_state.is_valid);
  sampler_.DropPacketsBefore(PacketNumber());
  EXPECT_EQ(sampler_.tracked_entries(), 40u);
  sampler_.DropPacketsBefore(SamplerPn(500));
  EXPECT_EQ(sampler_.tracked_entries(), 0u);
  // Duplicates are refused and tolerated.
  Send(600, 300000, 0);
  Send(600, 300001, 1460);
  EXPECT_EQ(sampler_.tracked_entries(), 1u);
}

TEST(CcWindowedFilter, KeepsABestForAWindowThenPromotes) {
  WindowedMaxFilter<int64_t> f(10, 0);
  f.Update(100, 0);
  f.Update(80, 3);
  f.Update(60, 9);
  EXPECT_EQ(f.GetBest(), 100);
  EXPECT_EQ(f.GetSecondBest(), 80);
  EXPECT_EQ(f.GetThirdBest(), 60);
  f.Update(50, 10);  // the best is still inside its window
  EXPECT_EQ(f.GetBest(), 100);
  f.Update(50, 11);  // 100 ages out: 80 takes over
  EXPECT_EQ(f.GetBest(), 80);
  f.Update(40, 14);  // 80 ages out as well: 60 (or the newest)
  EXPECT_EQ(f.GetBest(), 60);
  f.Update(200, 15);
  EXPECT_EQ(f.GetBest(), 200);
  EXPECT_EQ(f.GetThirdBest(), 200);
  f.Update(10, 40);  // everything expired
  EXPECT_EQ(f.GetBest(), 10);
}

TEST(CcAckAggregation, EpochsAndExcess) {
  AckAggregationTracker t(10);
  const Bandwidth rate = Bandwidth::FromBitsPerSecond(8000000);  // 1 byte per µs
  EXPECT_EQ(t.Update(rate, 1, 1000, 1000), 0u);  // first epoch starts
  EXPECT_EQ(t.Update(rate, 1, 1500, 1000), 1500u);  // 2000 bytes in 500 µs
  EXPECT_EQ(t.max_ack_height(), 1500u);
  EXPECT_EQ(t.Update(rate, 2, 10000, 100), 0u);  // behind the rate: a new epoch
  // A huge configured rate times a long epoch saturates.
  EXPECT_EQ(t.Update(Bandwidth::Infinite(), 3, 10000 + 3600000000LL, 100), 0u);
}

}  // namespace
}  // namespace zorva::nyt
