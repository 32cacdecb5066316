// The retransmission history (storage modes, culling by age and capacity,
// the RTT check, best-fit copies) and the retransmission rate limiter, on a
// simulated clock.
#include "webrtc/modules/rtp_rtcp/rtp_packet_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/modules/rtp_rtcp/rate_limiter.h"
#include "webrtc/rtcp_test_support.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

using webrtc::RtpPacketToSend;

// Without an extension map the packet is a 12-byte header plus the payload, so the default gives
// 112 bytes. Size checks in the tests include those 12 bytes.
std::unique_ptr<RtpPacketToSend> RtpHistoryPacket(uint16_t seq, size_t payload = 100) {
  auto packet = std::make_unique<RtpPacketToSend>(nullptr);
  packet->SetSequenceNumber(seq);
  packet->SetSsrc(0x1234);
  packet->SetPayloadSize(payload);
  return packet;
}

// The clock is declared before the history that gets its address, so it is built first and
// destroyed last. It starts away from zero, which lets a test tell an unset capture time of 0 from
// Now().
struct RtpHistoryFixture : testing::Test {
  webrtc::SimulatedClock clock{123456000};
  webrtc::RtpPacketHistory history{&clock};
  int64_t Now() const { return clock.TimeInMilliseconds(); }
};

using RtpPacketHistory = RtpHistoryFixture;

// A new history is disabled, so Store drops the packet. Unqualified, RtpPacketHistory names the
// fixture here, and the class under test is written with its namespace.
TEST_F(RtpPacketHistory, DisabledStoresNothingAndModeChangePurges) {
  history.Store(RtpHistoryPacket(1), webrtc::kAllowRetransmission, Now());
  EXPECT_EQ(history.SizeForTest(), 0u);
  EXPECT_EQ(history.TakeForSend(1, false), nullptr);

  history.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 20000);
  history.Store(RtpHistoryPacket(1), webrtc::kAllowRetransmission, Now());
  EXPECT_EQ(history.SizeForTest(), 1u);
  rtcp_test::RtcpLogCapture log;
  // The mode is the same as before and just the number to store differs, yet the stored packet is
  // purged.
  history.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 10);
  EXPECT_TRUE(log.Contains("Purging packet history in order to re-set status."));
  EXPECT_EQ(history.SizeForTest(), 0u);
}

TEST_F(RtpPacketHistory, AllowRetransmissionStaysAndCountsRetransmissions) {
  history.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 10);
  auto stored = RtpHistoryPacket(7, 80);
  stored->capture_time_ms = 0;
  history.Store(std::move(stored), webrtc::kAllowRetransmission, Now());
  auto state = history.GetState(7, true);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->capture_time_ms, Now());  // 0 became the store time
  EXPECT_EQ(state->packet_size, 12u + 80u);
  EXPECT_EQ(state->times_retransmitted, 0);

  history.SetHistoryRtt(100);
  // The first retransmission is allowed at once, although the packet was stored as sent at this
  // same moment; the RTT wait starts from a retransmission. The packet stays stored, so it can be
  // taken again.
  ASSERT_NE(history.TakeForSend(7, true), nullptr);
  EXPECT_EQ(history.GetState(7, false)->times_retransmitted, 1);
  // Retransmitted once, 10 ms ago, RTT 100: not yet again; at the RTT, yes.
  clock.AdvanceTimeMilliseconds(10);
  // With true, GetState applies the same RTT check as TakeForSend. With false it skips the check,
  // which is how the counter is read in between.
  EXPECT_FALSE(history.GetState(7, true).has_value());
  EXPECT_EQ(history.TakeForSend(7, true), nullptr);
  // 10 + 89 is 99 ms, one short of the RTT. The next step lands exactly on 100, which is enough.
  clock.AdvanceTimeMilliseconds(89);
  EXPECT_EQ(history.TakeForSend(7, true), nullptr);
  clock.AdvanceTimeMilliseconds(1);
  EXPECT_NE(history.TakeForSend(7, true), nullptr);
  // The refused attempts did not count, so the number went from 1 to 2.
  EXPECT_EQ(history.GetState(7, false)->times_retransmitted, 2);
}

TEST_F(RtpPacketHistory, DontRetransmitLeavesOnTakeAndUnsentIsNotARetransmission) {
  history.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 10);
  // No send time means the packet is stored but has not been sent yet, so taking it is its first
  // sending. Packet 4 is stored as already sent.
  history.Store(RtpHistoryPacket(3), webrtc::kDontRetransmit, std::nullopt);
  history.Store(RtpHistoryPacket(4), webrtc::kDontRetransmit, Now());
  auto taken = history.TakeForSend(3, true);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->SequenceNumber(), 3);
  // Taking a packet stored with kDontRetransmit removes it. Packet 3 was the oldest, so 4 must
  // still be found after the front has gone.
  EXPECT_FALSE(history.GetState(3, false).has_value());
  EXPECT_EQ(history.GetState(4, false)->rtp_sequence_number, 4);
  EXPECT_NE(history.TakeForSend(4, false), nullptr);
  EXPECT_EQ(history.SizeForTest(), 0u);
  // The oldest number followed the removals: a new packet culls normally.
  history.Store(RtpHistoryPacket(9), webrtc::kAllowRetransmission, Now());
  EXPECT_EQ(history.SizeForTest(), 1u);
}

TEST_F(RtpPacketHistory, StoreAndCullDropsAfterThreeSecondsWithUnknownRtt) {
  history.SetHistoryMode(webrtc::RtpPacketHistory::kStoreAndCull, 100);
  history.Store(RtpHistoryPacket(1), webrtc::kAllowRetransmission, Now());
  // Packet 1 is 2999 ms old at the second Store and stays. One millisecond later it reaches 3000
  // and goes, while packet 2 is 1 ms old.
  clock.AdvanceTimeMilliseconds(2999);
  history.Store(RtpHistoryPacket(2), webrtc::kAllowRetransmission, Now());
  EXPECT_TRUE(history.GetState(1, false).has_value());
  clock.AdvanceTimeMilliseconds(1);
  history.Store(RtpHistoryPacket(3), webrtc::kAllowRetransmission, Now());
  EXPECT_FALSE(history.GetState(1, false).has_value());
  EXPECT_TRUE(history.GetState(2, false).has_value());

  // Plain store keeps everything below the number to store, however old.
  webrtc::RtpPacketHistory keep(&clock);
  keep.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 100);
  keep.Store(RtpHistoryPacket(1), webrtc::kAllowRetransmission, Now());
  clock.AdvanceTimeMilliseconds(60000);
  keep.Store(RtpHistoryPacket(2), webrtc::kAllowRetransmission, Now());
  EXPECT_TRUE(keep.GetState(1, false).has_value());
}

TEST_F(RtpPacketHistory, FullHistoryCullsPacketsOlderThanOneSecond) {
  history.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 2);
  // The numbers run 65535, 0, 1, so the history has to treat 0 as the successor of 65535 when it
  // moves its oldest number on.
  history.Store(RtpHistoryPacket(65535), webrtc::kAllowRetransmission, Now());
  history.Store(RtpHistoryPacket(0), webrtc::kAllowRetransmission, Now());
  // Being over the number to store does not remove recent packets, so the history may hold three
  // with a limit of two. This one has no send time.
  history.Store(RtpHistoryPacket(1), webrtc::kAllowRetransmission, std::nullopt);
  EXPECT_EQ(history.SizeForTest(), 3u);  // all too recent to go
  clock.AdvanceTimeMilliseconds(1000);
  history.Store(RtpHistoryPacket(2), webrtc::kAllowRetransmission, Now());
  // 65535 and 0 went (the oldest number wrapping); 1 was never sent.
  EXPECT_EQ(history.SizeForTest(), 2u);
  EXPECT_TRUE(history.GetState(1, false).has_value());
}

TEST_F(RtpPacketHistory, CapacityIsCappedAt9600) {
  history.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 20000);
  // 20000 was asked for, but the cap holds at 9600 even for packets that were not sent. Of 9700
  // stored, 0 to 99 must go, which makes 100 the oldest left.
  for (int i = 0; i < 9700; ++i) {
    history.Store(RtpHistoryPacket(static_cast<uint16_t>(i), 1), webrtc::kAllowRetransmission,
                  std::nullopt);
  }
  EXPECT_EQ(history.SizeForTest(), 9600u);
  EXPECT_FALSE(history.GetState(99, false).has_value());
  EXPECT_TRUE(history.GetState(100, false).has_value());
}

TEST_F(RtpPacketHistory, BestFitCopyPicksTheClosestFirst) {
  history.SetHistoryMode(webrtc::RtpPacketHistory::kStore, 10);
  EXPECT_EQ(history.BestFitCopy(100), nullptr);
  history.Store(RtpHistoryPacket(1, 188), webrtc::kAllowRetransmission, Now());  // 200 bytes
  history.Store(RtpHistoryPacket(2, 88), webrtc::kAllowRetransmission, Now());   // 100
  history.Store(RtpHistoryPacket(3, 108), webrtc::kAllowRetransmission, Now());  // 120
  history.Store(RtpHistoryPacket(4, 88), webrtc::kAllowRetransmission, Now());   // 100
  EXPECT_EQ(history.BestFitCopy(49), nullptr);
  // Sizes are compared by distance in either direction. For 105, both 100-byte packets are 5 away
  // and the first stored wins; for 115, the 120-byte packet is 5 away against 15.
  EXPECT_EQ(history.BestFitCopy(105)->SequenceNumber(), 2);
  EXPECT_EQ(history.BestFitCopy(115)->SequenceNumber(), 3);
  EXPECT_EQ(history.BestFitCopy(5000)->SequenceNumber(), 1);
  // The results are copies, so finding a fit takes nothing out of the history.
  EXPECT_EQ(history.SizeForTest(), 4u);
}

// The limit works on a measured rate, and a rate needs more than one sample at first. The large
// first request and the one after it pass, and the third meets a rate far above 80000 bps.
TEST(RateLimiter, FirstRequestIsTakenThenTheRateIsBounded) {
  webrtc::SimulatedClock clock(1000000);
  webrtc::RateLimiter limiter(&clock, 1000);
  limiter.SetMaxRate(80000);
  EXPECT_TRUE(limiter.TryConsume(1000000));  // no rate yet
  clock.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(limiter.TryConsume(1));  // one sample is no rate either
  clock.AdvanceTimeMilliseconds(1);
  EXPECT_FALSE(limiter.TryConsume(1));
  // Once the window has passed, no rate is left.
  clock.AdvanceTimeMilliseconds(1000);
  EXPECT_TRUE(limiter.TryConsume(1));
}

TEST(RateLimiter, RequestShareOfTheWindowCountsAgainstTheMaximum) {
  webrtc::SimulatedClock clock(1000000);
  webrtc::RateLimiter limiter(&clock, 1000);
  limiter.SetMaxRate(1600);
  EXPECT_TRUE(limiter.TryConsume(100));
  // 999 ms keeps the first request just inside the 1000 ms window; one more millisecond would let
  // it drop out.
  clock.AdvanceTimeMilliseconds(999);
  // 100 bytes over 1000 ms is 800 bps, and 100 more bytes add 800: exactly
  // the maximum, taken. Then 1600 + 8 is over it.
  EXPECT_TRUE(limiter.TryConsume(100));
  EXPECT_FALSE(limiter.TryConsume(1));
}

TEST(RateLimiter, WindowOutsideTheStatisticsRangeIsRefused) {
  webrtc::SimulatedClock clock(1000000);
  webrtc::RateLimiter limiter(&clock, 1000);
  EXPECT_TRUE(limiter.SetWindowSize(500));
  // The limiter was built for 1000 ms, so 2000 is above its statistics range and 0 is below it.
  EXPECT_FALSE(limiter.SetWindowSize(2000));
  EXPECT_FALSE(limiter.SetWindowSize(0));
  // The window of 0 stays the divisor of requests: counted as 1 ms, it
  // neither traps nor lets requests through.
  limiter.SetMaxRate(1000);
  EXPECT_TRUE(limiter.TryConsume(10));
  clock.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(limiter.TryConsume(10));
  clock.AdvanceTimeMilliseconds(1);
  // The two requests before passed for want of a rate. One byte counted over 1 ms is 8000 bps, far
  // over the maximum of 1000.
  EXPECT_FALSE(limiter.TryConsume(1));
}

}  // namespace
