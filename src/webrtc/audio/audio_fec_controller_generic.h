// The audio FEC controller driven by loss reports. See
// audio_fec_controller.h for the shared contract.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_GENERIC_H
#define ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_GENERIC_H

#include <cstdint>

#include "webrtc/audio/audio_fec_controller.h"

namespace webrtc {

// Keeps reports and averages between calls; the setters fill them and Update alone turns them into
// a decision.
class AudioFecControllerGeneric final : public AudioFecController {
 public:
  explicit AudioFecControllerGeneric(int frames_per_package_cap);

  // AudioFecController
  void OnAvailableBitrate(uint32_t target_bps, uint8_t peer_loss_byte, int64_t time_ms,
                          const NetworkParams& params) override;
  void OnLossReport(const AudioFecReport& report) override;
  void OnReceiverReport(const AudioFecReport& record) override;
  uint8_t ControllerKind() const override { return 0; }
  int Update() override;
  uint32_t TotalBitrateFor(uint32_t codec_bps, int n, int k) const override;
  uint32_t CodecBitrateFor(uint32_t total_bps, int n, int k) const override;

  int smoothed_uplink_loss_for_test() const { return smoothed_loss_; }
  int bad_history_for_test() const { return bad_history_; }

 private:
  // The constructor sets w[0] to -1 here, which makes the first OnLossReport copy its report into
  // previous_ as well.
  AudioFecReport current_;
  AudioFecReport previous_;
  // Running SmoothRate averages of w[3], w[5] and w[6], fed with positive values only.
  int avg_w3_ = 0;
  int avg_w5_ = 0;
  int avg_w6_ = 0;
  int bad_history_ = 0;  // bit 0 the latest report
  int smoothed_loss_ = 0;  // S
  // Averages the raw clamped loss, not smoothed_loss_, so the two can differ.
  int smoothed_loss_avg_ = 0;  // A
  // Update raises the codec rate only once more than hold_ms_ has passed since hold_start_ms_.
  int64_t hold_ms_ = 0;
  int64_t hold_start_ms_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_GENERIC_H
