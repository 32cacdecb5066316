#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "fakes/packet_trace.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/loss_burst_tracker.h"
#include "rtc/media_transport/sequence_window_tracker.h"

namespace zorva::rtc {
namespace {

TEST(SequenceWindowTracker, JumpsUpTo1023BeyondTheEndAreAccepted) {
  SequenceWindowTracker t(5000);
  ASSERT_TRUE(t.insert(100, 0, 10, 1000));  // end 101
  EXPECT_FALSE(t.insert(static_cast<uint16_t>(101 + 1024), 0, 10, 1001));
  EXPECT_TRUE(t.insert(static_cast<uint16_t>(101 + 1023), 0, 10, 1002));
  EXPECT_EQ(t.sizeForTest(), 1u + 1023u + 1u);
  uint16_t last = 0;
  ASSERT_TRUE(t.lastSeq(last));
  EXPECT_EQ(last, 101 + 1023);
  // A late packet fills its slot; behind the base is refused.
  EXPECT_TRUE(t.insert(500, 0, 10, 1003));
  EXPECT_FALSE(t.insert(99, 0, 10, 1004));
}

TEST(SequenceWindowTracker, RefusalsResetAfter33InARowOrAfterASecond) {
  struct Case {
    const char* name;
    int refusals;
    int64_t at;  // time of the refusals
    bool resets;
  } cases[] = {
      {"32 duplicates", 32, 1100, false},
      {"33 duplicates", 33, 1100, true},
      {"one refusal at the second", 1, 2000, false},
      {"one refusal after the second", 1, 2001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceWindowTracker t(5000);
    ASSERT_TRUE(t.insert(7, 0, 10, 1000));
    ASSERT_TRUE(t.insert(8, 20, 10, 1000));
    for (int i = 0; i < c.refusals; ++i) EXPECT_FALSE(t.insert(8, 20, 10, c.at));
    EXPECT_EQ(t.sizeForTest(), c.resets ? 0u : 2u);
  }
  // After a reset the next packet starts a new window at its own number.
  SequenceWindowTracker t(5000);
  t.insert(7, 0, 10, 1000);
  t.insert(7, 0, 10, 2001);
  EXPECT_TRUE(t.insert(4000, 0, 10, 2002));
  EXPECT_EQ(t.baseForTest(), 4000);
}

TEST(SequenceWindowTracker, HundredEntryWindowAndItsBoundary) {
  SequenceWindowTracker t(5000);
  for (uint16_t i = 0; i <= 150; ++i) {
    ASSERT_TRUE(t.insert(static_cast<uint16_t>(0xFFC0 + i), static_cast<uint16_t>(0xFF00 + i * 20),
                         100, 10000 + i * 20));
  }
  SequenceWindowStats out;
  EXPECT_FALSE(t.evaluate(2000, out, 10000 + 2000 + 5000 - 1));
  ASSERT_TRUE(t.evaluate(2000, out, 10000 + 2000 + 5000));
  EXPECT_EQ(out.expected, 100);
  EXPECT_EQ(out.span, 2000);
  EXPECT_EQ(out.received, 100);
  EXPECT_EQ(out.within400, 100);
  EXPECT_EQ(out.jitter100, 0);
  EXPECT_EQ(out.beginTime, 10000u);
  EXPECT_EQ(out.endTime, 10000u + 99 * 20);
  // Bytes of every packet inserted so far, over the span.
  EXPECT_EQ(out.bitrateKbps, 151 * 100 * 8 / 2000);
  // The 101st stays as the next window's first entry.
  EXPECT_EQ(t.sizeForTest(), 51u);
  EXPECT_EQ(t.baseForTest(), static_cast<uint16_t>(0xFFC0 + 100));
}

TEST(SequenceWindowTracker, WindowOfFourPresentPacketsIsDiscarded) {
  SequenceWindowTracker t(0);
  const uint16_t seqs[] = {1, 3, 5, 7, 200};
  const uint16_t sent[] = {0, 500, 1000, 1500, 2500};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.insert(seqs[i], sent[i], 10, 1000 + sent[i]));
  SequenceWindowStats out;
  EXPECT_FALSE(t.evaluate(2000, out, 10000));
  EXPECT_EQ(t.baseForTest(), 200);
  EXPECT_EQ(t.sizeForTest(), 1u);
}

TEST(SequenceWindowTracker, DelaySpreadsAndLossFromLatePackets) {
  SequenceWindowTracker t(5000);
  // 20 packets; 2 and 3 are missing; 10 arrives 450 ms late and 11 900 ms.
  for (uint16_t s = 0; s < 25; ++s) {
    if (s == 2 || s == 3) continue;
    const uint64_t late = s == 10 ? 450 : (s == 11 ? 900 : 0);
    ASSERT_TRUE(t.insert(s, static_cast<uint16_t>(s * 100), 10, 1000 + s * 100 + late));
  }
  SequenceWindowStats out;
  ASSERT_TRUE(t.evaluate(2000, out, 100000));
  EXPECT_EQ(out.expected, 20);
  EXPECT_EQ(out.received, 90);    // 18 / 20
  EXPECT_EQ(out.within400, 80);   // 16 / 20
  EXPECT_EQ(out.within800, 85);   // 17 / 20
  EXPECT_EQ(out.jitter100, 900);
  EXPECT_EQ(out.jitter95, 450);   // d[17 - 1] of 18
  EXPECT_EQ(out.jitter80, 0);
}

TEST(SequenceWindowTracker, DeferIsClamped) {
  EXPECT_EQ(SequenceWindowTracker(-1).deferMs(), 0);
  EXPECT_EQ(SequenceWindowTracker(10001).deferMs(), 10000);
  EXPECT_EQ(SequenceWindowTracker(7000).deferMs(), 7000);
}

TEST(SequenceWindowTracker, RebaseContinuesTheNumbering) {
  StreamReceiveStats stats;
  MediaPacket p;
  for (uint32_t s = 1; s <= 500; ++s) {
    p.seq = s;
    p.receiveTs = 1000 + s;
    stats.onPacket(p);
  }
  stats.rebase();
  p.seq = 3;
  stats.onPacket(p);
  uint16_t last = 0;
  ASSERT_TRUE(stats.main().lastSeq(last));
  EXPECT_EQ(last, 501);
  p.seq = 4;
  stats.onPacket(p);
  ASSERT_TRUE(stats.main().lastSeq(last));
  EXPECT_EQ(last, 502);
  // Reset forgets the offset.
  stats.reset();
  stats.onPacket(p);
  ASSERT_TRUE(stats.main().lastSeq(last));
  EXPECT_EQ(last, 4);
}

TEST(SequenceWindowTracker, StreamStatsFillTheRecordAndSkipResentInTheSecond) {
  StreamReceiveStats stats([] { return uint16_t{42}; });
  stats.enableSecondTracker(true);
  stats.enableBurstTracker(true);
  MediaPacket p;
  for (uint32_t s = 0; s < 150; ++s) {
    if (s % 10 == 5) continue;  // lost; every 10th + 7 comes as a resend
    p.seq = s;
    p.sentTime = s * 20;
    p.receiveTs = 1000 + s * 20;
    p.source = (s % 10 == 7) ? 3 : 2;
    p.payload.assign(40, 'p');
    stats.onPacket(p);
  }
  ReceiveQualityStats main;
  ReceiveQualityStats second;
  ASSERT_TRUE(stats.calculate(100000, main));
  ASSERT_TRUE(stats.calculateSecond(100000, second));
  EXPECT_EQ(main.beginSeq, 2u);
  EXPECT_EQ(main.delay, 42);
  EXPECT_EQ(main.expected, 100);  // 0..99, ten of them lost
  EXPECT_EQ(main.loss, 10);
  EXPECT_EQ(main.durationMs, 2000);
  EXPECT_EQ(second.expected, 100);  // the resent ones count as lost too
  EXPECT_EQ(second.loss, 20);
  EXPECT_EQ(stats.burst(), 1);
  stats.enableSecondTracker(false);
  EXPECT_FALSE(stats.calculateSecond(100000, second));
}

// Every window of a generated trace (loss, bursts, reordering, duplicates,
// jitter, across the 16-bit wrap) against the counts made from the trace.
TEST(SequenceWindowTracker, WindowsMatchTheGeneratedTrace) {
  ::fakes::PacketTraceConfig config;
  config.seed = 11;
  config.packets = 4000;
  config.jitter_mean_ms = 25;
  config.loss_percent = 2;
  config.burst_start_percent = 1;
  config.reorder_percent = 3;
  config.duplicate_percent = 2;
  const auto trace = ::fakes::makePacketTrace(config);
  SequenceWindowTracker t(5000);
  // Sent index -> arrival time (the first copy: later copies are refused).
  std::map<uint32_t, int64_t> arrived;
  uint32_t bytesSince = 0;
  size_t next = 0;
  uint32_t consumed = 0;  // sent index of the tracker's base
  bool started = false;
  int windows = 0;
  for (int64_t now = 1000; now <= 90000; now += 1000) {
    for (; next < trace.size() && trace[next].arrival_ms + 1 <= now; ++next) {
      const auto& tp = trace[next];
      const auto sentTs = static_cast<uint16_t>(tp.send_index * 20);
      bytesSince += 60;
      if (t.insert(tp.sequence_number, sentTs, 60, tp.arrival_ms + 1)) {
        arrived.try_emplace(tp.send_index, tp.arrival_ms + 1);
        if (!started) {
          started = true;
          consumed = tp.send_index;
        }
      }
    }
    SequenceWindowStats out;
    const uint16_t baseBefore = t.baseForTest();
    const bool ok = t.evaluate(2000, out, now);
    const auto removed = static_cast<uint16_t>(t.baseForTest() - baseBefore);
    if (ok) {
      ++windows;
      std::vector<int64_t> d;
      const int64_t time0 = arrived.at(consumed);
      for (uint32_t i = consumed; i < consumed + out.expected; ++i) {
        auto it = arrived.find(i);
        if (it == arrived.end()) continue;
        d.push_back(it->second - static_cast<int64_t>((i - consumed) * 20) - time0);
      }
      std::sort(d.begin(), d.end());
      const int64_t b = std::min<int64_t>(d.front(), 0);
      const auto n = d.size();
      EXPECT_EQ(out.received, static_cast<int>(n * 100.0 / out.expected)) << windows;
      EXPECT_EQ(out.jitter100, d.back() - b);
      EXPECT_EQ(out.jitter90, d[static_cast<size_t>(0.9 * n) - 1] - b);
      const auto c400 = std::count_if(d.begin(), d.end(), [&](int64_t x) { return x - b < 400; });
      EXPECT_EQ(out.within400, static_cast<int>(c400 * 100.0 / out.expected));
      EXPECT_EQ(out.bitrateKbps, bytesSince * 8 / out.span);
      bytesSince = 0;
    }
    consumed += removed;
  }
  EXPECT_GE(windows, 30);
}

// The receive statistics hand the burst tracker each packet's arrival in
// place of a clock reading: over a trace with loss, bursts, reordering,
// duplicates, the 16-bit wrap and silences of 1.5 s (each followed by a
// repeat, which a stale tracker answers with a reset), every burst figure
// equals the one a tracker reading a clock that stands at the arrival gives.
TEST(SequenceWindowTracker, BurstsByArrivalTimeMatchAClockAtTheArrival) {
  ::fakes::PacketTraceConfig config;
  config.seed = 23;
  config.packets = 6000;
  config.jitter_mean_ms = 25;
  config.loss_percent = 3;
  config.burst_start_percent = 2;
  config.reorder_percent = 3;
  config.duplicate_percent = 2;
  const auto trace = ::fakes::makePacketTrace(config);
  uint64_t clock = 0;
  LossBurstTracker reference([&] { return clock; }, StreamReceiveStats::kBurstWindowMs);
  StreamReceiveStats stats;
  stats.enableBurstTracker(true);
  MediaPacket p;
  p.payload.assign(60, 'a');
  uint64_t silence = 0;
  int resets = 0;
  int nonZero = 0;
  size_t next = 0;
  auto feed = [&](uint16_t seq, uint16_t sentTs, uint64_t arrival) {
    clock = arrival;
    reference.onPacket(seq, sentTs);
    p.seq = seq;
    p.sentTime = sentTs;
    p.receiveTs = arrival;
    stats.onPacket(p);
  };
  for (uint64_t now = 1000; now <= 150000; now += 1000) {
    for (; next < trace.size() && trace[next].arrival_ms + 1 + silence <= now; ++next) {
      const auto& tp = trace[next];
      const auto sentTs = static_cast<uint16_t>(tp.send_index * 20);
      feed(tp.sequence_number, sentTs, tp.arrival_ms + 1 + silence);
      if (next % 1000 == 999) {
        silence += 1500;
        const size_t before = reference.sizeForTest();
        feed(tp.sequence_number, sentTs, tp.arrival_ms + 1 + silence);
        if (reference.sizeForTest() < before) ++resets;
      }
    }
    uint16_t expected = 0;
    reference.calcBurst(StreamReceiveStats::kWindowMs, expected);
    const uint16_t got = stats.burst();
    EXPECT_EQ(got, expected) << now;
    if (got != 0) ++nonZero;
  }
  EXPECT_EQ(next, trace.size());
  EXPECT_GE(resets, 3);
  EXPECT_GE(nonZero, 10);
}

bool sameWindow(const SequenceWindowStats& a, const SequenceWindowStats& b, uint64_t shift) {
  return a.beginTime + shift == b.beginTime && a.endTime + shift == b.endTime &&
         a.expected == b.expected && a.span == b.span && a.bitrateKbps == b.bitrateKbps &&
         a.jitter100 == b.jitter100 && a.jitter95 == b.jitter95 && a.jitter90 == b.jitter90 &&
         a.jitter80 == b.jitter80 && a.within400 == b.within400 && a.within800 == b.within800 &&
         a.received == b.received;
}

// Arrivals are held as 32-bit offsets from the window's first one: where
// the clock stands (near 0, across the 32-bit wrap, far beyond it) changes
// no figure, only where the windows begin and end.
TEST(SequenceWindowTracker, WindowsDoNotDependOnWhereTheClockStands) {
  ::fakes::PacketTraceConfig config;
  config.seed = 5;
  config.packets = 3000;
  config.jitter_mean_ms = 30;
  config.loss_percent = 2;
  config.burst_start_percent = 1;
  config.reorder_percent = 3;
  config.duplicate_percent = 2;
  const auto trace = ::fakes::makePacketTrace(config);
  auto run = [&](uint64_t shift) {
    SequenceWindowTracker t(5000);
    std::vector<std::pair<bool, SequenceWindowStats>> windows;
    size_t next = 0;
    for (int64_t now = 1000; now <= 70000; now += 1000) {
      for (; next < trace.size() && trace[next].arrival_ms + 1 <= now; ++next) {
        const auto& tp = trace[next];
        t.insert(tp.sequence_number, static_cast<uint16_t>(tp.send_index * 20), 60,
                 tp.arrival_ms + 1 + static_cast<int64_t>(shift));
      }
      SequenceWindowStats out;
      const bool ok = t.evaluate(2000, out, now + static_cast<int64_t>(shift));
      windows.emplace_back(ok, out);
    }
    return windows;
  };
  const auto reference = run(0);
  ASSERT_GE(
      std::count_if(reference.begin(), reference.end(), [](const auto& w) { return w.first; }), 25);
  for (const uint64_t shift : {uint64_t{0xFFFFFFFF} - 20000, uint64_t{1} << 40}) {
    const auto windows = run(shift);
    ASSERT_EQ(windows.size(), reference.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      ASSERT_EQ(windows[i].first, reference[i].first) << shift << " window " << i;
      if (windows[i].first) {
        EXPECT_TRUE(sameWindow(reference[i].second, windows[i].second, shift))
            << shift << " window " << i;
      }
    }
  }
}

// A window that is never empty keeps its first offset's base for ever: some
// 24 days on, the held packets move to a new base, and the figures stay
// those of a tracker that started with them. Held packets as far before the
// new arrival as the offsets reach start the window again.
TEST(SequenceWindowTracker, OffsetsMoveToANewBaseBeforeTheyRunOut) {
  constexpr uint64_t kStep = 1000000;  // ms between arrivals
  constexpr uint32_t kPackets = 3000;  // past 2^31 ms from the first
  auto arrival = [](uint32_t i) { return i * kStep + (i * 7919u) % 50u; };
  SequenceWindowTracker moved(5000);
  SequenceWindowTracker fresh(5000);
  bool freshStarted = false;
  int compared = 0;
  for (uint32_t i = 0; i < kPackets; ++i) {
    const auto seq = static_cast<uint16_t>(i);
    const auto sentTs = static_cast<uint16_t>(i * 20);
    moved.insert(seq, sentTs, 60, static_cast<int64_t>(arrival(i)));
    if (freshStarted) fresh.insert(seq, sentTs, 60, static_cast<int64_t>(arrival(i)));
    // Evaluated with 150 packets held: 100 go, 50 stay, the ring never
    // empties.
    if (i < 149 || (i - 149) % 100 != 0) continue;
    SequenceWindowStats a;
    SequenceWindowStats b;
    const bool okA = moved.evaluate(2000, a, static_cast<int64_t>(arrival(i)));
    ASSERT_TRUE(okA) << i;
    ASSERT_EQ(moved.sizeForTest(), 50u) << i;
    if (freshStarted) {
      ASSERT_TRUE(fresh.evaluate(2000, b, static_cast<int64_t>(arrival(i)))) << i;
      // The first window's bitrate also counts the 50 packets the second
      // tracker was handed at its start.
      if (compared == 0) b.bitrateKbps = a.bitrateKbps;
      EXPECT_TRUE(sameWindow(a, b, 0)) << i;
      ++compared;
    } else if (i >= 1000) {
      // From here on a second tracker holds what the first holds, with its
      // own base at the oldest held arrival.
      freshStarted = true;
      for (uint32_t k = 0; k < moved.sizeForTest(); ++k) {
        const uint32_t j = i - 49 + k;
        fresh.insert(static_cast<uint16_t>(j), static_cast<uint16_t>(j * 20), 60,
                     static_cast<int64_t>(arrival(j)));
      }
      ASSERT_EQ(fresh.baseForTest(), moved.baseForTest());
    }
  }
  EXPECT_GE(compared, 15);

  SequenceWindowTracker spread(5000);
  ASSERT_TRUE(spread.insert(1, 0, 60, 1000));
  ASSERT_TRUE(spread.insert(2, 20, 60, 1020));
  ASSERT_TRUE(spread.insert(3, 40, 60, int64_t{1000} + 0x80000000LL));
  EXPECT_EQ(spread.sizeForTest(), 1u);
  EXPECT_EQ(spread.baseForTest(), 3);
}

// Bad input: jumps by half the number space, endless repeats, receive
// times going back and 100000 packets before any evaluation.
TEST(SequenceWindowTracker, HostileStreamsStayBounded) {
  StreamReceiveStats stats;
  stats.enableSecondTracker(true);
  stats.enableBurstTracker(true);
  MediaPacket p;
  p.payload.assign(3000, 'x');
  uint64_t t = 1000;
  for (uint32_t i = 0; i < 100000; ++i) {
    p.seq = (i % 3 == 0) ? i * 0x8000u : (i % 3 == 1 ? 7u : i);
    p.sentTime = i * 20;
    p.receiveTs = (i % 5 == 0) ? t - 700 : t;
    p.source = static_cast<uint8_t>(i & 1);
    stats.onPacket(p);
    if (i % 10 == 0) ++t;
    ASSERT_LT(stats.main().sizeForTest(), 0x7FFFu + 1025u);
  }
  ReceiveQualityStats out;
  if (stats.calculate(t + 10000, out)) {
    EXPECT_LE(out.loss, 100);
    EXPECT_LE(out.loss400, 100);
  }
  stats.burst();
  LossBurstTracker bursts([] { return uint64_t{5}; }, 5000);
  for (uint32_t i = 0; i < 100000; ++i) {
    bursts.onPacket(static_cast<uint16_t>(i * 977), static_cast<uint16_t>(i));
    ASSERT_LT(bursts.sizeForTest(), 0x7FFFu + 1025u);
  }
}

// ---- loss bursts

struct LbtClock {
  uint64_t now = 1000;
  LossBurstTracker::Clock fn() {
    return [this] { return now; };
  }
};

TEST(LossBurstTracker, RunsGiveThe95thPercentile) {
  struct Case {
    std::vector<uint16_t> seqs;
    uint16_t burst;
  } cases[] = {
      {{1, 2, 5, 6, 9}, 2},
      {{1, 2, 5, 6}, 0},  // one run
      {{1, 2, 3}, 0},     // none
  };
  for (const Case& c : cases) {
    LbtClock clock;
    LossBurstTracker t(clock.fn(), 5000);
    for (uint16_t s : c.seqs) t.onPacket(s, static_cast<uint16_t>(s * 20));
    uint16_t burst = 99;
    EXPECT_TRUE(t.calcBurst(2000, burst));
    EXPECT_EQ(burst, c.burst);
  }
  // Runs of 1 to 20 missing packets: k = 19.
  LbtClock clock;
  LossBurstTracker t(clock.fn(), 5000);
  uint16_t seq = 0xFF00;  // across the wrap
  t.onPacket(seq, 0);
  for (uint16_t run = 1; run <= 20; ++run) {
    seq = static_cast<uint16_t>(seq + run + 1);
    t.onPacket(seq, 0);
  }
  uint16_t burst = 0;
  EXPECT_TRUE(t.calcBurst(2000, burst));
  EXPECT_EQ(burst, 19);
  EXPECT_FALSE(t.calcBurst(2000, burst));  // all consumed
}

TEST(LossBurstTracker, JumpsBeyondTheEnd) {
  LbtClock clock;
  LossBurstTracker t(clock.fn(), 5000);
  t.onPacket(10, 0);  // end 11
  t.onPacket(static_cast<uint16_t>(11 + 1025), 0);
  EXPECT_EQ(t.sizeForTest(), 1u);
  t.onPacket(static_cast<uint16_t>(11 + 1024), 0);
  EXPECT_EQ(t.sizeForTest(), 1u + 1024u + 1u);
}

TEST(LossBurstTracker, RejectionsEmptyTheWindow) {
  LbtClock clock;
  LossBurstTracker t(clock.fn(), 5000);
  t.onPacket(10, 0);
  t.onPacket(11, 20);
  for (int i = 0; i < 31; ++i) t.onPacket(11, 20);
  EXPECT_EQ(t.sizeForTest(), 2u);
  t.onPacket(11, 20);  // the 32nd in a row
  EXPECT_EQ(t.sizeForTest(), 0u);
  // One rejection more than 1000 ms after the last accepted packet.
  t.onPacket(10, 0);
  clock.now += 1000;
  t.onPacket(10, 0);
  EXPECT_EQ(t.sizeForTest(), 1u);
  clock.now += 1;
  t.onPacket(10, 0);
  EXPECT_EQ(t.sizeForTest(), 0u);
}

TEST(LossBurstTracker, EvaluationKeepsTheEntryThatEndsThePeriod) {
  LbtClock clock;
  LossBurstTracker t(clock.fn(), 5000);
  // Packets every 20 ms for 8000 ms, one lost in every 10.
  for (uint16_t s = 0; s < 400; ++s) {
    if (s % 10 != 3) t.onPacket(s, static_cast<uint16_t>(s * 20));
  }
  uint16_t burst = 9;
  ASSERT_TRUE(t.calcBurst(2000, burst));
  EXPECT_EQ(burst, 1);
  // The stop needs a timestamp after first + 2000 and after last - 5000
  // (7980 - 5000 = 2980): seq 150 at 3000 ms stays first.
  EXPECT_EQ(t.baseSeqForTest(), 150);
}

}  // namespace
}  // namespace zorva::rtc
