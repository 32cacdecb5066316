// The senders on the simulated dumbbell: 10 Mbit/s, 40 ms RTT, one
// bandwidth-delay product of buffer; with random loss; with a capacity step.
// BBR also with a deep and a shallow buffer, under random loss the path
// classifies as such, against itself and against CUBIC.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "fakes/sim_cc_bench.h"
#include "nyt/congestion/bbr_sender.h"
#include "nyt/network/path_stats.h"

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

// ---- BBR ----------------------------------------------------------------------

constexpr uint32_t kBbrSimBdpBytes = 50000;  // 10 Mbit/s x 40 ms

CcBenchResult BbrSimRun(const CcBenchConfig& config, const char* name) {
  const CcBenchResult r = RunCcBench(config);
  std::printf("[%s] %s\n", name, r.ToString().c_str());
  return r;
}

CcFlowConfig BbrSimFlow() {
  CcFlowConfig flow;
  flow.type = kBBRv1;
  return flow;
}

// Stands in for the path's link statistics, which the bench does not run:
// every 500 ms it publishes the share of bytes the flow lost in the period
// as the period loss. The bench keeps the flow's statistics alive for the
// whole run, so the pointer stays valid.
struct BbrSimPeriodLoss {
  PathStats* stats = nullptr;
  int64_t period_start = 0;
  uint32_t acked_at_start = 0;
  uint32_t lost_at_start = 0;

  void Attach(CcFlowConfig& flow) {
    flow.setup_stats = [this](PathStats& s) { stats = &s; };
    flow.on_event = [this](int64_t elapsed, const SendAlgorithm& sender) {
      if (elapsed - period_start < 500000) return;
      const BandwidthSampler& sampler = static_cast<const BbrSender&>(sender).sampler();
      const uint32_t acked = sampler.total_bytes_acked() - acked_at_start;
      const uint32_t lost = sampler.total_bytes_lost() - lost_at_start;
      stats->period_loss_valid = acked + lost > 0;
      stats->period_loss_rate = acked + lost > 0 ? static_cast<float>(lost) / static_cast<float>(acked + lost) : 0;
      period_start = elapsed;
      acked_at_start = sampler.total_bytes_acked();
      lost_at_start = sampler.total_bytes_lost();
    };
  }
};

TEST(CcBbrSim, FillsTheLinkWithDeepAndShallowBuffers) {
  const struct {
    const char* name;
    uint32_t queue_bytes;
  } cases[] = {{"BBRv1 deep buffer", 10 * kBbrSimBdpBytes}, {"BBRv1 half-BDP buffer", kBbrSimBdpBytes / 2}};
  for (const auto& c : cases) {
    CcBenchConfig config;
    config.duration = 30000000;
    config.queue_bytes = c.queue_bytes;
    config.flows = {BbrSimFlow()};
    const CcBenchResult r = BbrSimRun(config, c.name);
    EXPECT_GE(r.utilisation, 0.9) << c.name;
    EXPECT_LE(r.utilisation, 1.01) << c.name;
    // The model keeps its queue below one bandwidth-delay product (40 ms).
    EXPECT_LT(r.queue_delay_p95, 40000) << c.name;
  }
}

TEST(CcBbrSim, ProbesTheRttAboutEveryTenSeconds) {
  std::vector<int64_t> entries;
  int32_t last_mode = -1;
  CcBenchConfig config;
  config.duration = 45000000;
  CcFlowConfig flow = BbrSimFlow();
  flow.on_event = [&](int64_t elapsed, const SendAlgorithm& s) {
    const int32_t mode = static_cast<const BbrSender&>(s).mode();
    if (mode == BbrSender::PROBE_RTT && last_mode != BbrSender::PROBE_RTT) entries.push_back(elapsed);
    last_mode = mode;
  };
  config.flows = {flow};
  const CcBenchResult r = BbrSimRun(config, "BBRv1 PROBE_RTT");
  std::printf("PROBE_RTT entered at (s):");
  for (int64_t t : entries) std::printf(" %.2f", t / 1e6);
  std::printf("\n");
  ASSERT_GE(entries.size(), 3u);
  ASSERT_LE(entries.size(), 5u);
  for (size_t i = 1; i < entries.size(); ++i) {
    const int64_t gap = entries[i] - entries[i - 1];
    EXPECT_GE(gap, 10000000) << i;
    EXPECT_LE(gap, 11000000) << i;
  }
  EXPECT_GE(r.utilisation, 0.9);
}

TEST(CcBbrSim, RandomLossClassifiedAsSuchKeepsTheRate) {
  CcBenchConfig config;
  config.duration = 30000000;
  config.loss = 0.01;
  // Deep enough that the queue never overflows: every loss is a random one,
  // as the class says.
  config.queue_bytes = 10 * kBbrSimBdpBytes;
  CcFlowConfig flow = BbrSimFlow();
  flow.setup_stats = [](PathStats& stats) {
    stats.loss_class = 2;
    stats.loss_class_2 = 2;
  };
  config.flows = {flow};
  const CcBenchResult r = BbrSimRun(config, "BBRv1 1% loss, class 2");
  EXPECT_GE(r.loss, 0.005);
  EXPECT_LE(r.loss, 0.02);
  // The delivered rate is what the lossy link lets through.
  EXPECT_GE(r.utilisation, 0.9 * (1 - config.loss));
  for (size_t b = 10; b < r.flows[0].estimate_bps.size(); ++b) {
    EXPECT_GE(r.flows[0].estimate_bps[b], 0.85 * 10000000) << b;
  }
}

TEST(CcBbrSim, FollowsACapacityStep) {
  CcBenchConfig config;
  config.capacity_schedule = {{10000000, 5000000}, {20000000, 10000000}};
  config.flows = {BbrSimFlow()};
  BbrSimPeriodLoss link;
  link.Attach(config.flows[0]);
  const CcBenchResult r = BbrSimRun(config, "BBRv1 10-5-10");
  std::printf("estimate (kbit/s) per second:");
  for (double e : r.flows[0].estimate_bps) std::printf(" %.0f", e / 1000);
  std::printf("\n");
  // The estimate follows the capacity within 3 s of each step.
  for (size_t b = 13; b < 20; ++b) {
    EXPECT_LE(r.flows[0].estimate_bps[b], 1.1 * 5000000) << b;
    EXPECT_GE(r.flows[0].estimate_bps[b], 0.8 * 5000000) << b;
  }
  for (size_t b = 23; b < 30; ++b) EXPECT_GE(r.flows[0].estimate_bps[b], 0.85 * 10000000) << b;
  ASSERT_EQ(r.convergence.size(), 2u);
  EXPECT_GE(r.convergence[0], 0);
  EXPECT_LE(r.convergence[0], 5000000);
  EXPECT_GE(r.convergence[1], 0);
  EXPECT_LE(r.convergence[1], 5000000);
  EXPECT_GE(r.utilisation, 0.9);
}

TEST(CcBbrSim, TwoFlowsShareFairly) {
  CcBenchConfig config;
  config.duration = 40000000;
  config.fairness_from = 20000000;
  config.flows = {BbrSimFlow(), BbrSimFlow()};
  config.flows[1].start_time = 2000000;
  BbrSimPeriodLoss links[2];
  links[0].Attach(config.flows[0]);
  links[1].Attach(config.flows[1]);
  const CcBenchResult r = BbrSimRun(config, "2 x BBRv1");
  EXPECT_GE(r.jain, 0.8);
  EXPECT_GE(r.utilisation, 0.9);
}

TEST(CcBbrSim, ShareAgainstCubicIsRecorded) {
  CcBenchConfig config;
  config.duration = 40000000;
  config.fairness_from = 20000000;
  CcFlowConfig cubic;
  cubic.type = kCubicBytes;
  config.flows = {BbrSimFlow(), cubic};
  BbrSimPeriodLoss link;
  link.Attach(config.flows[0]);
  const CcBenchResult r = BbrSimRun(config, "BBRv1 vs CubicBytes");
  double bbr = 0, other = 0;
  for (size_t b = 20; b < 40; ++b) {
    bbr += r.flows[0].delivered_bps[b];
    other += r.flows[1].delivered_bps[b];
  }
  std::printf("BBRv1 share against CubicBytes over 20-40 s: %.3f\n", bbr / (bbr + other));
  // Neither flow starves the other.
  EXPECT_GE(bbr / (bbr + other), 0.1);
  EXPECT_LE(bbr / (bbr + other), 0.9);
  EXPECT_GE(r.utilisation, 0.9);
}

// ---- delay-based senders ------------------------------------------------------

TEST(CcSim, CopaQueuesFarLessThanCubic) {
  int64_t p95[2] = {0, 0};
  const int types[2] = {kCopa, kCubicBytes};
  for (int i = 0; i < 2; ++i) {
    CcBenchConfig config;
    config.duration = 20000000;
    config.flows = {CcFlowConfig{}};
    config.flows[0].type = types[i];
    const CcBenchResult r = BbrSimRun(config, SendAlgorithmTypeName(types[i]));
    p95[i] = r.queue_delay_p95;
    if (types[i] == kCopa) {
      EXPECT_GE(r.utilisation, 0.7);
    }
  }
  EXPECT_LT(p95[0], p95[1] / 2);
}

TEST(CcSim, LedbatFillsTheLinkAloneAndYieldsToCubic) {
  CcBenchConfig alone;
  alone.duration = 20000000;
  alone.flows = {CcFlowConfig{}};
  alone.flows[0].type = kLEDBAT;
  const CcBenchResult a = BbrSimRun(alone, "LEDBAT alone");
  EXPECT_GE(a.utilisation, 0.9);

  CcBenchConfig shared;
  shared.duration = 30000000;
  shared.measure_from = 10000000;
  shared.flows = {CcFlowConfig{}, CcFlowConfig{}};
  shared.flows[0].type = kLEDBAT;
  shared.flows[1].type = kCubicBytes;
  shared.flows[1].start_time = 5000000;
  const CcBenchResult r = BbrSimRun(shared, "LEDBAT then CubicBytes");
  // Within a few seconds of CUBIC's start LEDBAT's share falls below 20 %.
  double ledbat = 0, total = 0;
  for (size_t b = 10; b < 30; ++b) {
    ledbat += r.flows[0].delivered_bps[b];
    total += r.flows[0].delivered_bps[b] + r.flows[1].delivered_bps[b];
  }
  size_t yielded = 0;
  while (yielded < 30 && r.flows[0].delivered_bps[yielded] >= 0.2 * 10000000) ++yielded;
  std::printf("LEDBAT share beside CubicBytes over 10-30 s: %.3f, below 20 %% from second %zu\n", ledbat / total,
              yielded);
  EXPECT_LT(ledbat / total, 0.2);
  // Bins from CUBIC's start (5 s): LEDBAT stays below a fifth of the link
  // from at most 6 s later on.
  for (size_t b = 11; b < 30; ++b) EXPECT_LT(r.flows[0].delivered_bps[b], 0.2 * 10000000) << b;
  EXPECT_GE(r.utilisation, 0.9);
}

}  // namespace
}  // namespace zorva::nyt::sim
