// The audio receive stream as the engine adapter sees it, with the record
// it is configured from and the statistics it reports. Streams are made and
// destroyed only through their Call.
#ifndef ZP_WEBRTC_CALL_AUDIO_RECEIVE_STREAM_H
#define ZP_WEBRTC_CALL_AUDIO_RECEIVE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/api/rtp_parameters.h"
#include "webrtc/call/audio_send_stream.h"
#include "webrtc/modules/audio_coding/acm2/acm_receiver.h"
#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"
#include "webrtc/modules/audio_coding/neteq/neteq_statistics.h"

namespace webrtc {

class CallAudioState;
class RtpPayloadTransformer;
class Transport;

class AudioReceiveStream {
 public:
  struct Config {
    Config();
    Config(const Config&);
    Config& operator=(const Config&);
    ~Config();

    struct Rtp {
      uint32_t remote_ssrc = 0;
      uint32_t local_ssrc = 0;
      bool transport_cc = false;
      NackConfig nack;
      std::vector<RtpExtension> extensions;

      // "{remote_ssrc: .., local_ssrc: .., transport_cc: on|off, nack: {..},
      // extensions: [..]}"
      std::string ToString() const;
    };

    // Handed unchanged to the stream's jitter buffer. The engine adapter
    // sets a field only when its audio option or configuration key has a
    // value.
    struct JitterBuffer {
      uint64_t max_packets = 200;
      int max_target_delay_ms = 0;
      int limit_probability = 95;
      int lower_limit_probability = 97;
      int filter_target_loss = 6;
      int max_filter_window = 0;
      bool expired_peak_detector = false;
      bool peak_detector = true;
      bool voice_volume_level = false;
      bool individuality_delay = false;
      bool improve_burst = false;
      int max_mute_duration_ms = 3000;
      int low_burst_control_window_ms = 90000;
      int low_burst_control_platform_ms = 60000;
      int low_burst_peak_num_threshold = 2;
      int low_burst_trend_threshold = 30;
      int low_burst_peak_trend_increased_threshold = 20;
      int low_burst_overuse_limited_quantile = 98;
      int low_burst_comb_window_s = 300;
      int low_burst_max_jitter_limit_ms = 2000;
      int high_burst_control_window_ms = 180000;
      int high_burst_control_platform_ms = 120000;
      int high_burst_peak_num_threshold = 2;
      int high_burst_trend_threshold = 30;
      int high_burst_peak_trend_increased_threshold = 20;
      int high_burst_overuse_limited_quantile = 98;
      int high_burst_comb_window_s = 360;
      int high_burst_max_jitter_limit_ms = 2000;
      int acceleration_percent = 100;
      int deceleration_percent = 100;
      int max_exceed_time_ms = 500;
      int max_filter_dup_num = 3;
      bool fast_accelerate = false;
      bool target_level_optimization = false;
      int aqm_voice_threshold = 10;
      int dump_level = 0;
      std::string dump_file_name;
      int creator_value_1 = 0;
      bool creator_flag = false;
      int creator_value_2 = 500;
      int freeze_m = 2;
      int freeze_n = 2;
      int plc_mode = 0;
      int target_level_offset_ms = 85;
      int pre_dump = -1;
      int outlier_detector = 0;
      bool min_delay_step = false;
      bool stable_playout = false;
      int drop_window_threshold_ms = 500;
      int drop_distance_threshold_ms = 85;
      int prebuffer_window_threshold_ms = 1000;
      int prebuffer_distance_threshold_ms = 50;
      int max_packets_stable_playout = 400;
      int normal_recv_rate_ratio_threshold = 150;  // percent
    };

    // "{rtp: .., rtcp_send_transport: ..[, sync_group: ..]}"
    std::string ToString() const;

    Rtp rtp;
    Transport* rtcp_send_transport = nullptr;  // borrowed
    JitterBuffer jitter_buffer;
    std::string sync_group;
    std::map<int, SdpAudioFormat> decoder_map;
    std::shared_ptr<AudioDecoderFactory> decoder_factory;
    std::optional<AudioCodecPairId> codec_pair_id;
    // When set, used in place of the call's.
    std::shared_ptr<CallAudioState> audio_state;
    // Handed to the voice channel: its payload transformer and stream tag.
    RtpPayloadTransformer* payload_transformer = nullptr;
    int stream_tag = 0;
  };

  struct Stats {
    uint32_t remote_ssrc = 0;
    int stream_tag = 0;
    int64_t bytes_rcvd = 0;
    uint32_t packets_rcvd = 0;
    uint32_t packets_lost = 0;
    float fraction_lost = 0.0f;
    std::string codec_name;
    std::optional<int> codec_payload_type;
    uint32_t ext_seqnum = 0;
    uint32_t jitter_samples = 0;
    int32_t jitter_ms = -1;
    int64_t rtt_ms = 0;
    uint32_t jitter_buffer_ms = 0;
    uint32_t jitter_buffer_preferred_ms = 0;
    uint32_t delay_estimate_ms = 0;
    // Full range (0..32767), as every reader of the record takes it.
    int32_t audio_level = -1;
    // The output RMS meter's levels since the last statistics, 0..127 (127
    // at full scale, 0 at -127 dB and below).
    int32_t output_rms_level = 0;
    int32_t output_rms_peak_level = 0;
    double total_output_energy = 0.0;
    double total_output_duration = 0.0;
    // The jitter buffer's record as it reads it, and its Q14 rates as
    // fractions.
    NetEqNetworkStatistics network;
    float expand_rate = 0.0f;
    float speech_expand_rate = 0.0f;
    float preemptive_rate = 0.0f;
    float accelerate_rate = 0.0f;
    float secondary_decoded_rate = 0.0f;
    float secondary_discarded_rate = 0.0f;
    float mean_waiting_time_s = 0.0f;
    AudioDecodingCallStats decoding;
    int codec_rate = 0;
    int codec_sample_rate_hz = 0;
    int codec_channels = 0;
    int end_to_end_delay_ms = 0;
    int request_count = 0;
    bool buffer_state_flag = false;
  };

  virtual ~AudioReceiveStream() = default;

  virtual void Reconfigure(const Config& config) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual Stats GetLastStats() const = 0;
  // Starts a new report interval of the jitter buffer: its per-interval
  // values (rates, freezes, opinion score) are those since the last call.
  virtual Stats GetStats() = 0;
  // The counters as they are now, with the jitter buffer's record of the
  // last report interval; starts no new interval, so a second reader does
  // not take the interval from the stream's owner.
  virtual Stats PeekStats() { return GetLastStats(); }
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_AUDIO_RECEIVE_STREAM_H
