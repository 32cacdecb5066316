// The whole send-side estimate in a closed loop over a simulated drop-tail
// bottleneck (1 Mbit/s, 50 ms each way, a 100 ms buffer): settling, steps of
// the capacity, random loss and start-up probing, on virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "fakes/bwe_feedback_loop.h"

namespace {

constexpr int64_t kBottleneckNoLimit = std::numeric_limits<int64_t>::max();

fakes::BweLoopOptions bottleneckOptions(uint32_t seed, int64_t capacity_bps = 1000000, double loss = 0) {
  fakes::BweLoopOptions o;
  o.seed = seed;
  o.capacity_bps = capacity_bps;
  o.loss = loss;
  return o;
}

void bottleneckPrint(const char* what, const fakes::BweLoopSummary& s, int64_t target) {
  std::printf("[BweBottleneck] %s: target %lld bps, utilisation %.2f, queueing p50 %.1f ms p95 %.1f ms, loss %.3f",
              what, static_cast<long long>(target), s.utilisation, s.queue_delay_p50_ms, s.queue_delay_p95_ms, s.loss);
  if (s.convergence_s) std::printf(", settled after %.2f s", *s.convergence_s);
  std::printf("\n");
}

TEST(BweBottleneck, SettlesFollowsAStepDownAndRecovers) {
  // Without random loss or jitter the run does not depend on the seed.
  fakes::BweFeedbackLoop loop(bottleneckOptions(1));
  loop.RunFor(20);
  const auto settling = loop.Summary(10, 20, 850000, 1050000);
  bottleneckPrint("1 Mbit/s, 10-20 s", settling, loop.TargetAt(20));
  // In the band by 20 s and staying there.
  EXPECT_TRUE(settling.convergence_s.has_value());
  EXPECT_GE(loop.TargetAt(20), 850000);
  EXPECT_LE(loop.TargetAt(20), 1050000);
  EXPECT_GT(settling.utilisation, 0.85);

  loop.SetCapacity(500000);
  loop.RunFor(10);
  const auto below = loop.FirstTimeWithin(20, 22, 0, 549999);
  ASSERT_TRUE(below.has_value());
  std::printf("[BweBottleneck] below 0.55 Mbit/s %.2f s after the step\n", *below - 20);
  const auto after_step = loop.Summary(25, 30);
  bottleneckPrint("0.5 Mbit/s, 25-30 s", after_step, loop.TargetAt(30));
  EXPECT_LT(after_step.queue_delay_p95_ms, 60);

  loop.SetCapacity(1000000);
  loop.RunFor(20);
  const auto recovered = loop.FirstTimeWithin(30, 50, 850001, kBottleneckNoLimit);
  bottleneckPrint("back at 1 Mbit/s, 30-50 s", loop.Summary(30, 50), loop.TargetAt(50));
  ASSERT_TRUE(recovered.has_value());
  std::printf("[BweBottleneck] above 0.85 Mbit/s %.2f s after the step back\n", *recovered - 30);
}

TEST(BweBottleneck, RandomLossBelowTheCutThresholdDoesNotCut) {
  fakes::BweFeedbackLoop loop(bottleneckOptions(3, 1000000, 0.05));
  loop.RunFor(20);
  const auto s = loop.Summary(10, 20);
  bottleneckPrint("5 % loss, 10-20 s", s, loop.TargetAt(20));
  EXPECT_GT(s.loss, 0.03);
  EXPECT_GE(loop.TargetAt(20), 800000);
}

TEST(BweBottleneck, StartUpProbesFindTheCapacity) {
  fakes::BweFeedbackLoop loop(bottleneckOptions(4, 2000000));  // starting at 300 kbit/s
  loop.RunFor(2);
  const auto lifted = loop.FirstTimeWithin(0, 2, 1500001, kBottleneckNoLimit);
  bottleneckPrint("2 Mbit/s from 300 kbit/s, 0-2 s", loop.Summary(0, 2), loop.TargetAt(2));
  ASSERT_TRUE(lifted.has_value());
  std::printf("[BweBottleneck] above 1.5 Mbit/s after %.2f s, %zu probe clusters\n", *lifted,
              loop.probe_clusters_sent());
  EXPECT_LE(*lifted, 2.0);
}

}  // namespace
