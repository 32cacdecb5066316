// The codec factories the audio engine hands its voice engine: the codecs it
// carries itself (G.711 mu-law and A-law at 8 kHz, linear 16-bit PCM at any
// rate the L16 codec takes, and Opus over libopus for the formats of the
// Opus payload types), one or two channels. Shared by every stream of
// the engine; they keep no per-call state, so any thread may use them.
#ifndef ZP_AUDIO_ENGINE_CODEC_FACTORIES_H
#define ZP_AUDIO_ENGINE_CODEC_FACTORIES_H

#include <memory>
#include <optional>
#include <vector>

#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"
#include "webrtc/modules/audio_coding/codecs/audio_encoder_factory.h"

namespace zorva::audio {

class EngineAudioEncoderFactory final : public webrtc::AudioEncoderFactory {
 public:
  // PCMU, PCMA (8 kHz mono), L16 at 16 kHz mono, then the Opus formats of
  // payload types 120, 121 and 122 (mono and stereo), in that order.
  std::vector<webrtc::SupportedAudioCodec> GetSupportedEncoders() override;
  std::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override;
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(int payload_type, const webrtc::SdpAudioFormat& format,
                                                         std::optional<webrtc::AudioCodecPairId> id) override;
};

class EngineAudioDecoderFactory final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override;
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(const webrtc::SdpAudioFormat& format,
                                                         std::optional<webrtc::AudioCodecPairId> id) override;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_ENGINE_CODEC_FACTORIES_H
