// The L16 decoder and the factory that makes it from a format.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_DECODER_PCM16B_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_DECODER_PCM16B_H

#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"

namespace webrtc {

class AudioDecoderPcm16B final : public AudioDecoder {
 public:
  // Rate and channel count are fixed for the decoder's life; both positive.
  AudioDecoderPcm16B(int sample_rate_hz, size_t num_channels);

  // Payloads of up to 20 ms stay whole; longer ones are cut into chunks of
  // 20 to 40 ms.
  void ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp, ParseScratch& scratch) override;
  void Reset() override {}
  // Bytes / (2 x channels).
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
  int SampleRateHz() const override { return sample_rate_hz_; }
  size_t Channels() const override { return num_channels_; }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                     size_t max_decoded_bytes, int16_t* decoded,
                     SpeechType* speech_type) override;

 private:
  const int sample_rate_hz_;
  const size_t num_channels_;
};

// Makes L16 decoders for "L16" (any case) at 8, 16, 32 or 48 kHz with at
// least one channel.
class L16DecoderFactory final : public AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const SdpAudioFormat& format) override;
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format, std::optional<AudioCodecPairId> codec_pair_id) override;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_AUDIO_DECODER_PCM16B_H
