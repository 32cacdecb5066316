// Generation 1's NACK tracker: every gap is listed at once, the loss rate is
// tracked, and an entry is requested while it is further from playout than
// the round-trip time or has waited less than the loss rate allows.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NACK_TRACKER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NACK_TRACKER_H

#include "webrtc/modules/audio_coding/neteq/nack_tracker_base.h"

namespace webrtc::neteq1 {

class NackTracker : public neteq_shared::NackTrackerBase {
 public:
  struct Config {
    double packet_loss_forget_factor = 0.996;
    int ms_per_loss_percent = 20;
    bool never_nack_multiple_times = false;
    bool require_valid_rtt = false;
    double max_loss_rate = 1.0;
  };

  NackTracker() : NackTracker(Config{}) {}
  explicit NackTracker(const Config& config) : config_(config) {}

  void Reset() override;
  std::span<const uint16_t> GetNackList(int64_t round_trip_time_ms) override;

  // Q30.
  uint32_t packet_loss_rate() const { return packet_loss_rate_; }

 protected:
  void OnNewerPacket(uint16_t sequence_number, uint32_t timestamp) override;

 private:
  const Config config_;
  uint32_t packet_loss_rate_ = 0;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NACK_TRACKER_H
