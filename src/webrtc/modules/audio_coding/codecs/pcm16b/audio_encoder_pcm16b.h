// The L16 encoder: the PCM encoder core with two bytes per sample, high
// byte first, at the configured rate.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_ENCODER_PCM16B_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_ENCODER_PCM16B_H

#include <optional>

#include "webrtc/modules/audio_coding/codecs/audio_encoder_factory.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"

namespace webrtc {

class AudioEncoderPcm16B final : public AudioEncoderPcm {
 public:
  struct Config : AudioEncoderPcm::Config {
    // 8, 16, 32 or 48 kHz, at least one channel, 10 to 120 ms in steps of
    // 10 ms.
    bool IsOk() const;
    int sample_rate_hz = 8000;
  };

  // The configuration of an "L16" format (any case): its rate and channels,
  // 10 ms frames unless a "ptime" parameter holds a positive decimal number,
  // which is rounded down to a multiple of 10 ms and kept within 10..60 ms.
  // Empty when the result is not IsOk.
  static std::optional<Config> SdpToConfig(const SdpAudioFormat& format);

  // The configuration of a codec description: payload type and channels
  // taken over, rate = `rate_hz`, frame size = packet size / (rate / 1000).
  // A rate below 1 kHz, or either division leaving a remainder, is a fatal
  // check.
  static Config ConfigFromCodecDescription(int payload_type, int rate_hz,
                                           int packet_size_samples, size_t num_channels);

  explicit AudioEncoderPcm16B(const Config& config);

 protected:
  size_t EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) override;
  size_t BytesPerSample() const override { return 2; }
  int GetCodecType() const override { return 0; }
};

// Makes L16 encoders for the formats SdpToConfig accepts.
class L16EncoderFactory final : public AudioEncoderFactory {
 public:
  // Empty: L16 is made on request only, never offered.
  std::vector<SupportedAudioCodec> GetSupportedEncoders() override { return {}; }
  // Rate, channels and rate x channels x 16 bits per second.
  std::optional<AudioCodecInfo> QueryAudioEncoder(const SdpAudioFormat& format) override;
  std::unique_ptr<AudioEncoder> MakeAudioEncoder(
      int payload_type, const SdpAudioFormat& format,
      std::optional<AudioCodecPairId> codec_pair_id) override;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_ENCODER_PCM16B_H
