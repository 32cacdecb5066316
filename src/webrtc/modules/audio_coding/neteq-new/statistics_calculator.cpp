#include "webrtc/modules/audio_coding/neteq-new/statistics_calculator.h"

#include "webrtc/voice_engine/metrics.h"

namespace webrtc::neteq1 {

void StatisticsCalculator::AcceleratedSamples(size_t num_samples) {
  AcceleratedSamplesImpl(num_samples);
  lifetime_.removed_samples_for_acceleration += num_samples;
  operations_and_state_.accelerate_samples += num_samples;
}

void StatisticsCalculator::JitterBufferDelay(size_t num_samples, uint64_t waiting_time_ms,
                                             uint64_t target_delay_ms) {
  lifetime_.jitter_buffer_delay_ms += waiting_time_ms * num_samples;
  lifetime_.jitter_buffer_emitted_count += num_samples;
  lifetime_.jitter_buffer_target_delay_ms += target_delay_ms * num_samples;
}

void StatisticsCalculator::LogDelayedPacketOutageEvent(int num_samples, int fs_hz) {
  const int duration_ms = fs_hz >= 1000 ? num_samples / (fs_hz / 1000) : 0;
  if (num_samples > 0) lifetime_.delayed_packet_outage_samples += static_cast<uint64_t>(num_samples);
  LogDelayedPacketOutage(duration_ms);
}

void StatisticsCalculator::FlushedPacketBuffer() {
  ++operations_and_state_.packet_buffer_flushes;
  buffer_full_counter_.RegisterSample();
}

void StatisticsCalculator::EndExpandEvent(int fs_hz) {
  if (fs_hz > 0) {
    const uint64_t event_samples = lifetime_.concealed_samples - concealed_samples_at_event_end_;
    const int duration_ms = static_cast<int>(event_samples * 1000 / static_cast<uint64_t>(fs_hz));
    if (duration_ms >= 150 && decoded_output_played_) {
      ++lifetime_.interruption_count;
      lifetime_.total_interruption_duration_ms += duration_ms;
      RtcHistogram::Add(
          RtcHistogramMap::GetCountsHistogram("WebRTC.Audio.AudioInterruptionMs", 150, 5000, 50),
          duration_ms);
    }
  }
  concealed_samples_at_event_end_ = lifetime_.concealed_samples;
}

}  // namespace webrtc::neteq1
