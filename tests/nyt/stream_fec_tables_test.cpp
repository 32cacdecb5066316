// The adaptive-redundancy and delivery-estimate tables.
#include <gtest/gtest.h>

#include "fakes/sim_platform.h"
#include "nyt/network/path_stats.h"
#include "nyt/stream/fec_redundancy.h"

namespace zorva::nyt {
namespace {

// Records each pair of counts the controller applies, so a test can tell a repeated call from a
// changed result.
class FecTablesTarget : public FecCountsTarget {
 public:
  void SetSourceAndRepair(uint16_t source, uint16_t repair) override { applied.push_back({source, repair}); }
  std::vector<std::pair<uint16_t, uint16_t>> applied;
};

// Delays are in microseconds and loss is a fraction. cc_type 2 is the sender kind for which the
// controller computes redundancy; with 3 it switches off.
PathStats FecTablesStats(float loss, int64_t delay, int64_t reference) {
  PathStats stats;
  stats.cc_type = 2;
  stats.loss_rate = loss;
  stats.queue_delay_a_us = delay;
  stats.delay_reference_us = reference;
  stats.fec_off_figure = 0;
  return stats;
}

TEST(FecRedundancy, FourPercentLossGivesTwelveAsTwentyAndTwo) {
  FecTablesTarget target;
  FecRedundancyController controller(&target);
  const PathStats stats = FecTablesStats(0.04f, 10000, 100000);
  EXPECT_EQ(FecRedundancyController::CalcRedundancy(stats), 12);
  EXPECT_EQ(controller.Tick(stats, 1000000), 12);
  EXPECT_EQ(target.applied, (std::vector<std::pair<uint16_t, uint16_t>>{{20, 2}}));
  // The same figures 20000 later still return 12, but the target is not called a second time.
  EXPECT_EQ(controller.Tick(stats, 1020000), 12);
  EXPECT_EQ(target.applied.size(), 1u) << "unchanged redundancy is not applied again";
}

TEST(FecRedundancy, DelayAtEightyPercentOfTheReferenceSwitchesItOff) {
  FecTablesTarget target;
  FecRedundancyController controller(&target);
  EXPECT_EQ(controller.Tick(FecTablesStats(0.04f, 10000, 100000), 1000000), 12);
  // 79 ms is not yet 80 % of 100 ms; a change of 69 ms recalculates (cap 1).
  EXPECT_EQ(controller.Tick(FecTablesStats(0.04f, 80000, 100000), 1200000), 0);
  // 80000 is exactly 80 % of the reference 100000, which is enough to switch off. The source count
  // stays 20 and the repair count becomes 0.
  EXPECT_EQ(target.applied.back(), (std::pair<uint16_t, uint16_t>{20, 0}));
  // Back below, nothing recalculates: it stays 0.
  EXPECT_EQ(controller.Tick(FecTablesStats(0.04f, 79000, 100000), 1400000), 0);
}

TEST(FecRedundancy, InitialPathFiguresKeepItOffAndOtherSendersSwitchItOff) {
  FecTablesTarget target;
  FecRedundancyController controller(&target);
  PathStats initial;
  EXPECT_EQ(controller.Tick(initial, 1000000), 0);
  // Off because of the path figures is applied as 20 and 0, whereas off because of another sender
  // kind is applied as 1 and 0.
  EXPECT_EQ(target.applied, (std::vector<std::pair<uint16_t, uint16_t>>{{20, 0}}));
  FecRedundancyController other(&target);
  other.Tick(FecTablesStats(0.04f, 10000, 100000), 1000000);
  PathStats bbr = FecTablesStats(0.04f, 10000, 100000);
  bbr.cc_type = 3;
  EXPECT_EQ(other.Tick(bbr, 1100000), 0);
  EXPECT_EQ(target.applied.back(), (std::pair<uint16_t, uint16_t>{1, 0}));
}

TEST(FecRedundancy, RepairCountsAndTableCorners) {
  EXPECT_EQ(FecRedundancyController::RepairFor(0), 0);
  // 3 % of 20 is 0.6 and still yields one repair, while 12 % is 2.4 and yields 2, and 33 % is 6.6
  // and yields 6.
  EXPECT_EQ(FecRedundancyController::RepairFor(3), 1);
  EXPECT_EQ(FecRedundancyController::RepairFor(12), 2);
  EXPECT_EQ(FecRedundancyController::RepairFor(33), 6);
  EXPECT_EQ(RedundancyTable::Lookup(20, 200), 50);
  EXPECT_EQ(RedundancyTable::Lookup(20, 30), 33);
  EXPECT_EQ(RedundancyTable::Lookup(0, 0), 0);
  // A loss beyond 100 % has no row and gives no value, which differs from a valid entry of 0.
  EXPECT_EQ(RedundancyTable::Lookup(101, 0), std::nullopt);
  PathStats no_delay = FecTablesStats(0.2f, 500, 100000);
  EXPECT_EQ(FecRedundancyController::CalcRedundancy(no_delay), 0) << "a delay under 1 ms caps at 0";
}

TEST(FecDeliveryDelay, Table) {
  // The result is a table factor times the delay: 2 x 50000 = 100000. A k without a row, or a loss
  // of 0.04, gives 0.
  EXPECT_EQ(DeliveryDelayTable::Lookup(2, 0, 50000, 0.2f), 100000);
  EXPECT_EQ(DeliveryDelayTable::Lookup(6, 0, 50000, 0.2f), 0);
  EXPECT_EQ(DeliveryDelayTable::Lookup(2, 0, 50000, 0.04f), 0);
  EXPECT_EQ(DeliveryDelayTable::Lookup(3, 2, 10000, 0.1f), 20000) << "the first value of k 3, r 2 is 2";
  EXPECT_EQ(DeliveryDelayTable::Lookup(2, 7, 10000, 0.5f), 0) << "no r row";
}

TEST(FecSendRate, EstimatesFromOneSecondOfSamples) {
  sim::SimPlatform platform;
  SendRateEstimator estimator(platform.GetClock());
  // Before any sample there is no rate to divide by, and the estimate is a flat 100 whatever the
  // size.
  EXPECT_EQ(estimator.EstimateSendTime(1000000), 100);
  // 12500 bytes are 100000 bits, sent every 100000 microseconds, which makes 1000000 bits per
  // second.
  for (int i = 0; i < 8; ++i) estimator.OnBytesSent(12500, 1000000 + i * 100000);
  EXPECT_EQ(estimator.rate(), 1000000);
  EXPECT_EQ(estimator.EstimateSendTime(12500), 100000);
  // 250000 bytes are 2000000 bits and would take two seconds at this rate; the estimate is capped
  // at one second.
  EXPECT_EQ(estimator.EstimateSendTime(250000), 1000000);
}

}  // namespace
}  // namespace zorva::nyt
