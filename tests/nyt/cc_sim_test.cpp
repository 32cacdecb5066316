// The senders on the simulated dumbbell: 10 Mbit/s, 40 ms RTT, one
// bandwidth-delay product of buffer; with random loss; with a capacity step.
#include <gtest/gtest.h>

#include <cstdio>

#include "fakes/sim_cc_bench.h"

namespace zorva::nyt::sim {
namespace {

CcBenchResult CcRun(const CcBenchConfig& config, const char* name) {
  const CcBenchResult r = RunCcBench(config);
  std::printf("[%s] %s\n", name, r.ToString().c_str());
  return r;
}

TEST(CcSim, CubicAndRenoAloneFillTheBottleneck) {
  for (int type : {kCubicBytes, kRenoBytes}) {
    CcBenchConfig config;
    config.duration = 20000000;
    config.flows = {CcFlowConfig{}};
    config.flows[0].type = type;
    const CcBenchResult r = CcRun(config, SendAlgorithmTypeName(type));
    EXPECT_GE(r.utilisation, 0.9) << type;
    EXPECT_LE(r.utilisation, 1.01) << type;
    // The queue never holds more than its buffer (plus one packet).
    EXPECT_LE(r.queue_delay_p95, r.buffer_time + 1500) << type;
  }
}

TEST(CcSim, RandomLossKeepsTheSendersGoing) {
  for (int type : {kCubicBytes, kRenoBytes}) {
    CcBenchConfig config;
    config.duration = 20000000;
    config.loss = 0.01;
    config.flows = {CcFlowConfig{}};
    config.flows[0].type = type;
    const CcBenchResult r = CcRun(config, SendAlgorithmTypeName(type));
    EXPECT_GE(r.loss, 0.005);
    // A loss-driven sender cannot fill the link under 1% random loss, but
    // it must not collapse either.
    EXPECT_GT(r.utilisation, 0.5) << type;
    EXPECT_LE(r.queue_delay_p95, r.buffer_time + 1500) << type;
  }
}

TEST(CcSim, TwoCubicFlowsShareFairly) {
  CcBenchConfig config;
  config.flows = {CcFlowConfig{}, CcFlowConfig{}};
  config.flows[1].start_time = 2000000;
  const CcBenchResult r = CcRun(config, "2 x CubicBytes");
  EXPECT_GE(r.jain, 0.9);
  EXPECT_GE(r.utilisation, 0.9);
  EXPECT_LE(r.queue_delay_p95, r.buffer_time + 1500);
}

TEST(CcSim, CubicFollowsACapacityStep) {
  CcBenchConfig config;
  config.capacity_schedule = {{10000000, 5000000}, {20000000, 10000000}};
  config.flows = {CcFlowConfig{}};
  const CcBenchResult r = CcRun(config, "CubicBytes 10-5-10");
  ASSERT_EQ(r.convergence.size(), 2u);
  EXPECT_GE(r.convergence[0], 0);
  EXPECT_LE(r.convergence[0], 5000000);
  EXPECT_GE(r.convergence[1], 0);
  EXPECT_LE(r.convergence[1], 5000000);
  EXPECT_GE(r.utilisation, 0.9);
  // The same buffer holds twice the time at half the capacity.
  EXPECT_LE(r.queue_delay_p95, 2 * r.buffer_time + 2500);
}

TEST(CcSim, ZorvaFollowsStepsInsideItsBitrateRange) {
  CcBenchConfig config;
  config.bottleneck_bps = 500000;
  config.queue_bytes = 30000;  // 480 ms at 500 kbit/s, 960 ms at 250
  config.duration = 120000000;
  config.measure_from = 10000000;
  config.capacity_schedule = {{40000000, 250000}, {80000000, 500000}};
  CcFlowConfig flow;
  flow.type = kZorvaCC;
  flow.rate_source = true;
  flow.payload_bytes = 500;
  flow.application = ApplicationParams{Bandwidth::FromKBitsPerSecond(10), Bandwidth::FromKBitsPerSecond(600)};
  config.flows = {flow};
  const CcBenchResult r = CcRun(config, "ZorvaCC 500-250-500 kbit/s");
  // Over the last 10 s of each phase the flow delivers near the capacity
  // and its estimate stays near it.
  const struct {
    int from, to;
    double capacity;
  } phases[] = {{30, 40, 500000}, {70, 80, 250000}, {110, 120, 500000}};
  for (const auto& p : phases) {
    double sent = 0;
    for (int b = p.from; b < p.to; ++b) {
      sent += r.flows[0].delivered_bps[static_cast<size_t>(b)];
      const double estimate = r.flows[0].estimate_bps[static_cast<size_t>(b)];
      EXPECT_GE(estimate, 0.8 * p.capacity) << b;
      EXPECT_LE(estimate, 1.25 * p.capacity) << b;
    }
    sent /= (p.to - p.from);
    EXPECT_GE(sent, 0.8 * p.capacity) << p.from;
    EXPECT_LE(sent, 1.01 * p.capacity) << p.from;
  }
  ASSERT_EQ(r.convergence.size(), 2u);
  EXPECT_GE(r.convergence[0], 0);
  EXPECT_GE(r.convergence[1], 0);
  EXPECT_LE(r.convergence[1], 15000000);
  // Queueing stays within the buffer at the lowest capacity.
  EXPECT_LE(r.queue_delay_p95, int64_t{30000} * 8000000 / 250000);
}

}  // namespace
}  // namespace zorva::nyt::sim
