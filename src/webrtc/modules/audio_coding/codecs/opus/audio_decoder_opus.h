// The Opus decoder of the engine, over libopus. A received payload becomes
// one primary frame and, when the payload carries in-band FEC, a secondary
// frame for the packet before it, which the jitter buffer plays only when
// that packet was lost. A null payload asks libopus to conceal a loss. One
// decoder belongs to one jitter buffer; no lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_DECODER_OPUS_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_DECODER_OPUS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common_audio/resampler/push_resampler.h"
#include "webrtc/api/audio_codecs/audio_decoder.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"

struct OpusDecoder;

namespace webrtc {

class AudioDecoderOpus final : public AudioDecoder {
 public:
  // The decoder a format asks for, or null: an Opus name, a rate of 8000,
  // 12000, 16000, 24000, 32000 or 48000 Hz, one or two channels. A stereo
  // decoder plays mono packets on both channels and a mono one mixes
  // stereo packets down.
  static std::unique_ptr<AudioDecoderOpus> Make(const SdpAudioFormat& format);
  static bool IsSupportedFormat(const SdpAudioFormat& format);
  ~AudioDecoderOpus() override;

  void ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp, ParseScratch& scratch) override;
  void Reset() override;
  // Samples per channel of the whole payload at this decoder's rate; -1 for
  // bytes that are not an Opus packet.
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
  int SampleRateHz() const override { return sample_rate_hz_; }
  size_t Channels() const override { return channels_; }
  // The in-band FEC of the packet before `encoded`, decoded.
  int DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                      size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) override;

  // Whether an Opus packet carries in-band FEC for the packet before it:
  // the first frame is coded (at least in part) by the linear-prediction
  // layer and one of its channels sets the redundancy flag.
  static bool PacketHasFec(const uint8_t* encoded, size_t encoded_len);
  // Samples per channel that the FEC of a packet covers: its first frame.
  int FecDuration(const uint8_t* encoded, size_t encoded_len) const;

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                     size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) override;

 private:
  AudioDecoderOpus(int sample_rate_hz, size_t channels);
  // libopus's decode into `decoded` at this decoder's rate; the samples
  // written over all channels, or -1.
  int DecodeAt(const uint8_t* encoded, size_t encoded_len, bool fec, int frame_size,
               size_t max_decoded_bytes, int16_t* decoded);

  const int sample_rate_hz_;
  const size_t channels_;
  // libopus decodes at its own rates: 32 kHz comes from 48 kHz.
  const int coder_rate_hz_;
  std::unique_ptr<uint8_t[]> state_memory_;
  OpusDecoder* state_ = nullptr;  // lives in state_memory_
  // Samples per channel of the last packet, the length a loss conceals.
  int last_packet_samples_;
  std::vector<int16_t> coder_output_;  // only for 32 kHz
  PushResampler resampler_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_DECODER_OPUS_H
