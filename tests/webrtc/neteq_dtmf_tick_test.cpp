// The DTMF buffer and the tick timer.
#include <gtest/gtest.h>

#include "webrtc/modules/audio_coding/neteq-new/tick_timer.h"
#include "webrtc/modules/audio_coding/neteq/dtmf_buffer.h"
#include "webrtc/modules/audio_coding/neteq/tick_timer.h"

namespace {

using webrtc::DtmfEvent;
using webrtc::neteq0::DtmfBuffer;

// Builds an event from its fields. Volume comes last with a valid default, so only the range test
// has to pass it.
DtmfEvent dtmfEvent(uint32_t timestamp, int event_no, int duration, bool end_bit, int volume = 10) {
  DtmfEvent e;
  e.timestamp = timestamp;
  e.event_no = event_no;
  e.duration = duration;
  e.end_bit = end_bit;
  e.volume = volume;
  return e;
}

TEST(DtmfBuffer, ParsesTheEventPayload) {
  // The threadsafe style runs each death test in a freshly started process instead of continuing
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The bytes hold the event number, then the end bit (0x80) with the volume in the low six bits
  // (0x0A = 10), then a big-endian duration, 0x0140 = 320.
  const uint8_t payload[] = {0x05, 0x8A, 0x01, 0x40};
  DtmfEvent e;
  EXPECT_EQ(DtmfBuffer::ParseEvent(4711, payload, 4, &e), DtmfBuffer::kOK);
  EXPECT_EQ(e.event_no, 5);
  EXPECT_TRUE(e.end_bit);
  EXPECT_EQ(e.volume, 10);
  EXPECT_EQ(e.duration, 320);
  // The timestamp is not part of the payload; it is the caller's first argument passed through.
  EXPECT_EQ(e.timestamp, 4711u);
  for (size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(DtmfBuffer::ParseEvent(1, payload, n, &e), DtmfBuffer::kPayloadTooShort) << n;
  }
  // Null pointers abort the process through a check, whereas a short payload is reported by a
  // return code.
  EXPECT_DEATH(DtmfBuffer::ParseEvent(1, nullptr, 4, &e), "Check failed: payload");
  EXPECT_DEATH(DtmfBuffer::ParseEvent(1, payload, 4, nullptr), "Check failed: event");
}

TEST(DtmfBuffer, RefusesEventsOutOfRange) {
  DtmfBuffer buffer(8000);
  // Each entry breaks one limit by the smallest step: event 0 to 15, volume 0 to 63, duration 1 to
  // 65535.
  const DtmfEvent bad[] = {
      dtmfEvent(0, 16, 100, false), dtmfEvent(0, -1, 100, false),
      dtmfEvent(0, 1, 100, false, 64), dtmfEvent(0, 1, 100, false, -1),
      dtmfEvent(0, 1, 0, false), dtmfEvent(0, 1, 65536, false),
  };
  for (const DtmfEvent& e : bad) EXPECT_EQ(buffer.InsertEvent(e), DtmfBuffer::kInvalidEventParameters);
  EXPECT_TRUE(buffer.Empty());
  // The upper limits themselves are accepted, all three in one event.
  EXPECT_EQ(buffer.InsertEvent(dtmfEvent(0, 15, 65535, false, 63)), DtmfBuffer::kOK);
  EXPECT_EQ(buffer.Length(), 1u);
  buffer.Flush();
  EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfBuffer, PlaysAnOpenEventWithExtrapolationThenOnceMore) {
  DtmfBuffer buffer(16000);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(1000, 3, 160, false)), 0);
  DtmfEvent out;
  // A query before the start returns false but keeps the event for later.
  EXPECT_FALSE(buffer.GetEvent(999, &out));
  EXPECT_TRUE(buffer.GetEvent(1000, &out));
  EXPECT_EQ(out.event_no, 3);
  // A null output pointer is allowed when only the answer matters. The extrapolation of 1120
  // samples is 70 ms at 16 kHz, and the last timestamp is inclusive.
  EXPECT_TRUE(buffer.GetEvent(2280, nullptr));  // 1000 + 160 + 1120
  EXPECT_EQ(buffer.Length(), 1u);
  EXPECT_TRUE(buffer.GetEvent(2281, &out));  // reported once more, then gone
  EXPECT_TRUE(buffer.Empty());
  EXPECT_FALSE(buffer.GetEvent(2282, &out));
}

TEST(DtmfBuffer, EndedEventLeavesInItsLastFrame) {
  DtmfBuffer buffer(16000);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(1000, 1, 800, true)), 0);
  // An ended event gets no extrapolation, so it stops at 1800. A 10 ms frame from 1500 covers up
  // to 1660, so the event stays buffered.
  EXPECT_TRUE(buffer.GetEvent(1500, nullptr));
  EXPECT_EQ(buffer.Length(), 1u);
  EXPECT_TRUE(buffer.GetEvent(1640, nullptr));  // 1640 + 160 >= 1800
  EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfBuffer, MergesReportsOfOneEvent) {
  DtmfBuffer buffer(8000);
  // Reports with the same timestamp and event number become one entry that keeps the longest
  // duration: 400, 800 and 200 give 800.
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(500, 7, 400, false)), 0);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(500, 7, 800, false)), 0);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(500, 7, 200, false)), 0);
  EXPECT_EQ(buffer.Length(), 1u);
  DtmfEvent out;
  ASSERT_TRUE(buffer.GetEvent(500, &out));
  EXPECT_EQ(out.duration, 800);
  // Once ended, later reports change nothing but cannot unset the end.
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(500, 7, 900, true)), 0);
  // The longer duration is ignored here because the event has already ended at 900.
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(500, 7, 1000, false)), 0);
  ASSERT_TRUE(buffer.GetEvent(500, &out));
  EXPECT_EQ(out.duration, 900);
  EXPECT_TRUE(out.end_bit);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(500, 8, 100, false)), 0);  // another number
  EXPECT_EQ(buffer.Length(), 2u);
}

TEST(DtmfBuffer, AnOpenEventEndsWhereTheNextBegins) {
  DtmfBuffer buffer(8000);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(2000, 2, 160, false)), 0);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(1000, 1, 160, false)), 0);  // sorted before
  DtmfEvent out;
  // At 8 kHz the 70 ms extrapolation is 560 samples. The next event starts at 2000, after 1720, so
  // it does not shorten this one.
  ASSERT_TRUE(buffer.GetEvent(1700, &out));
  EXPECT_EQ(out.event_no, 1);  // 1000 + 160 + 560 = 1720 > 1700
  // Past the first, which is removed; the second has not begun.
  EXPECT_FALSE(buffer.GetEvent(1800, &out));
  // The expired event was dropped without the extra report that a lone event gets, because another
  // one is queued behind it.
  EXPECT_EQ(buffer.Length(), 1u);
  ASSERT_TRUE(buffer.GetEvent(2000, &out));
  EXPECT_EQ(out.event_no, 2);
}

TEST(DtmfBuffer, AnEventSpansTheTimestampWrap) {
  DtmfBuffer buffer(16000);
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(0xFFFFFF00u, 9, 800, false)), 0);
  // Ends at 0xFFFFFF00 + 800 + 1120 = 0x680 after the wrap.
  for (uint32_t t : {0xFFFFFF00u, 0xFFFFFFFFu, 0x0u, 0x10u, 0x680u}) {
    // A plain comparison would place 0x0 before the start 0xFFFFFF00, so the range check has to
    // work on wrapped differences.
    EXPECT_TRUE(buffer.GetEvent(t, nullptr)) << t;
    EXPECT_EQ(buffer.Length(), 1u) << t;
  }
  EXPECT_TRUE(buffer.GetEvent(0x681u, nullptr));
  EXPECT_TRUE(buffer.Empty());
  // Ordering wraps too: an event just after the wrap sorts after one before.
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(0x10u, 4, 160, false)), 0);
  // Inserted second but 32 samples earlier than 0x10, so it must go to the front.
  ASSERT_EQ(buffer.InsertEvent(dtmfEvent(0xFFFFFFF0u, 3, 160, false)), 0);
  DtmfEvent out;
  // Only event 3 has begun at this point; event 4 starts 24 samples later.
  ASSERT_TRUE(buffer.GetEvent(0xFFFFFFF8u, &out));
  EXPECT_EQ(out.event_no, 3);
}

TEST(TickTimer, StopwatchesAndCountdowns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  webrtc::neteq0::TickTimer timer;
  EXPECT_EQ(timer.ms_per_tick(), 10);
  // Ticks before the stopwatch and countdown exist must not count for them, so the timer is moved
  // away from 0 first.
  for (int i = 0; i < 5; ++i) timer.Increment();
  auto stopwatch = timer.GetNewStopwatch();
  auto countdown = timer.GetNewCountdown(3);
  for (int i = 0; i < 2; ++i) timer.Increment();
  EXPECT_FALSE(countdown->Finished());  // deadline minus one tick
  timer.Increment();
  EXPECT_TRUE(countdown->Finished());
  // The timer counts all 5 + 2 + 1 ticks, while the stopwatch sees only the 3 since its creation,
  // 30 ms at 10 ms per tick.
  EXPECT_EQ(timer.ticks(), 8u);
  EXPECT_EQ(stopwatch->ElapsedTicks(), 3u);
  EXPECT_EQ(stopwatch->ElapsedMs(), 30u);
  webrtc::neteq1::TickTimer other(25);
  auto zero = other.GetNewCountdown(0);
  // A countdown of zero ticks is finished at once, without an Increment.
  EXPECT_TRUE(zero->Finished());
  other.Increment();
  // A new stopwatch starts at the current tick, so the earlier Increment adds nothing.
  EXPECT_EQ(other.GetNewStopwatch()->ElapsedMs(), 0u);
  // A tick length of 0 is refused by a check in the constructor, which ends the process.
  EXPECT_DEATH(webrtc::neteq1::TickTimer(0), "ms_per_tick > 0");
}

}  // namespace
