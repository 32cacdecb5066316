#include "webrtc/neteq_test_codecs.h"

#include <strings.h>

#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"

namespace neteq_test {

namespace {

class ScriptedFrame final : public webrtc::AudioDecoder::EncodedFrame {
 public:
  ScriptedFrame(ScriptedDecoder* decoder, rtc::Buffer&& payload)
      : decoder_(decoder), payload_(std::move(payload)) {}
  size_t Duration() const override {
    const int d = decoder_->PacketDuration(payload_.data(), payload_.size());
    return d < 0 ? 0 : static_cast<size_t>(d);
  }
  bool IsDtxPacket() const override {
    return payload_.size() > 0 && payload_.data()[0] == ScriptedDecoder::kDtx;
  }
  std::optional<DecodeResult> Decode(std::span<int16_t> decoded) const override {
    webrtc::AudioDecoder::SpeechType type = webrtc::AudioDecoder::kSpeech;
    const int n = decoder_->Decode(payload_.data(), payload_.size(), decoder_->SampleRateHz(),
                                   decoded.size() * sizeof(int16_t), decoded.data(), &type);
    if (n < 0) return std::nullopt;
    return DecodeResult{static_cast<size_t>(n), type};
  }

 private:
  ScriptedDecoder* decoder_;
  rtc::Buffer payload_;
};

}  // namespace

void ScriptedDecoder::ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp,
                                       ParseScratch& scratch) {
  scratch.results.emplace_back(timestamp, 0,
                               std::make_unique<ScriptedFrame>(this, std::move(payload)));
}

int ScriptedDecoder::PacketDuration(const uint8_t* encoded, size_t encoded_len) const {
  if (encoded_len < 4) return encoded_len == 0 ? -1 : 0;
  return encoded[1] << 8 | encoded[2];
}

int ScriptedDecoder::DecodeInternal(const uint8_t* encoded, size_t encoded_len,
                                    int /*sample_rate_hz*/, size_t max_decoded_bytes,
                                    int16_t* decoded, SpeechType* speech_type) {
  ++decodes_;
  if (encoded_len == 0) {
    if (!own_concealment_) return -1;
    const size_t n = static_cast<size_t>(sample_rate_hz_ / 100) * channels_;
    if (n * sizeof(int16_t) > max_decoded_bytes) return -1;
    for (size_t i = 0; i < n; ++i) decoded[i] = -1;
    *speech_type = webrtc::AudioDecoder::kSpeech;
    return static_cast<int>(n);
  }
  if (encoded_len < 4) {
    *speech_type = webrtc::AudioDecoder::kSpeech;
    return 0;
  }
  if (encoded[0] == kError) return -1;
  const size_t n = static_cast<size_t>(PacketDuration(encoded, encoded_len)) * channels_;
  if (n * sizeof(int16_t) > max_decoded_bytes) return -1;
  for (size_t i = 0; i < n; ++i) decoded[i] = encoded[3];
  *speech_type = encoded[0] == kDtx ? webrtc::AudioDecoder::kComfortNoise : webrtc::AudioDecoder::kSpeech;
  return static_cast<int>(n);
}

bool TestDecoderFactory::IsSupportedDecoder(const webrtc::SdpAudioFormat& format) {
  if (strcasecmp(format.name.c_str(), "fake") == 0) return format.num_channels >= 1;
  if (strcasecmp(format.name.c_str(), "CN") == 0) return true;
  return webrtc::L16DecoderFactory().IsSupportedDecoder(format);
}

std::unique_ptr<webrtc::AudioDecoder> TestDecoderFactory::MakeAudioDecoder(
    const webrtc::SdpAudioFormat& format, std::optional<webrtc::AudioCodecPairId> codec_pair_id) {
  last_codec_pair_id_ = codec_pair_id;
  std::unique_ptr<webrtc::AudioDecoder> decoder;
  if (strcasecmp(format.name.c_str(), "fake") == 0 && format.num_channels >= 1) {
    int rate = format.clockrate_hz;
    auto it = format.parameters.find("rate");
    if (it != format.parameters.end()) rate = std::stoi(it->second);
    auto plc = format.parameters.find("plc");
    const bool own_plc = plc != format.parameters.end() && plc->second == "1";
    auto fake = std::make_unique<ScriptedDecoder>(rate, format.num_channels, own_plc);
    last_fake_ = fake.get();
    decoder = std::move(fake);
  } else {
    decoder = webrtc::L16DecoderFactory().MakeAudioDecoder(format, codec_pair_id);
  }
  if (decoder) ++made_;
  return decoder;
}

webrtc::SdpAudioFormat FakeFormat(int clock_hz, int decoder_hz, size_t channels) {
  return webrtc::SdpAudioFormat("fake", clock_hz, channels,
                                {{"rate", std::to_string(decoder_hz)}});
}

}  // namespace neteq_test
