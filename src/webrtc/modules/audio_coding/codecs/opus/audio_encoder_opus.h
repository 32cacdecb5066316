// The Opus encoder of the engine, over libopus. It collects 10 ms blocks
// until a packet's worth is buffered and codes them in one call into the
// caller's buffer: after the first packets it neither copies the payload
// nor allocates. One encoder belongs to one send stream; no lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_ENCODER_OPUS_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_ENCODER_OPUS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common_audio/resampler/push_resampler.h"
#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"

struct OpusEncoder;

namespace webrtc {

// True for the names the codec table gives the Opus payload types ("OPUS",
// "OPUSSWB", "OPUSFB") and SDP's "opus", any letter case.
bool IsOpusName(const std::string& name);

struct AudioEncoderOpusConfig {
  static constexpr int kMinBitrateBps = 6000;
  static constexpr int kMaxBitrateBps = 510000;

  // 8000, 12000, 16000, 24000, 32000 or 48000: the RTP clock and the rate
  // of the blocks the encoder takes.
  int sample_rate_hz = 48000;
  size_t num_channels = 1;
  int payload_type = 0;
  int frame_size_ms = 20;  // 10, 20, 40 or 60
  int bitrate_bps = 32000;
  bool fec = false;
  bool dtx = false;
  // 0 voice, 1 audio.
  int application = 0;
  // Only the transform coder: the lowest delay, no in-band FEC.
  bool celt_only = false;
  // A libopus bandwidth value (OPUS_BANDWIDTH_*), or 0 for no limit.
  int max_bandwidth = 0;
  // The largest payload one packet may take.
  int max_payload_bytes = 1275;

  // The configuration a format asks for, or none when it is not an Opus
  // format this encoder can code: an Opus name, a rate above, one or two
  // channels. Parameters read: "ptime" (a whole positive number of ms,
  // rounded down to 10, 20, 40 or 60, at least 10), "maxaveragebitrate"
  // (the format's own bitrate first), "inbandfec" ("1" on),
  // "bandwidth" (the audio bandwidth in Hz: up to 4000 narrowband, 6000
  // medium, 8000 wideband, 12000 super-wideband, above that full band),
  // "opus_only_celt" ("1" on), "opus_max_encoded_bytes" (3 to 1275).
  // Text that is not a whole decimal number leaves the default.
  static std::optional<AudioEncoderOpusConfig> FromFormat(const SdpAudioFormat& format,
                                                          int payload_type);
  bool IsValid() const;
};

class AudioEncoderOpus final : public AudioEncoder {
 public:
  // An invalid configuration, or libopus refusing it, gives null.
  static std::unique_ptr<AudioEncoderOpus> Make(const AudioEncoderOpusConfig& config);
  ~AudioEncoderOpus() override;

  int SampleRateHz() const override { return config_.sample_rate_hz; }
  size_t NumChannels() const override { return config_.num_channels; }
  size_t Num10MsFramesInNextPacket() const override { return frames_per_packet_; }
  size_t Max10MsFramesInAPacket() const override { return frames_per_packet_; }
  int GetTargetBitrate() const override { return config_.bitrate_bps; }
  void Reset() override;

  // In-band FEC needs the linear-prediction layer: refused while only the
  // transform coder runs.
  bool SetFec(bool enable) override;
  bool SetDtx(bool enable) override;
  bool GetDtx() const override { return config_.dtx; }
  // 0 voice, 1 audio; anything else is refused. libopus fixes its
  // application at the first packet, so a change restarts the coder's
  // state (the buffered audio is kept).
  bool SetApplication(int mode) override;
  // Limits the coded bandwidth to what a receiver playing at that rate can
  // use.
  void SetMaxPlaybackRate(int frequency_hz) override;
  // The expected loss, which sizes the in-band FEC; clamped to 0..1.
  void OnUplinkPacketLossFraction(float fraction) override;
  // Follows the allocated bitrate within 6 to 510 kbit/s.
  void OnUplinkBandwidthAndProbe(int target_bps, std::optional<int64_t> probing_bps) override;
  std::optional<std::pair<int, int>> GetFrameLengthRange() const override;

  bool fec_enabled() const { return config_.fec; }
  int packet_loss_percent() const { return packet_loss_percent_; }
  int application() const { return config_.application; }
  int max_bandwidth() const { return config_.max_bandwidth; }

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                         rtc::Buffer* encoded) override;

 private:
  explicit AudioEncoderOpus(const AudioEncoderOpusConfig& config);
  // (Re)initialises libopus in place and applies every setting; false when
  // libopus refuses.
  bool Init();
  void ApplyBandwidth();
  void ApplySignal();

  AudioEncoderOpusConfig config_;
  const size_t frames_per_packet_;
  // libopus codes at its own rates: 32 kHz blocks are brought to 48 kHz.
  const int coder_rate_hz_;
  int max_playback_bandwidth_ = 0;  // from SetMaxPlaybackRate; 0 none
  int packet_loss_percent_ = 0;
  std::unique_ptr<uint8_t[]> state_memory_;
  OpusEncoder* state_ = nullptr;  // lives in state_memory_
  // One packet of input at the coder's rate, interleaved.
  std::vector<int16_t> buffer_;
  size_t buffered_ = 0;
  uint32_t first_timestamp_in_buffer_ = 0;
  PushResampler resampler_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_ENCODER_OPUS_H
