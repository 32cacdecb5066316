// Generation 0's NACK tracker: an entry becomes missing once the received
// packets are `nack_threshold_packets` past it, and a missing entry is
// requested while it is further from playout than the round-trip time.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_H

#include <memory>

#include "webrtc/modules/audio_coding/neteq/nack_tracker_base.h"

namespace webrtc::neteq0 {

class NackTracker : public neteq_shared::NackTrackerBase {
 public:
  static std::unique_ptr<NackTracker> Create(int nack_threshold_packets);

  void Reset() override;
  std::span<const uint16_t> GetNackList(int64_t round_trip_time_ms) override;

 protected:
  void OnNewerPacket(uint16_t sequence_number, uint32_t timestamp) override;

 private:
  explicit NackTracker(int nack_threshold_packets);

  const int nack_threshold_packets_;
  int samples_per_packet_ = 960;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_H
