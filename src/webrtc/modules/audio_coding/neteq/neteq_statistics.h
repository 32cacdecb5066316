// The statistics records a jitter buffer reports: the network statistics
// (filled per read by the statistics calculator, the delay manager and the
// playout quality tracker) and the lifetime counters.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_STATISTICS_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_STATISTICS_H

#include <cstdint>

namespace webrtc {

// Plain records that carry jitter buffer figures to whoever reads them; there are no methods, and
// nothing here updates or checks a field. Default values matter: most fields start at 0, while
// those where 0 could be a real measurement start at a marker such as -1. The rates are
// fixed-point fractions, and the running totals use 64 bits.
struct NetEqNetworkStatistics {
  uint16_t current_buffer_size_ms = 0;
  uint16_t preferred_buffer_size_ms = 0;
  uint16_t jitter_peaks_found = 0;
  uint16_t calculated_buffer_size_ms = 0;
  // In Q14, 16384 stands for 1.0, so a rate of 1% is stored as about 164. The 16-bit field ends
  // just below 4.0.
  uint16_t packet_loss_rate = 0;        // Q14
  uint16_t expand_rate = 0;             // Q14
  uint16_t speech_expand_rate = 0;      // Q14
  uint16_t preemptive_rate = 0;         // Q14
  uint16_t accelerate_rate = 0;         // Q14
  uint16_t secondary_decoded_rate = 0;  // Q14
  uint16_t secondary_discarded_rate = 0;  // Q14
  // No wait can be negative, so -1 stays distinct from a measured wait of 0 ms.
  int32_t mean_waiting_time_ms = -1;
  int32_t median_waiting_time_ms = -1;
  int32_t min_waiting_time_ms = -1;
  int32_t max_waiting_time_ms = -1;
  uint16_t expand_frames_half = 0;
  uint64_t expanded_speech_samples = 0;
  uint64_t expanded_noise_samples = 0;
  int32_t fec_decoded_ms = -1;
  uint32_t timestamps_since_last_report = 0;
  int32_t clockdrift_ppm = 0;
  uint64_t added_zero_samples = 0;
  // 0xFFFF is also a valid 16-bit RTP sequence number, so the value alone does not prove that
  // nothing was recorded.
  uint16_t first_sequence_number = 0xFFFF;
  uint16_t last_sequence_number = 0xFFFF;
  int32_t mean_arrival_lead_ms = 0;
  uint16_t freeze_80ms_count = 0;
  uint16_t freeze_80ms_time_ms = 0;
  uint16_t freeze_200ms_count = 0;
  uint16_t freeze_200ms_time_ms = 0;
  uint16_t voice_expand_frames_half = 0;
  uint16_t mos_x100 = 0;
  int32_t max_late_ms = 0;
  int32_t late_packet_percent = 0;
  int32_t new_burst_peaks = 0;
  int32_t burst_target_ms = 0;
  uint16_t freeze_units = 0;
  uint16_t expand_frames = 0;
  uint16_t expand_runs = 0;
};

// Totals that only make sense as differences or ratios over time. A 32-bit count of samples at 48
// kHz would wrap after about 24.9 hours, which the 64-bit fields avoid.
struct NetEqLifetimeStatistics {
  uint64_t total_samples_received = 0;
  uint64_t concealed_samples = 0;
  uint64_t concealment_events = 0;
  uint64_t jitter_buffer_delay_ms = 0;
  uint64_t jitter_buffer_emitted_count = 0;
  uint64_t jitter_buffer_target_delay_ms = 0;
  uint64_t inserted_samples_for_deceleration = 0;
  uint64_t removed_samples_for_acceleration = 0;
  uint64_t silent_concealed_samples = 0;
  uint64_t fec_packets_received = 0;
  uint64_t fec_packets_discarded = 0;
  uint64_t delayed_packet_outage_samples = 0;
  uint64_t relative_packet_arrival_delay_ms = 0;
  uint64_t jitter_buffer_packets_received = 0;
  int32_t interruption_count = 0;
  // Signed 32-bit milliseconds, enough for about 24.8 days of summed interruptions.
  int32_t total_interruption_duration_ms = 0;
};

// Generation 1's operation counters and the state the jitter buffer sets.
struct NetEqOperationsAndState {
  uint64_t preemptive_samples = 0;
  uint64_t accelerate_samples = 0;
  uint64_t packet_buffer_flushes = 0;
  uint64_t discarded_primary_packets = 0;
  uint64_t last_waiting_time_ms = 0;
  uint64_t current_buffer_size_ms = 0;
  uint64_t current_frame_size_ms = 0;
  bool next_packet_available = false;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_STATISTICS_H
