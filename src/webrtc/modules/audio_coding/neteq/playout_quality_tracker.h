// Follows how far ahead of playout packets arrive, which arrive late, which
// 10 ms output blocks were concealed while speech was audible, and the
// received bit rate; each statistics read fills the arrival fields (both
// generations) or also a MOS estimate, stall and freeze counts (generation
// 1), and starts a new window of at most 200 blocks (later blocks overwrite
// the last slot). No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PLAYOUT_QUALITY_TRACKER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PLAYOUT_QUALITY_TRACKER_H

#include <cstdint>
#include <set>

#include "webrtc/modules/audio_coding/neteq/neteq_statistics.h"
#include "base/seq_ring.h"

namespace webrtc::neteq_shared {

class PlayoutQualityTracker {
 public:
  static constexpr int kWindowBlocks = 200;

  // `voice_threshold` in units of 0.0001 of full scale; 0 counts every
  // decoded frame as audible.
  explicit PlayoutQualityTracker(int32_t voice_threshold);

  // Freeze unit and minimum run, taken when freeze_m >= 1 and freeze_n >= 0.
  void SetFreezeParameters(int32_t freeze_m, int32_t freeze_n);
  // One inserted packet: its lead over playout (less the codec-internal
  // comfort-noise blocks) in ms. Arrivals after a pause of more than 5 s,
  // or off by more than 5 s, only note the time.
  void UpdateArrival(uint32_t rtp_timestamp, uint32_t playout_timestamp, int fs_hz,
                     int64_t now_ms, int cng_blocks);
  // One decoded frame; returns whether it was audible.
  bool UpdateDecoded(const int16_t* samples, size_t num_samples, size_t payload_bytes,
                     uint8_t payload_type);
  void CountBlock(uint64_t current_buffer_samples);
  void MarkExpand(bool expand);
  void UpdateBlock(int fs_hz, size_t channels, bool is_rfc3389_cng, bool is_expand,
                   bool last_mode_stretched);
  void FillStatistics(NetEqNetworkStatistics* stats, int fs_hz, int packet_length_samples);
  void FillArrivalStatistics(NetEqNetworkStatistics* stats, int fs_hz, int packet_length_samples);
  void Reset();

  // The score a codec reaches without impairment; `wide` is 70 or more
  // audible (or voiced) blocks in the window. `low`, when given, tells a bit
  // rate too low for the codec. Shared by both generations' score.
  static float BaseScore(uint8_t payload_type, int32_t bit_rate, bool wide, bool* low = nullptr);

  int32_t bit_rate() const { return bit_rate_; }
  int32_t block_index() const { return block_index_; }

 private:
  bool Audible(const int16_t* samples, size_t num_samples) const;

  int32_t block_index_ = -1;
  int32_t audible_ = 0;
  uint8_t expand_history_[kWindowBlocks] = {};
  uint8_t stretched_history_[kWindowBlocks] = {};
  uint8_t audible_history_[kWindowBlocks] = {};
  int32_t stall_flags_[kWindowBlocks] = {};
  uint8_t payload_type_ = 122;
  uint64_t decoded_samples_ = 0;
  uint64_t payload_bytes_ = 0;
  uint64_t audible_samples_ = 0;
  uint64_t audible_bytes_ = 0;
  int32_t bit_rate_ = 48000;
  const int32_t voice_threshold_;
  uint16_t last_stall_run_ = 0;
  float loss_ratio_ = 0.0f;
  const float smoothing_ = 0.8f;
  int32_t freeze_m_ = 2;
  int32_t freeze_n_ = 2;
  ::zorva::base::SeqRing<int32_t> arrival_leads_;
  int32_t lead_sum_ = 0;
  int32_t mean_lead_ = 0;
  uint64_t max_buffer_ = 0;
  std::multiset<int32_t> late_arrivals_;
  int64_t last_arrival_time_ = 0;
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::PlayoutQualityTracker;
}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PLAYOUT_QUALITY_TRACKER_H
