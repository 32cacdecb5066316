// The jitter buffer's outer interface, common to both generations: it turns
// the RTP audio packets of one remote stream into one 10 ms frame per
// GetAudio call. Every operation takes the instance's lock for its whole
// body, so insertion (network path), output (playout path) and control
// (voice engine) may run on different threads. Operations a generation does
// not have answer the stub value its implementation documents.
#ifndef ZP_WEBRTC_API_NETEQ_NETEQ_H
#define ZP_WEBRTC_API_NETEQ_NETEQ_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/api/rtp_headers.h"
#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"
#include "webrtc/modules/audio_coding/neteq/neteq_statistics.h"
#include "webrtc/voice_engine/rent_a_codec.h"

namespace webrtc {

class AudioFrame;
struct RtcpStatistics;

// A registered decoder as the registration queries report it.
struct NetEqCodecInfo {
  int payload_type = 0;
  std::string name;  // at most 32 bytes
  int sample_rate_hz = 0;
  size_t num_channels = 1;
};

// The internal state record: what the replay dump and the voice engine read
// after each frame. The fields after `overlap_length` are generation 0's.
struct NetEqState {
  int32_t last_mode = 0;
  int32_t packets = 0;
  int32_t filtered_delay_ms = 0;
  int32_t current_delay_ms = 0;
  int32_t target_delay = 0;
  uint32_t stored_timestamp = 0;
  uint32_t sync_buffer_end_timestamp = 0;
  int32_t future_length = 0;
  int32_t overlap_length = 0;
  int32_t playout_lead = 0;
  int32_t last_iat_packets = 0;
  int32_t decoded_level = 0;
  int64_t preemptive_ms = 0;
  int64_t accelerate_ms = 0;
  int64_t fast_accelerate_ms = 0;
  int64_t expand_ms = 0;
  int64_t dropped_ms = 0;
  int64_t prebuffered_ms = 0;
  int64_t packets_received = 0;
  int32_t packet_length_ms = 0;
};

class NetEq {
 public:
  enum ReturnCodes { kOK = 0, kFail = -1 };

  // Only 8000, 16000, 32000 and 48000 Hz are accepted as output rates; any
  // other configured rate falls back to 8000.
  struct Config {
    struct BurstControl {
      int32_t control_window_ms;
      int32_t control_platform_ms;
      int32_t peak_num_threshold;
      int32_t trend_threshold;                // / 10000
      int32_t peak_trend_increased_threshold;  // / 10000
      int32_t overuse_limited_quantile;        // / 100
      int32_t comb_window_second;
      int32_t max_jitter_limit_ms;
    };

    Config();
    Config(const Config&);
    Config& operator=(const Config&);
    ~Config();

    // The "NetEq config: " log form.
    std::string ToString() const;
    // The compact JSON object the replay dump records.
    std::string ToJson() const;

    int32_t neteq_version = 0;  // 1: generation 1; anything else generation 0
    int32_t sample_rate_hz = 16000;
    bool enable_post_decode_vad = false;
    size_t max_packets_in_buffer = 50;
    int32_t max_delay_ms = 2000;
    int32_t min_delay_ms = 0;
    bool enable_fast_accelerate = false;
    bool enable_muted_state = false;
    bool enable_rtx_handling = false;
    std::optional<AudioCodecPairId> codec_pair_id;
    bool for_test_no_time_stretching = false;
    bool target_level_optimization = false;
    int32_t aqm_voice_threshold = 10;
    uint64_t max_target_delay_ms = 0;
    int32_t dump_level = 0;
    std::string dump_path;
    int32_t limit_probability = 0;
    int32_t lower_limit_probability = 0;
    int32_t filter_target_loss = 0;
    int32_t max_filter_window = 0;
    uint8_t enable_expired_peak_detector = 0;
    uint8_t enable_peak_detector = 1;
    uint8_t enable_voice_volume_level = 0;
    uint8_t enable_individuality_delay = 0;
    uint8_t enable_improve_burst = 0;
    int32_t max_mute_duration_ms = 3000;
    BurstControl low_latency_burst = {90000, 60000, 2, 30, 20, 98, 300, 2000};
    BurstControl high_latency_burst = {180000, 120000, 2, 30, 20, 98, 360, 2000};
    int32_t acceleration_percent = 100;
    int32_t deceleration_percent = 100;
    int32_t max_exceed_time_ms = 0;
    uint32_t max_filter_dup_num = 0;
    uint8_t prebuffer = 0;
    uint32_t prebuffer_max_delay = 500;
    int32_t freeze_m = 2;
    int32_t freeze_n = 2;
    int32_t plc_mode = 0;
    int32_t targetlevel_offset_ms = 85;
    int32_t pre_dump = -1;
    int32_t outlier_detector = 0;
    uint8_t enable_stable_playout = 0;
    int32_t drop_window_threshold_ms = 3000;
    int32_t drop_distance_threshold_ms = 150;
    int32_t prebuffer_window_threshold_ms = 3000;
    int32_t prebuffer_distance_threshold_ms = 85;
    size_t max_packets_stable_playout = 400;
    float normal_recv_rate_ratio_threshold = 1.5f;
  };

  virtual ~NetEq();

  // 0, or -1 when the packet was refused (empty payload, unknown payload
  // type, malformed RED or DTMF, a refused buffer insertion); nothing of the
  // playout state changes then.
  virtual int InsertPacket(const RTPHeader& rtp_header, std::span<const uint8_t> payload,
                           uint32_t receive_timestamp) = 0;
  virtual void InsertEmptyPacket(const RTPHeader& rtp_header) = 0;
  // One 10 ms frame into `audio_frame`; `muted` is set when the frame is
  // silence that was not written. 0, or -1 on an error (the frame is still
  // written where the error allows). `sample_rate_hz` and
  // `operation_override` are generation 1's.
  virtual int GetAudio(AudioFrame* audio_frame, bool* muted, int* sample_rate_hz = nullptr,
                       std::optional<int> operation_override = std::nullopt) = 0;
  virtual void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) = 0;
  virtual int RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name,
                                  uint8_t rtp_payload_type) = 0;
  // `decoder` is not owned and must outlive its registration.
  virtual int RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                                      const std::string& codec_name,
                                      uint8_t rtp_payload_type) = 0;
  virtual bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) = 0;
  // An unknown payload type counts as removed.
  virtual int RemovePayloadType(uint8_t rtp_payload_type) = 0;
  virtual void RemoveAllPayloadTypes() = 0;
  // Delays above 10000 ms are refused (false) and change nothing.
  virtual bool SetMinimumDelay(int delay_ms, bool from_external, bool check) = 0;
  virtual int SetMaximumTargetDelay(int delay_ms) = 0;
  virtual int EnableStablePlayout(bool enable) = 0;
  virtual int MuteRemoteFromTimestamp(uint32_t timestamp) = 0;
  virtual int UnmuteRemoteFromTimestamp(uint32_t timestamp) = 0;
  virtual bool AdjustAudioAcceleration(int percent) = 0;
  virtual bool AdjustAudioDeceleration(int percent) = 0;
  virtual bool SetMaximumDelay(int delay_ms) = 0;
  virtual void SetRemotePaused(bool paused) = 0;
  virtual bool SetBaseMinimumDelayMs(int delay_ms) = 0;
  virtual int GetBaseMinimumDelayMs() const = 0;
  virtual int TargetDelayMs() const = 0;
  virtual int CurrentDelayMs() const = 0;
  virtual int FilteredCurrentDelayMs() const = 0;
  virtual int NetworkStatistics(NetEqNetworkStatistics* stats) = 0;
  virtual NetEqLifetimeStatistics GetLifetimeStatistics() const = 0;
  virtual NetEqNetworkStatistics CurrentNetworkStatistics() const = 0;
  virtual NetEqOperationsAndState GetOperationsAndState() const = 0;
  virtual void GetRtcpStatistics(RtcpStatistics* stats) = 0;
  virtual void GetRtcpStatisticsNoReset(RtcpStatistics* stats) = 0;
  virtual void EnableVad() = 0;
  virtual void DisableVad() = 0;
  // The RTP timestamp of the audio last played; empty before the first
  // packet and during comfort noise.
  virtual std::optional<uint32_t> GetPlayoutTimestamp() const = 0;
  virtual int last_output_sample_rate_hz() const = 0;
  virtual std::optional<NetEqCodecInfo> GetDecoder(int payload_type) const = 0;
  virtual std::optional<SdpAudioFormat> GetDecoderFormat(int payload_type) const = 0;
  virtual void FlushBuffers() = 0;
  virtual void PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const = 0;
  virtual void EnableNack(size_t max_nack_list_size) = 0;
  virtual void DisableNack() = 0;
  virtual std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const = 0;
  virtual std::vector<uint32_t> LastDecodedTimestamps() const = 0;
  virtual int SyncBufferSizeMs() const = 0;
  // Called (under the instance's lock, from GetAudio) after the first decode
  // that yields samples; FlushBuffers re-arms it.
  virtual void SetFirstDecodedCallback(std::function<void()> callback) = 0;
  virtual void SetDelayManagerOption(int value) = 0;
  virtual int last_mode() const = 0;
  virtual NetEqState GetOperationsAndStateInternal() const = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_NETEQ_NETEQ_H
