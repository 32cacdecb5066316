/*
 * Checks the clock helpers, the log text helpers, the shared clock offset table and the TimeSync
 * singleton. A virtual clock moves only when a test advances it or makes its wall time jump, so
 * limits can be tested to the exact millisecond. Samples with a chosen rtt and offset go in
 * through onTimeSyncResponse, and getStableNTP gives the resulting time back. TimeSync and the
 * offset table outlive a single test, so fixtures and loops reset the first and users of the
 * second must balance acquire and release.
 */
#include "commons/time_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "commons/clock.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons {
namespace {

constexpr uint64_t kStartTickMs = 1'000'000;
// Start tick plus kOffset gives exactly this value (1'000'000 + 1'699'999'000'000), so server time
// built from kOffset agrees with the virtual wall clock at the start.
constexpr int64_t kStartWallMs = 1'700'000'000'000;
// A plausible server offset: boot clock + offset = Unix time.
constexpr uint64_t kOffset = 1'699'999'000'000;

// ---- clocks ----

class ClockReadingTest : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(kStartTickMs, kStartWallMs); }
  void TearDown() override { xpal_vclock_disable(); }
};

// An advance moves the monotonic and the wall clocks together, while a jump moves the wall alone.
// After +1234 and -500 the wall stands at +734 and the tick still at +1234.
TEST_F(ClockReadingTest, ClocksFollowTheVirtualClockAndOnlyTheWallJumps) {
  EXPECT_EQ(tickNowMs(), kStartTickMs);
  EXPECT_EQ(monotonicRawMs(), kStartTickMs);
  EXPECT_EQ(currentTimeMs(), static_cast<uint64_t>(kStartWallMs));
  EXPECT_EQ(wallClockMs(), static_cast<uint64_t>(kStartWallMs));

  xpal_vclock_advance(1234);
  EXPECT_EQ(tickNowMs(), kStartTickMs + 1234);
  EXPECT_EQ(monotonicRawMs(), kStartTickMs + 1234);
  EXPECT_EQ(wallClockMs(), static_cast<uint64_t>(kStartWallMs) + 1234);

  xpal_vclock_jump_wall(-500);
  EXPECT_EQ(tickNowMs(), kStartTickMs + 1234);
  EXPECT_EQ(monotonicRawMs(), kStartTickMs + 1234);
  EXPECT_EQ(wallClockMs(), static_cast<uint64_t>(kStartWallMs) + 734);
  EXPECT_EQ(currentTimeMs(), static_cast<uint64_t>(kStartWallMs) + 734);
}

TEST(LocaltimeSafeTest, ReportsMissingOutputAndFailedConversions) {
  // A null output gives -1, a value kept apart from conversion errors; that is why the overflow
  // check below excludes both 0 and -1.
  EXPECT_EQ(localtimeSafe(0, nullptr), -1);

  struct tm parts {};
  EXPECT_EQ(localtimeSafe(86400 * 365, &parts), 0);
  EXPECT_EQ(parts.tm_year, 71);

  // A year beyond what struct tm holds must fail with a non-zero errno.
  struct tm untouched {};
  const int rc = localtimeSafe(static_cast<time_t>(LLONG_MAX), &untouched);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);
}

// Formats in UTC so that the expected texts do not depend on the machine.
class FormatLogTimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has changed the variable.
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library must reread TZ here and again in TearDown, or conversions could go on using
    // the earlier zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty means TZ was not set at all. TearDown then removes the variable, since a TZ set to an
  // empty text is not the same as no TZ.
  std::optional<std::string> saved_;
};

TEST_F(FormatLogTimestampTest, LocalTimeWithZeroPaddedMilliseconds) {
  struct Case {
    int64_t micros;
    const char* expected;
  };
  // Times before 1970 must round down, not towards zero: -1000 microseconds is second -1 plus 999
  // ms, hence 23:59:59.999 and not a negative millisecond part.
  const Case cases[] = {
      {1709294405007000, "2024-03-01 12:00:05.007"},
      {1709294405007999, "2024-03-01 12:00:05.007"},  // sub-millisecond part dropped
      {1709294405000000, "2024-03-01 12:00:05.000"},
      {1709294405999999, "2024-03-01 12:00:05.999"},
      {0, "1970-01-01 00:00:00.000"},
      {-1000, "1969-12-31 23:59:59.999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogTimestamp(c.micros), c.expected) << c.micros;
  }
}

TEST(ShortFunctionNameTest, KeepsClassAndMethodOrWholeHead) {
  struct Case {
    const char* signature;
    const char* expected;
  };
  // Only the text before the first parenthesis counts, so the "::" in std::string is ignored. With
  // two or more "::" in that head, the part after the second last one is kept; with a single one
  // the whole head stays, return type included. Without a parenthesis the text comes back
  // unchanged.
  const Case cases[] = {
      {"void a::b::C::run(int)", "C::run"},
      {"void C::run(int)", "void C::run"},
      {"int main(int, char **)", "int main"},
      {"static void ns::Outer::Inner::go(const std::string&)", "Inner::go"},
      {"x::y(", "x::y"},
      {"no parenthesis::here::at::all", "no parenthesis::here::at::all"},
      {"", ""},
      {"(int)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortFunctionName(c.signature), c.expected) << c.signature;
  }
}

// The table is counted by its users and has slots 0 to 9. Without a table, with an empty slot or
// with a slot out of range, timeMs falls back to the plain tick, while setOffset reports false if
// it cannot store.
TEST_F(ClockReadingTest, ClockRegistryAddsOffsetsOnlyWhileTheTableExists) {
  EXPECT_EQ(ClockRegistry::timeMs(0), kStartTickMs);
  EXPECT_FALSE(ClockRegistry::setOffset(0, std::make_shared<const int64_t>(5)));

  ClockRegistry::acquire();
  ClockRegistry::acquire();
  EXPECT_TRUE(ClockRegistry::setOffset(3, std::make_shared<const int64_t>(500)));
  EXPECT_TRUE(ClockRegistry::setOffset(9, std::make_shared<const int64_t>(-200)));
  EXPECT_FALSE(ClockRegistry::setOffset(10, std::make_shared<const int64_t>(1)));
  xpal_vclock_advance(10);
  EXPECT_EQ(ClockRegistry::timeMs(3), kStartTickMs + 510);
  // 10 ms of advance and an offset of -200 give -190, so offsets are signed and can take the
  // result below the start tick.
  EXPECT_EQ(ClockRegistry::timeMs(9), kStartTickMs - 190);
  EXPECT_EQ(ClockRegistry::timeMs(0), kStartTickMs + 10);   // empty slot
  EXPECT_EQ(ClockRegistry::timeMs(10), kStartTickMs + 10);  // out of range

  // One user remains: the table and its offsets stay.
  ClockRegistry::release();
  EXPECT_EQ(ClockRegistry::timeMs(3), kStartTickMs + 510);

  // The last release empties the table; a new one starts empty.
  ClockRegistry::release();
  EXPECT_EQ(ClockRegistry::timeMs(3), kStartTickMs + 10);
  ClockRegistry::release();  // unmatched: ignored
  ClockRegistry::acquire();
  EXPECT_EQ(ClockRegistry::timeMs(3), kStartTickMs + 10);
  // Leaves no user behind, so that later tests in the same process again start without a table.
  ClockRegistry::release();
}

// ---- TimeSync ----

struct SyncOptions {
  uint16_t mode = 0;
  uint64_t syncIntervalMs = 120000;
  uint16_t bestRttMs = 50;
  uint16_t maxRttMs = 100;
  uint16_t acceptableRttMs = 100;
  bool guard = false;
  uint32_t aliveTimeMs = 10000;
};

class TimeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kStartTickMs, kStartWallMs);
    sync().resetForTest();
  }
  void TearDown() override {
    sync().resetForTest();
    xpal_vclock_disable();
  }

  static TimeSync& sync() { return TimeSync::instance(); }

  static int init(const SyncOptions& o = {}) {
    TimeSyncConfig config;
    config.mode = o.mode;
    config.syncIntervalMs = o.syncIntervalMs;
    config.bestRttMs = o.bestRttMs;
    config.maxRttMs = o.maxRttMs;
    config.acceptableRttMs = o.acceptableRttMs;
    config.guardEnabled = o.guard;
    config.aliveTimeMs = o.aliveTimeMs;
    return sync().initialize(config);
  }

  // A round trip that ended now, whose rtt and offset are exactly as given.
  static NtpSample sample(uint64_t rtt, uint64_t offset = kOffset) {
    const uint64_t now = monotonicRawMs();
    NtpSample s;
    s.t3 = now;
    s.t0 = now - rtt;
    // Half the rtt is rounded up to keep the offset exact under the usual NTP formula ((t1 - t0) +
    // (t2 - t3)) / 2. For rtt 51 the half is 26, the sum is 2 * offset + 1, and the integer
    // division drops the 1. Setting t2 equal to t1 means no server time is taken off the rtt.
    s.t1 = s.t0 + offset + (rtt + 1) / 2;
    s.t2 = s.t1;
    return s;
  }

  // Returns 0 when the sample is accepted or closes a round, and 6 both for a vote and for a
  // rejected rtt. Tests therefore give samples different offsets and look at servedOffset to see
  // which one won.
  static int feed(uint64_t rtt, uint64_t offset = kOffset) {
    const NtpSample s = sample(rtt, offset);
    return sync().onTimeSyncResponse(&s, kNtpSampleTimestamps);
  }

  // The synchronised time minus the boot clock, or nullopt when none is given.
  static std::optional<uint64_t> servedOffset(int64_t bound = -1) {
    uint64_t t = 0;
    if (sync().getStableNTP(t, nullptr, nullptr, bound) != 0) return std::nullopt;
    return t - monotonicRawMs();
  }

  static uint32_t weighted() {
    uint64_t t = 0;
    uint32_t rtt = 0;
    uint32_t w = 0;
    // The return code is ignored on purpose, because the weighted rtt is also filled in when a
    // bound refuses the time. If nothing is written, the result is 0.
    sync().getStableNTP(t, &rtt, &w, -1);
    return w;
  }

  // Casts three votes of the given rtt and closes the round.
  static void syncByVoting(uint64_t rtt, uint64_t offset = kOffset) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(feed(rtt, offset), 6);
    ASSERT_EQ(sync().onTimeSyncResponse(nullptr, 0), 0);
  }
};

// Code 5 means not initialised, and an initialisation with an unknown mode leaves it that way.
// Code 2 means initialised but without a usable offset.
TEST_F(TimeSyncTest, NoTimeBeforeInitialisationOrBeforeTheFirstSample) {
  uint64_t t = 123;
  EXPECT_EQ(sync().getStableNTP(t, nullptr, nullptr, -1), 5);
  EXPECT_EQ(getNtpTimeMs(), 0u);

  EXPECT_EQ(init(SyncOptions{.mode = 7}), 5);
  EXPECT_EQ(sync().getStableNTP(t, nullptr, nullptr, -1), 5);

  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(sync().needsSync());
  EXPECT_EQ(sync().getStableNTP(t, nullptr, nullptr, -1), 2);
  EXPECT_EQ(getNtpTimeMs(), 0u);
}

TEST_F(TimeSyncTest, AcceptedSampleServesBootClockPlusOffset) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(feed(30, kOffset + 777), 0);
  EXPECT_FALSE(sync().needsSync());
  EXPECT_EQ(servedOffset(), kOffset + 777);

  xpal_vclock_advance(5000);
  uint64_t t = 0;
  uint32_t rtt = 0;
  ASSERT_EQ(sync().getStableNTP(t, &rtt, nullptr, 0), 0);
  EXPECT_EQ(t, monotonicRawMs() + kOffset + 777);
  EXPECT_EQ(rtt, 30u);
  // NTP time counts from 1900 and Unix time from 1970, so getNtpTimeMs runs ahead of getStableNTP
  // by this fixed amount.
  EXPECT_EQ(getNtpTimeMs(), monotonicRawMs() + kOffset + 777 + 2208988800000ull);
}

TEST_F(TimeSyncTest, RefusesMissingOrMalformedSamples) {
  ASSERT_EQ(init(), 0);
  const NtpSample s = sample(30);
  // Null is refused here because no round is full; as the fourth response of a round it is
  // allowed. The count must match the four timestamps exactly, so 3 and 5 both fail.
  EXPECT_EQ(sync().onTimeSyncResponse(nullptr, kNtpSampleTimestamps), 1);
  EXPECT_EQ(sync().onTimeSyncResponse(&s, 3), 1);
  EXPECT_EQ(sync().onTimeSyncResponse(&s, 5), 1);
  EXPECT_TRUE(sync().needsSync());
}

// Whether a sample became a vote shows in the round: with it and two more
// votes, the next response closes the round instead of being looked at.
TEST_F(TimeSyncTest, RoundTripTimeDecidesBetweenAcceptVoteAndReject) {
  struct Case {
    uint64_t rtt;
    int rc;
    bool accepted;
    bool vote;
  };
  const Case cases[] = {
      {0, 0, true, false},    {50, 0, true, false},     // at best rtt: at once
      {51, 6, false, true},   {99, 6, false, true},     // between: a vote
      {100, 6, false, false}, {5000, 6, false, false},  // at max rtt and beyond: rejected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt);
    sync().resetForTest();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(feed(c.rtt, kOffset + 1), c.rc);
    EXPECT_EQ(sync().needsSync(), !c.accepted);
    if (c.accepted) continue;

    EXPECT_EQ(feed(80, kOffset + 2), 6);
    EXPECT_EQ(feed(90, kOffset + 3), 6);
    const int closer = feed(200, kOffset + 4);
    if (c.vote) {
      EXPECT_EQ(closer, 0);
      // The votes are the case's rtt, 80 and 90. With 51 the case itself wins, and with 99 the
      // sample of 80 ms does.
      EXPECT_EQ(servedOffset(), c.rtt < 80 ? kOffset + 1 : kOffset + 2);
    } else {
      EXPECT_EQ(closer, 6);  // looked at and rejected: the round is not full
      // This is the third vote after 80 and 90, since neither the case's sample nor the one of 200
      // ms counted. Its 70 ms is the smallest rtt, so its offset is served.
      EXPECT_EQ(feed(70, kOffset + 5), 6);
      EXPECT_EQ(sync().onTimeSyncResponse(nullptr, 0), 0);
      EXPECT_EQ(servedOffset(), kOffset + 5);
    }
  }
}

TEST_F(TimeSyncTest, FourthResponseChoosesTheVoteWithTheSmallestRtt) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(feed(80, kOffset + 80), 6);
  EXPECT_EQ(feed(70, kOffset + 70), 6);
  EXPECT_EQ(feed(90, kOffset + 90), 6);
  EXPECT_TRUE(sync().needsSync());
  uint64_t t = 0;
  EXPECT_EQ(sync().getStableNTP(t, nullptr, nullptr, -1), 2);

  // The closing response is not looked at: even a good sample is ignored.
  EXPECT_EQ(feed(10, kOffset + 10), 0);
  EXPECT_FALSE(sync().needsSync());
  EXPECT_EQ(servedOffset(), kOffset + 70);
  uint32_t rtt = 0;
  ASSERT_EQ(sync().getStableNTP(t, &rtt, nullptr, -1), 0);
  EXPECT_EQ(rtt, 70u);

  // The round is over: the next sample is looked at again.
  EXPECT_EQ(feed(20, kOffset + 20), 0);
  EXPECT_EQ(servedOffset(), kOffset + 20);
}

// If equal rtts were merged into one vote, the round would hold only two and the fourth response
// would not close it.
TEST_F(TimeSyncTest, EqualRttVotesCountTwiceButKeepTheLaterOffset) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(feed(60, kOffset + 1), 6);
  EXPECT_EQ(feed(60, kOffset + 2), 6);
  EXPECT_EQ(feed(90, kOffset + 3), 6);
  EXPECT_EQ(sync().onTimeSyncResponse(nullptr, 0), 0);
  EXPECT_EQ(servedOffset(), kOffset + 2);
}

TEST_F(TimeSyncTest, ImplausibleServerTimeIsDroppedWithoutVoting) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(feed(80, kOffset + 80), 6);

  // A response handed in long after it arrived: its offset puts the server's
  // receive time far from the local estimate.
  NtpSample stale = sample(60, kOffset + 60);
  // All four timestamps move by the same amount, which leaves rtt and offset unchanged. Only the
  // distance to the present differs, about 20 seconds, so the drop cannot come from the rtt.
  stale.t0 -= 20000;
  stale.t1 -= 20000;
  stale.t2 -= 20000;
  stale.t3 -= 20000;
  EXPECT_EQ(sync().onTimeSyncResponse(&stale, kNtpSampleTimestamps), 2);

  EXPECT_EQ(feed(70, kOffset + 70), 6);
  EXPECT_EQ(feed(90, kOffset + 90), 6);
  EXPECT_EQ(sync().onTimeSyncResponse(nullptr, 0), 0);
  EXPECT_EQ(servedOffset(), kOffset + 70);  // not the stale 60 ms sample
}

TEST_F(TimeSyncTest, TimeValidityCheckLimitIsExclusive) {
  struct Case {
    uint64_t t1;
    uint64_t t2;
    bool valid;
  };
  // The check is symmetric and works on the signed difference. 0 and UINT64_MAX are 1 apart after
  // wrapping, so they pass. 0 and 2^63 differ by INT64_MIN, whose negation overflows, and must
  // still count as far apart.
  const Case cases[] = {
      {10000, 14999, true},   {10000, 15000, false}, {14999, 10000, true},
      {15000, 10000, false},  {0, UINT64_MAX, true},  // differences are signed
      {0, 1ull << 63, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeSync::timeValidityCheck(c.t1, c.t2, 5000), c.valid) << c.t1 << " " << c.t2;
  }
}

TEST_F(TimeSyncTest, WeightedRttGrowsOneMillisecondPer32768) {
  // The long interval keeps its expiry out of the way while the clock runs. The growth is a whole
  // division: 65536 ms of age add 2 to the 30.
  ASSERT_EQ(init(SyncOptions{.syncIntervalMs = 10'000'000}), 0);
  ASSERT_EQ(feed(30), 0);
  EXPECT_EQ(weighted(), 30u);
  xpal_vclock_advance(32767);
  EXPECT_EQ(weighted(), 30u);
  xpal_vclock_advance(1);
  EXPECT_EQ(weighted(), 31u);
  xpal_vclock_advance(32768);
  EXPECT_EQ(weighted(), 32u);
}

TEST_F(TimeSyncTest, BoundRefusesTheTimeAndAsksKindlyForASyncOnlyWellAboveBestRtt) {
  struct Case {
    uint16_t bestRtt;
    int64_t bound;
    int rc;
    int state;
  };
  // Each case has a weighted rtt of 45, so bounds 40 and 44 refuse and 45 passes. A refusal asks
  // for a sync only if the bound is above best rtt + 20, since a tighter one could hardly be met
  // by a new sample.
  const Case cases[] = {
      {20, 40, 7, TimeSync::kStateSynced},          // 40 is not above 20 + 20
      {19, 40, 7, TimeSync::kStateKindlyRequired},  // 40 > 19 + 20
      {19, 44, 7, TimeSync::kStateKindlyRequired},
      {19, 45, 0, TimeSync::kStateSynced},  // weighted rtt equal to the bound
      {19, 0, 0, TimeSync::kStateSynced},   // no bound
      {19, -1, 0, TimeSync::kStateSynced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bestRtt << " " << c.bound);
    sync().resetForTest();
    ASSERT_EQ(init(SyncOptions{.mode = 1, .bestRttMs = c.bestRtt, .maxRttMs = 100}), 0);
    syncByVoting(45);
    // Starts non-zero to show that a refusal clears the output instead of leaving the caller's old
    // value.
    uint64_t t = 99;
    uint32_t w = 0;
    EXPECT_EQ(sync().getStableNTP(t, nullptr, &w, c.bound), c.rc);
    EXPECT_EQ(w, 45u);
    EXPECT_EQ(t, c.rc == 0 ? monotonicRawMs() + kOffset : 0u);
    EXPECT_EQ(sync().stateForTest(), c.state);
  }
}

TEST_F(TimeSyncTest, SyncIntervalExpiryAsksKindlyButKeepsServing) {
  ASSERT_EQ(init(SyncOptions{.syncIntervalMs = 120000}), 0);
  ASSERT_EQ(feed(30), 0);
  // The limit is exclusive: at exactly 120000 ms the offset is still fresh. One millisecond later
  // a sync is wanted, but the old offset is served until a better one arrives.
  xpal_vclock_advance(120000);
  EXPECT_EQ(servedOffset(), kOffset);
  EXPECT_FALSE(sync().needsSync());
  xpal_vclock_advance(1);
  EXPECT_EQ(servedOffset(), kOffset);
  EXPECT_TRUE(sync().needsSync());
  EXPECT_EQ(sync().stateForTest(), TimeSync::kStateKindlyRequired);
}

TEST_F(TimeSyncTest, AgedRttAsksKindlyForASync) {
  // The rtt comes from a round of votes; elapsed counts from that round.
  struct Case {
    uint64_t voteRtt;
    uint16_t acceptableRtt;
    uint64_t elapsedMs;
    bool kindly;
  };
  // Two limits apply to the excess over the acceptable rtt. 90 against 39 is 51 too much, so 3
  // seconds suffice; 90 against 40 is exactly 50 and waits for 10 seconds. In the last pair the
  // weighted rtt reaches 46 at 32768 ms, when the 10 seconds are long over.
  const Case cases[] = {
      {45, 44, 10000, false}, {45, 44, 10001, true},  // beyond acceptable: after 10 s
      {90, 39, 3000, false},  {90, 39, 3001, true},   // more than 50 beyond: after 3 s
      {90, 40, 3001, false},  {90, 40, 10001, true},  // exactly 50 beyond: after 10 s
      {45, 45, 32767, false},                         // at acceptable: not yet aged
      {45, 45, 32768, true},                          // aged by one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.voteRtt << " " << c.acceptableRtt << " " << c.elapsedMs);
    sync().resetForTest();
    ASSERT_EQ(init(SyncOptions{.mode = 1,
                               .syncIntervalMs = 10'000'000,
                               .bestRttMs = 10,
                               .maxRttMs = 100,
                               .acceptableRttMs = c.acceptableRtt}),
              0);
    syncByVoting(c.voteRtt);
    xpal_vclock_advance(c.elapsedMs);
    EXPECT_EQ(servedOffset(), kOffset);
    EXPECT_EQ(sync().needsSync(), c.kindly);
  }
}

TEST_F(TimeSyncTest, KindlyRequiredRoundKeepsABetterOffset) {
  struct Case {
    uint64_t voteRtt;
    bool replaced;
  };
  // The offset in use has a weighted rtt of 30 ms.
  const Case cases[] = {{29, true}, {30, true}, {31, false}, {60, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voteRtt);
    sync().resetForTest();
    ASSERT_EQ(init(SyncOptions{.mode = 1, .syncIntervalMs = 1000, .bestRttMs = 10}), 0);
    syncByVoting(30, kOffset + 1);
    xpal_vclock_advance(1001);
    // This read is what lets the expired interval show in the state checked next; 1001 ms of age
    // is too little to raise the weighted rtt of 30.
    ASSERT_EQ(servedOffset(), kOffset + 1);
    ASSERT_EQ(sync().stateForTest(), TimeSync::kStateKindlyRequired);
    ASSERT_EQ(weighted(), 30u);

    // The round ends the request for a sync either way, but the new offset replaces the old one
    // only if its rtt is not larger than the weighted rtt in use.
    syncByVoting(c.voteRtt, kOffset + 2);
    EXPECT_EQ(sync().stateForTest(), TimeSync::kStateSynced);
    EXPECT_EQ(servedOffset(), c.replaced ? kOffset + 2 : kOffset + 1);
  }
}

// Samples between best and max rtt are still collected as votes while synced. Closing that round
// gives 2, and the offset in use is not touched.
TEST_F(TimeSyncTest, RoundClosedWhileSyncedIsRefused) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(feed(30, kOffset + 30), 0);
  EXPECT_EQ(feed(80, kOffset + 80), 6);
  EXPECT_EQ(feed(70, kOffset + 70), 6);
  EXPECT_EQ(feed(90, kOffset + 90), 6);
  EXPECT_EQ(sync().onTimeSyncResponse(nullptr, 0), 2);
  EXPECT_EQ(servedOffset(), kOffset + 30);
}

TEST_F(TimeSyncTest, ReinitialisationTakesOnlyMaxRttGuardAndAliveTime) {
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(init(SyncOptions{.mode = 1, .bestRttMs = 10, .maxRttMs = 60}), 0);
  EXPECT_EQ(feed(60), 6);  // max rtt now 60: rejected, no vote
  EXPECT_EQ(feed(55), 6);  // vote
  EXPECT_TRUE(sync().needsSync());
  EXPECT_EQ(feed(50), 0);  // best rtt still the built-in 50
  EXPECT_FALSE(sync().needsSync());
}

// ---- jump guard ----

class TimeSyncGuardTest : public TimeSyncTest {
 protected:
  // Synced with the guard on, a baseline taken and the link marked active.
  void syncedWithGuard(uint32_t aliveTimeMs = 10000) {
    ASSERT_EQ(
        init(SyncOptions{.syncIntervalMs = 10'000'000, .guard = true, .aliveTimeMs = aliveTimeMs}),
        0);
    ASSERT_EQ(feed(30), 0);
    // The order matters: the call with false takes the baseline, and the call with true then marks
    // link activity, from which the silence is counted.
    sync().updateJumpBaseline(false);
    sync().updateJumpBaseline(true);
  }
};

TEST_F(TimeSyncGuardTest, WallJumpDuringLinkSilenceRequiresASync) {
  struct Case {
    uint64_t gapMs;
    int64_t wallJumpMs;
    int rc;
  };
  // Two conditions must meet: more than 4000 ms of silence and a wall jump of at least 50 ms in
  // either direction. With 4001 and 50 the wall has moved 4051 ms while the tick moved 4001.
  const Case cases[] = {
      {4001, 50, 2},      {4001, -50, 2}, {4001, 49, 0},
      {4001, -49, 0},     {4000, 50, 0},  // still active: the baseline moves past the jump
      {4001, 1000000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gapMs << " " << c.wallJumpMs);
    sync().resetForTest();
    syncedWithGuard();
    xpal_vclock_advance(c.gapMs);
    xpal_vclock_jump_wall(c.wallJumpMs);
    // The check has to follow both the advance and the jump, as it compares the clocks at the time
    // of the call.
    sync().updateJumpBaseline(false);
    uint64_t t = 1;
    EXPECT_EQ(sync().getStableNTP(t, nullptr, nullptr, -1), c.rc);
    EXPECT_EQ(sync().needsSync(), c.rc != 0);
    if (c.rc == 2) {
      EXPECT_EQ(t, 0u);
      EXPECT_EQ(sync().stateForTest(), TimeSync::kStateRequired);
      // Still refused until a new sample comes in, which re-arms the guard.
      EXPECT_EQ(sync().getStableNTP(t, nullptr, nullptr, -1), 2);
      ASSERT_EQ(feed(30), 0);
      EXPECT_EQ(servedOffset(), kOffset);
    }
  }
}

TEST_F(TimeSyncGuardTest, LinkSilenceBeyondTheAliveTimeRequiresASync) {
  struct Case {
    uint32_t aliveTimeMs;
    uint64_t gapMs;
    int rc;
  };
  // No wall jump is involved here. Silence must reach 20000 ms and also exceed the alive time, so
  // the larger of the two decides.
  const Case cases[] = {
      {10000, 19999, 0},  // silence counts only from 20000 ms
      {10000, 20000, 2},
      {20000, 20000, 0},  // silence must exceed the alive time
      {20000, 20001, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.aliveTimeMs << " " << c.gapMs);
    sync().resetForTest();
    syncedWithGuard(c.aliveTimeMs);
    xpal_vclock_advance(c.gapMs);
    sync().updateJumpBaseline(false);
    EXPECT_EQ(servedOffset().has_value(), c.rc == 0);
    EXPECT_EQ(sync().needsSync(), c.rc != 0);
  }
}

TEST_F(TimeSyncGuardTest, ActivityKeepsTheGuardQuiet) {
  syncedWithGuard();
  // The 30000 ms in total would exceed the alive time, but no single gap passes 3000 ms. The link
  // therefore counts as active when the wall jumps, and the baseline moves along with the jump.
  for (int i = 0; i < 10; ++i) {
    xpal_vclock_advance(3000);
    sync().updateJumpBaseline(true);
    sync().updateJumpBaseline(false);
  }
  xpal_vclock_jump_wall(5000);
  sync().updateJumpBaseline(false);
  EXPECT_EQ(servedOffset(), kOffset);
}

TEST_F(TimeSyncGuardTest, GuardOffIgnoresJumpsAndSilence) {
  ASSERT_EQ(init(SyncOptions{.syncIntervalMs = 10'000'000, .guard = false}), 0);
  ASSERT_EQ(feed(30), 0);
  sync().updateJumpBaseline(false);
  sync().updateJumpBaseline(true);
  // 30 seconds of silence and a 5 second jump would each require a sync with the guard on, so the
  // served offset shows that both checks are skipped.
  xpal_vclock_advance(30000);
  xpal_vclock_jump_wall(5000);
  sync().updateJumpBaseline(false);
  EXPECT_EQ(servedOffset(), kOffset);
}

}  // namespace
}  // namespace zorva::commons
