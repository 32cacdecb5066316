// What a jitter buffer needs of a decoder factory: whether it can decode a
// format, and a new decoder for it. Shared by the jitter buffers of one
// receive stream and used from their threads; implementations keep no
// per-call state.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_FACTORY_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_FACTORY_H

#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/api/audio_codecs/audio_decoder.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"

namespace webrtc {

// Ties the encoder and decoder of one codec pair together; opaque here.
using AudioCodecPairId = uint64_t;

class AudioDecoderFactory {
 public:
  virtual ~AudioDecoderFactory() = default;
  virtual bool IsSupportedDecoder(const SdpAudioFormat& format) = 0;
  // A new decoder owned by the caller, or null when the format is not
  // supported.
  virtual std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format, std::optional<AudioCodecPairId> codec_pair_id) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_FACTORY_H
