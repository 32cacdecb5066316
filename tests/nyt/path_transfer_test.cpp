// A bulk transfer over one path through a SimNet bottleneck, on the
// millisecond clock the real host reports: the path keeps the bottleneck
// busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "path_rig.h"

namespace zorva::nyt::sim {
namespace {

TEST(NytPath, BulkTransferKeepsTheBottleneckBusyOnTheMillisecondClock) {
  const PathBulkResult r = RunPathBulk(true, 0);
  ASSERT_TRUE(r.done) << "elapsed " << r.elapsed;
  EXPECT_GE(r.goodput, 0.9 * 10000000) << "elapsed " << r.elapsed << " µs";
}

// A sender without a bottleneck keeps the packets it tracks within the
// map's bound (here lowered to 100): new data waits while the oldest packet
// is unsettled and flows on as acknowledgements settle it. At the full bound
// this keeps a sender of millions of packets within the expiry time from
// spanning half the 24-bit number range, past which its newest numbers read
// as older than the least unacknowledged one.
TEST(NytPath, ABulkSenderTracksNoMorePacketsThanTheMapsBound) {
  constexpr size_t kBound = 100;
  PathRigOptions o;
  o.link.delay = 10000;
  PathRig rig(o);
  rig.a()->unacked_for_reinjection().SetMaxSlotsForTest(kBound);
  uint32_t id = 1;
  size_t most = 0;
  const int64_t end = rig.now() + 500000;
  while (rig.now() < end) {
    while (rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(id, 1000), false)) ++id;
    most = std::max(most, rig.a()->unacked().slot_count());
    rig.platform().RunFor(1000);
  }
  // Packets without data (acks, probes) may pass the bound by a few.
  EXPECT_LE(most, kBound + 4);
  EXPECT_EQ(kBound, rig.a()->unacked().max_slots());
  // About one bound of packets per 20 ms round trip got through.
  EXPECT_GT(rig.recorder_a.acked.size(), 15 * kBound);
  EXPECT_GE(rig.recorder_b.received.size(), rig.recorder_a.acked.size());
  EXPECT_EQ(Path::kActive, rig.a()->state());
}

}  // namespace
}  // namespace zorva::nyt::sim
