// What the engine needs of an encoder factory: which formats it can encode,
// what a format costs, and a new encoder for it. Shared by the send streams
// of one engine and used from their threads; implementations keep no
// per-call state.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_ENCODER_FACTORY_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_ENCODER_FACTORY_H

#include <memory>
#include <optional>
#include <vector>

#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"

namespace webrtc {

// What encoding a format gives: its rate, channels and bitrate in bits per
// second.
struct AudioCodecInfo {
  int sample_rate_hz = 0;
  size_t num_channels = 0;
  int default_bitrate_bps = 0;
};

struct SupportedAudioCodec {
  SdpAudioFormat format;
  AudioCodecInfo info;
};

class AudioEncoderFactory {
 public:
  virtual ~AudioEncoderFactory() = default;
  // The formats the factory offers on its own; it may encode more.
  virtual std::vector<SupportedAudioCodec> GetSupportedEncoders() = 0;
  // Empty when the format is not supported.
  virtual std::optional<AudioCodecInfo> QueryAudioEncoder(const SdpAudioFormat& format) = 0;
  // A new encoder owned by the caller, or null when the format is not
  // supported.
  virtual std::unique_ptr<AudioEncoder> MakeAudioEncoder(
      int payload_type, const SdpAudioFormat& format,
      std::optional<AudioCodecPairId> codec_pair_id) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_ENCODER_FACTORY_H
