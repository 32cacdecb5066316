// Generation 0's statistics: also the largest buffered audio, the sequence
// numbers extracted, prebuffered, dropped and received counts, and outage
// durations in ms.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_H

#include <algorithm>

#include "webrtc/modules/audio_coding/neteq/statistics_calculator_base.h"

namespace webrtc::neteq0 {

class DelayManager;

class StatisticsCalculator : public neteq_shared::StatisticsCalculatorBase {
 public:
  StatisticsCalculator() : StatisticsCalculatorBase(false) {}

  // Counters of the decision step's period to zero.
  void ResetMcu();
  void AcceleratedSamples(size_t num_samples, bool fast);
  void JitterBufferDelay(size_t num_samples, uint64_t waiting_time_ms) {
    lifetime_.jitter_buffer_delay_ms += waiting_time_ms * num_samples;
  }
  virtual void LogDelayedPacketOutageEvent(int outage_duration_ms) {
    LogDelayedPacketOutage(outage_duration_ms);
  }
  void UpdateMaxBufferedSamples(uint64_t samples) {
    max_buffered_samples_ = std::max(max_buffered_samples_, samples);
  }
  void NoteSequenceNumber(uint16_t sequence_number);
  void AddZeroSamples(uint64_t n) { added_zero_samples_ += n; }
  void AddPrebufferSamples(uint64_t n) { prebuffer_samples_ += n; }
  void AddDroppedSamples(uint64_t n) { dropped_samples_ += n; }
  void AddPacketsReceived(uint64_t n) { packets_received_ += n; }

  // One output block (10 ms) more; also moves the quality window on.
  void IncreaseCounter(size_t num_samples, int fs_hz);
  // Fills the record, including the quality window's freezes and opinion
  // score, and starts new periods.
  void GetNetworkStatistics(int fs_hz, size_t samples_per_packet, NetEqNetworkStatistics* stats);
  // The delay manager's part of the record: preferred and calculated
  // buffer sizes, peaks, clock drift and burst figures. Called before
  // GetNetworkStatistics; counts the burst peaks reported so far.
  static void PopulateDelayManagerStats(int ms_per_packet, DelayManager& delay_manager,
                                        NetEqNetworkStatistics* stats);

  // The quality window: per 10 ms block whether it was concealed and
  // whether it carried voice (and was time-stretched).
  void MarkExpandFrame(bool is_expand);
  void FinalizeFrameOperation(bool is_expand);
  // Comfort noise carries no voice; a block after a successful accelerate or
  // preemptive expand counts as stretched.
  static void ClassifyFrame(bool is_rfc3389_cng, bool last_mode_stretched, bool* voice,
                            bool* stretched);
  void MarkVoiceFrame(bool voice, bool stretched);
  void SetCodecInfo(uint8_t payload_type, int bitrate_bps) {
    codec_payload_type_ = payload_type;
    codec_bitrate_bps_ = bitrate_bps;
  }
  // The score a codec reaches without impairment; `wide` is 70 or more
  // voiced blocks in the window. `low` tells a bit rate too low for it.
  static float BaseScore(uint8_t payload_type, int bitrate_bps, bool wide, bool* low);

  uint64_t ops_accelerate_samples() const { return ops_accelerate_samples_; }
  uint64_t ops_fast_accelerate_samples() const { return ops_fast_accelerate_samples_; }
  uint64_t packets_received() const { return packets_received_; }
  uint64_t ops_preemptive_samples() const { return lifetime_.inserted_samples_for_deceleration; }
  uint64_t ops_expand_samples() const { return lifetime_.concealed_samples; }
  uint64_t dropped_samples() const { return dropped_samples_; }
  uint64_t prebuffer_samples() const { return prebuffer_samples_; }
  // Freeze unit and minimum run, in 10 ms blocks.
  void SetFreezeParameters(int freeze_m, int freeze_n) {
    freeze_m_ = freeze_m;
    freeze_n_ = freeze_n;
  }

 private:
  static constexpr int kQualityWindow = 200;
  void ReportQuality(NetEqNetworkStatistics* stats);

  uint16_t frame_index_ = 0xFFFF;
  uint8_t expand_flags_[kQualityWindow] = {};
  uint8_t voice_flags_[kQualityWindow] = {};
  uint8_t stretched_voice_flags_[kQualityWindow] = {};
  int16_t freeze_carry_frames_ = 0;
  bool window_ended_in_freeze_ = false;
  float loss_event_rate_ = 0.0f;
  const float smoothing_ = 0.8f;
  int freeze_m_ = 2;
  int freeze_n_ = 2;
  uint8_t codec_payload_type_ = 0;
  int codec_bitrate_bps_ = 0;
  uint64_t ops_accelerate_samples_ = 0;
  uint64_t ops_fast_accelerate_samples_ = 0;
  uint64_t prebuffer_samples_ = 0;
  uint64_t dropped_samples_ = 0;
  uint64_t packets_received_ = 0;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_H
