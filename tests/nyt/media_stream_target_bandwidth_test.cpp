#include <gtest/gtest.h>

#include <cstdint>

#include "nyt/media/client_target_bandwidth_algorithm.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

TEST(NytMedia, TargetWithoutEstimateIsTheFloor) {
  struct Case {
    int64_t fixed, min, max;
    int64_t floor;
  };
  const Case cases[] = {
      {300000, 0, ClientTargetBandwidthAlgorithm::kNoLimit, 300000},  // fresh
      {0, 0, 400000, 200000},                                         // half the maximum
      {0, 500000, 400000, 500000},                                    // raised to the minimum
      {0, 0, 1000000, 300000},                                        // half above the default
      {250000, 500000, 100000, 250000},                               // a fixed floor is never raised
  };
  for (const Case& c : cases) {
    ClientTargetBandwidthAlgorithm a;
    a.SetBitrateLimits(c.fixed, c.min, c.max);
    EXPECT_EQ(a.Update(10, 0, 1000000, 500), c.floor);
    EXPECT_EQ(a.Update(20, 1000000, 0, 500), c.floor);
    // Nothing changed: the first real update still sees a fresh state.
    EXPECT_EQ(a.smoothed_target(), 0);
  }
}

TEST(NytMedia, TargetScalesDownForAQueue) {
  ClientTargetBandwidthAlgorithm a;
  // 25000 bytes at 1 Mbit/s: 200 ms queued, smoothed to 100 ms, scale 0.9.
  EXPECT_EQ(a.Update(1000, 1000000, 1000000, 25000), 900000);
  EXPECT_EQ(a.smoothed_queuing_time_us(), 100000);
  EXPECT_EQ(a.smoothed_target(), 900000);
  // Same estimate and (smoothed) queue within 10 ms: no change of target.
  EXPECT_EQ(a.Update(1030, 1000000, 1000000, 13000), 900000);
  EXPECT_EQ(a.smoothed_queuing_time_us(), 102000);
}

TEST(NytMedia, TargetSlowSmoothingFollowsTheTarget) {
  ClientTargetBandwidthAlgorithm a;
  a.Update(1000, 1000000, 1000000, 0);  // 1 Mbit/s, no queue
  EXPECT_EQ(a.smoothed_target(), 1000000);
  a.Update(1200, 600000, 1000000, 0);  // change: 0.3 * 600000 + 0.7 * 1000000
  EXPECT_EQ(a.smoothed_target(), 880000);
  a.Update(1220, 600000, 1000000, 0);  // 20 ms later: too early
  EXPECT_EQ(a.smoothed_target(), 880000);
  a.Update(1221, 600000, 1000000, 0);  // 21 ms after the last smoothing
  EXPECT_EQ(a.smoothed_target(), 796000);
}

TEST(NytMedia, TargetScalingFactorAndTolerance) {
  testing::NytLogCapture log;
  ClientTargetBandwidthAlgorithm a;
  a.SetQueuingTimeScalingFactor(-1.0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(a.Update(1000, 1000000, 1000000, 25000), 900000);  // factor still 1.0

  ClientTargetBandwidthAlgorithm b;
  b.SetQueuingTimeScalingFactor(2.0);
  EXPECT_TRUE(log.Contains(1, "[NYT]Queuing time scaling factor set to 2"));
  EXPECT_EQ(b.Update(1000, 1000000, 1000000, 25000), 800000);

  ClientTargetBandwidthAlgorithm c;
  c.SetToleranceQueueTime(TimeDelta::FromMicroseconds(150000));
  EXPECT_TRUE(log.Contains(1, "[NYT]Tolerance queue time set to 150 ms"));
  EXPECT_EQ(c.Update(1000, 1000000, 1000000, 25000), 1000000);  // 100 ms is tolerated
}

TEST(NytMedia, TargetLeavesRoomForOtherTraffic) {
  ClientTargetBandwidthAlgorithm a;
  a.UpdateByteCounter(0, 4294000000u);
  a.UpdateByteCounter(900, 4294100000u);  // too soon: ignored
  EXPECT_EQ(a.other_traffic_rate(), 0);
  // 1000000 bytes in 1000 ms across the 32-bit wrap: 8 Mbit/s, rising at 0.1.
  a.UpdateByteCounter(1000, 32704u);
  EXPECT_EQ(a.other_traffic_rate(), 800000);
  EXPECT_EQ(a.Update(1000, 1000000, 1000000, 0), 200000);
  // Nothing more counted: falling at 0.4.
  a.UpdateByteCounter(2000, 32704u);
  EXPECT_EQ(a.other_traffic_rate(), 480000);
  // A target below the other traffic is returned unchanged.
  EXPECT_EQ(a.Update(2000, 400000, 1000000, 0), 400000);
  a.ResetAll();
  EXPECT_EQ(a.other_traffic_rate(), 0);
}

}  // namespace
}  // namespace zorva::nyt
