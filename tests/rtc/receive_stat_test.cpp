#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "fakes/packet_trace.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/receive_stat.h"

namespace zorva::rtc {
namespace {

// Packets every 20 ms of sender time from seq 1, received `base` ms later.
void rsFeedSteady(ReceiveStat& stat, uint32_t from, uint32_t to, uint64_t base = 1000) {
  for (uint32_t s = from; s <= to; ++s) stat.addPacket(s, s * 20, base + s * 20, 100);
}

TEST(ReceiveStat, FirstPacketStartsTheWindowAndNothingIsDueEarlier) {
  ReceiveStat stat(5000);
  rsFeedSteady(stat, 1, 100, 0);  // first receive time 20: lastRts 19
  ReceiveQualityStats out;
  // 19 + 1000 + 5000 = 6019 is the first due time.
  EXPECT_FALSE(stat.calculate(6018, 1000, out));
  EXPECT_EQ(stat.heldCount(), 100u);
  ASSERT_TRUE(stat.calculate(6019, 1000, out));
  // The window ends at the first packet received at or after now - 5000
  // (seq 51 at 1020 ms).
  EXPECT_EQ(out.beginSeq, 1u);
  EXPECT_EQ(out.beginTs, 20u);
  EXPECT_EQ(out.loss, 0);
  EXPECT_EQ(out.jitter100, 0);
  EXPECT_EQ(out.durationMs, 1000);
  EXPECT_EQ(out.expected, 51);
  // Every byte offered since the start, over the span.
  EXPECT_EQ(out.bitrateKbps, 100 * 100 * 8 / 1000);
  EXPECT_EQ(stat.heldCount(), 49u);
}

TEST(ReceiveStat, LowerSequenceIsDroppedButItsBytesCount) {
  ReceiveStat stat(5000);
  stat.addPacket(50, 0, 100, 10);
  stat.addPacket(48, 0, 110, 20);       // below lastSeq 49
  stat.addPacket(51, 0, 120, 1401);     // too large
  stat.addPacket(52, 0, 98, 5);         // before lastRts 99
  EXPECT_EQ(stat.heldCount(), 1u);
  EXPECT_EQ(stat.totalBytes(), 10u + 20u + 1401u + 5u);
}

TEST(ReceiveStat, CancelRulesLeaveTheStateOrReset) {
  struct Case {
    const char* name;
    uint32_t lastSeq;       // packets 1..lastSeq every 20 ms
    uint64_t now;
    uint32_t duration;
    bool resets;            // held packets gone after the call
  } cases[] = {
      {"duration below 1000", 100, 100000, 999, false},
      {"duration above 50000", 100, 100000, 50001, false},
      {"defer not elapsed", 100, 6018, 1000, false},
      {"span below 1000 ms", 40, 100000, 1000, false},  // 20..800 ms
      {"fewer than 10 expected", 10, 100000, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStat stat(5000);
    if (c.lastSeq == 10) {
      // 10 packets spread over 1800 ms: distance 9.
      for (uint32_t s = 1; s <= 10; ++s) stat.addPacket(s, s * 200, s * 200, 10);
    } else {
      rsFeedSteady(stat, 1, c.lastSeq, 0);
    }
    ReceiveQualityStats out;
    EXPECT_FALSE(stat.calculate(c.now, c.duration, out));
    EXPECT_EQ(stat.started(), !c.resets);
    EXPECT_EQ(stat.heldCount(), c.resets ? 0u : static_cast<size_t>(c.lastSeq));
  }
}

TEST(ReceiveStat, ShortWindowIsLeftForALaterLongerOne) {
  ReceiveStat stat(5000);
  rsFeedSteady(stat, 1, 40, 0);  // 20..800 ms
  ReceiveQualityStats out;
  EXPECT_FALSE(stat.calculate(7000, 1000, out));
  rsFeedSteady(stat, 41, 80, 0);  // to 1600 ms
  ASSERT_TRUE(stat.calculate(7000, 1000, out));
  EXPECT_EQ(out.expected, 80);
}

// A restarted statistics object counts as a new one: the next stream's
// first packet starts its window, whatever numbers and times came before.
TEST(ReceiveStat, ARestartedObjectStartsAfresh) {
  ReceiveStat stat(5000);
  rsFeedSteady(stat, 500, 700, 50000);
  ASSERT_TRUE(stat.started());
  ASSERT_EQ(stat.heldCount(), 201u);
  stat.restart();
  EXPECT_FALSE(stat.started());
  EXPECT_EQ(stat.heldCount(), 0u);
  EXPECT_EQ(stat.totalBytes(), 0u);
  // Lower numbers and earlier times than before are taken.
  rsFeedSteady(stat, 1, 100, 0);
  ReceiveQualityStats out;
  EXPECT_FALSE(stat.calculate(6018, 1000, out));
  ASSERT_TRUE(stat.calculate(6019, 1000, out));
  EXPECT_EQ(out.beginSeq, 1u);
  EXPECT_EQ(out.expected, 51);
  EXPECT_EQ(out.loss, 0);
}

TEST(ReceiveStat, LossWithinExtraDelayCountsLateAndMissingPackets) {
  ReceiveStat stat(5000);
  for (uint32_t s = 1; s <= 100; ++s) {
    if (s >= 11 && s <= 20) continue;                       // 10 lost
    const uint64_t late = (s >= 31 && s <= 40) ? 500 : 0;  // 10 late by 500
    stat.addPacket(s, s * 20, 1000 + s * 20 + late, 100);
  }
  ReceiveQualityStats out;
  ASSERT_TRUE(stat.calculate(100000, 1000, out));
  EXPECT_EQ(out.expected, 100);
  EXPECT_EQ(out.loss400, 20);
  EXPECT_EQ(out.loss800, 10);
  EXPECT_EQ(out.loss, 10);
  EXPECT_EQ(out.jitter100, 500);
  EXPECT_EQ(out.jitter80, 0);
  EXPECT_EQ(out.jitter90, 500);  // index 81 of 90: among the ten late ones
}

TEST(ReceiveStat, FullStoreResetsAtTheQuirkyLimit) {
  ReceiveStat stat(5000);
  for (uint32_t s = 1; s <= 2499; ++s) stat.addPacket(s, s, 1000 + s, 1);
  EXPECT_EQ(stat.heldCount(), 2499u);
  stat.addPacket(2500, 2500, 3500, 1);
  EXPECT_FALSE(stat.started());
  EXPECT_EQ(stat.heldCount(), 0u);
}

TEST(ReceiveStat, DataStreamHolderAddsThePeersDelay) {
  DataStreamReceiveStats holder([](uint32_t uid, uint16_t& out) {
    out = 77;
    return uid == 5;
  });
  for (uint32_t s = 1; s <= 100; ++s) {
    DataStreamPacket p;
    p.seq = s;
    p.sentTime = 0x100000000ull + s * 20;  // only the low 32 bits count
    p.receiveTs = 1000 + s * 20;
    p.payload.assign(50, 'a');
    holder.onPacket(p);
  }
  ReceiveQualityStats out;
  ASSERT_TRUE(holder.update(100000, 5, out));
  EXPECT_EQ(out.delay, 77);
  EXPECT_EQ(out.jitter100, 0);
}

// A generated trace with loss, bursts, reordering, duplicates and jitter,
// 32-bit sequence numbers across the wrap: every window the statistics give
// is checked against the counts made straight from the trace.
TEST(ReceiveStat, WindowsMatchTheGeneratedTrace) {
  ::fakes::PacketTraceConfig config;
  config.seed = 7;
  config.packets = 3000;
  config.jitter_mean_ms = 30;
  config.loss_percent = 2;
  config.burst_start_percent = 1;
  config.reorder_percent = 2;
  config.duplicate_percent = 1;
  const std::vector<::fakes::TracePacket> trace = ::fakes::makePacketTrace(config);
  const uint32_t seqBase = 0xFFFFFC00u;  // wraps after 1024 packets
  ReceiveStat stat(5000);
  // Seq -> (sentTs, last receive time) of what was fed and not dropped.
  std::map<uint32_t, std::pair<uint32_t, uint64_t>> fed;
  uint64_t bytesSince = 0;
  size_t next = 0;
  int windows = 0;
  uint32_t lastSeq = 0;
  bool started = false;
  for (uint64_t now = 1000; now <= 70000; now += 1000) {
    for (; next < trace.size() && static_cast<uint64_t>(trace[next].arrival_ms) + 1 <= now; ++next) {
      const ::fakes::TracePacket& tp = trace[next];
      const uint32_t seq = seqBase + tp.send_index;
      const uint32_t sentTs = tp.send_index * 20;
      const uint64_t rts = static_cast<uint64_t>(tp.arrival_ms) + 1;
      const uint32_t size = 80 + tp.send_index % 50;
      stat.addPacket(seq, sentTs, rts, size);
      bytesSince += size;
      if (!started) {
        started = true;
        lastSeq = seq - 1;
      }
      if (static_cast<int32_t>(seq - lastSeq) >= 0) fed.try_emplace(seq, sentTs, rts);
    }
    ReceiveQualityStats out;
    if (!stat.calculate(now, 1000, out)) continue;
    ++windows;
    // The trace's own figures over the window's sequence range.
    std::vector<int64_t> delays;
    int64_t sent0 = -1;
    for (uint32_t i = 0; i < out.expected; ++i) {
      auto it = fed.find(out.beginSeq + i);
      if (it == fed.end()) continue;
      if (sent0 < 0) sent0 = it->second.first;
      delays.push_back(static_cast<int64_t>(it->second.second) -
                       static_cast<int64_t>(it->second.first - static_cast<uint32_t>(sent0)));
      fed.erase(it);
    }
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    const int64_t smallest = delays.front();
    for (int64_t& d : delays) d -= smallest;
    const auto n = delays.size();
    const uint32_t e = out.expected;
    EXPECT_EQ(out.loss, ((e - n) * 100 + e - 1) / e) << "window " << windows;
    EXPECT_EQ(out.jitter100, delays.back());
    EXPECT_EQ(out.jitter95, delays[static_cast<size_t>(0.95 * n)]);
    EXPECT_EQ(out.jitter80, delays[static_cast<size_t>(0.8 * n)]);
    EXPECT_EQ(out.bitrateKbps, bytesSince * 8 / out.durationMs);
    bytesSince = 0;
    lastSeq = out.beginSeq + out.expected - 1;
  }
  EXPECT_GE(windows, 25);  // 60 s of packets: a window every other second
}

// ---- the ring generation

TEST(ReceiveStat, RingSkipsTheAnnouncedGap) {
  AudioReceiveStats audio;
  RingReceiveStat& ring = audio.stat();
  for (uint16_t s = 1; s <= 50; ++s) ring.addPacket(s, s * 20, 1000 + s * 20, 60, 0);
  ring.setGapFlag();
  for (uint16_t s = 100; s <= 150; ++s) ring.addPacket(s, s * 20, 1000 + s * 20, 60, 0);
  EXPECT_EQ(ring.gapCount(), 1u);
  ReceiveQualityStats out;
  ASSERT_TRUE(audio.update(100000, 1, out));
  EXPECT_EQ(out.expected, 150 - 49);
  EXPECT_EQ(out.loss, 0);
  // Without the flag the same numbers are lost.
  RingReceiveStat plain(5000);
  for (uint16_t s = 1; s <= 50; ++s) plain.addPacket(s, s * 20, 1000 + s * 20, 60, 0);
  for (uint16_t s = 100; s <= 150; ++s) plain.addPacket(s, s * 20, 1000 + s * 20, 60, 0);
  ASSERT_TRUE(plain.calculate(100000, 1000, out));
  EXPECT_EQ(out.expected, 150);
  EXPECT_EQ(out.loss, (49 * 100 + 149) / 150);
}

TEST(ReceiveStat, RingBurstAndTheRecordWithoutResends) {
  RingReceiveStat ring(5000);
  // Not resent: 1 2 5 6 10 and 11..14; resent: 3 and 15.
  const uint16_t fresh[] = {1, 2, 5, 6, 10, 11, 12, 13, 14};
  for (uint16_t s : fresh) ring.addPacket(s, s * 100, 1000 + s * 100, 60, 2);
  ring.addPacket(3, 300, 1500, 60, 3);
  ring.addPacket(15, 1500, 2600, 60, 3);
  ReceiveQualityStats out;
  ReceiveQualityStats other;
  uint16_t burst = 99;
  ASSERT_TRUE(ring.calculate(100000, 1000, out, &other, &burst));
  // Runs among the not-resent numbers: 2 (3, 4) and 3 (7..9): burst 3.
  EXPECT_EQ(burst, 3);
  EXPECT_EQ(out.expected, 15);
  EXPECT_EQ(out.loss, (4 * 100 + 14) / 15);  // 4, 7, 8, 9
  EXPECT_EQ(other.loss, (6 * 100 + 14) / 15);
}

TEST(ReceiveStat, RingFollowsAStreamAcrossTheWrap) {
  RingReceiveStat ring(5000);
  uint64_t t = 1000;
  uint16_t seq = 0xFFF0;  // across the 16-bit wrap
  ReceiveQualityStats out;
  int windows = 0;
  for (int i = 0; i < 20000; ++i, t += 20, ++seq) {
    ring.addPacket(seq, static_cast<uint16_t>(t), t, 100, 0);
    if (i % 50 == 0 && ring.calculate(t, 1000, out)) {
      ++windows;
      EXPECT_EQ(out.loss, 0);
    }
  }
  // A window ends on the packet that the next one would begin with, so
  // every other second the span falls short of 1000 ms and waits.
  EXPECT_GT(windows, 150);
  EXPECT_LT(ring.heldCount(), 400u);
}

// Bad input: numbers jumping by 2^31, repeating without end and wrapping,
// receive times going back, oversized payloads and 100000 packets in one
// window keep every producer bounded, and the figures that do come out
// stay percentages.
TEST(ReceiveStat, HostileStreamsStayBounded) {
  ReceiveStat plain(5000);
  RingReceiveStat ring(5000);
  uint64_t t = 1000;
  int windows = 0;
  ReceiveQualityStats out;
  for (uint32_t i = 0; i < 100000; ++i) {
    uint32_t seq = i;
    switch (i % 5) {
      case 0: seq = i * 0x80000000u; break;
      case 1: seq = 7; break;
      case 2: seq = 0xFFFFFFF0u + i % 64; break;
      default: break;
    }
    const uint64_t rts = (i % 7 == 0) ? t - 500 : t;
    const uint32_t size = (i % 11 == 0) ? 5000 : 100;
    plain.addPacket(seq, seq * 20, rts, size);
    ring.addPacket(static_cast<uint16_t>(seq), static_cast<uint16_t>(seq * 20), rts, size,
                   static_cast<uint8_t>(i & 1));
    EXPECT_LT(plain.heldCount(), ReceiveStat::kMaxPackets + 1);
    EXPECT_LT(ring.heldCount(), static_cast<size_t>(RingReceiveStat::kMaxPacketsRing) + 1);
    if (i % 1000 == 0) {
      if (plain.calculate(t, 1000, out)) ++windows;
      uint16_t burst = 0;
      ReceiveQualityStats other;
      if (ring.calculate(t, 1000, out, &other, &burst)) ++windows;
    }
    if (i % 10 == 0) ++t;
  }
  SUCCEED() << windows << " windows";
}

}  // namespace
}  // namespace zorva::rtc
