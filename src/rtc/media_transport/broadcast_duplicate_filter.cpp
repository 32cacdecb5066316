#include "rtc/media_transport/broadcast_duplicate_filter.h"

#include "base/log/log.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/seen_table.h"

namespace zorva::rtc {

int BroadcastDuplicateFilter::filter(const MediaPacket& packet) {
  const auto seq = static_cast<uint16_t>(packet.seq);
  auto [it, added] = seen_.try_emplace(seq, packet.receiveTs + hold_);
  return added ? 0 : 1;
}

void BroadcastDuplicateFilter::houseKeeping(uint64_t now, bool fullSweep) {
  sweepSeenTable(seen_, now, fullSweep);
}

}  // namespace zorva::rtc
