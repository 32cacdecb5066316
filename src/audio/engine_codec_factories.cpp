#include "audio/engine_codec_factories.h"

#include <strings.h>

#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_encoder_opus.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"

namespace zorva::audio {
namespace {

enum class G711 { kNone, kMuLaw, kALaw };

// Codec names compare without regard to case, as in SDP.
G711 g711Of(const webrtc::SdpAudioFormat& f) {
  if (f.clockrate_hz != 8000 || f.num_channels < 1 || f.num_channels > 2) return G711::kNone;
  if (strcasecmp(f.name.c_str(), "PCMU") == 0) return G711::kMuLaw;
  if (strcasecmp(f.name.c_str(), "PCMA") == 0) return G711::kALaw;
  return G711::kNone;
}

}  // namespace

std::vector<webrtc::SupportedAudioCodec> EngineAudioEncoderFactory::GetSupportedEncoders() {
  return {{webrtc::SdpAudioFormat("PCMU", 8000, 1), {8000, 1, 64000}},
          {webrtc::SdpAudioFormat("PCMA", 8000, 1), {8000, 1, 64000}},
          {webrtc::SdpAudioFormat("L16", 16000, 1), {16000, 1, 256000}},
          {webrtc::SdpAudioFormat("OPUS", 16000, 1), {16000, 1, 16000}},
          {webrtc::SdpAudioFormat("OPUSSWB", 32000, 1), {32000, 1, 25000}},
          {webrtc::SdpAudioFormat("OPUSFB", 48000, 1), {48000, 1, 64000}},
          {webrtc::SdpAudioFormat("OPUSFB", 48000, 2), {48000, 2, 80000}}};
}

std::optional<webrtc::AudioCodecInfo> EngineAudioEncoderFactory::QueryAudioEncoder(
    const webrtc::SdpAudioFormat& format) {
  if (g711Of(format) != G711::kNone) return webrtc::AudioCodecInfo{8000, format.num_channels, 64000};
  if (const auto opus = webrtc::AudioEncoderOpusConfig::FromFormat(format, 0)) {
    return webrtc::AudioCodecInfo{opus->sample_rate_hz, opus->num_channels, opus->bitrate_bps};
  }
  return webrtc::L16EncoderFactory().QueryAudioEncoder(format);
}

std::unique_ptr<webrtc::AudioEncoder> EngineAudioEncoderFactory::MakeAudioEncoder(
    int payload_type, const webrtc::SdpAudioFormat& format, std::optional<webrtc::AudioCodecPairId> id) {
  const G711 kind = g711Of(format);
  if (webrtc::IsOpusName(format.name)) {
    const auto config = webrtc::AudioEncoderOpusConfig::FromFormat(format, payload_type);
    if (!config) return nullptr;
    return webrtc::AudioEncoderOpus::Make(*config);
  }
  if (kind == G711::kNone) return webrtc::L16EncoderFactory().MakeAudioEncoder(payload_type, format, id);
  webrtc::AudioEncoderPcm::Config config;
  config.payload_type = payload_type;
  config.num_channels = format.num_channels;
  // A scenario's packet length reaches the encoder as the format's "ptime".
  config.frame_size_ms = webrtc::AudioEncoderPcm::FrameSizeMsOf(format, config.frame_size_ms);
  if (kind == G711::kMuLaw) return std::make_unique<webrtc::AudioEncoderPcmU>(config);
  return std::make_unique<webrtc::AudioEncoderPcmA>(config);
}

bool EngineAudioDecoderFactory::IsSupportedDecoder(const webrtc::SdpAudioFormat& format) {
  if (webrtc::IsOpusName(format.name)) return webrtc::AudioDecoderOpus::IsSupportedFormat(format);
  return g711Of(format) != G711::kNone || webrtc::L16DecoderFactory().IsSupportedDecoder(format);
}

std::unique_ptr<webrtc::AudioDecoder> EngineAudioDecoderFactory::MakeAudioDecoder(
    const webrtc::SdpAudioFormat& format, std::optional<webrtc::AudioCodecPairId> id) {
  switch (g711Of(format)) {
    case G711::kMuLaw:
      return std::make_unique<webrtc::AudioDecoderPcmU>(format.num_channels);
    case G711::kALaw:
      return std::make_unique<webrtc::AudioDecoderPcmA>(format.num_channels);
    case G711::kNone:
      break;
  }
  if (webrtc::IsOpusName(format.name)) return webrtc::AudioDecoderOpus::Make(format);
  return webrtc::L16DecoderFactory().MakeAudioDecoder(format, id);
}

}  // namespace zorva::audio
