// The statistics sources the collector reads, one interface per kind, and the
// reading each hands back. Producers implement the interface of their kind and
// register with the statistics collector from creation to destruction. They
// sit at the common layer so that producers below the report library (the
// audio engine, its streams and tracks) can be sources too.
//
// Threading: a read runs on the collector's cycle thread (the main queue or
// the caller of an immediate collection) while the kind's registry lock is
// held; a source guards its own state with its own lock.
#ifndef ZP_COMMONS_STATS_STATS_SOURCES_H
#define ZP_COMMONS_STATS_STATS_SOURCES_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorva::stats {

// ---- readings ----------------------------------------------------------------------
// Counters are cumulative since the source started; the snapshot turns two
// consecutive readings into rates. A default-constructed reading is the
// "nothing counted yet" record a newly added source is compared with.

struct AudioSendStreamReading {
  uint32_t local_ssrc = 0;
  int64_t bytes_sent = 0;
  int32_t packets_sent = 0;
  int32_t packets_lost = 0;
  float fraction_lost = 0;
  int32_t ext_seqnum = 0;
  int32_t jitter_ms = -1;
  int64_t rtt_ms = -1;
  int32_t audio_level = 0;
  double total_input_energy = 0;
  double total_input_duration = 0;
  bool typing_noise_detected = false;
  std::optional<int32_t> codec_payload_type;
  std::string codec_name;
  int32_t audio_target_bitrate_kbps = 0;
  int64_t retransmitted_bytes = 0;
  std::array<int64_t, 6> packet_counters{};  // six cumulative packet counters
  int32_t further_value = 0;
  bool further_flag = false;
  // Audio network adaptor counters: bitrate, channel, dtx, fec, frame length
  // increase, frame length decrease.
  std::array<std::optional<int32_t>, 6> adaptor_actions{};
  std::optional<int32_t> uplink_packet_loss;
};

struct AudioReceiveStreamReading {
  uint32_t remote_ssrc = 0;
  int64_t bytes_rcvd = 0;
  int64_t packets_rcvd = 0;
  int64_t packets_lost = 0;
  float fraction_lost = 0;
  int32_t ext_seqnum = 0;
  int32_t jitter_ms = -1;
  int32_t jitter_buffer_ms = -1;
  int32_t jitter_buffer_preferred_ms = -1;
  std::array<int32_t, 4> further{};
  int32_t delay_estimate_ms = -1;
  int32_t audio_level = 0;
  double total_output_energy = 0;
  int64_t samples_received = 0;
  double total_output_duration = 0;
  int64_t concealed_samples = 0;
  int64_t concealment_events = 0;
  double jitter_buffer_delay_seconds = 0;
  // expand, speech expand, secondary decoded, secondary discarded, accelerate,
  // preemptive expand: fractions.
  std::array<float, 6> rates{};
  // Decoder calls: silence generator, jitter buffer, normal, concealment,
  // comfort noise, concealment with comfort noise, muted.
  std::array<int64_t, 7> decoding{};
  uint16_t frozen_cnt_80_ms = 0;
  uint16_t frozen_time_80_ms = 0;
  uint16_t frozen_cnt_200_ms = 0;
  uint16_t frozen_time_200_ms = 0;
  uint16_t mos_value = 0;
  int32_t e2e_delay_ms = 0;
  int32_t further_counter = 0;
};

struct ConnectionReading {
  uint32_t duration = 0;
  uint32_t txBytes = 0;
  uint32_t rxBytes = 0;
  uint16_t txKBitRate = 0;
  uint16_t rxKBitRate = 0;
  // tx video, rx video, rx audio, tx audio.
  std::array<uint16_t, 4> mediaKBitRates{};
  uint16_t lastmileDelay = 0;
  int32_t userCount = 0;
  int32_t connect_duration = -1;
  int32_t first_audio_duration = -1;
  int32_t first_video_duration = -1;
  int32_t first_video_key_frame = -1;
  uint64_t space_id = 0;
};

struct LocalAudioTrackReading {
  uint32_t source_id = 0;
  uint32_t buffered_pcm_data_list_size = 0;
  uint32_t missed_audio_frames = 0;
  uint32_t sent_audio_frames = 0;
  uint32_t pushed_audio_frames = 0;
  uint32_t dropped_audio_frames = 0;
  std::array<uint32_t, 2> further{};
  bool enabled = false;
};

// A remote track's own statistics record, copied as it is.
struct RemoteAudioTrackReading {
  uint32_t uid = 0;
  int32_t quality = 0;
  int32_t network_transport_delay = 0;
  int32_t jitter_buffer_delay = 0;
  int32_t audio_loss_rate = 0;
  int32_t num_channels = 0;
  int32_t received_sample_rate = 0;
  int32_t received_bitrate = 0;
  int32_t total_frozen_time = 0;
  int32_t frozen_rate = 0;
  uint64_t space_id = 0;
  // The user's receive stream, the speech level played for the user and
  // the user's playout volume.
  uint32_t ssrc = 0;
  int32_t audio_level = 0;
  int32_t playout_volume = 100;
};

// The state of an audio network transport's first send channel.
struct AudioNetworkTransportReading {
  int32_t channel_profile = 1;
  int32_t audio_profile = 0;
  int32_t audio_scenario = 0;
};

// A media engine call's bandwidth statistics.
struct MediaCallReading {
  int32_t send_bandwidth_bps = 0;
  int32_t max_padding_bitrate_bps = 0;
  int32_t recv_bandwidth_bps = 0;
  int64_t pacer_delay_ms = 0;
  int64_t rtt_ms = -1;
  std::array<int64_t, 2> further{};
  int64_t update_count = 0;
  bool probe = false;
  uint32_t delay_based_target_bitrate_bps = 0;
  bool recovered_from_overuse = false;
  bool was_in_alr = false;
  uint32_t acknowledged_bps = 0;
  uint64_t space_id = 0;
  std::vector<uint32_t> receive_ssrcs;
  std::vector<uint32_t> send_ssrcs;
};

// The audio state's local figures.
struct AudioStateReading {
  int32_t record_frequency_khz = 0;
  int32_t playback_frequency_khz = 0;
  int32_t output_route = -1;
  int32_t further_value = 0;
  uint64_t playback_mixed_total_delay = 0;
  uint64_t played_total_audio_frames = 0;
  int64_t recorded_audio_frames = 0;
  int64_t uplink_processing_audio_frames = 0;
  int64_t played_audio_frames = 0;
  int32_t uplink_processing_pickup_time = 0;
  int32_t downlink_processing_time = 0;
  int32_t uplink_processing_time = 0;
  std::array<int32_t, 2> further{};
  int32_t adm_recorded_mic1_signal_level = 0;
  int32_t adm_recorded_mic2_signal_level = 0;
  int32_t apm_algorithm_delay = 0;
  // What the audio diagnostics judge: the processing module's near-in,
  // near-out and far-in levels, or the smoothed uplink and playout levels
  // where it gives none, and the recording and playback volumes.
  int32_t near_in_level = 0;
  int32_t near_out_level = 0;
  int32_t far_in_level = 0;
  int32_t record_signal_volume = 0;
  int32_t playout_signal_volume = 0;
  std::optional<int32_t> adm_type;
  std::optional<float> echo_return_loss;
  std::optional<float> residual_echo_likelihood;
  std::optional<bool> voice_detected;
  std::set<uint64_t> space_ids;
};

// A call statistics object's call information: the call's identity and its
// counters, call-wide and per peer.
struct CallStatsReading {
  uint64_t space_id = 0;
  std::string call_id;
  uint32_t uid = 0;
  uint32_t connection_id = 0;
  uint64_t join_tick_ms = 0;
  uint32_t role_flags = 0;
  uint32_t network_flag = 0;
  std::map<uint32_t, int32_t> counters;
  std::map<uint32_t, std::map<uint32_t, int32_t>> peer_counters;
  // Per peer (uid 0: the local user): audio off, video off.
  std::map<uint32_t, std::pair<uint8_t, uint8_t>> peer_media_flags;
};

struct PlainTimingSample {
  int64_t time_ms = 0;
  int64_t first = 0;
  int64_t second = 0;
  int32_t value = 0;
};

// A packet timing collector's tables.
struct PacketTimingReading {
  uint64_t space_id = 0;
  std::map<int32_t, std::vector<std::array<int64_t, 3>>> three_value_groups;
  std::map<int32_t, std::vector<std::array<int64_t, 4>>> four_value_groups;
  std::map<uint32_t, std::vector<std::pair<uint32_t, int32_t>>> peer_counters;
  std::vector<PlainTimingSample> samples;
  std::array<int64_t, 2> further{};
};

// An audio device module's state; every field may be unknown.
struct AudioDeviceModuleReading {
  std::optional<uint32_t> value_a;
  std::optional<bool> flag_a;
  std::optional<uint32_t> value_b;
  std::optional<bool> flag_b;
  std::optional<int32_t> level;   // -50 when unknown
  std::optional<int32_t> figure;  // 0 when unknown
  std::array<std::optional<bool>, 4> switches{};
};

// ---- sources -----------------------------------------------------------------------

class IAudioSendStreamStatsSource {
 public:
  virtual ~IAudioSendStreamStatsSource() = default;
  virtual AudioSendStreamReading readAudioSendStreamStats() = 0;
};

class IAudioReceiveStreamStatsSource {
 public:
  virtual ~IAudioReceiveStreamStatsSource() = default;
  virtual AudioReceiveStreamReading readAudioReceiveStreamStats() = 0;
};

class ILocalAudioTrackStatsSource {
 public:
  virtual ~ILocalAudioTrackStatsSource() = default;
  virtual LocalAudioTrackReading readLocalAudioTrackStats() = 0;
};

class IRemoteAudioTrackStatsSource {
 public:
  virtual ~IRemoteAudioTrackStatsSource() = default;
  virtual RemoteAudioTrackReading readRemoteAudioTrackStats() = 0;
};

class IAudioNetworkTransportStatsSource {
 public:
  virtual ~IAudioNetworkTransportStatsSource() = default;
  virtual AudioNetworkTransportReading readAudioNetworkTransportState() = 0;
};

class IConnectionStatsSource {
 public:
  virtual ~IConnectionStatsSource() = default;
  virtual ConnectionReading readConnectionStats() = 0;
};

class IMediaCallStatsSource {
 public:
  virtual ~IMediaCallStatsSource() = default;
  virtual MediaCallReading readMediaCallStats() = 0;
};

class IAudioStateStatsSource {
 public:
  virtual ~IAudioStateStatsSource() = default;
  virtual AudioStateReading readAudioStateStats() = 0;
};

class ICallStatsSource {
 public:
  virtual ~ICallStatsSource() = default;
  virtual CallStatsReading readCallStats() = 0;
};

class IPacketTimingStatsSource {
 public:
  virtual ~IPacketTimingStatsSource() = default;
  virtual PacketTimingReading readPacketTimings() = 0;
};

class IAudioDeviceModuleStatsSource {
 public:
  virtual ~IAudioDeviceModuleStatsSource() = default;
  virtual AudioDeviceModuleReading readAudioDeviceModuleState() = 0;
};

// Kinds that are registered and counted but never read.
class IStatsExtension {
 public:
  virtual ~IStatsExtension() = default;
};
class IStatsDiagnosticsModule {
 public:
  virtual ~IStatsDiagnosticsModule() = default;
};
class IStatsProfiler {
 public:
  virtual ~IStatsProfiler() = default;
};

}  // namespace zorva::stats

#endif  // ZP_COMMONS_STATS_STATS_SOURCES_H
