// The network controller, the small pacer and the send-time history of
// the sender types 4-6.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nyt/congestion/webrtc/goog_cc_controller.h"
#include "nyt/congestion/webrtc/paced_sender2.h"
#include "nyt/congestion/webrtc/send_time_history.h"

namespace zorva::nyt::webrtc {
namespace {

// Rates here are in bits per second and times in µs. Several expectations below rest on these
// bounds: estimates are held between 10 kbit/s and 25 Mbit/s, and padding is capped at 300 kbit/s.
ControllerConfig GccConfig(int64_t starting_rate) {
  ControllerConfig c;
  c.constraints.at_time = 0;
  c.constraints.min_data_rate = 10000;
  c.constraints.max_data_rate = 25000000;
  c.constraints.starting_rate = starting_rate;
  c.stream_based_config.at_time = 0;
  c.stream_based_config.min_pacing_rate = 10000;
  c.stream_based_config.max_padding_rate = 300000;
  return c;
}

// One received packet sent at `send`, received at `receive`, reported at
// `feedback` (µs).
TransportPacketsFeedback GccOnePacket(int64_t send, int64_t receive, int64_t feedback) {
  TransportPacketsFeedback r;
  r.feedback_time = feedback;
  PacketResult p;
  p.sent_packet = SentPacket{send, 1200};
  p.receive_time = receive;
  r.packet_feedbacks.push_back(p);
  return r;
}

TEST(GccController, CongestionWindowFromMinPropagationRtt) {
  GoogCcController c(GccConfig(1000000), true);
  // Propagation RTTs of 40, 50 and 60 ms: the window uses the smallest.
  int64_t t = 1000000;
  // The RTT grows from step to step, so a window built on the latest or the mean value would drift
  // upwards, while one built on the minimum stays put.
  for (const int64_t rtt_ms : {40, 50, 60}) {
    const ControlUpdate u = c.OnTransportPacketsFeedback(GccOnePacket(t, t + 20000, t + rtt_ms * 1000));
    ASSERT_TRUE(u.congestion_window.has_value());
    // The figure fits rate x (smallest RTT + 150 ms) / 8: 1000000 x 0.190 / 8 = 23750 bytes. Using
    // the 50 ms RTT instead would give 25000.
    EXPECT_EQ(*u.congestion_window, 23750) << rtt_ms;
    t += 100000;
  }
  // The bandwidth has not moved either, so the constant window is not the result of two changes
  // cancelling out.
  EXPECT_EQ(c.last_bandwidth(), 1000000);
}

TEST(GccController, CongestionWindowFloor) {
  GoogCcController c(GccConfig(10000), true);
  // An RTT of 10 ms at 10 kbit/s gives 10000 x 0.160 / 8 = 200 bytes, far less than a single
  // packet, so the 3000-byte floor takes over.
  const ControlUpdate u = c.OnTransportPacketsFeedback(GccOnePacket(1000000, 1005000, 1010000));
  ASSERT_TRUE(u.congestion_window.has_value());
  EXPECT_EQ(*u.congestion_window, 3000);  // 200 bytes computed
}

TEST(GccController, NoWindowWithoutSendInformation) {
  GoogCcController c(GccConfig(1000000), true);
  TransportPacketsFeedback r;
  r.feedback_time = 1000000;
  PacketResult p;
  // The packet has a receive time but no sent_packet. Without a send time there is no RTT, and
  // without an RTT no window may be reported.
  p.receive_time = 990000;
  r.packet_feedbacks.push_back(p);
  EXPECT_FALSE(c.OnTransportPacketsFeedback(r).congestion_window.has_value());
}

TEST(GccController, LossFiguresAreHandedOnOncePerSecond) {
  GoogCcController c(GccConfig(300000), true);
  // 10 packets per report, 3 of them lost.
  const auto report = [](int64_t at) {
    TransportPacketsFeedback r;
    r.feedback_time = at;
    for (int i = 0; i < 10; ++i) {
      PacketResult p;
      p.sent_packet = SentPacket{at - 50000, 1200};
      // An infinite receive time is what marks a packet as lost.
      p.receive_time = i < 3 ? kPlusInfinity : at - 30000;
      r.packet_feedbacks.push_back(p);
    }
    return r;
  };
  c.OnTransportPacketsFeedback(report(1000000));  // the first report goes at once
  EXPECT_EQ(c.expected_packets_since_last_loss_update(), 0);
  // The next hand-over is due one second after the report that triggered this one, and the
  // counters restart from zero.
  EXPECT_EQ(c.next_loss_update(), 2000000);
  c.OnTransportPacketsFeedback(report(1500000));
  // The comparison is strict: a report landing exactly on 2000000 is still accumulated, giving 2 x
  // 10 expected and 2 x 3 lost.
  c.OnTransportPacketsFeedback(report(2000000));  // not after next_loss_update
  EXPECT_EQ(c.lost_packets_since_last_loss_update(), 6);
  EXPECT_EQ(c.expected_packets_since_last_loss_update(), 20);
  EXPECT_EQ(c.bandwidth_estimation().last_fraction_loss(), 0);
  // One µs past the limit is enough. This report's own 10 packets are added before the hand-over,
  // which makes 30.
  c.OnTransportPacketsFeedback(report(2000001));
  EXPECT_EQ(c.expected_packets_since_last_loss_update(), 0);
  // The 10 of the first report were fewer than 20 and stayed pooled in the
  // loss-based estimator; with these 30 they make 40, 12 of them lost.
  EXPECT_EQ(c.bandwidth_estimation().last_fraction_loss(), 12 * 256 / 40);
}

TEST(GccController, AckedWithoutReceiveTimeIsNotCountedLost) {
  GoogCcController c(GccConfig(300000), true);
  TransportPacketsFeedback r;
  r.feedback_time = 1000000;
  // The first report is handed on at once and clears the counters, so an empty one is spent on
  // that. The reports at 1.2 s and 1.5 s then fall inside the open second and their counts can
  // still be read.
  c.OnTransportPacketsFeedback(r);  // empty: only opens the first loss second
  r.feedback_time = 1200000;
  // Packets acknowledged without a receive time are taken off the lost count, which stops at zero:
  // 3 - 5 gives 0, not -2. A negative carry would hide losses of later reports.
  r.acked_without_receive_time = 5;  // more than the lost ones
  PacketResult lost;
  lost.sent_packet = SentPacket{900000, 1200};
  r.packet_feedbacks.assign(3, lost);
  c.OnTransportPacketsFeedback(r);
  EXPECT_EQ(c.lost_packets_since_last_loss_update(), 0);
  r.feedback_time = 1500000;
  // The same three packets again, now with one to take off: 0 + (3 - 1) = 2.
  r.acked_without_receive_time = 1;
  c.OnTransportPacketsFeedback(r);
  EXPECT_EQ(c.lost_packets_since_last_loss_update(), 2);
}

TEST(GccController, FirstProcessStepReportsStartRateAndPacing) {
  GoogCcController c(GccConfig(300000), true);
  const ControlUpdate u = c.OnProcessInterval(1000000);
  ASSERT_TRUE(u.target_rate.has_value());
  EXPECT_EQ(u.target_rate->target_rate, 300000);
  EXPECT_EQ(u.target_rate->network_estimate.bandwidth, 300000);
  EXPECT_EQ(u.target_rate->network_estimate.bwe_period, 3000000);
  ASSERT_TRUE(u.pacer_config.has_value());
  // The default pacing factor is 2.5: 300000 x 2.5 = 750000 bit/s, or 93750 bytes per time window
  // of one second.
  EXPECT_EQ(u.pacer_config->data_window, 93750);  // 750 kbit/s
  EXPECT_EQ(u.pacer_config->time_window, 1000000);
  EXPECT_EQ(u.pacer_config->pad_window, 37500);  // 300 kbit/s
  // The first step uses up the initial configuration, so constraints arriving later take effect
  // directly instead of replacing it.
  EXPECT_FALSE(c.has_initial_config());

  // Nothing moved: the next step carries neither target nor pacing.
  const ControlUpdate same = c.OnProcessInterval(1025000);
  EXPECT_FALSE(same.target_rate.has_value());
  EXPECT_FALSE(same.pacer_config.has_value());
}

TEST(GccController, StreamsConfig) {
  GoogCcController c(GccConfig(300000), true);
  StreamsConfig alr_only;
  alr_only.at_time = 1000;
  alr_only.requests_alr_probing = true;
  // Asking for ALR probing changes no rate, so the caller gets an empty update and has nothing to
  // apply.
  const ControlUpdate u = c.OnStreamsConfig(alr_only);
  EXPECT_FALSE(u.pacer_config || u.target_rate || u.congestion_window);

  StreamsConfig factor;
  factor.at_time = 2000;
  // With factor 1.0 pacing equals the 300 kbit/s estimate, so the data window drops from 93750 to
  // 300000 / 8 = 37500 bytes.
  factor.pacing_factor = 1.0;
  const ControlUpdate changed = c.OnStreamsConfig(factor);
  ASSERT_TRUE(changed.pacer_config.has_value());
  EXPECT_EQ(changed.pacer_config->data_window, 37500);
  EXPECT_FALSE(c.OnStreamsConfig(factor).pacer_config.has_value());  // same value: no change
}

TEST(GccController, ConstraintsBeforeTheFirstStepReplaceTheInitialOnes) {
  GoogCcController c(GccConfig(300000), true);
  TargetRateConstraints tight;
  tight.at_time = 0;
  tight.min_data_rate = 10000;
  tight.max_data_rate = 200000;
  tight.starting_rate = 500000;
  // Until the first process step the constraints are merely stored, hence no target in the answer.
  // The step at 1000000 then applies them.
  EXPECT_FALSE(c.OnTargetRateConstraints(tight).target_rate.has_value());
  const ControlUpdate u = c.OnProcessInterval(1000000);
  ASSERT_TRUE(u.target_rate.has_value());
  EXPECT_EQ(u.target_rate->target_rate, 200000);  // the start rate capped by the new max
}

TEST(GccController, HostMessagesOutsidePacketFeedbackOnlyMode) {
  // The same messages are sent in both modes. With feedback_only set, RTT, loss and remote bitrate
  // reports must leave the estimator alone, as packet feedback is then its source.
  for (const bool feedback_only : {true, false}) {
    SCOPED_TRACE(feedback_only);
    GoogCcController c(GccConfig(300000), feedback_only);
    c.OnProcessInterval(0);
    c.OnRoundTripTimeUpdate(100000, 80000, false);
    c.OnTransportLossReport(100000, 10, 30);  // 10 of 40 lost: fraction 64
    EXPECT_EQ(c.bandwidth_estimation().last_fraction_loss(), feedback_only ? 0 : 64);
    EXPECT_EQ(c.bandwidth_estimation().CurrentEstimate().rtt_ms, feedback_only ? 0 : 80);
    c.OnRemoteBitrateReport(200000, 100000);
    c.OnProcessInterval(200000);
    // The remote report of 100 kbit/s caps the estimate when it is honoured. When it is ignored
    // the bitrate stays above that, so the comparison has to equal !feedback_only.
    EXPECT_EQ(c.bandwidth_estimation().current_bitrate() <= 100000, !feedback_only);
  }
}

TEST(GccController, RouteChangeStartsOver) {
  GoogCcController c(GccConfig(300000), true);
  c.OnProcessInterval(0);
  TargetRateConstraints route;
  route.at_time = 1000000;
  route.min_data_rate = 20000;
  route.max_data_rate = 5000000;
  route.starting_rate = 800000;
  // The new target comes back in this very update; the caller need not wait for the next process
  // step.
  const ControlUpdate u = c.OnNetworkRouteChange(1000000, route);
  ASSERT_TRUE(u.target_rate.has_value());
  EXPECT_EQ(u.target_rate->target_rate, 800000);
  EXPECT_EQ(c.delay_based_bwe().rate_control().LatestEstimate(), 800000u);
  // Throughput measured on the old route says nothing about the new one, so it is discarded.
  EXPECT_FALSE(c.acknowledged_bitrate_estimator().bitrate().has_value());
  // Without a max or start the new estimators keep their own defaults.
  TargetRateConstraints bare;
  bare.at_time = 2000000;
  const ControlUpdate v = c.OnNetworkRouteChange(2000000, bare);
  EXPECT_EQ(c.bandwidth_estimation().max_bitrate_configured(), 1000000000);
  EXPECT_FALSE(c.delay_based_bwe().rate_control().ValidEstimate());
  ASSERT_TRUE(v.target_rate.has_value());
  // Nothing carries over from the previous route: neither its 800000 start rate nor its 20000
  // minimum, which would have kept the target higher.
  EXPECT_EQ(v.target_rate->target_rate, 10000);
}

TEST(GccIntervalBudget, CeilingRefillAndDebt) {
  IntervalBudget b;
  b.set_target_rate_kbps(750);
  // The ceiling is 500 ms worth of the rate: 750 kbit/s x 500 ms / 8 = 46875 bytes.
  EXPECT_EQ(b.max_bytes_in_budget(), 46875);
  b.IncreaseBudget(10);
  // 750 x 10 / 8 = 937.5, truncated to whole bytes.
  EXPECT_EQ(b.bytes_remaining(), 937);
  b.IncreaseBudget(10);  // unused budget does not accumulate
  EXPECT_EQ(b.bytes_remaining(), 937);
  // Unbounded, the balance would be 937 - 100000 = -99063 and would block sending for longer. The
  // raw value keeps the debt, while bytes_remaining() shows zero for any negative balance.
  b.UseBudget(100000);  // debt is bounded by the ceiling
  EXPECT_EQ(b.raw_bytes_remaining(), -46875);
  EXPECT_EQ(b.bytes_remaining(), 0);
}

TEST(GccPacedSender2, BudgetGatesSendingIn5MsSteps) {
  PacedSender2 pacer(1000);
  pacer.SetPacingRates(750000, 300000);
  // The first call sees 10 ms elapsed and refills at once.
  EXPECT_EQ(pacer.TimeUntilNextProcess(1000), 0);
  EXPECT_EQ(pacer.media_budget().bytes_remaining(), 937);
  pacer.OnPacketSent(1000, 1200);
  // 937 - 1200 leaves -263, so sending is blocked. The answer is the fixed 5 ms step, not the time
  // left until the next refill.
  for (int64_t t = 1000; t < 1005; ++t) EXPECT_EQ(pacer.TimeUntilNextProcess(t), 5) << t;
  EXPECT_EQ(pacer.TimeUntilNextProcess(1005), 0);
  EXPECT_EQ(pacer.media_budget().bytes_remaining(), 205);  // -263 + 468
}

TEST(GccPacedSender2, CongestionWindowGate) {
  PacedSender2 pacer(0);
  pacer.SetPacingRates(750000, 0);
  pacer.SetCongestionWindow(30000);
  pacer.UpdateOutstandingData(29999);
  EXPECT_EQ(pacer.TimeUntilNextProcess(0), 0);
  // The window counts as full once outstanding data reaches it: 29999 of 30000 passes, 30000 does
  // not.
  pacer.UpdateOutstandingData(30000);
  EXPECT_EQ(pacer.TimeUntilNextProcess(1), 5);  // full budget, window full
  pacer.UpdateOutstandingData(20000);
  // A drop in outstanding data opens the gate immediately, without waiting for a 5 ms step,
  // because the budget was never spent.
  EXPECT_EQ(pacer.TimeUntilNextProcess(2), 0);
}

TEST(GccPacedSender2, LongGapIsCappedAt2000Ms) {
  PacedSender2 pacer(0);
  pacer.SetPacingRates(100000, 0);  // ceiling 6250 bytes
  pacer.TimeUntilNextProcess(0);
  pacer.OnPacketSent(0, 1000000);  // deep debt: -6250
  EXPECT_EQ(pacer.media_budget().raw_bytes_remaining(), -6250);
  // 3000 ms count as 2000 ms: 25000 bytes, capped at the ceiling.
  EXPECT_EQ(pacer.TimeUntilNextProcess(3000), 0);
  EXPECT_EQ(pacer.media_budget().bytes_remaining(), 6250);
}

TEST(GccSequenceUnwrapper, UnwrapsAcrossTheWrap) {
  SequenceNumberUnwrapper u;
  EXPECT_EQ(u.Unwrap(65530, true), 65530);
  // The step from 65530 to 2 is 8 forwards but 65528 backwards. The shorter way wins, so the
  // result is 65530 + 8.
  EXPECT_EQ(u.Unwrap(2, true), 65538);
  EXPECT_EQ(u.Unwrap(65535, true), 65535);  // slightly older, before the wrap
  // Passing false unwraps without moving the reference, which is why last_value() is still 65535
  // afterwards.
  EXPECT_EQ(u.Unwrap(100, false), 65536 + 100);
  EXPECT_EQ(u.last_value(), 65535);
  // Exactly half the space apart: newer only when the value is larger.
  SequenceNumberUnwrapper half;
  half.Unwrap(10, true);
  EXPECT_EQ(half.Unwrap(10 + 32768, false), 10 + 32768);
  SequenceNumberUnwrapper never_negative;
  never_negative.Unwrap(5, true);
  // Going back 541 from 5 would give -536, so the value is kept as it is.
  EXPECT_EQ(never_negative.Unwrap(65000, true), 65000);  // older, but cannot go below 0
}

// Builds a record as it looks before sending. The creation time decides when it ages out; the send
// time is added later through SetSendTime.
PacketFeedback GccSent(uint16_t seq, int64_t now_ms, uint64_t size) {
  PacketFeedback p;
  p.creation_time_ms = now_ms;
  p.sequence_number = seq;
  p.payload_size = size;
  return p;
}

TEST(GccSendTimeHistory, InFlightFollowsSendsAndFeedback) {
  SendTimeHistory h(60000);
  for (uint16_t s = 1; s <= 4; ++s) {
    h.AddAndRemoveOld(100, GccSent(s, 100, 1000));
    EXPECT_TRUE(h.SetSendTime(s, 100 + s));
  }
  EXPECT_EQ(h.GetOutstandingBytes(0, 0), 4000u);
  EXPECT_FALSE(h.SetSendTime(9, 200));

  // Feedback for 3 acknowledges 1..3.
  PacketFeedback f(500, 3);
  // Bytes in flight are cleared cumulatively, so 1 and 2 leave the count along with 3 and the 1000
  // bytes of 4 remain. Passing true removes just the record of 3, which leaves three held.
  ASSERT_TRUE(h.GetFeedback(&f, true));
  EXPECT_EQ(f.arrival_time_ms, 500);
  EXPECT_EQ(f.send_time_ms, 103);
  EXPECT_EQ(f.payload_size, 1000u);
  EXPECT_EQ(f.long_sequence_number, 3);
  EXPECT_EQ(h.GetOutstandingBytes(0, 0), 1000u);
  EXPECT_EQ(h.size(), 3u);

  // Already reported: not found, record untouched.
  PacketFeedback again(600, 3);
  EXPECT_FALSE(h.GetFeedback(&again, true));
  EXPECT_EQ(again.send_time_ms, -1);
  // 1 is still held (acknowledged, not reported).
  PacketFeedback one(-1, 1);
  EXPECT_TRUE(h.GetFeedback(&one, false));
  EXPECT_EQ(h.size(), 3u);
  // Packet 1 was already taken out of the count by the feedback for 3; its own feedback must not
  // subtract it a second time.
  EXPECT_EQ(h.GetOutstandingBytes(0, 0), 1000u);
  EXPECT_EQ(h.GetOutstandingBytes(1, 0), 0u);
}

TEST(GccSendTimeHistory, OldEntriesAreDroppedWithTheirBytes) {
  SendTimeHistory h(60000);
  h.AddAndRemoveOld(0, GccSent(1, 0, 500));
  h.SetSendTime(1, 0);
  h.AddAndRemoveOld(60000, GccSent(2, 60000, 700));
  h.SetSendTime(2, 60000);
  EXPECT_EQ(h.size(), 2u);  // exactly the limit: kept
  // Packet 1 is now 60001 ms old, one past the limit. Its 500 bytes must leave the in-flight count
  // with it, or they would fill the congestion window for good.
  h.AddAndRemoveOld(60001, GccSent(3, 60001, 900));
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.GetOutstandingBytes(0, 0), 700u);  // 3 has no send time yet
  PacketFeedback f(-1, 1);
  EXPECT_FALSE(h.GetFeedback(&f, true));
}

TEST(GccSendTimeHistory, OutOfOrderAndDuplicateKeys) {
  SendTimeHistory h(60000);
  h.AddAndRemoveOld(0, GccSent(10, 0, 100));
  h.AddAndRemoveOld(0, GccSent(12, 0, 100));
  h.AddAndRemoveOld(0, GccSent(11, 0, 300));  // between: inserted in place
  h.AddAndRemoveOld(0, GccSent(12, 0, 999));  // held: the old entry stays
  EXPECT_EQ(h.size(), 3u);
  for (uint16_t s = 10; s <= 12; ++s) {
    PacketFeedback f(5, s);
    ASSERT_TRUE(h.GetFeedback(&f, true)) << s;
    // Packet 12 still reports 100 bytes, not the 999 of the repeated add.
    EXPECT_EQ(f.payload_size, s == 11 ? 300u : 100u);
  }
  EXPECT_EQ(h.size(), 0u);
}

TEST(GccSendTimeHistory, SteadyStateReusesTheRing) {
  SendTimeHistory h(60000);
  // 100 packets in flight, one acked per packet sent, across several wraps
  // of the 16-bit sequence.
  uint32_t n = 0;
  // The first 100 packets fill the pipe. After that each pass adds one packet and removes the one
  // sent 100 earlier, so the number held returns to 100.
  for (; n < 100; ++n) {
    h.AddAndRemoveOld(0, GccSent(static_cast<uint16_t>(n), 0, 1200));
    h.SetSendTime(static_cast<uint16_t>(n), 0);
  }
  size_t capacity = 0;
  for (; n < 300000; ++n) {
    // Ten packets per millisecond keep the held ones about 10 ms old, so removal comes from
    // feedback and not from the age limit.
    const int64_t now_ms = n / 10;
    h.AddAndRemoveOld(now_ms, GccSent(static_cast<uint16_t>(n), now_ms, 1200));
    h.SetSendTime(static_cast<uint16_t>(n), now_ms);
    PacketFeedback f(now_ms, static_cast<uint16_t>(n - 100));
    ASSERT_TRUE(h.GetFeedback(&f, true)) << n;
    // 300000 packets pass the 16-bit limit four times, and the unwrapped number must still match
    // the full counter.
    ASSERT_EQ(f.long_sequence_number, static_cast<int64_t>(n - 100));
    // The capacity is noted once the load has settled; the check at the end shows that the ring
    // did not grow during the remaining 299000 packets.
    if (n == 1000) capacity = h.ring_capacity();
  }
  EXPECT_EQ(h.size(), 100u);
  EXPECT_EQ(h.ring_capacity(), capacity);
  EXPECT_EQ(h.GetOutstandingBytes(0, 0), 100u * 1200);
}

}  // namespace
}  // namespace zorva::nyt::webrtc
