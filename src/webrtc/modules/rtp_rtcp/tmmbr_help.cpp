/*
 * Reduces a list of bitrate limits to the ones that actually constrain a sender, and answers small
 * queries on such lists. BoundingSetOf treats each item as a falling line, bitrate minus overhead
 * times packet rate, and keeps the lines that form the lower edge. It drops zero bitrates, sorts
 * by overhead, thins to one item per overhead, then walks upward with a stack of accepted lines.
 * CompactNtpToMs is independent of the sets.
 */
#include "webrtc/modules/rtp_rtcp/tmmbr_help.h"

#include <algorithm>
#include <cfloat>
#include <limits>

namespace webrtc {
namespace {

struct TmmbrBoundingEntry {
  rtcp::TmmbItem item;
  float intersection;     // packet rate where this line meets the previous one
  float max_packet_rate;  // bitrate / overhead
};

float TmmbrMaxPacketRate(const rtcp::TmmbItem& item) {
  if (item.packet_overhead() == 0) return FLT_MAX;
  return static_cast<float>(item.bitrate_bps()) / static_cast<float>(item.packet_overhead());
}

}  // namespace

std::vector<rtcp::TmmbItem> BoundingSetOf(std::vector<rtcp::TmmbItem> candidates) {
  std::erase_if(candidates, [](const rtcp::TmmbItem& item) { return item.bitrate_bps() == 0; });
  if (candidates.size() < 2) return candidates;

  std::stable_sort(candidates.begin(), candidates.end(), [](const rtcp::TmmbItem& a, const rtcp::TmmbItem& b) {
    return a.packet_overhead() < b.packet_overhead();
  });
  // One candidate per overhead: the lowest bitrate, the first among equals.
  std::vector<rtcp::TmmbItem> remaining;
  remaining.reserve(candidates.size());
  for (const rtcp::TmmbItem& item : candidates) {
    if (!remaining.empty() && remaining.back().packet_overhead() == item.packet_overhead()) {
      if (item.bitrate_bps() < remaining.back().bitrate_bps()) remaining.back() = item;
      continue;
    }
    remaining.push_back(item);
  }
  // The lowest bitrate starts the set; among equals the one of the largest
  // overhead.
  size_t first = 0;
  for (size_t i = 1; i < remaining.size(); ++i) {
    if (remaining[i].bitrate_bps() <= remaining[first].bitrate_bps()) first = i;
  }
  // Used as a stack, with both overhead and crossing rate rising from bottom to top. For example,
  // 100000 with overhead 40 starts; 120000 with overhead 60 crosses it at 20000 / 20 = 1000 and is
  // pushed. Then 130000 with overhead 80 meets the second at 500, which pops it, and meets the
  // first at 30000 / 40 = 750, so the first and third remain.
  std::vector<TmmbrBoundingEntry> bounding;
  bounding.push_back(TmmbrBoundingEntry{remaining[first], 0.0f, TmmbrMaxPacketRate(remaining[first])});
  // Candidates of a lower overhead than the first lie above it everywhere.
  for (size_t i = first + 1; i < remaining.size(); ++i) {
    const rtcp::TmmbItem& current = remaining[i];
    float packet_rate = 0.0f;
    for (;;) {
      const TmmbrBoundingEntry& last = bounding.back();
      // The bitrates become doubles before subtracting because the difference from a popped
      // candidate can be negative, which would wrap in uint64. The divisor is never 0: overheads
      // in remaining are distinct and ascending.
      packet_rate = static_cast<float>(static_cast<double>(current.bitrate_bps()) -
                                       static_cast<double>(last.item.bitrate_bps())) /
                    static_cast<float>(current.packet_overhead() - last.item.packet_overhead());
      // The first entry meets nothing (intersection 0) and stays.
      if (bounding.size() > 1 && last.intersection >= packet_rate) {
        bounding.pop_back();
        continue;
      }
      break;
    }
    // A line that crosses only where the last one has already fallen to zero limits nothing, so it
    // is dropped.
    if (packet_rate < bounding.back().max_packet_rate) {
      bounding.push_back(TmmbrBoundingEntry{current, packet_rate, TmmbrMaxPacketRate(current)});
    }
  }
  std::vector<rtcp::TmmbItem> result;
  result.reserve(bounding.size());
  for (const TmmbrBoundingEntry& entry : bounding) result.push_back(entry.item);
  return result;
}

uint64_t MinBitrateOf(const std::vector<rtcp::TmmbItem>& set) {
  uint64_t min_bitrate = std::numeric_limits<uint64_t>::max();
  for (const rtcp::TmmbItem& item : set) min_bitrate = std::min(min_bitrate, item.bitrate_bps());
  return min_bitrate;
}

bool ContainsSsrc(const std::vector<rtcp::TmmbItem>& set, uint32_t ssrc) {
  return std::any_of(set.begin(), set.end(), [ssrc](const rtcp::TmmbItem& item) { return item.ssrc() == ssrc; });
}

int64_t CompactNtpToMs(uint32_t compact_ntp_interval) {
  // At 32 the rounding below would give (32000 + 32768) >> 16 = 0; 33 is the first interval to
  // reach 1. One second, 65536, gives 1000.
  if (compact_ntp_interval > 0x80000000u || compact_ntp_interval <= 32) return 1;
  return (static_cast<int64_t>(compact_ntp_interval) * 1000 + 32768) >> 16;
}

}  // namespace webrtc
