// Link figures over a path's unacked packet map: at each statistics update
// the settled packets of the recent window become loss counts and ratios,
// loss bursts, and distributions of RTT samples, acknowledgement and loss
// verdict delays and the two one-way delays, stored in the path's record.
#ifndef ZP_NYT_NETWORK_LINK_STATS_H
#define ZP_NYT_NETWORK_LINK_STATS_H

#include <cstdint>

#include "nyt/network/windowed_filter.h"

namespace zorva::nyt {

struct PathStats;
class UnackedPacketMap;

// What the link statistics keep between updates: the windowed maximum of
// the combined peer ack and reverse delay (ms over µs times).
struct LinkStatsState {
  static constexpr int64_t kCombinedDelayWindow = 10000000;
  Int64WindowedMaxFilter combined_delay_max{kCombinedDelayWindow, 0};
};

// Walks `map` from the newest packet back over `window` µs, stopping
// earlier once `min_packets` settled packets were counted and the slot is
// `min_age` old (a `min_packets` of 0xFFFFFFFF never stops early), and
// writes the figures into `stats`. `previous` is the last snapshot, whose
// groups size the distributions. The recent loss figures count the settled
// packets younger than `min_age` alone.
void ComputeLinkStats(UnackedPacketMap& map, int64_t now, int64_t window, PathStats& stats, const PathStats& previous,
                      int64_t min_age, uint32_t min_packets, LinkStatsState& state);

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_LINK_STATS_H
