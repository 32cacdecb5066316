#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"

#include "webrtc/modules/audio_coding/codecs/pcm16b/pcm16b.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

AudioEncoderPcm16B::Config AudioEncoderPcm16B::ConfigFromCodecDescription(
    int payload_type, int rate_hz, int packet_size_samples, size_t num_channels) {
  RTC_CHECK_GE(rate_hz, 1000);
  RTC_CHECK_EQ(rate_hz % 1000, 0);
  const int samples_per_ms = rate_hz / 1000;
  RTC_CHECK_EQ(packet_size_samples % samples_per_ms, 0);
  Config config;
  config.payload_type = payload_type;
  config.num_channels = num_channels;
  config.sample_rate_hz = rate_hz;
  config.frame_size_ms = packet_size_samples / samples_per_ms;
  return config;
}

AudioEncoderPcm16B::AudioEncoderPcm16B(const Config& config)
    : AudioEncoderPcm(config, config.sample_rate_hz) {}

size_t AudioEncoderPcm16B::EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) {
  return WebRtcPcm16b_Encode(audio, count, encoded);
}

}  // namespace webrtc
