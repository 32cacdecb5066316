/*
 * Packs 16-bit samples into L16 payloads and makes the encoders from a format. SdpToConfig is the
 * single gate for formats: both factory methods go through it, so a format that can be queried
 * also has a valid configuration to build from. The base class AudioEncoderPcm drives the encoding
 * and calls EncodeCall for the sample conversion.
 */
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "webrtc/modules/audio_coding/codecs/pcm16b/pcm16b.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

AudioEncoderPcm16B::Config AudioEncoderPcm16B::ConfigFromCodecDescription(
    int payload_type, int rate_hz, int packet_size_samples, size_t num_channels) {
  // Ordered so that samples_per_ms is at least 1 before it divides. A mismatch here is a fatal
  // check, not an error result.
  RTC_CHECK_GE(rate_hz, 1000);
  RTC_CHECK_EQ(rate_hz % 1000, 0);
  const int samples_per_ms = rate_hz / 1000;
  RTC_CHECK_EQ(packet_size_samples % samples_per_ms, 0);
  Config config;
  config.payload_type = payload_type;
  config.num_channels = num_channels;
  config.sample_rate_hz = rate_hz;
  // The packet size counts samples per channel: 960 at 48000 Hz is 960 / 48 = 20 ms.
  config.frame_size_ms = packet_size_samples / samples_per_ms;
  return config;
}

AudioEncoderPcm16B::AudioEncoderPcm16B(const Config& config)
    : AudioEncoderPcm(config, config.sample_rate_hz) {}

size_t AudioEncoderPcm16B::EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) {
  return WebRtcPcm16b_Encode(audio, count, encoded);
}

bool AudioEncoderPcm16B::Config::IsOk() const {
  const int rate = sample_rate_hz;
  // Frame lengths are whole 10 ms blocks, so 25 is refused while 10 and 120 are both allowed.
  return (rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000) && num_channels > 0 &&
         frame_size_ms >= 10 && frame_size_ms <= 120 && frame_size_ms % 10 == 0;
}

std::optional<AudioEncoderPcm16B::Config> AudioEncoderPcm16B::SdpToConfig(
    const SdpAudioFormat& format) {
  if (strcasecmp(format.name.c_str(), "L16") != 0) return std::nullopt;
  if (format.num_channels > static_cast<size_t>(INT_MAX)) return std::nullopt;
  Config config;
  config.sample_rate_hz = format.clockrate_hz;
  config.num_channels = format.num_channels;
  config.frame_size_ms = FrameSizeMsOf(format, 10);
  if (!config.IsOk()) return std::nullopt;
  return config;
}

std::optional<AudioCodecInfo> L16EncoderFactory::QueryAudioEncoder(const SdpAudioFormat& format) {
  const auto config = AudioEncoderPcm16B::SdpToConfig(format);
  if (!config) return std::nullopt;
  AudioCodecInfo info;
  info.sample_rate_hz = config->sample_rate_hz;
  info.num_channels = config->num_channels;
  // Rate x channels x 16 bits: 48000 Hz stereo gives 1536000. The product is formed in 64 bits and
  // capped, because at 48000 Hz it passes INT_MAX from 2797 channels on.
  info.default_bitrate_bps = static_cast<int>(
      std::min<int64_t>(INT_MAX, static_cast<int64_t>(config->sample_rate_hz) *
                                     static_cast<int64_t>(config->num_channels) * 16));
  return info;
}

std::unique_ptr<AudioEncoder> L16EncoderFactory::MakeAudioEncoder(
    int payload_type, const SdpAudioFormat& format,
    std::optional<AudioCodecPairId> /*codec_pair_id*/) {
  auto config = AudioEncoderPcm16B::SdpToConfig(format);
  if (!config) return nullptr;
  // The format does not carry the payload type, so it is filled in after the configuration has
  // been checked.
  config->payload_type = payload_type;
  return std::make_unique<AudioEncoderPcm16B>(*config);
}

}  // namespace webrtc
