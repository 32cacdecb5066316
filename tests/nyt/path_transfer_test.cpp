// A bulk transfer over one path through a SimNet bottleneck, on the
// millisecond clock the real host reports: the path keeps the bottleneck
// busy.
#include <gtest/gtest.h>

#include <cstdint>

#include "nyt/congestion/send_algorithm.h"
#include "path_rig.h"

namespace zorva::nyt::sim {
namespace {

struct PathBulkResult {
  bool done = false;
  int64_t elapsed = 0;  // µs
  double goodput = 0;   // bit/s of delivered payload
};

PathBulkResult PathRunBulk(bool millisecond_clock, double loss) {
  constexpr uint32_t kPayload = 1380;
  constexpr uint64_t kBytes = 10 * 1000 * 1000;
  PathRigOptions o;
  o.platform.millisecond_clock = millisecond_clock;
  o.link.delay = 15000;
  o.link.loss = loss;
  o.link.bottleneck_bps = 10000000;
  o.link.queue_bytes = 64 * 1024;
  o.config.congestion_control_type = kCubicBytes;
  o.config.max_packet_size = 1452;
  o.initial_rtt = 30000;
  PathRig rig(o);
  uint64_t queued = 0;
  uint32_t next = 1;
  size_t lost_seen = 0;
  auto pump = [&](Path* path, int64_t now) {
    const std::vector<StreamFrame>& lost = rig.recorder_a.lost_frames;
    while (lost_seen < lost.size()) {
      if (!path->SendStreamFrame(now, lost[lost_seen], false)) return;
      ++lost_seen;
    }
    while (queued < kBytes) {
      if (!path->SendStreamFrame(now, PathRig::Frame(next, kPayload), false)) return;
      ++next;
      queued += kPayload;
    }
  };
  rig.recorder_a.on_can_write = pump;
  const int64_t start = rig.now();
  pump(rig.a(), rig.now());
  PathBulkResult result;
  result.done = rig.platform().RunUntil(
      [&] { return rig.recorder_a.acked_payload >= kBytes; },
      start + 60000000);
  result.elapsed = rig.now() - start;
  result.goodput = result.elapsed > 0 ? static_cast<double>(rig.recorder_a.acked_payload) * 8e6 / static_cast<double>(result.elapsed) : 0;
  return result;
}

TEST(NytPath, BulkTransferKeepsTheBottleneckBusyOnTheMillisecondClock) {
  const PathBulkResult r = PathRunBulk(true, 0);
  ASSERT_TRUE(r.done) << "elapsed " << r.elapsed;
  EXPECT_GE(r.goodput, 0.9 * 10000000) << "elapsed " << r.elapsed << " µs";
}

}  // namespace
}  // namespace zorva::nyt::sim
