// The G.711 decoders: μ-law and A-law at 8 kHz, one byte per sample and
// channel, interleaved. Payloads are cut into 10 ms frames for the jitter
// buffer. One decoder belongs to one jitter buffer; no lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_AUDIO_DECODER_PCM_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_AUDIO_DECODER_PCM_H

#include "webrtc/api/audio_codecs/audio_decoder.h"

namespace webrtc {

class AudioDecoderPcmBase : public AudioDecoder {
 public:
  // Splits into 10 ms frames (80 bytes per channel), the last one possibly
  // shorter; frame k is stamped timestamp + 80 k. An empty payload gives one
  // empty frame.
  void ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp, ParseScratch& scratch) override;
  void Reset() override {}
  // Bytes / channels.
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
  int SampleRateHz() const override { return 8000; }
  size_t Channels() const override { return num_channels_; }

 protected:
  // At least one channel; fewer is a fatal check.
  explicit AudioDecoderPcmBase(size_t num_channels);
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                     size_t max_decoded_bytes, int16_t* decoded,
                     SpeechType* speech_type) override;
  // Expands `count` codes into `count` samples.
  virtual void Expand(const uint8_t* encoded, size_t count, int16_t* decoded) const = 0;

 private:
  const size_t num_channels_;
};

class AudioDecoderPcmU final : public AudioDecoderPcmBase {
 public:
  explicit AudioDecoderPcmU(size_t num_channels) : AudioDecoderPcmBase(num_channels) {}

 protected:
  void Expand(const uint8_t* encoded, size_t count, int16_t* decoded) const override;
};

class AudioDecoderPcmA final : public AudioDecoderPcmBase {
 public:
  explicit AudioDecoderPcmA(size_t num_channels) : AudioDecoderPcmBase(num_channels) {}

 protected:
  void Expand(const uint8_t* encoded, size_t count, int16_t* decoded) const override;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_AUDIO_DECODER_PCM_H
