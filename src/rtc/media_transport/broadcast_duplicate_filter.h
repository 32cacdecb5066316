// Drops repeated broadcast packets of one remote user by their 16-bit
// sequence number. An entry lives until the packet's receive time + hold
// and goes at the first housekeeping pass that reaches it after that.
// Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_BROADCAST_DUPLICATE_FILTER_H
#define ZP_RTC_MEDIA_TRANSPORT_BROADCAST_DUPLICATE_FILTER_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace zorva::rtc {

struct MediaPacket;

class BroadcastDuplicateFilter {
 public:
  explicit BroadcastDuplicateFilter(uint32_t holdMs) : hold_(holdMs) {}
  // 1: a repeat, drop it; 0: pass.
  int filter(const MediaPacket& packet);
  void houseKeeping(uint64_t now, bool fullSweep);
  size_t size() const { return seen_.size(); }

 private:
  uint32_t hold_;
  std::unordered_map<uint16_t, uint64_t> seen_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_BROADCAST_DUPLICATE_FILTER_H
