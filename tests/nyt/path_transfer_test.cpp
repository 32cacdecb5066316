// A bulk transfer over one path through a SimNet bottleneck, on the
// millisecond clock the real host reports: the path keeps the bottleneck
// busy.
#include <gtest/gtest.h>

#include <cstdint>

#include "path_rig.h"

namespace zorva::nyt::sim {
namespace {

TEST(NytPath, BulkTransferKeepsTheBottleneckBusyOnTheMillisecondClock) {
  const PathBulkResult r = RunPathBulk(true, 0);
  ASSERT_TRUE(r.done) << "elapsed " << r.elapsed;
  EXPECT_GE(r.goodput, 0.9 * 10000000) << "elapsed " << r.elapsed << " µs";
}

}  // namespace
}  // namespace zorva::nyt::sim
