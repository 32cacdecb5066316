// Generation 1's statistics: also interruptions, buffer flushes, operation
// counters and the jitter-buffer delay sums.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_STATISTICS_CALCULATOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_STATISTICS_CALCULATOR_H

#include "webrtc/modules/audio_coding/neteq/statistics_calculator_base.h"

namespace webrtc::neteq1 {

class StatisticsCalculator : public neteq_shared::StatisticsCalculatorBase {
 public:
  StatisticsCalculator() : StatisticsCalculatorBase(true) {}

  void AcceleratedSamples(size_t num_samples);
  void JitterBufferDelay(size_t num_samples, uint64_t waiting_time_ms, uint64_t target_delay_ms);
  virtual void RelativePacketArrivalDelay(size_t arrival_delay_ms) {
    lifetime_.relative_packet_arrival_delay_ms += arrival_delay_ms;
  }
  virtual void LogDelayedPacketOutageEvent(int num_samples, int fs_hz);
  void FlushedPacketBuffer() override;
  void DecodedOutputPlayed() { decoded_output_played_ = true; }
  // Ends a concealment event; one of 150 ms or more after output was played
  // counts as an interruption.
  void EndExpandEvent(int fs_hz);
  void JitterBufferPacketsReceived(size_t num_packets) {
    lifetime_.jitter_buffer_packets_received += num_packets;
  }
  NetEqOperationsAndState GetOperationsAndState() const { return operations_and_state_; }

 private:
  uint64_t concealed_samples_at_event_end_ = 0;
  bool decoded_output_played_ = false;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_STATISTICS_CALCULATOR_H
