#include "webrtc/modules/rtp_rtcp/packet_loss_stats.h"

namespace webrtc {
namespace {

constexpr size_t kBufferSize = 100;
// A number this far below the newest one lies past a 16-bit wrap.
constexpr int kWrapDistance = 0x8000;
// Once the numbers after a wrap climb past this, the ones before it are
// settled and are moved to the historic counts.
constexpr uint16_t kWrappedPruneAbove = 0x4000;

}  // namespace

void PacketLossStats::AddLostPacket(uint16_t sequence_number) {
  if (!lost_.empty() && static_cast<int>(*lost_.rbegin()) - sequence_number > kWrapDistance) {
    wrapped_.insert(sequence_number);
  } else {
    lost_.insert(sequence_number);
  }
  if (lost_.size() + wrapped_.size() > kBufferSize ||
      (!wrapped_.empty() && *wrapped_.rbegin() > kWrappedPruneAbove)) {
    PruneBuffer();
  }
}

int32_t PacketLossStats::GetSingleLossCount() const { return ComputeCounts().single; }
int32_t PacketLossStats::GetMultipleLossEventCount() const { return ComputeCounts().events; }
int32_t PacketLossStats::GetMultipleLossPacketCount() const { return ComputeCounts().packets; }

PacketLossStats::Counts PacketLossStats::ComputeCounts() const {
  Counts counts = historic_;
  int32_t run = 0;
  uint16_t last = 0;
  auto close_run = [&counts, &run] {
    if (run == 1) {
      ++counts.single;
    } else if (run > 1) {
      ++counts.events;
      counts.packets += run;
    }
  };
  for (const std::set<uint16_t>* buffer : {&lost_, &wrapped_}) {
    for (const uint16_t n : *buffer) {
      if (run > 0 && n == static_cast<uint16_t>(last + 1)) {
        ++run;
      } else {
        close_run();
        run = 1;
      }
      last = n;
    }
  }
  close_run();
  return counts;
}

void PacketLossStats::PruneBuffer() {
  do {
    PruneOldestRun();
  } while (!wrapped_.empty() && *wrapped_.rbegin() > kWrappedPruneAbove);
}

void PacketLossStats::PruneOldestRun() {
  if (lost_.empty()) lost_.swap(wrapped_);
  if (lost_.empty()) return;
  uint16_t last = *lost_.begin();
  lost_.erase(lost_.begin());
  int32_t run = 1;
  for (;;) {
    // The run may go on across the wrap, into the numbers after it.
    if (lost_.empty()) lost_.swap(wrapped_);
    if (lost_.empty() || *lost_.begin() != static_cast<uint16_t>(last + 1)) break;
    last = *lost_.begin();
    lost_.erase(lost_.begin());
    ++run;
  }
  if (run == 1) {
    ++historic_.single;
  } else {
    ++historic_.events;
    historic_.packets += run;
  }
}

}  // namespace webrtc
