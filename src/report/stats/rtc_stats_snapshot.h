// One collection cycle's statistics: every registered source's pair of
// readings turned into rates per second over the 2000 ms period, deltas and
// copies, plus the process figures and the cycle's trigger.
//
// A snapshot is built on the collector's cycle thread and handed to the sinks
// read only; a sink keeps no reference into it after its callback returns.
#ifndef ZP_REPORT_STATS_RTC_STATS_SNAPSHOT_H
#define ZP_REPORT_STATS_RTC_STATS_SNAPSHOT_H

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "report/stats/stats_sources.h"

namespace zorva::report {

// ---- derivation rules (all over the 2000 ms period) --------------------------------
namespace stats_math {
// (cur − prev + 1) / 2, truncating toward zero: negative when the counter
// went backwards.
int64_t rate(int64_t prev, int64_t cur);
// The unsigned form: a counter that went backwards gives a large value.
uint32_t rateU32(uint32_t prev, uint32_t cur);
uint64_t rateU64(uint64_t prev, uint64_t cur);
// Bits per second of a byte counter: whole bytes per second times 8.
int64_t bps(int64_t prev, int64_t cur);
// (cur − prev + 1) / 250: kilobits per second of a byte counter.
int64_t kbps(int64_t prev, int64_t cur);
// The double-arithmetic rules; the result is clamped to the int32 range and
// NaN gives 0.
int32_t energy(double prev, double cur);
int32_t half(double prev, double cur);
int32_t percent(float cur);
int32_t hundredthsDelta(double prev, double cur);
// A quarter of the delta, rounded: frames per 20 ms from frames per 2000 ms.
int64_t per20ms(int64_t prev, int64_t cur);
// cur − prev in 32 bits, wrapping.
int32_t delta(int32_t prev, int32_t cur);
// Truncates toward zero into int32 with the int32 limits for values beyond
// them; NaN gives 0.
int32_t clampToInt32(double value);
int64_t clampToInt64(double value);
}  // namespace stats_math

// ---- snapshot records --------------------------------------------------------------

struct SystemInfo {
  uint32_t proc_cpu_cycles_mi = 0;
  uint32_t total_cpu_usage = 0;
  uint32_t total_physical_mem_mb = 0;  // never filled: guard divisions
  uint32_t free_physical_mem_mb = 0;
  uint32_t proc_virtual_mem_mb = 0;
  uint32_t proc_resident_mem_mb = 0;
  uint32_t i420_cache_usage_mb = 0;
};

struct BuilderInfo {
  int32_t send_bandwidth_bps = 0;
  int32_t max_padding_bitrate_bps = 0;
  int32_t recv_bandwidth_bps = 0;
  int32_t pacer_delay_ms = 0;
  int32_t rtt_ms = 0;
  std::array<int64_t, 2> further{};
  int64_t updated = 0;
  uint32_t probe = 0;
  uint32_t delay_based_target_bitrate_bps = 0;
  uint32_t recovered_from_overuse = 0;
  uint32_t was_in_alr = 0;
  uint32_t acknowledged_bps = 0;
  uint64_t space_id = 0;
  std::vector<uint32_t> receive_ssrcs;
  std::vector<uint32_t> send_ssrcs;
};

struct AudioSendStreamInfo {
  uint32_t local_ssrc = 0;
  int64_t bytes_sent = 0;
  int32_t packets_sent = 0;
  int32_t bitrate = 0;
  int32_t packets_lost = 0;
  int32_t fraction_lost = 0;
  int32_t ext_seqnum = 0;
  int32_t jitter_ms = 0;
  int32_t rtt_ms = 0;
  int32_t audio_level = 0;
  int32_t input_energy = 0;
  int32_t input_duration = 0;
  uint32_t typing_noise_detected = 0;
  int32_t codec_payload_type = 0;
  std::string codec_name;
  int32_t audio_target_bitrate_kbps = 0;
  int32_t retransmitted_kbps = 0;
  std::array<int32_t, 6> packet_rates{};
  int32_t further_value = 0;
  uint32_t further_flag = 0;
  int32_t bitrate_action = 0;
  int32_t channel_action = 0;
  int32_t dtx_action = 0;
  int32_t fec_action = 0;
  int32_t frame_length_increase = 0;
  int32_t frame_length_decrease = 0;
  int32_t uplink_packet_loss = 0;
};

struct AudioReceiveStreamInfo {
  uint64_t remote_ssrc = 0;
  int32_t bytes_rcvd = 0;
  int32_t packets_rcvd = 0;
  int32_t packets_lost = 0;
  int32_t fraction_lost = 0;
  int32_t ext_seqnum = 0;
  int32_t jitter_ms = 0;
  int32_t jitter_buffer_ms = 0;
  int32_t jitter_buffer_preferred_ms = 0;
  std::array<int32_t, 4> further{};
  int32_t delay_estimate_ms = 0;
  int32_t audio_level = 0;
  int32_t output_energy = 0;
  int32_t samples_received = 0;
  int32_t output_duration = 0;
  int32_t concealed_samples = 0;
  int32_t concealment_events = 0;
  int32_t jitter_buffer_delay_seconds = 0;
  int32_t expand_rate = 0;
  int32_t speech_expand_rate = 0;
  int32_t secondary_decoded_rate = 0;
  int32_t secondary_discarded_rate = 0;
  int32_t accelerate_rate = 0;
  int32_t preemptive_expand_rate = 0;
  // samples_received (silence generator calls), neteq, normal, plc, cng,
  // plc_cng, muted_output.
  std::array<int32_t, 7> decoding{};
  uint16_t frozen_cnt_80_ms = 0;
  uint16_t frozen_time_80_ms = 0;
  uint16_t frozen_cnt_200_ms = 0;
  uint16_t frozen_time_200_ms = 0;
  uint16_t mos_value = 0;
  int32_t e2e_delay_ms = 0;
  int32_t further_counter_delta = 0;
};

struct ConnectionStatsInfo {
  uint32_t duration = 0;
  uint32_t txBytes = 0;
  uint32_t rxBytes = 0;
  uint32_t txKBitRate = 0;
  uint32_t rxKBitRate = 0;
  uint32_t txAudioKBitRate = 0;
  uint32_t rxAudioKBitRate = 0;
  uint32_t txVideoKBitRate = 0;
  uint32_t rxVideoKBitRate = 0;
  uint32_t lastmileDelay = 0;
  int32_t userCount = 0;
  int32_t connect_duration = 0;
  int32_t first_audio_duration = 0;
  int32_t first_video_duration = 0;
  int32_t first_video_key_frame = 0;
  uint64_t space_id = 0;
};

struct LocalAudioTrackInfo {
  uint32_t source_id = 0;
  uint32_t buffered_pcm_data_list_size = 0;
  uint32_t missed_audio_frames = 0;
  uint32_t sent_audio_frames = 0;
  uint32_t pushed_audio_frames = 0;
  uint32_t dropped_audio_frames = 0;
  uint32_t zero_a = 0;
  std::array<uint32_t, 2> further{};
  bool enabled = false;
  uint32_t zero_b = 0;
};

struct AudioTransportInfo {
  int32_t record_frequency_khz = 0;
  int32_t playback_frequency_khz = 0;
  int32_t output_route = 0;
  int32_t further_value = 0;
  uint64_t playback_mixed_total_delay = 0;
  uint64_t played_total_audio_frames = 0;
  int64_t playback_mix_average_delay = 0;
  int64_t recorded_audio_frames_per_20ms = 0;
  int64_t uplink_processing_audio_frames_per_20ms = 0;
  int32_t uplink_processing_pickup_time = 0;
  int32_t downlink_processing_time = 0;
  int32_t uplink_processing_time = 0;
  int64_t played_audio_frames_per_20ms = 0;
  std::array<int32_t, 2> further{};
  int32_t channel_profile = 1;
  int32_t audio_profile = 0;
  int32_t audio_scenario = 0;
  int32_t adm_recorded_mic1_signal_level = 0;
  int32_t adm_recorded_mic2_signal_level = 0;
  int32_t apm_algorithm_delay = 0;
  int32_t adm_type = 0;
  float echo_return_loss = 0;
  float residual_echo_likelihood = 0;
  bool voice_detected = false;
  std::set<uint64_t> space_ids;
  // For the audio diagnostics (see the reading); recording: buffers were
  // recorded since the previous snapshot.
  int32_t near_in_level = 0;
  int32_t near_out_level = 0;
  int32_t far_in_level = 0;
  int32_t record_signal_volume = 0;
  int32_t playout_signal_volume = 0;
  bool recording = false;
};

struct AudioEngineState {
  uint32_t flags = 0;
  int32_t level = -50;
  int32_t figure = 0;
  std::array<bool, 4> switches{};
};

// Nobody registers a profiler here; the member stays empty.
struct DetailProfile {};

struct RtcStatsSnapshot {
  SystemInfo system;
  std::vector<BuilderInfo> builder_infos;
  std::vector<AudioSendStreamInfo> audio_send_streams;
  std::vector<AudioReceiveStreamInfo> audio_receive_streams;
  std::vector<ConnectionStatsInfo> connections;
  std::vector<LocalAudioTrackInfo> local_audio_tracks;
  std::vector<RemoteAudioTrackReading> remote_audio_tracks;
  std::vector<AudioTransportInfo> audio_transports;
  std::vector<DetailProfile> detail_profiles;
  std::vector<CallStatsReading> call_stats;
  std::vector<PacketTimingReading> packet_timings;
  std::vector<AudioEngineState> audio_engine_states;
  uint32_t data_version = 0;
  uint32_t report_cost_ms = 0;
  uint32_t collect_cost_ms = 0;
  bool triggered = false;
  uint32_t offline_uid = 0;
  uint64_t left_call = 0;
};

// ---- derivations: one entry from a source's (previous, current) ---------------------
BuilderInfo deriveBuilderInfo(const MediaCallReading& prev, const MediaCallReading& cur);
AudioSendStreamInfo deriveAudioSendStream(const AudioSendStreamReading& prev,
                                          const AudioSendStreamReading& cur);
AudioReceiveStreamInfo deriveAudioReceiveStream(const AudioReceiveStreamReading& prev,
                                                const AudioReceiveStreamReading& cur);
ConnectionStatsInfo deriveConnection(const ConnectionReading& prev, const ConnectionReading& cur);
LocalAudioTrackInfo deriveLocalAudioTrack(const LocalAudioTrackReading& prev,
                                          const LocalAudioTrackReading& cur);
// `transport` is the first audio network transport's current state, null
// when none is registered (then profile 1, 0, 0).
AudioTransportInfo deriveAudioTransport(const AudioStateReading& prev, const AudioStateReading& cur,
                                        const AudioNetworkTransportReading* transport);
AudioEngineState deriveAudioEngineState(const AudioDeviceModuleReading& cur);

}  // namespace zorva::report

#endif  // ZP_REPORT_STATS_RTC_STATS_SNAPSHOT_H
