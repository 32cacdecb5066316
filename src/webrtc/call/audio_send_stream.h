// The audio send stream as the engine adapter sees it, with the record it
// is configured from and the statistics it reports. Streams are made and
// destroyed only through their Call.
#ifndef ZP_WEBRTC_CALL_AUDIO_SEND_STREAM_H
#define ZP_WEBRTC_CALL_AUDIO_SEND_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/api/rtp_parameters.h"
#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"

namespace webrtc {

class AudioEncoderFactory;
class AudioFecControllerFactory;
class AudioFrame;
class CallAudioState;
class Transport;
struct AudioFecReport;

struct NackConfig {
  int rtp_history_ms = 0;  // 0: NACK off

  // "{rtp_history_ms: <ms>}"
  std::string ToString() const;
  bool operator==(const NackConfig&) const = default;
};

// Where the encoded frames of an encoded-frame stream leave the engine.
// Called on the xpal main queue; the bytes are borrowed for the call.
class EncodedAudioTransport {
 public:
  virtual ~EncodedAudioTransport() = default;
  // The transport's own result, passed back unchanged.
  virtual int SendEncodedAudioFrame(const uint8_t* data, size_t length, int64_t time_ms) = 0;
};

class AudioSendStream {
 public:
  struct Config {
    // Both borrowed; they must outlive every stream built from the record.
    Config(Transport* send_transport, EncodedAudioTransport* encoded_transport);
    Config(const Config&);
    Config& operator=(const Config&);
    ~Config();

    struct Rtp {
      uint32_t ssrc = 0;
      std::string mid;
      std::vector<RtpExtension> extensions;
      NackConfig nack;
      std::string c_name;

      // "{ssrc: .., extensions: [..], nack: {..}, c_name: ..}"; the MID is
      // not printed.
      std::string ToString() const;
    };

    struct SendCodecSpec {
      SendCodecSpec(int payload_type, SdpAudioFormat format);
      bool operator==(const SendCodecSpec&) const = default;
      // "{nack_enabled: .., transport_cc_enabled: .., cng_payload_type: ..,
      // payload_type: .., format: ..}"
      std::string ToString() const;

      int payload_type;
      SdpAudioFormat format;
      bool nack_enabled = false;
      bool transport_cc_enabled = false;
      std::optional<int> cng_payload_type;
      std::optional<int> target_bitrate_bps;
    };

    // The whole record in one line, as the stream logs it.
    std::string ToString() const;

    Rtp rtp;
    Transport* send_transport = nullptr;
    EncodedAudioTransport* encoded_transport = nullptr;
    int min_bitrate_bps = -1;  // -1: unset
    int max_bitrate_bps = -1;  // -1: unset
    // The allocator never gives the stream more than this.
    int allocation_cap_bps = 1000000;
    double bitrate_priority = 1.0;
    std::optional<std::string> audio_network_adaptor_config;
    std::optional<SendCodecSpec> send_codec_spec;
    std::shared_ptr<AudioEncoderFactory> encoder_factory;
    std::optional<AudioCodecPairId> codec_pair_id;
    // When set, used in place of the call's.
    std::shared_ptr<CallAudioState> audio_state;
    // Required: a stream is not built without one.
    std::shared_ptr<const AudioFecControllerFactory> fec_controller_factory;
    int rsfec_enabled = 0;
    // Low byte the strategy; the next two bytes the video and audio
    // redundancy in quarter steps.
    int rsfec_strategy = 0;
    int fec_factor = -1;  // -1: none
    uint8_t fec_mode = 0;
    // The manual FEC level (n, k) with RS-FEC off and with it on.
    int plain_fec_n = 0;
    int plain_fec_k = 0;
    int rsfec_n = 0;
    int rsfec_k = 0;
    // The stream's track id at the bitrate allocator.
    int track_id = 1;
    bool enable_dtx = false;
    int64_t packet_tag = 0;  // non-zero values go to the RTP sender
    int ntp_time_offset_ms = 0;
  };

  struct Stats {
    uint32_t local_ssrc = 0;
    int64_t bytes_sent = 0;
    int32_t packets_sent = 0;
    int32_t packets_lost = -1;
    float fraction_lost = -1.0f;
    std::string codec_name;
    std::optional<int> codec_payload_type;
    int32_t ext_seqnum = -1;
    int32_t jitter_ms = -1;
    int64_t rtt_ms = -1;
    int32_t audio_level = -1;
    int32_t audio_level_full_range = -1;
    double total_input_energy = 0.0;
    double total_input_duration = 0.0;
    bool typing_noise_detected = false;
    AudioEncoder::AdaptationStats ana_statistics;
    int32_t target_bitrate_kbps = 0;
    int32_t packet_duration_ms = 0;
    bool dtx_enabled = false;
  };

  virtual ~AudioSendStream() = default;

  virtual const Config& GetConfig() const = 0;
  virtual void Reconfigure(const Config& config) = 0;
  virtual void SetRsFecStrategy(bool enabled, int strategy) = 0;
  virtual void SetFecFactor(int factor) = 0;
  virtual void SetFecMode(int mode) = 0;
  virtual void SetPlainFecLevel(int n, int k) = 0;
  virtual void SetRsFecLevel(int n, int k) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // One captured 10 ms frame; from the capture thread.
  virtual void SendAudioData(std::unique_ptr<AudioFrame> frame) = 0;
  virtual void SendEncodedFrame(std::string payload, int payload_type, bool speech,
                                int64_t capture_time_ms, uint32_t rtp_timestamp,
                                size_t samples_per_packet, size_t channels) = 0;
  virtual void SetMuted(bool muted) = 0;
  virtual void SetFirstFrameCallback(std::function<void()> callback) = 0;
  virtual Stats GetStats(bool has_remote_tracks) const = 0;
  virtual Stats GetStats() const = 0;
  virtual void OnNetworkStats(int dl_loss, int dl_jitter_ms, int dl_rtt_ms, int net_loss,
                              int con_loss) = 0;
  virtual void OnLossReport(const AudioFecReport& report) = 0;
  virtual void OnReceiverReport(const AudioFecReport& record) = 0;
  virtual void SetPacketTag(int64_t tag) = 0;
  // The share of packets the receivers lose (percent, 0..100), for the
  // encoder's own protection: Opus codes in-band FEC only for a loss above 0.
  virtual void SetPacketLossRate(int percent) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_AUDIO_SEND_STREAM_H
