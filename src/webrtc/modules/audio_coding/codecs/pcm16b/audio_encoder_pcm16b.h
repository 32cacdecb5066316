// The L16 encoder: the PCM encoder core with two bytes per sample, high
// byte first, at the configured rate.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_ENCODER_PCM16B_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_ENCODER_PCM16B_H

#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"

namespace webrtc {

class AudioEncoderPcm16B final : public AudioEncoderPcm {
 public:
  struct Config : AudioEncoderPcm::Config {
    int sample_rate_hz = 8000;
  };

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

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_ENCODER_PCM16B_H
