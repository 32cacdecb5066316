// The universal-transport audio FEC controller and its peer-loss window.
// See audio_fec_controller.h for the shared contract.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_NYT_H
#define ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_NYT_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "webrtc/audio/audio_fec_controller.h"

namespace webrtc {

// The peers' loss bytes of the last 5 s, in arrival order. A sample older
// than the newest clears the window first. Keeps only what its two
// aggregations need (the newest, and a falling staircase for the maximum),
// at most 256 entries, so it never allocates.
class PeerLossWindowFilter {
 public:
  enum Kind : int { kMaximum = 1, kLatest = 2 };

  void Add(uint8_t loss_byte, int64_t time_ms);
  // The aggregate over the window; 0 when empty; an unknown kind logs and
  // gives 0.
  uint8_t Get(int kind) const;

 private:
  struct Sample {
    uint8_t value;
    int64_t time_ms;
  };
  static constexpr size_t kCap = 256;

  std::array<Sample, kCap> ring_{};
  size_t head_ = 0;
  size_t size_ = 0;
  Sample latest_{0, 0};
  bool any_ = false;
};

class AudioFecControllerNyt final : public AudioFecController {
 public:
  explicit AudioFecControllerNyt(int frames_per_package_cap);

  // AudioFecController
  void OnAvailableBitrate(uint32_t target_bps, uint8_t peer_loss_byte, int64_t time_ms,
                          const NetworkParams& params) override;
  void OnLossReport(const AudioFecReport& report) override;
  uint8_t ControllerKind() const override { return 1; }
  int Update() override;
  uint32_t TotalBitrateFor(uint32_t codec_bps, int n, int k) const override;
  uint32_t CodecBitrateFor(uint32_t total_bps, int n, int k) const override;

  int min_rtt_ms_for_test() const { return min_rtt_ms_; }
  int congestion_state_for_test() const { return congestion_state_; }
  bool packing_for_test() const { return packing_; }

 private:
  // The RTT state step of the mode flag; true while packing is on.
  bool RttStateStep(int64_t now);

  PeerLossWindowFilter peer_loss_filter_;
  uint8_t peer_loss_byte_ = 0;
  int64_t bandwidth_estimate_bps_ = -1;
  int current_rtt_ms_ = 0;
  int last_rtt_sample_ms_ = 0;
  int min_rtt_ms_ = 1000000;
  int loss_figure_ = 0;
  float loss_figure_avg_ = 0;
  int congestion_state_ = 1;  // 0 decreasing, 1 holding, 2 increasing
  int64_t next_increase_ms_ = -1;
  int64_t last_decrease_ms_ = 0;  // 0 = none
  bool packing_ = false;
  int64_t quiet_start_ms_ = 0;
  int64_t last_printed_codec_bps_ = -1;
  int64_t last_codec_change_ms_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_NYT_H
