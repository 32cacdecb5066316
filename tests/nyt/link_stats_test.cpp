// Link statistics over the unacked packet map, and the trackers a path
// feeds with its traffic: reordering of acks and of incoming packets,
// inter-arrival groups and loss differentiation.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/incoming_reordering_tracker.h"
#include "nyt/network/inter_arrival.h"
#include "nyt/network/link_stats.h"
#include "nyt/network/loss_differentiation_algorithm.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/reordering_tracker.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {
namespace {

PacketNumber linkPn(uint32_t n) { return PacketNumber::FromWire(n); }

// A map whose packets are sent, acknowledged and lost by hand.
class LinkMap {
 public:
  explicit LinkMap(uint32_t payload = 100) : payload_(payload) {}

  void Send(uint32_t n, int64_t now) {
    DataPacket* p = map.NewPacket();
    StreamFrame f;
    f.stream_id = 1;
    std::vector<uint8_t> bytes(payload_, 0xAB);
    f.payload = BufferChain(BufferBlock::CreateFrom(bytes.data(), payload_));
    p->AddStreamFrame(std::move(f));
    p->SetPacketNumber(linkPn(n));
    map.OnPacketSent(*p, now, 0);
  }
  void Ack(uint32_t n, int64_t now, int64_t ack_delay = -1, int64_t peer_receive = -1) {
    ASSERT_NE(map.MarkAcked(linkPn(n), now, ack_delay, peer_receive), nullptr) << n;
  }
  void Lose(uint32_t n, int64_t now) { ASSERT_NE(map.MarkLost(linkPn(n), now), nullptr) << n; }
  void Compute(int64_t now, int64_t window = 1000000, int64_t min_age = 0, uint32_t min_packets = 0xFFFFFFFFu) {
    ComputeLinkStats(map, now, window, stats, previous, min_age, min_packets, state);
  }

  UnackedPacketMap map{1200};
  PathStats stats;
  PathStats previous;
  LinkStatsState state;

 private:
  uint32_t payload_;
};

TEST(NytPathStats, LinkNothingSettledLeavesGroupsAbsent) {
  LinkMap m;
  for (uint32_t n = 1; n <= 5; ++n) m.Send(n, 1000000 + n * 1000);
  m.Compute(1100000, 400000);
  EXPECT_EQ(m.stats.link_span, 400000);
  EXPECT_EQ(m.stats.link_packets, 0u);
  EXPECT_FALSE(m.stats.link_loss_ratio.has_value());
  EXPECT_FALSE(m.stats.link_burst_ratio.has_value());
  EXPECT_FALSE(m.stats.rtt_delays.base.has_value());
  EXPECT_FALSE(m.stats.forward_delays.p95.has_value());
  EXPECT_FALSE(m.stats.ack_delays.count.has_value());
  EXPECT_FALSE(m.stats.loss_delays.mean_us.has_value());
  EXPECT_FALSE(m.stats.min_adjusted_rtt_ms.has_value());
  EXPECT_EQ(m.stats.statistics_time, 1100000);
  // An empty map: the same.
  LinkMap empty;
  empty.Compute(5000000, 700000);
  EXPECT_EQ(empty.stats.link_span, 700000);
}

TEST(NytPathStats, LinkBurstsWithTheShorterWinningTies) {
  LinkMap m;
  for (uint32_t n = 1; n <= 4; ++n) m.Send(n, 1000000 + n * 10000);
  // Newest first: lost, lost, acknowledged, lost.
  m.Lose(1, 1100000);
  m.Ack(2, 1100000);
  m.Lose(3, 1100000);
  m.Lose(4, 1100000);
  m.Compute(1150000);
  EXPECT_EQ(m.stats.link_packets, 4u);
  EXPECT_EQ(m.stats.link_lost, 3u);
  EXPECT_EQ(m.stats.burst_length_most_frequent, 1u);
  EXPECT_EQ(m.stats.burst_count_most_frequent, 1u);
  EXPECT_EQ(m.stats.burst_length_longest, 2u);
  EXPECT_FLOAT_EQ(*m.stats.link_loss_ratio, 0.75f);
  EXPECT_FLOAT_EQ(*m.stats.link_burst_ratio, 0.5f);
  // Loss verdicts 60, 70 and 90 ms after sending.
  ASSERT_TRUE(m.stats.loss_delays.count.has_value());
  EXPECT_EQ(*m.stats.loss_delays.count, 3u);
  EXPECT_EQ(*m.stats.loss_delays.base, 60);
  EXPECT_EQ(*m.stats.loss_delays.max, 30u);
  EXPECT_EQ(*m.stats.loss_delays.mean_us, 73000);
  // A late ack of a lost packet is spurious and moves to the ack delays.
  ASSERT_NE(m.map.MarkAcked(linkPn(3), 1120000, -1, -1), nullptr);
  m.Compute(1150000);
  EXPECT_EQ(m.stats.link_spurious, 1u);
  EXPECT_EQ(*m.stats.loss_delays.count, 2u);
  EXPECT_EQ(*m.stats.ack_delays.count, 2u);
}

TEST(NytPathStats, LinkSmoothedLossRatio) {
  struct Case {
    bool lose_one;
    float expected;
  };
  for (const Case& c : {Case{true, 0.18f}, Case{false, 0.0875f}}) {
    LinkMap m;
    m.stats.loss_rate = 0.1f;
    m.Send(1, 1000000);
    m.Send(2, 1010000);
    if (c.lose_one) m.Lose(1, 1050000);
    if (!c.lose_one) m.Ack(1, 1050000);
    m.Ack(2, 1050000);
    m.Compute(1060000);
    EXPECT_NEAR(m.stats.loss_rate, c.expected, 1e-6) << c.lose_one;
  }
}

// The period figures describe each walk alone: the smoothed ratio lags,
// the period ratio does not, and a walk with nothing settled is not a
// period without loss.
TEST(NytPathStats, LinkPeriodLossFollowsEachWalk) {
  LinkMap m;
  m.Compute(1000000);
  EXPECT_FALSE(m.stats.period_loss_valid);
  for (uint32_t n = 1; n <= 4; ++n) m.Send(n, 1000000 + n * 1000);
  m.Compute(1010000);
  EXPECT_FALSE(m.stats.period_loss_valid) << "only packets in flight";
  m.Lose(1, 1050000);
  for (uint32_t n = 2; n <= 4; ++n) m.Ack(n, 1050000);
  m.Compute(1060000);
  EXPECT_TRUE(m.stats.period_loss_valid);
  EXPECT_FLOAT_EQ(m.stats.period_loss_rate, 0.25f);
  EXPECT_NEAR(m.stats.loss_rate, 0.05f, 1e-6);
  // Half of the next period's packets are lost; the window has left the
  // first four behind.
  for (uint32_t n = 5; n <= 8; ++n) m.Send(n, 2100000 + n * 1000);
  m.Lose(5, 2150000);
  m.Lose(6, 2150000);
  m.Ack(7, 2150000);
  m.Ack(8, 2150000);
  m.Compute(2160000);
  EXPECT_TRUE(m.stats.period_loss_valid);
  EXPECT_FLOAT_EQ(m.stats.period_loss_rate, 0.5f);
  EXPECT_LT(m.stats.loss_rate, 0.5f);
  // A period with nothing settled in its window.
  m.Compute(4000000);
  EXPECT_FALSE(m.stats.period_loss_valid);
  EXPECT_FLOAT_EQ(m.stats.period_loss_rate, 0.0f);
}

// The recent figures count only the packets younger than the minimum age
// (the path passes its update interval plus an RTT); the period figures
// count the whole window.
TEST(NytPathStats, LinkRecentLossCountsOnlyPacketsYoungerThanTheMinimumAge) {
  LinkMap m;
  // Older half lost, newer half acknowledged.
  for (uint32_t n = 1; n <= 8; ++n) m.Send(n, 1000000 + n * 100000);
  for (uint32_t n = 1; n <= 4; ++n) m.Lose(n, 1900000);
  for (uint32_t n = 5; n <= 8; ++n) m.Ack(n, 1900000);
  m.Compute(1950000, 1000000, 500000);  // packets 5..8 are younger than 500 ms
  EXPECT_TRUE(m.stats.recent_loss_valid);
  EXPECT_FLOAT_EQ(0.0f, m.stats.recent_loss_rate);
  EXPECT_FLOAT_EQ(0.5f, m.stats.period_loss_rate);
  m.Compute(1950000, 1000000, 650000);  // 4 is younger too
  EXPECT_FLOAT_EQ(0.2f, m.stats.recent_loss_rate);
  // Nothing young settled: absent, whatever the window holds.
  m.Compute(1950000, 1000000, 0);
  EXPECT_FALSE(m.stats.recent_loss_valid);
  EXPECT_TRUE(m.stats.period_loss_valid);
}

TEST(NytPathStats, LinkMeasuredPeerAckDelay) {
  LinkMap m;
  // 20 packets: RTTs of 40 ms held 10 ms at the peer; the two slowest took
  // 50 ms and were held 40 ms.
  for (uint32_t n = 1; n <= 20; ++n) m.Send(n, 1000000 + n * 1000);
  for (uint32_t n = 1; n <= 20; ++n) {
    const int64_t send = 1000000 + n * 1000;
    const bool slow = n >= 19;
    m.Ack(n, send + (slow ? 90000 : 50000), slow ? 40000 : 10000, send + 20000);
  }
  m.Compute(1200000);
  EXPECT_EQ(*m.stats.rtt_delays.base, 40);
  EXPECT_EQ(*m.stats.rtt_delays.p95, 10u);
  EXPECT_EQ(*m.stats.ack_delays.base, 50);
  EXPECT_EQ(*m.stats.ack_delays.p95, 40u);
  EXPECT_EQ(m.stats.peer_ack_delay_ms, 30);
  EXPECT_EQ(*m.stats.min_adjusted_rtt_ms, 40);
  // Forward delay: received 20 ms after sending (no clock offset).
  EXPECT_EQ(*m.stats.forward_delays.base, 20);
  EXPECT_EQ(*m.stats.forward_delays.p95, 0u);
  EXPECT_EQ(*m.stats.forward_delays.first_base, 20);
  // Reverse: 40 - 20 for the fast ones, 50 - 20 for the slow.
  EXPECT_EQ(*m.stats.reverse_delays.base, 20);
  EXPECT_EQ(*m.stats.reverse_delays.p95, 10u);
  EXPECT_EQ(m.stats.combined_delay_max_ms, 40);
  EXPECT_EQ(m.stats.combined_delay_smoothed_ms, 10);  // rises by at most 10 per update
  EXPECT_EQ(m.stats.forward_p95_smoothed_ms, 0);

  // The peer's clock runs 5 ms behind: its offset brings it back.
  m.map.set_peer_clock_offset(5000);
  m.previous = m.stats;
  m.Compute(1200000);
  EXPECT_EQ(*m.stats.forward_delays.base, 25);
  EXPECT_EQ(*m.stats.forward_delays.first_base, 20);  // kept from the first
  EXPECT_EQ(*m.stats.forward_delays.mean, 5);
  EXPECT_EQ(*m.stats.reverse_delays.base, 15);
  EXPECT_EQ(m.stats.combined_delay_smoothed_ms, 19);  // 10 + 0.3 x (40 - 10)
}

TEST(NytPathStats, LinkWalkStopsAtEnoughOldPackets) {
  LinkMap m;
  for (uint32_t n = 1; n <= 10; ++n) {
    m.Send(n, 1000000 + n * 10000);
    m.Ack(n, 1000000 + n * 10000 + 5000);
  }
  // Three packets counted, then the next slot at least 25 ms old ends the
  // walk.
  m.Compute(1110000, 1000000, 25000, 3);
  EXPECT_EQ(m.stats.link_packets, 3u);
  EXPECT_EQ(m.stats.link_span, 40000);
  // Packets older than the window are never reached.
  m.Compute(1110000, 55000);
  EXPECT_EQ(m.stats.link_packets, 5u);
  EXPECT_EQ(m.stats.link_span, 55000);
}

TEST(NytPathStats, LinkOversizedLossesAndLargeHistories) {
  LinkMap m(400);
  for (uint32_t n = 1; n <= 400; ++n) m.Send(n, 1000000 + n * 100);
  for (uint32_t n = 1; n <= 400; ++n) {
    if (n % 10 == 0) {
      m.Lose(n, 1100000);
    } else {
      m.Ack(n, 1000000 + n * 100 + 30000 + (n % 7) * 1000, 0, -1);
    }
  }
  m.map.SetMaxPacketSize(300);
  m.Compute(1200000);
  EXPECT_EQ(m.stats.link_oversized_lost, 40u);
  EXPECT_EQ(*m.stats.rtt_delays.count, 360u);
  EXPECT_EQ(*m.stats.rtt_delays.base, 30);
  EXPECT_EQ(*m.stats.rtt_delays.max, 6u);
  // A snapshot with more than 300 samples lays the next buckets around its
  // percentiles; the figures stay the same.
  m.previous = m.stats;
  const PathStats first = m.stats;
  m.Compute(1200000);
  EXPECT_EQ(*m.stats.rtt_delays.base, *first.rtt_delays.base);
  EXPECT_EQ(*m.stats.rtt_delays.max, *first.rtt_delays.max);
  EXPECT_NEAR(*m.stats.rtt_delays.p95, *first.rtt_delays.p95, 1);
  EXPECT_NEAR(*m.stats.rtt_delays.p80, *first.rtt_delays.p80, 1);
}

// ---- reordering of acknowledgements ------------------------------------------------

TEST(NytPathStats, ReorderingOfAcks) {
  ReorderingTracker t(10000000);
  t.OnPacketAcked(linkPn(10), 1000000, 50000);
  t.OnPacketAcked(linkPn(12), 1010000, 52000);
  EXPECT_EQ(t.GetReorderStats().count, 0u);
  EXPECT_EQ(t.GetReorderStats().delay, 0);
  t.OnPacketAcked(linkPn(11), 1020000, 80000);
  const ReorderingTracker::ReorderStats s = t.GetReorderStats();
  EXPECT_EQ(s.delay, 30000);
  EXPECT_EQ(s.count, 1u);
  EXPECT_FLOAT_EQ(s.ratio, 1.0f / 3.0f);
  // Counts reach over two periods of 2 s, then drop out.
  t.OnPacketsAckedInOrder(linkPn(20), 3100000, 50000, 9);
  EXPECT_FLOAT_EQ(t.GetReorderStats().ratio, 1.0f / 12.0f);
  t.OnPacketsAckedInOrder(linkPn(30), 5200000, 50000, 10);
  EXPECT_EQ(t.GetReorderStats().count, 0u);
}

// ---- reordering of incoming packets ---------------------------------------------------

class IncomingRig : public IncomingReorderingTracker::Delegate {
 public:
  IncomingRig()
      : incoming(PacketNumber()),
        alarm(platform.CreateAlarm(nullptr)),
        tracker(*this, incoming, *alarm, *platform.GetClock()) {
    tracker.SetEnabled(true);
  }
  void OnIncomingReorderStateChanged(int64_t now, bool in_order) override { changes.push_back({now, in_order}); }
  void Receive(uint32_t n) {
    incoming.Record(linkPn(n), platform.now());
    tracker.OnPacketReceived(linkPn(n), platform.now());
  }

  sim::SimPlatform platform;
  IncomingPacketTracker incoming;
  std::unique_ptr<Alarm> alarm;
  IncomingReorderingTracker tracker;
  std::vector<std::pair<int64_t, bool>> changes;
};

TEST(NytPathStats, IncomingGapClosedWithinTheAlarm) {
  IncomingRig rig;
  for (uint32_t n : {1, 2, 4}) rig.Receive(n);
  EXPECT_TRUE(rig.alarm->IsSet());
  EXPECT_EQ(rig.alarm->deadline(), rig.platform.now() + 20000);
  rig.platform.RunFor(10000);
  rig.Receive(3);
  EXPECT_FALSE(rig.alarm->IsSet());
  EXPECT_EQ(rig.tracker.expected(), linkPn(4));
}

TEST(NytPathStats, IncomingGapAlarmAt20ms) {
  IncomingRig rig;
  // Steady arrival first, so the alarm has a state to end.
  for (uint32_t n = 1; n <= 12; ++n) {
    rig.Receive(n);
    rig.platform.RunFor(100000);
  }
  ASSERT_EQ(rig.changes.size(), 1u);
  EXPECT_TRUE(rig.changes[0].second);
  rig.Receive(14);
  rig.platform.RunFor(19999);
  EXPECT_EQ(rig.tracker.expected(), linkPn(12));
  EXPECT_EQ(rig.changes.size(), 1u);
  rig.platform.RunFor(1);
  EXPECT_EQ(rig.tracker.expected(), linkPn(14));
  ASSERT_EQ(rig.changes.size(), 2u);
  EXPECT_FALSE(rig.changes[1].second);
  EXPECT_EQ(rig.changes[1].first, rig.platform.now());
  EXPECT_FALSE(rig.tracker.in_order());
  // Switched off: no alarm is left behind.
  rig.Receive(16);
  EXPECT_TRUE(rig.alarm->IsSet());
  rig.tracker.SetEnabled(false);
  EXPECT_FALSE(rig.alarm->IsSet());
}

TEST(NytPathStats, IncomingInOrderAfterElevenArrivalsAndOneSecond) {
  struct Case {
    int64_t spacing;
    uint32_t first_in_order;  // the arrival that turns the state
  };
  for (const Case& c : {Case{100000, 12}, Case{200000, 11}, Case{10000, 0}}) {
    IncomingRig rig;
    uint32_t turned = 0;
    for (uint32_t n = 1; n <= 30; ++n) {
      rig.Receive(n);
      if (turned == 0 && rig.tracker.in_order()) turned = n;
      rig.platform.RunFor(c.spacing);
    }
    EXPECT_EQ(turned, c.first_in_order) << c.spacing;
  }
}

// ---- inter-arrival groups -----------------------------------------------------------

TEST(NytPathStats, InterArrivalGroupsOfLengthFive) {
  // Constant delay: a packet more than 5 ms after its group's first starts
  // the next group.
  InterArrival plain(5, true);
  InterArrival::Deltas d;
  const int64_t sends[] = {0, 2, 4, 5, 6, 8, 12, 13};
  std::vector<InterArrival::Deltas> produced;
  for (int64_t s : sends) {
    if (plain.ComputeDeltas(s, s + 50, s + 50, 100 + s, &d)) produced.push_back(d);
  }
  // Groups {0,2,4,5} {6,8} {12,13}: the packet at 12 closes the second.
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].send, 8 - 5);
  EXPECT_EQ(produced[0].arrival, 58 - 55);
  EXPECT_EQ(produced[0].size, (106 + 108) - (100 + 102 + 104 + 105));

  // Packets sent at 0, 2, 4, 6 arriving in a burst form one group; the one
  // at 7 starts the next.
  InterArrival burst(5, true);
  const int64_t arrivals[] = {50, 52, 54, 55, 60, 80};
  const int64_t burst_sends[] = {0, 2, 4, 6, 7, 20};
  produced.clear();
  for (int i = 0; i < 6; ++i) {
    if (burst.ComputeDeltas(burst_sends[i], arrivals[i], arrivals[i], 100, &d)) produced.push_back(d);
  }
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].send, 7 - 6);
  EXPECT_EQ(produced[0].arrival, 60 - 55);
  EXPECT_EQ(produced[0].size, 100 - 400);
  // Without burst grouping the packet at 6 starts a group of its own.
  InterArrival strict(5, false);
  produced.clear();
  for (int i = 0; i < 6; ++i) {
    if (strict.ComputeDeltas(burst_sends[i], arrivals[i], arrivals[i], 100, &d)) produced.push_back(d);
  }
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].size, 200 - 300);
}

TEST(NytPathStats, InterArrivalResetsOnClockJumpsAndReordering) {
  InterArrival a(5, false);
  InterArrival::Deltas d;
  EXPECT_FALSE(a.ComputeDeltas(0, 100, 100, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(10, 110, 110, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(5, 200, 200, 10, &d));  // sent before the group: ignored
  EXPECT_TRUE(a.ComputeDeltas(20, 3200, 120, 10, &d));  // closes the group at 10
  EXPECT_EQ(d.send, 10);
  EXPECT_EQ(d.arrival, 10);
  // The group at 20 arrived 3 s later by the arrival clock only: reset.
  EXPECT_FALSE(a.ComputeDeltas(30, 3210, 130, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(40, 3220, 140, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(50, 3230, 150, 10, &d));  // nothing before the reset counts
  EXPECT_TRUE(a.ComputeDeltas(60, 3240, 160, 10, &d));
  EXPECT_TRUE(a.ComputeDeltas(70, 3100, 170, 10, &d));
  // The group at 70 arrived before the one at 60: no deltas, and the
  // third time in a row everything resets.
  EXPECT_FALSE(a.ComputeDeltas(80, 3250, 180, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(90, 3260, 190, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(100, 3270, 200, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(110, 3280, 210, 10, &d));
  EXPECT_FALSE(a.ComputeDeltas(120, 3290, 220, 10, &d));
  EXPECT_TRUE(a.ComputeDeltas(130, 3300, 230, 10, &d));
}

// ---- loss differentiation -------------------------------------------------------------

TEST(NytPathStats, LossDifferentiationExample) {
  LossDifferentiation lda;
  LossDifferentiation::Inputs base;
  base.smoothed_rtt_ms = 50;
  base.jitter_ms = 10;
  base.rate_kbps = 1000;
  base.packets = 500;
  lda.Classify(base);  // the minima: 50 ms and 10 ms
  LossDifferentiation::Inputs in = base;
  in.loss = 0.08;
  in.burst_loss = 0.03;
  in.frequent_bursts = 2;
  in.jitter_ms = 40;       // JD 30
  in.smoothed_rtt_ms = 75;  // RD 25
  LossDifferentiation high = lda;
  high.Classify(in);
  EXPECT_TRUE(high.last_congestion());
  EXPECT_FALSE(high.last_random());
  EXPECT_DOUBLE_EQ(high.jitter_divergence(), 30);
  // The same loss on 80 kbit/s is low traffic: the guess alone does not
  // count, and the calm-enough delays make it random.
  in.rate_kbps = 80;
  in.packets = 20;
  LossDifferentiation low = lda;
  low.Classify(in);
  EXPECT_FALSE(low.last_congestion());
  EXPECT_TRUE(low.last_random());
  EXPECT_EQ(low.RandomLossVerdict(), 0);  // random last, not yet likely
  low.Classify(in);
  EXPECT_TRUE(low.LikelyRandomLoss());
  EXPECT_EQ(low.Classification(), 2);
  EXPECT_EQ(low.RandomLossVerdict(), 2);
}

TEST(NytPathStats, HighSmoothedLossIsAlwaysCongestion) {
  LossDifferentiation lda;
  LossDifferentiation::Inputs in;
  in.loss = 0.9;
  in.smoothed_rtt_ms = 50;
  in.jitter_ms = 5;
  in.frequent_bursts = 20;  // looks random in every other respect
  in.packets = 1000;
  in.rate_kbps = 5000;
  // Rising in steps too small for a loss boost; no congestion guess fits.
  LossDifferentiation::Inputs start = in;
  start.loss = 0.5;
  lda.Classify(start);
  EXPECT_FALSE(lda.last_congestion());
  int congested = 0;
  for (int i = 0; i < 10; ++i) {
    lda.Classify(in);
    EXPECT_EQ(lda.last_congestion(), lda.smoothed_loss() >= 0.8) << i;
    EXPECT_EQ(lda.last_random(), lda.smoothed_loss() < 0.8) << i;
    congested += lda.last_congestion() ? 1 : 0;
  }
  EXPECT_GT(congested, 0);
  EXPECT_GE(lda.smoothed_loss(), 0.8);
  EXPECT_EQ(lda.Classification(), 1);
  // A policer is congestion as well.
  LossDifferentiation policed;
  LossDifferentiation::Inputs p = in;
  p.loss = 0.02;
  p.policing = true;
  policed.Classify(p);
  EXPECT_TRUE(policed.last_congestion());
}

TEST(NytPathStats, LossDifferentiationRunsOncePerSecondWithFigures) {
  LossDifferentiation lda;
  PathStats s;
  RttStats rtt;
  rtt.UpdateRtt(50000, 0, 1000000);
  lda.OnTick(1000000, s, rtt);
  lda.OnTick(2500000, s, rtt);  // no link figures: no decision
  EXPECT_DOUBLE_EQ(lda.jitter_divergence(), -1);
  s.link_loss_ratio = 0.5f;
  s.link_burst_ratio = 0.01f;
  s.rtt_delays.mean = 12;
  s.burst_count_most_frequent = 8;
  s.link_packets = 200;
  s.sent_bitrate = 2000000;
  lda.OnTick(2500000, s, rtt);
  EXPECT_DOUBLE_EQ(lda.jitter_divergence(), 0);
  EXPECT_TRUE(lda.last_random());
  s.forward_delays.mean = 30;  // the forward group wins over the RTT group
  lda.OnTick(3500000, s, rtt);  // only 1 s later: not yet
  EXPECT_DOUBLE_EQ(lda.jitter_divergence(), 0);
  lda.OnTick(3500001, s, rtt);
  EXPECT_DOUBLE_EQ(lda.jitter_divergence(), 18);
}

}  // namespace
}  // namespace zorva::nyt
