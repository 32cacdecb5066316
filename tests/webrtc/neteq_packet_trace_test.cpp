// The seeded packet-trace generator the jitter buffer's tests and benchmarks
// replay: deterministic, shaped as configured, and read back from its CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "fakes/packet_trace.h"

namespace {

bool sameTrace(const std::vector<fakes::TracePacket>& a, const std::vector<fakes::TracePacket>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.sequence_number == y.sequence_number && x.timestamp == y.timestamp &&
           x.arrival_ms == y.arrival_ms && x.send_index == y.send_index;
  });
}

fakes::PacketTraceConfig impairedConfig(uint32_t seed) {
  fakes::PacketTraceConfig config;
  config.seed = seed;
  config.packets = 5000;
  config.jitter_mean_ms = 30;
  config.loss_percent = 2;
  config.burst_start_percent = 1;
  config.burst_length = 4;
  config.reorder_percent = 5;
  config.duplicate_percent = 2;
  return config;
}

TEST(PacketTrace, SameSeedSameTraceOtherSeedOtherTrace) {
  const auto a = fakes::makePacketTrace(impairedConfig(7));
  EXPECT_TRUE(sameTrace(a, fakes::makePacketTrace(impairedConfig(7))));
  EXPECT_FALSE(sameTrace(a, fakes::makePacketTrace(impairedConfig(8))));
  // The first packets of this seed, pinned so that a change of the
  // generator (which would change every replayed trace) shows here.
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[0].sequence_number, 0xFF00);
  EXPECT_EQ(a[0].timestamp, 0xFFFF0000u);
}

// Losses, bursts, duplicates, reordering and the wraps, counted from the
// trace against the configured rates.
TEST(PacketTrace, ImpairmentsFollowTheConfiguration) {
  const auto config = impairedConfig(11);
  const auto trace = fakes::makePacketTrace(config);
  std::map<uint32_t, int> copies;
  size_t reordered = 0;
  uint32_t highest = 0;
  bool seq_wrapped = false;
  bool ts_wrapped = false;
  for (size_t i = 0; i < trace.size(); ++i) {
    const auto& p = trace[i];
    ++copies[p.send_index];
    EXPECT_EQ(p.sequence_number, static_cast<uint16_t>(config.first_sequence_number + p.send_index));
    EXPECT_EQ(p.timestamp, config.first_timestamp + p.send_index * 320u);
    if (i > 0) {
      EXPECT_GE(p.arrival_ms, trace[i - 1].arrival_ms);
      if (p.send_index < highest) ++reordered;
    }
    highest = std::max(highest, p.send_index);
    seq_wrapped |= p.sequence_number < 0x100;
    ts_wrapped |= p.timestamp < 0x10000;
  }
  EXPECT_TRUE(seq_wrapped);
  EXPECT_TRUE(ts_wrapped);
  const double lost = static_cast<double>(config.packets - copies.size()) / config.packets;
  // 2% random plus bursts of 4 started at 1%: about 6%.
  EXPECT_GT(lost, 0.04);
  EXPECT_LT(lost, 0.08);
  size_t bursts = 0;
  uint32_t previous = 0;
  for (const auto& [index, n] : copies) {
    if (index - previous > 3) ++bursts;  // three or more lost in a row
    previous = index;
  }
  EXPECT_GT(bursts, 20u);
  const size_t duplicates = trace.size() - copies.size();
  EXPECT_GT(duplicates, 50u);
  EXPECT_LT(duplicates, 160u);
  EXPECT_GT(reordered, 100u);  // held packets plus jitter-driven overtakes
}

// Gamma jitter of a 30 ms mean over a 40 ms base, and a step of 120 ms more.
TEST(PacketTrace, JitterMeanStepAndDrift) {
  fakes::PacketTraceConfig config;
  config.packets = 6000;
  config.jitter_mean_ms = 30;
  config.jitter_step_at = 3000;
  config.jitter_step_ms = 120;
  const auto trace = fakes::makePacketTrace(config);
  ASSERT_EQ(trace.size(), config.packets);
  double before = 0;
  double after = 0;
  for (const auto& p : trace) {
    const double delay = static_cast<double>(p.arrival_ms) - p.send_index * 20.0;
    EXPECT_GE(delay, config.base_delay_ms - 1);
    (p.send_index < 3000 ? before : after) += delay;
  }
  EXPECT_NEAR(before / 3000, 70.0, 2.5);
  EXPECT_NEAR(after / 3000, 190.0, 8.0);

  fakes::PacketTraceConfig drifting;
  drifting.packets = 50001;
  drifting.drift_ppm = 1000;  // the sender's 1000 s take 999 s here
  const auto fast = fakes::makePacketTrace(drifting);
  EXPECT_NEAR(static_cast<double>(fast.back().arrival_ms - fast.front().arrival_ms), 999000.0, 2.0);
}

TEST(PacketTrace, CsvRoundTripAndRefusals) {
  const auto trace = fakes::makePacketTrace(impairedConfig(3));
  const std::string csv = fakes::writePacketTraceCsv(trace);
  auto back = fakes::readPacketTraceCsv(csv);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(sameTrace(trace, *back));

  const std::string path = ::testing::TempDir() + "packet_trace_roundtrip.csv";
  ASSERT_TRUE(fakes::savePacketTrace(path, trace));
  auto loaded = fakes::loadPacketTrace(path);
  std::remove(path.c_str());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(sameTrace(trace, *loaded));
  EXPECT_FALSE(fakes::loadPacketTrace(path).has_value());

  const std::string header = "sequence_number,timestamp,arrival_ms,send_index\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"header only", header, true},
      {"crlf", header + "1,2,3,4\r\n", true},
      {"wrong header", "seq,ts,arrival\n1,2,3\n", false},
      {"short line", header + "1,2,3\n", false},
      {"sequence past 16 bits", header + "65536,2,3,4\n", false},
      {"negative timestamp", header + "1,-2,3,4\n", false},
      {"trailing junk", header + "1,2,3,4x\n", false},
      {"empty field", header + "1,,3,4\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fakes::readPacketTraceCsv(c.text).has_value(), c.ok) << c.name;
}

}  // namespace
