// Pins the bytes the ack builder puts on the wire, so that work on how it
// gets there cannot change what it sends. Seeded scenarios cover what a
// receiver's arrival queue looks like in practice: stale entries far below the
// packets to acknowledge, long absent stretches, negative (unknown) times at
// the front and in the middle, deltas that do not fit a byte, both orders,
// both bounds, the compact form and the 24-bit wrap; and runs of frames built
// the way the ack manager builds them (each frame's numbers then leave the
// queues). Every frame's bytes and sizes feed one digest captured from the
// builder before it was reworked; a few frames are also spelled out.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nyt/base/data_writer.h"
#include "nyt/protocol/ack_frame.h"

namespace zorva::nyt {
namespace {

using PinBytes = std::vector<uint8_t>;

struct AckPinDigest {
  uint64_t h = 1469598103934665603ull;
  void Mix(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  void Mix(const PinBytes& b) {
    Mix(b.size());
    for (uint8_t c : b) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
};

PinBytes ackPinWrite(const AckFrame& ack) {
  PinBytes out(4096);
  DataWriter w(out.data(), out.size());
  if (!ack.Write(w)) return {};
  out.resize(w.length());
  return out;
}

// Everything a caller can see of a built frame.
void ackPinMixFrame(AckPinDigest& d, const AckFrame& ack) {
  d.Mix(ack.Empty() ? 1 : 0);
  d.Mix(ack.SerializedLength());
  if (ack.Empty()) return;
  d.Mix(ack.packets().Min().raw());
  d.Mix(ack.packets().Max().raw());
  d.Mix(ack.timestamp_count());
  d.Mix(ack.is_compact() ? 1 : 0);
  d.Mix(static_cast<uint64_t>(ack.ack_delay().ToMicroseconds()));
  const PinBytes bytes = ackPinWrite(ack);
  d.Mix(bytes);
  EXPECT_EQ(bytes.size(), ack.SerializedLength());
}

struct AckPinScene {
  ReceivedPacketTimes times;
  PacketTimeQueue arrivals{-1};
  PacketNumberQueue packets;
  int64_t base_us = 0;
  int64_t now_us = 0;
};

// Arrivals from `start` on: a stale head, then a dense stretch whose present
// entries are also the packets to acknowledge (with holes of both kinds).
AckPinScene ackPinScene(std::mt19937& rng, uint32_t start) {
  AckPinScene s;
  s.base_us = static_cast<int64_t>(rng() % 5'000'000);
  int64_t t = s.base_us + static_cast<int64_t>(rng() % 3'000'000);
  PacketNumber n = PacketNumber::FromWire(start);
  const uint32_t staleCount = rng() % 4;
  for (uint32_t i = 0; i < staleCount; ++i) {
    const bool negative = rng() % 3 == 0;
    const int64_t value = negative ? -1 - static_cast<int64_t>(rng() % 5) : t;
    s.arrivals.Emplace(n, value);
    if (!negative) s.times.Record(n, value);
    n = n.Plus(1 + rng() % 700);
    t += static_cast<int64_t>(rng() % 400'000);
  }
  const uint32_t dense = 1 + rng() % 900;
  const uint32_t holeRate = rng() % 6;
  // Some receivers keep no times for the packets they acknowledge.
  const bool timesKept = rng() % 6 != 0;
  for (uint32_t i = 0; i < dense; ++i) {
    n = n.Next();
    // The scale is drawn before the step: in one expression the order of
    // the two draws would be the compiler's choice, and so the scenes.
    const uint32_t scale = rng() % 8 == 0 ? 300'000 : 4'000;
    t += static_cast<int64_t>(rng() % scale);
    if (holeRate != 0 && rng() % 10 < holeRate) {
      // Lost, or received without a usable time.
      if (rng() % 3 == 0) s.packets.Add(n);
      continue;
    }
    if (!timesKept) {
      s.packets.Add(n);
      continue;
    }
    if (rng() % 50 == 0) {
      s.arrivals.Emplace(n, -1);
      s.packets.Add(n);
      continue;
    }
    s.arrivals.Emplace(n, t);
    s.times.Record(n, t);
    if (rng() % 40 != 0) s.packets.Add(n);
  }
  // Sometimes arrivals run ahead of what is to be acknowledged.
  const uint32_t ahead = rng() % 3 == 0 ? rng() % 300 : 0;
  for (uint32_t i = 0; i < ahead; ++i) {
    n = n.Next();
    t += 2000;
    if (rng() % 2 == 0) s.arrivals.Emplace(n, t);
  }
  s.now_us = t + static_cast<int64_t>(rng() % 200'000);
  return s;
}

PacketNumber ackPinBound(std::mt19937& rng, const PacketNumberQueue& packets) {
  if (packets.Empty() || rng() % 3 == 0) return PacketNumber();
  const uint32_t span = packets.Max().Distance(packets.Min()) + 40;
  return packets.Min().Plus(0x1000000 - 20 + rng() % span);
}

uint32_t ackPinStart(std::mt19937& rng) {
  // Near the 24-bit wrap about a quarter of the time.
  return rng() % 4 == 0 ? 0xFFFFFF - rng() % 1500 : rng() % 0x1000000;
}

TEST(NytAckBuildPin, SingleFramesKeepTheirBytes) {
  std::mt19937 rng(20261215);
  AckPinDigest d;
  int nonEmpty = 0, compact = 0, withTimes = 0, blocksWithoutTimes = 0;
  for (int i = 0; i < 600; ++i) {
    AckPinScene s = ackPinScene(rng, ackPinStart(rng));
    const PacketNumber lower = ackPinBound(rng, s.packets);
    const PacketNumber upper = ackPinBound(rng, s.packets);
    const int order = static_cast<int>(rng() % 2);
    AckFrame ack;
    ack.Build(s.times, s.now_us, s.base_us, s.packets, s.arrivals, lower, upper, order);
    ackPinMixFrame(d, ack);
    if (ack.Empty()) continue;
    ++nonEmpty;
    if (ack.is_compact()) {
      ++compact;
    } else if (ack.timestamp_count() != 0) {
      ++withTimes;
    } else {
      ++blocksWithoutTimes;
    }
  }
  // The scenes reach every form: compact, blocks with and without times.
  EXPECT_GT(nonEmpty, 300);
  EXPECT_GT(compact, 20);
  EXPECT_GT(withTimes, 150);
  EXPECT_GT(blocksWithoutTimes, 20);
  EXPECT_EQ(d.h, 0x8102bb26c588997dull);
}

// Frames in a row as the ack manager sends them: each starts above the last
// one's largest, and each frame's numbers leave the arrival queue (the stale
// head stays, as it does in a long transfer).
TEST(NytAckBuildPin, FrameRunsKeepTheirBytes) {
  std::mt19937 rng(777);
  AckPinDigest d;
  int frames = 0;
  for (int i = 0; i < 150; ++i) {
    AckPinScene s = ackPinScene(rng, ackPinStart(rng));
    const int order = static_cast<int>(rng() % 2);
    PacketNumber next;
    for (int k = 0; k < 40 && !s.packets.Empty(); ++k) {
      if (next.IsInitialized() && next.IsNewerThan(s.packets.Max())) break;
      AckFrame ack;
      ack.Build(s.times, s.now_us, s.base_us, s.packets, s.arrivals, next, PacketNumber(), order);
      ackPinMixFrame(d, ack);
      if (ack.Empty()) break;
      ++frames;
      const PacketNumber low = ack.packets().Min();
      const PacketNumber end = ack.packets().Max().Next();
      next = end;
      if (!s.arrivals.Empty()) s.arrivals.RemoveRange(low, end);
      if (rng() % 2 == 0) s.packets.RemoveRange(low, end);
    }
  }
  EXPECT_GT(frames, 150);
  EXPECT_EQ(d.h, 0xc14d0269fed8c26dull);
}

// Two frames spelled out: a stale arrival far below limits the frame to the
// 255 numbers above it, and a frame whose queue runs ahead of the packets.
TEST(NytAckBuildPin, StaleHeadAndRunAheadFrames) {
  ReceivedPacketTimes times;
  PacketTimeQueue arrivals(-1);
  PacketNumberQueue packets;
  const auto pn = [](uint32_t v) { return PacketNumber::FromWire(v); };
  arrivals.Emplace(pn(100), 1'000'000);
  times.Record(pn(100), 1'000'000);
  for (uint32_t v = 2000; v < 2600; ++v) {
    const int64_t t = 2'000'000 + (v - 2000) * 500;
    arrivals.Emplace(pn(v), t);
    times.Record(pn(v), t);
    packets.Add(pn(v));
  }
  AckFrame ack;
  ack.Build(times, 2'400'000, 1'000'000, packets, arrivals, pn(2000), PacketNumber(), 1);
  EXPECT_EQ(ack.packets().Min(), pn(2000));
  EXPECT_EQ(ack.packets().Max(), pn(2255));
  PinBytes bytes = ackPinWrite(ack);
  ASSERT_GE(bytes.size(), 12u);
  std::string hex;
  for (size_t i = 0; i < 16 && i < bytes.size(); ++i) {
    static const char* kHex = "0123456789abcdef";
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 15];
  }
  EXPECT_EQ(bytes.size(), 525u);  // 255 pairs
  EXPECT_EQ(hex, "a041ffcf080067040000ff010001ff01");

  // Arrivals recorded past the largest to acknowledge.
  for (uint32_t v = 2600; v < 2700; ++v) arrivals.Emplace(pn(v), 2'400'000 + (v - 2600) * 100);
  AckFrame ahead;
  ahead.Build(times, 2'600'000, 1'000'000, packets, arrivals, pn(2400), PacketNumber(), 0);
  bytes = ackPinWrite(ahead);
  AckPinDigest d;
  d.Mix(bytes);
  EXPECT_EQ(ahead.packets().Max(), pn(2599));
  EXPECT_EQ(ahead.timestamp_count(), 199u);
  EXPECT_EQ(bytes.size(), 411u);
  EXPECT_EQ(d.h, 0x207eb4c03546e87bull);
}

}  // namespace
}  // namespace zorva::nyt
