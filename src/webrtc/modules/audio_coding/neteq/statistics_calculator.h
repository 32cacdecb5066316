// Generation 0's statistics: also the largest buffered audio, the sequence
// numbers extracted, prebuffered, dropped and received counts, and outage
// durations in ms.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_H

#include <algorithm>

#include "webrtc/modules/audio_coding/neteq/statistics_calculator_base.h"

namespace webrtc::neteq0 {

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

  uint64_t ops_accelerate_samples() const { return ops_accelerate_samples_; }
  uint64_t ops_fast_accelerate_samples() const { return ops_fast_accelerate_samples_; }
  uint64_t packets_received() const { return packets_received_; }

 private:
  uint64_t ops_accelerate_samples_ = 0;
  uint64_t ops_fast_accelerate_samples_ = 0;
  uint64_t prebuffer_samples_ = 0;
  uint64_t dropped_samples_ = 0;
  uint64_t packets_received_ = 0;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_H
