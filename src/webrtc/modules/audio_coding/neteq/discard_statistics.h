// What the packet buffer tells the jitter buffer's statistics: packets it
// threw away and buffer flushes. Both generations' statistics take these
// notifications.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DISCARD_STATISTICS_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DISCARD_STATISTICS_H

#include <cstddef>

namespace webrtc::neteq_shared {

class DiscardStatistics {
 public:
  virtual ~DiscardStatistics() = default;
  // Primary packets discarded (duplicates, obsolete, flushed).
  virtual void PacketsDiscarded(size_t num_packets) = 0;
  // Secondary (codec-level redundant) packets discarded.
  virtual void SecondaryPacketsDiscarded(size_t num_packets) = 0;
  // The packet buffer emptied itself (generation 1 reports it).
  virtual void FlushedPacketBuffer() {}
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DISCARD_STATISTICS_H
