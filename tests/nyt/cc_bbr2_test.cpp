// The second-generation model-based sender: its path model's bounds and
// loss rules, the PROBE_BW cycle driven event by event, the sender's
// windows, pacing and configuration, and runs on the simulated dumbbell.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "cc_link_rig.h"
#include "fakes/sim_cc_bench.h"
#include "nyt/congestion/bbr2_sender.h"
#include "nyt/congestion/bbr_sender.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {
namespace {

PacketNumber Bbr2Pn(uint32_t n) { return PacketNumber::FromWire(n); }

// Feeds a model a steady flow: `count` packets `spacing` µs apart from
// `start`, each acked `rtt` µs after its send, so that its bandwidth
// samples are 1460 bytes per spacing.
void Bbr2Feed(Bbr2PathModel& model, uint32_t& next, int64_t start, int64_t spacing, int64_t rtt, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t t = start + i * spacing;
    // The first packet leaves with nothing in flight, and each later one with a single segment
    // ahead of it.
    model.OnPacketSent(t, i == 0 ? 0 : kSegmentSize, Bbr2Pn(next + i), kSegmentSize, true);
    // Each send is followed by the ack of the packet before it, stamped with that packet's send
    // time plus the RTT. Ack times thus run ahead of later sends: at spacing 1168 and RTT 40000,
    // the first ack is at start + 40000 while the third packet is sent at start + 2336.
    if (i > 0) {
      Bbr2AckEvent e;
      const AckedPacket acked[] = {{Bbr2Pn(next + i - 1), kSegmentSize, -1, 0}};
      model.BeginAckEvent(t - spacing + rtt, acked, {}, e);
      model.EndAckEvent(PacketNumber(), e);
    }
  }
  // Advances the caller's counter so that a second feed continues the numbering. The last packet
  // of a feed is sent but not acked, so it stays in flight.
  next += count;
}

// ---- path model ----------------------------------------------------------------

TEST(CcBbr2Model, BdpAndHeadroom) {
  // The second argument is the initial minimum RTT in microseconds, here 100 ms, which stands
  // until a sample replaces it.
  Bbr2PathModel model(Bbr2Settings(), 100000, 1, 1.0f, 2.885f);
  // 1000000 bit/s over 0.1 s is 100000 bits, or 12500 bytes.
  EXPECT_EQ(model.BDP(Bandwidth::FromBitsPerSecond(1000000)), 12500u);
  // A rate whose product with the RTT leaves the u32 range saturates.
  EXPECT_EQ(model.BDP(Bandwidth::Infinite()), 4294967295u);
  model.set_inflight_hi(100000);
  // Headroom leaves 15 % free: 0.85 x 100000 = 85000. A bound of 0 must give 0 and not wrap
  // around.
  EXPECT_EQ(model.inflight_with_headroom(), 85000u);
  model.set_inflight_hi(0);
  EXPECT_EQ(model.inflight_with_headroom(), 0u);
}

TEST(CcBbr2Model, InflightTooHighAtFiftyThousandNeedsMoreThanAThousandLost) {
  // Packets of 1000, 1001 and 47999 bytes: the third goes out with 50000
  // bytes in flight. Losing the first (1000) is within 2 %, the second not.
  for (const uint32_t lost_number : {1u, 2u}) {
    SCOPED_TRACE(lost_number);
    Bbr2PathModel model(Bbr2Settings(), 40000, 1, 1.0f, 2.885f);
    // The second argument is the flight before the send, so it grows from 0 to 1000 to 2001 as the
    // packets go out.
    model.OnPacketSent(1000000, 0, Bbr2Pn(1), 1000, true);
    model.OnPacketSent(1000100, 1000, Bbr2Pn(2), 1001, true);
    model.OnPacketSent(1000200, 2001, Bbr2Pn(3), 47999, true);
    Bbr2AckEvent e;
    const AckedPacket acked[] = {{Bbr2Pn(3), 47999, -1, 0}};
    const LostPacket lost[] = {{Bbr2Pn(lost_number), lost_number == 1 ? 1000u : 1001u}};
    model.BeginAckEvent(1040200, acked, lost, e);
    ASSERT_TRUE(e.LargestSendState().is_valid);
    // Packet 3 has the largest number in the event, so its send state sets the scale: 1000 + 1001
    // + 47999 = 50000. Two per cent of that is 1000, and a loss of exactly 1000 is still
    // tolerated.
    EXPECT_EQ(e.LargestSendState().total_bytes_sent, 50000u);
    EXPECT_EQ(model.IsInflightTooHigh(e), lost_number == 2);
  }
}

TEST(CcBbr2Model, LossyRoundKeepsLowBoundsWhileProbingAndSetsThemOtherwise) {
  for (const bool probing : {true, false}) {
    SCOPED_TRACE(probing);
    Bbr2PathModel model(Bbr2Settings(), 40000, 1, 1.0f, 2.885f);
    for (uint32_t n = 1; n <= 10; ++n) model.OnPacketSent(1000000 + n * 1000, (n - 1) * kSegmentSize, Bbr2Pn(n),
                                                            kSegmentSize, true);
    Bbr2AckEvent e;
    // The prior window and the probing flag are inputs that must be set before BeginAckEvent,
    // which decides on the low bounds while it processes the losses.
    e.prior_cwnd = 100000;
    e.probing = probing;
    const AckedPacket acked[] = {{Bbr2Pn(1), kSegmentSize, -1, 0}};
    const LostPacket lost[] = {{Bbr2Pn(2), kSegmentSize}};
    model.BeginAckEvent(1041000, acked, lost, e);
    ASSERT_TRUE(e.round_ended);
    if (probing) {
      // Infinite bandwidth and kUnsetInflight mean that no low bound applies. Loss met while
      // probing must leave both in that state.
      EXPECT_TRUE(model.bandwidth_lo().IsInfinite());
      EXPECT_EQ(model.inflight_lo(), Bbr2PathModel::kUnsetInflight);
    } else {
      // The first lossy round: 0.7 x the prior window, above the latest.
      EXPECT_LT(model.inflight_latest(), 70000u);
      EXPECT_EQ(model.inflight_lo(), 70000u);
      EXPECT_FALSE(model.bandwidth_lo().IsInfinite());
      EXPECT_GE(model.bandwidth_lo(), model.bandwidth_latest());
    }
    model.EndAckEvent(Bbr2Pn(3), e);
    // Ending the event closes the lossy round, so its lost bytes do not count against the next
    // one.
    EXPECT_EQ(model.bytes_lost_in_round(), 0u);
  }
}

TEST(CcBbr2Model, EventWithoutAcksNeverEndsARoundNorSetsTheMinimumRtt) {
  Bbr2PathModel model(Bbr2Settings(), 100000, 0, 1.0f, 2.885f);
  model.OnPacketSent(1000000, 0, Bbr2Pn(1), kSegmentSize, true);
  Bbr2AckEvent e;
  const LostPacket lost[] = {{Bbr2Pn(1), kSegmentSize}};
  // With a loss and no ack, there is neither a round end nor an RTT sample, but the lost bytes
  // still count towards the current round.
  model.BeginAckEvent(1100000, {}, lost, e);
  EXPECT_FALSE(e.round_ended);
  EXPECT_EQ(model.round_trip_count(), 0u);
  // No sample: the initial minimum stays rather than becoming "never".
  EXPECT_EQ(model.min_rtt(), 100000);
  EXPECT_EQ(model.bytes_lost_in_round(), kSegmentSize);
}

TEST(CcBbr2Model, MaxBandwidthFilterKeepsTwoSlots) {
  Bbr2PathModel model(Bbr2Settings(), 40000, 1, 1.0f, 2.885f);
  uint32_t next = 1;
  // 1460 bytes are 11680 bits. One packet per 1168 µs is therefore 10 Mbit/s, and one per 11680 µs
  // below is 1 Mbit/s.
  Bbr2Feed(model, next, 1000000, 1168, 40000, 30);  // 10 Mbit/s
  const Bandwidth high = model.MaxBandwidth();
  EXPECT_NEAR(static_cast<double>(high.ToBitsPerSecond()), 10000000, 200000);
  // The first advance moves the 10 Mbit/s maximum to the older slot, where it still outweighs the
  // slower samples. The second advance drops it, and the estimate falls to 1 Mbit/s.
  model.AdvanceMaxBwFilter();
  Bbr2Feed(model, next, 2000000, 11680, 40000, 30);  // 1 Mbit/s
  EXPECT_EQ(model.MaxBandwidth(), high);
  model.AdvanceMaxBwFilter();
  EXPECT_NEAR(static_cast<double>(model.MaxBandwidth().ToBitsPerSecond()), 1000000, 20000);
}

// ---- PROBE_RTT -----------------------------------------------------------------

TEST(CcBbr2ProbeRtt, HoldStartsOnlyOnceTheFlightHasDrained) {
  // 10 Mbit/s at 40 ms: half the BDP (25000) is above the minimum window,
  // so the target is the minimum window and the hold starts below it
  // plus 1452 bytes, or at the minimum window.
  struct Case {
    uint32_t min_window;
    uint32_t in_flight;
    bool starts;
  } cases[] = {{5840, 7292, false}, {5840, 7291, true}, {2920, 4372, false}, {2920, 4371, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_flight);
    Bbr2PathModel model(Bbr2Settings(), 40000, 1, 1.0f, 2.885f);
    uint32_t next = 1;
    Bbr2Feed(model, next, 1000000, 1168, 40000, 30);
    // Set directly on the model so that both minimum windows can be tried at the same bandwidth.
    model.params().min_congestion_window = c.min_window;
    Bbr2ProbeRttMode mode(nullptr, &model);
    Bbr2AckEvent e;
    e.event_time = 5000000;
    mode.Enter(e);
    EXPECT_EQ(mode.InflightTarget(), c.min_window);
    e.bytes_in_flight = c.in_flight;
    EXPECT_EQ(mode.OnCongestionEvent(0, e.event_time, {}, {}, e), kBbr2ProbeRtt);
    // An exit time of 0 means the hold has not begun. With a minimum window of 5840 the limit is
    // 5840 + 1452 = 7292, which does not start it, while 7291 does.
    EXPECT_EQ(mode.exit_time() != 0, c.starts);
    if (!c.starts) continue;
    // The hold lasts 200 ms from 5000000. At exactly 5200000 the mode still stays, and one
    // microsecond later it hands over to PROBE_BW.
    e.event_time = 5200000;
    EXPECT_EQ(mode.OnCongestionEvent(0, e.event_time, {}, {}, e), kBbr2ProbeRtt);
    e.event_time = 5200001;
    EXPECT_EQ(mode.OnCongestionEvent(0, e.event_time, {}, {}, e), kBbr2ProbeBw);
  }
}

// ---- PROBE_BW ------------------------------------------------------------------

// A sender for its window and random source, beside a model fed at
// 10 Mbit/s with a 100 ms minimum RTT (BDP 125000), and the PROBE_BW mode
// over both.
struct Bbr2ProbeBwRig {
  // `draw` is the value given to the fixed random source, so the randomised part of the probe wait
  // is known in advance. `window_packets` sets the sender's window, on which the Reno bound
  // depends.
  explicit Bbr2ProbeBwRig(uint64_t draw, uint32_t window_packets = 10)
      : random(draw),
        sender(0, &rtt, nullptr, window_packets, kMaxCongestionWindowPackets, &random, nullptr),
        model(Bbr2Settings(), 100000, 1, 1.0f, 2.885f),
        mode(&sender, &model) {
    uint32_t next = 1;
    // Uses packet numbers 1 to 30, and 30 stays unacked. Tests that send more packets on this
    // model must start at 31 and count that one as in flight.
    Bbr2Feed(model, next, 1000000, 1168, 100000, 30);
  }
  Bbr2AckEvent Event(int64_t time, bool round_ended) {
    Bbr2AckEvent e;
    e.event_time = time;
    e.round_ended = round_ended;
    return e;
  }
  // Drives the mode alone, with no acks or losses. The default prior flight of 1000000000 bytes is
  // far above the rig's BDP of 125000, so the pipe looks full unless a test passes its own value.
  Bbr2Mode Step(int64_t time, bool round_ended, uint32_t prior_in_flight = 1000000000) {
    const Bbr2AckEvent e = Event(time, round_ended);
    return mode.OnCongestionEvent(prior_in_flight, time, {}, {}, e);
  }

  // Members are constructed in this order, and it matters: the sender is given the addresses of
  // `rtt` and `random`, and the mode those of `sender` and `model`.
  RttStats rtt;
  CcFixedRandom random;
  Bbr2Sender sender;
  Bbr2PathModel model;
  Bbr2ProbeBwMode mode;
};

TEST(CcBbr2ProbeBw, ProbeWaitIsTwoToThreeSecondsOfCycleTime) {
  // The expected values fit a wait of 2 s plus the draw modulo 1000 in milliseconds, and a
  // starting round count of the draw modulo 2. A draw of 1999 gives 2000000 + 999000 and 1, while
  // 1000 wraps to the same result as 0.
  const struct {
    uint64_t draw;
    int64_t wait;
    uint64_t rounds_since_probe;
  } cases[] = {{0, 2000000, 0}, {1999, 2999000, 1}, {1000, 2000000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    // A window of 100 packets puts the Reno bound far above the few steps taken here, so the clock
    // decides when to probe.
    Bbr2ProbeBwRig rig(c.draw, 100);
    const int64_t t0 = 10000000;
    rig.mode.Enter(rig.Event(t0, false));
    EXPECT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_DOWN);
    EXPECT_EQ(rig.mode.probe_wait(), c.wait);
    EXPECT_EQ(rig.mode.rounds_since_probe(), c.rounds_since_probe);
    // A fifth of the wait ends PROBE_DOWN, the whole wait the cruise.
    const int64_t fifth = c.wait / 5;
    rig.Step(t0 + fifth, false);
    EXPECT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_DOWN);
    rig.Step(t0 + fifth + 1, false);
    EXPECT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_CRUISE);
    // The full wait also counts from t0, not from the start of the cruise. Both limits are strict:
    // for a 2 s wait, t0 + 2000000 still cruises and t0 + 2000001 refills.
    rig.Step(t0 + c.wait, false);
    EXPECT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_CRUISE);
    EXPECT_EQ(rig.Step(t0 + c.wait + 1, false), kBbr2ProbeBw);
    EXPECT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_REFILL);
    EXPECT_EQ(rig.model.pacing_gain(), 1.0f);
    EXPECT_EQ(rig.model.cwnd_gain(), 2.0f);
  }
}

TEST(CcBbr2ProbeBw, RenoBoundOfTenRoundsAtAWindowOf14600) {
  Bbr2ProbeBwRig small(0, 10);
  EXPECT_EQ(small.sender.GetCongestionWindow(), 14600u);
  // The bound is the window in segments, 14600 / 1460 = 10, with a ceiling of 63 that the
  // 100-packet window below reaches.
  EXPECT_EQ(small.mode.RenoRounds(), 10u);
  Bbr2ProbeBwRig large(0, 100);
  EXPECT_EQ(large.mode.RenoRounds(), 63u);

  // With the small window a probe starts after 10 rounds, long before 2 s.
  const int64_t t0 = 10000000;
  // The draw of 0 starts the round count at 0, so ten full rounds must pass. At 100 ms each, the
  // tenth ends 1 s after t0, half of the 2 s wait.
  small.mode.Enter(small.Event(t0, false));
  int64_t t = t0;
  for (int round = 1; round <= 9; ++round) {
    small.Step(t += 100000, true);
    EXPECT_NE(small.mode.phase(), Bbr2ProbeBwMode::PROBE_REFILL) << round;
  }
  // The fifth round, at 500 ms, has already passed the 400 ms limit of PROBE_DOWN, so the cruise
  // is where the Reno bound takes effect.
  EXPECT_EQ(small.mode.phase(), Bbr2ProbeBwMode::PROBE_CRUISE);
  small.Step(t += 100000, true);
  EXPECT_EQ(small.mode.phase(), Bbr2ProbeBwMode::PROBE_REFILL);
  EXPECT_LT(t - t0, 2000000);
}

TEST(CcBbr2ProbeBw, InflightHiSlopeDoublesEachRoundDownToOnePacket) {
  Bbr2ProbeBwRig rig(0, 10);
  const int64_t t0 = 10000000;
  rig.mode.Enter(rig.Event(t0, false));
  rig.Step(t0 + 2000001, false);  // the wait: REFILL
  ASSERT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_REFILL);
  rig.Step(t0 + 2100000, true, 0);  // a round later: UP
  ASSERT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_UP);
  // This is the number of acked bytes needed to raise inflight_hi by one segment. It starts at the
  // whole window, so the first round of PROBE_UP grows the bound slowly.
  EXPECT_EQ(rig.mode.probe_up_bytes(), 14600u);

  // Unset, inflight_hi stays unset however much is acked.
  auto up = [&](int64_t time, bool round_ended, uint32_t acked, uint32_t in_flight) {
    Bbr2AckEvent e = rig.Event(time, round_ended);
    // Acked bytes count towards growth when they and the remaining flight together reach this
    // window: 14600 + 0 does, but 14000 + 0 and 1000 + 1000 below do not.
    e.prior_cwnd = 14600;
    e.bytes_acked = acked;
    e.bytes_in_flight = in_flight;
    rig.mode.OnCongestionEvent(0, time, {}, {}, e);
  };
  up(t0 + 2100001, false, 29200, 14600);
  EXPECT_EQ(rig.model.inflight_hi(), Bbr2PathModel::kUnsetInflight);

  rig.model.set_inflight_hi(50000);
  // One full step of 14600 acked bytes raises the bound by one segment, from 50000 to 51460.
  up(t0 + 2100002, false, 14600, 0);
  EXPECT_EQ(rig.model.inflight_hi(), 51460u);
  // Not window-limited: nothing counts.
  up(t0 + 2100003, false, 14000, 0);
  up(t0 + 2100004, false, 1000, 1000);
  EXPECT_EQ(rig.model.inflight_hi(), 51460u);
  EXPECT_EQ(rig.mode.probe_up_acked(), 0u);
  // Each round end halves the step: 7300, 3650, 1825, then 1460 for good.
  const uint32_t steps[] = {7300, 3650, 1825, 1460, 1460};
  uint32_t hi = 51460;
  int64_t t = t0 + 2100010;
  for (uint32_t step : steps) {
    // The round end carries no acked bytes, so it changes the step alone. The next event acks
    // exactly one step and must raise the bound by exactly one segment, leaving no remainder for
    // the next pass.
    up(t++, true, 0, 14600);
    EXPECT_EQ(rig.mode.probe_up_bytes(), step);
    up(t++, false, step, 14600);
    EXPECT_EQ(rig.model.inflight_hi(), hi += kSegmentSize);
  }
  EXPECT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_UP);
}

TEST(CcBbr2ProbeBw, LossHeavyProbeUpRecordsInflightHiAndProbesDown) {
  Bbr2ProbeBwRig rig(0, 10);
  const int64_t t0 = 10000000;
  rig.mode.Enter(rig.Event(t0, false));
  rig.Step(t0 + 2000001, false);
  rig.Step(t0 + 2100000, true, 0);
  ASSERT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_UP);
  // Ten packets out; the tenth acked, three lost: far above 2 %.
  const uint32_t first = 31;
  for (uint32_t i = 0; i < 10; ++i) {
    rig.model.OnPacketSent(t0 + 2100100 + i, i * kSegmentSize, Bbr2Pn(first + i), kSegmentSize, true);
  }
  Bbr2AckEvent e;
  e.prior_cwnd = 14600;
  const AckedPacket acked[] = {{Bbr2Pn(first + 9), kSegmentSize, -1, 0}};
  const LostPacket lost[] = {{Bbr2Pn(first), kSegmentSize}, {Bbr2Pn(first + 1), kSegmentSize},
                             {Bbr2Pn(first + 2), kSegmentSize}};
  // The model must see the event first: it fills in the send state that both IsInflightTooHigh and
  // the mode read from `e`.
  rig.model.BeginAckEvent(t0 + 2200000, acked, lost, e);
  const SendState& state = e.LargestSendState();
  ASSERT_TRUE(state.is_valid);
  // Three lost segments are 4380 bytes, against a limit of about 321, which is 2 % of the 16060
  // bytes in flight when the tenth packet left.
  ASSERT_TRUE(rig.model.IsInflightTooHigh(e));
  rig.mode.OnCongestionEvent(0, e.event_time, acked, lost, e);
  // The bound becomes the flight at the time the largest packet was sent, not the flight now. Of
  // 40 packets sent by then, 29 were acked and none lost, which leaves 11.
  EXPECT_EQ(rig.model.inflight_hi(), state.total_bytes_sent - state.total_bytes_acked - state.total_bytes_lost);
  // The ten new packets and the feed's last one, still out.
  EXPECT_EQ(rig.model.inflight_hi(), 11 * kSegmentSize);
  EXPECT_EQ(rig.mode.phase(), Bbr2ProbeBwMode::PROBE_DOWN);
  EXPECT_TRUE(rig.mode.last_cycle_probed_too_high());
  EXPECT_FALSE(rig.mode.last_cycle_stopped_risky_probe());
}

// ---- the sender ----------------------------------------------------------------

TEST(CcBbr2Sender, InitialWindowsAndPacing) {
  // The window is the packet count times 1460, kept between four segments (5840) and the maximum.
  // So 2 and 0 packets both give 5840, and 100 packets under a maximum of 50 give 73000.
  const struct {
    uint32_t packets;
    uint32_t max_packets;
    uint32_t window;
  } cases[] = {{2, kMaxCongestionWindowPackets, 5840},
               {100, kMaxCongestionWindowPackets, 146000},
               {100, 50, 73000},
               {0, kMaxCongestionWindowPackets, 5840}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    RttStats rtt;
    Bbr2Sender s(0, &rtt, nullptr, c.packets, c.max_packets, nullptr, nullptr);
    EXPECT_EQ(s.GetCongestionWindow(), c.window);
    EXPECT_TRUE(s.InSlowStart());
    EXPECT_EQ(s.GetCongestionControlType(), kBBRv2);
    // The window over the initial 100 ms, times the startup gain.
    EXPECT_EQ(s.PacingRate(), Bandwidth::FromBitsPerSecond(int64_t{c.window} * 80) * static_cast<double>(2.885f));
    EXPECT_EQ(s.TimeUntilSend(0, c.window - 1, true), 0);
    // A full window gives the largest int64 value, meaning no send time can be named until
    // something is acked. With the last argument false the window does not hold the packet back.
    EXPECT_EQ(s.TimeUntilSend(0, c.window, true), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(s.TimeUntilSend(0, c.window, false), 0);
  }
}

TEST(CcBbr2Sender, PacingOnlyGrowsBeforeFullBandwidthThenFollowsTheEstimate) {
  CcLinkRig link;
  link.rate_bps = 10000000;
  link.queue_bytes = 25000;
  Bbr2Sender s(link.now, &link.rtt_stats, &link.map, 10, kMaxCongestionWindowPackets, nullptr, nullptr);
  Bandwidth last;
  int events = 0;
  bool left_startup = false;
  link.Run(s, 12000000, [&](int64_t) {
    if (s.mode() == kBbr2Startup) {
      // The first event has no earlier rate to compare with, so it just records one.
      if (++events > 1) {
        EXPECT_GE(s.PacingRate(), last) << events;
      }
      last = s.PacingRate();
      return;
    }
    left_startup = true;
    // Without acked bytes or a positive estimate there is no rate to derive, so such events are
    // skipped.
    if (s.model().sampler().total_bytes_acked() > 0 && s.BandwidthEstimate().ToBitsPerSecond() > 0) {
      EXPECT_EQ(s.PacingRate(), s.BandwidthEstimate() * static_cast<double>(s.model().pacing_gain()));
    }
  });
  EXPECT_TRUE(left_startup);
  EXPECT_GT(events, 10);
  EXPECT_NE(s.mode(), kBbr2Startup);
}

TEST(CcBbr2Sender, MinimumWindowHalvesBelow400Kbps) {
  // Four segments are the normal minimum, and a slow path gets two.
  const struct {
    int64_t rate;
    uint32_t min_window;
  } cases[] = {{300000, 2920}, {10000000, 5840}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    CcLinkRig link;
    link.rate_bps = c.rate;
    Bbr2Sender s(link.now, &link.rtt_stats, &link.map, 10, kMaxCongestionWindowPackets, nullptr, nullptr);
    link.Run(s, 5000000);
    // Allows 10 % over the link rate. For the slow link that is 330000, still under 400000, so the
    // estimate really is in the range that halves the minimum.
    EXPECT_LT(s.model().MaxBandwidth().ToBitsPerSecond(), c.rate * 11 / 10);
    EXPECT_EQ(s.model().params().min_congestion_window, c.min_window);
    EXPECT_GE(s.GetCongestionWindow(), c.min_window);
  }
}

TEST(CcBbr2Sender, ApplyConfigSetsTheWindowOnlyInStartup) {
  CcLinkRig link;
  Bbr2Sender s(link.now, &link.rtt_stats, &link.map, 10, kMaxCongestionWindowPackets, nullptr, nullptr);
  SendAlgorithmConfig config;
  // In startup the new window applies at once: 20 x 1460 = 29200. Out-of-range counts are clamped,
  // so -5 gives the 5840 minimum and a million gives the maximum.
  config.initial_cwin_in_packet = 20;
  s.SetPaddingLimits(config);
  EXPECT_EQ(s.GetCongestionWindow(), 29200u);
  config.initial_cwin_in_packet = -5;
  s.SetPaddingLimits(config);
  EXPECT_EQ(s.GetCongestionWindow(), 5840u);
  config.initial_cwin_in_packet = 1000000;
  s.SetPaddingLimits(config);
  EXPECT_EQ(s.GetCongestionWindow(), kMaxCongestionWindowPackets * kSegmentSize);
  // Puts back the ordinary ten packets, since the run below would otherwise start from the maximum
  // window.
  config.initial_cwin_in_packet = 10;
  s.SetPaddingLimits(config);
  link.Run(s, 6000000);
  ASSERT_NE(s.mode(), kBbr2Startup);
  // Taken after startup has ended. From then on the configured count must leave the window alone,
  // because the path model governs it.
  const uint32_t window = s.GetCongestionWindow();
  config.initial_cwin_in_packet = 20;
  s.SetPaddingLimits(config);
  EXPECT_EQ(s.GetCongestionWindow(), window);
}

TEST(CcBbr2Sender, BadInputKeepsWindowAndRateInBounds) {
  RttStats rtt;
  CcRigUnackedMap map;
  Bbr2Sender s(1000000, &rtt, &map, 10, kMaxCongestionWindowPackets, nullptr, nullptr);
  const uint32_t window = s.GetCongestionWindow();
  // Acks of packets never sent, zero-byte and uninitialised numbers, losses
  // alone and an empty event.
  const AckedPacket unknown[] = {{Bbr2Pn(77), 1460, -1, 0}, {Bbr2Pn(78), 0, 5, 0}, {PacketNumber(), 1460, -1, 0}};
  const LostPacket lost[] = {{Bbr2Pn(5), 1460}, {PacketNumber(), 0}};
  s.OnCongestionEvent(false, 0, 1000000, unknown, {});
  s.OnCongestionEvent(false, 0, 1000001, {}, lost);
  s.OnCongestionEvent(false, 0, 1000002, {}, {});
  // A packet acked before it was sent: a negative RTT.
  s.OnPacketSent(2000000, 0, Bbr2Pn(1), 1460, true);
  const AckedPacket early[] = {{Bbr2Pn(1), 1460, -1, 0}};
  // The ack time is 1000 µs before the send time. Such a sample must not become the minimum RTT,
  // which has to stay positive and finite for the rate and window derived from it.
  s.OnCongestionEvent(false, 1460, 1999000, early, {});
  EXPECT_GE(s.GetCongestionWindow(), 2920u);
  // The ceiling is the larger of the starting window and twice the initial one, plus one segment,
  // so bogus acks cannot inflate the window.
  EXPECT_LE(s.GetCongestionWindow(), std::max(window, 2 * s.initial_cwnd()) + 1460);
  EXPECT_GT(s.PacingRate().ToBitsPerSecond(), 0);
  EXPECT_FALSE(s.PacingRate().IsInfinite());
  EXPECT_NE(s.model().min_rtt(), std::numeric_limits<int64_t>::max());
  EXPECT_GT(s.model().min_rtt(), 0);
  EXPECT_FALSE(s.GetDebugState().empty());
}

TEST(CcBbr2Sender, FactoryGivesItAndASwitchCarriesTheWindow) {
  RttStats rtt;
  uint32_t n = 30;
  auto s = CreateSendAlgorithm(0, &rtt, nullptr, kBBRv2, nullptr, nullptr, &n, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetCongestionWindow(), 30 * kSegmentSize);
  uint32_t m = 10;
  // The last argument is the sender being replaced. Its window of 43800 bytes, or 30 packets,
  // overrides the 10 passed in, and the count is written back through the pointer.
  auto next = CreateSendAlgorithm(0, &rtt, nullptr, kBBRv2, nullptr, nullptr, &m, s.get());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(m, 30u);
  EXPECT_EQ(next->GetCongestionWindow(), 30 * kSegmentSize);
}

}  // namespace

// ---- on the simulated dumbbell -------------------------------------------------

namespace sim {
namespace {

constexpr uint32_t kBbr2SimBdpBytes = 50000;  // 10 Mbit/s x 40 ms

// In a half-BDP buffer the PROBE_UP round overshoots: cruise holds a queue
// at 85 % of inflight_hi while the estimate sits a few per cent above the
// capacity. The loss stays far below the 2 % the model tolerates per round;
// beside it BBRv1's figure is printed.
TEST(CcBbr2Sim, FillsAHalfBdpBufferWithLittleLossAndCyclesItsPhases) {
  // These are filled from the event hook by reference, so they are declared outside the loop and
  // outlive each bench run.
  std::set<int32_t> phases;
  std::set<int32_t> modes;
  std::map<int, uint32_t> lost_by_state;
  uint32_t lost_before = 0;
  CcBenchResult results[2];
  const int types[2] = {kBBRv2, kBBRv1};
  for (int i = 0; i < 2; ++i) {
    CcBenchConfig config;
    config.duration = 30000000;
    // 25000 bytes take 20 ms to drain at 10 Mbit/s.
    config.queue_bytes = kBbr2SimBdpBytes / 2;
    CcFlowConfig flow;
    flow.type = types[i];
    // The hook casts to Bbr2Sender, which is valid for this type alone, so the BBRv1 flow runs
    // without it.
    if (types[i] == kBBRv2) {
      flow.on_event = [&](int64_t elapsed, const SendAlgorithm& s) {
        const auto& b = static_cast<const Bbr2Sender&>(s);
        modes.insert(b.mode());
        if (b.mode() == kBbr2ProbeBw) phases.insert(b.probe_bw().phase());
        const uint32_t lost_now = b.model().sampler().total_bytes_lost();
        if (lost_now != lost_before && elapsed > 5000000) {
          // Offsetting the phases by 10 keeps them apart from the mode numbers 0 to 3 in the same
          // map.
          const int key = b.mode() == kBbr2ProbeBw ? 10 + b.probe_bw().phase() : b.mode();
          lost_by_state[key] += lost_now - lost_before;
        }
        // The sampler's total is cumulative, so each event is charged just the increase. Updating
        // it during the first 5 s too keeps startup losses out of the later figures.
        lost_before = lost_now;
      };
    }
    // The hook must be set before this line, because the list takes a copy of the flow.
    config.flows = {flow};
    results[i] = RunCcBench(config);
    std::printf("[%s half-BDP buffer] %s\n", SendAlgorithmTypeName(types[i]), results[i].ToString().c_str());
  }
  std::printf("BBRv2 bytes lost after 5 s by mode (0-3) or PROBE_BW phase (10+):");
  for (const auto& [state, bytes] : lost_by_state) std::printf(" %d: %u", state, bytes);
  std::printf("\n");
  EXPECT_GE(results[0].utilisation, 0.9);
  EXPECT_LE(results[0].utilisation, 1.01);
  // Index 0 is BBRv2. The limit is 0.5 %, a quarter of the 2 % that the model tolerates, and the
  // BBRv1 result is printed without being checked.
  EXPECT_LT(results[0].loss, 0.005);
  EXPECT_LE(results[0].queue_delay_p95, results[0].buffer_time + 1500);
  EXPECT_EQ(modes.count(kBbr2Drain), 1u);
  EXPECT_EQ(modes.count(kBbr2ProbeRtt), 1u);
  for (int32_t phase : {Bbr2ProbeBwMode::PROBE_DOWN, Bbr2ProbeBwMode::PROBE_CRUISE, Bbr2ProbeBwMode::PROBE_REFILL,
                        Bbr2ProbeBwMode::PROBE_UP}) {
    EXPECT_EQ(phases.count(phase), 1u) << Bbr2ProbeBwMode::PhaseName(phase);
  }
}

TEST(CcBbr2Sim, FollowsACapacityStep) {
  CcBenchConfig config;
  // The capacity halves at 10 s and returns to 10 Mbit/s at 20 s. The sender thus has to lower an
  // estimate that has become too high and later find the regained bandwidth by probing, with one
  // convergence entry expected for each step.
  config.capacity_schedule = {{10000000, 5000000}, {20000000, 10000000}};
  CcFlowConfig flow;
  flow.type = kBBRv2;
  config.flows = {flow};
  const CcBenchResult r = RunCcBench(config);
  std::printf("[BBRv2 10-5-10] %s\n", r.ToString().c_str());
  ASSERT_EQ(r.convergence.size(), 2u);
  EXPECT_GE(r.convergence[0], 0);
  EXPECT_GE(r.convergence[1], 0);
  EXPECT_GE(r.utilisation, 0.85);
}

}  // namespace
}  // namespace sim
}  // namespace zorva::nyt
