// Codecs for jitter-buffer tests: a decoder factory that makes L16 decoders,
// accepts "CN", and makes a scripted fake decoder.
//
// The fake codec ("fake"; clock rate from the format, decoder rate from the
// "rate" parameter when given, channels from the format) reads a script from
// each payload:
//   | byte | meaning                                                   |
//   | 0    | kind: 0 speech (kSpeechFrame), 1 DTX frame, 2 decode error               |
//   | 1-2  | samples per channel, big-endian                           |
//   | 3    | sample value written to every output sample               |
// Shorter payloads decode as speech of 0 samples. Decoding an empty payload
// conceals a loss with samples of value -1 when "plc" = "1".
#ifndef ZP_TESTS_WEBRTC_NETEQ_TEST_CODECS_H
#define ZP_TESTS_WEBRTC_NETEQ_TEST_CODECS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"

namespace neteq_test {

class ScriptedDecoder final : public webrtc::AudioDecoder {
 public:
  enum Kind : uint8_t { kSpeechFrame = 0, kDtx = 1, kError = 2 };

  ScriptedDecoder(int sample_rate_hz, size_t channels, bool own_concealment)
      : sample_rate_hz_(sample_rate_hz), channels_(channels), own_concealment_(own_concealment) {}

  // One payload as the script reads it.
  static std::vector<uint8_t> Payload(Kind kind, uint16_t samples, uint8_t value) {
    return {kind, static_cast<uint8_t>(samples >> 8), static_cast<uint8_t>(samples & 0xFF), value};
  }

  void ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp, ParseScratch& scratch) override;
  void Reset() override { ++resets_; }
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
  int SampleRateHz() const override { return sample_rate_hz_; }
  size_t Channels() const override { return channels_; }

  // One incoming-packet notice: sequence number, RTP timestamp, receive
  // timestamp and payload size.
  struct Notice {
    uint16_t sequence_number;
    uint32_t rtp_timestamp;
    uint32_t arrival_timestamp;
    size_t size;
    bool operator==(const Notice&) const = default;
  };
  void IncomingPacket(const uint8_t* /*payload*/, size_t payload_len, uint16_t rtp_sequence_number,
                      uint32_t rtp_timestamp, uint32_t arrival_timestamp) override {
    notices_.push_back({rtp_sequence_number, rtp_timestamp, arrival_timestamp, payload_len});
  }

  int decodes() const { return decodes_; }
  int resets() const { return resets_; }
  const std::vector<Notice>& notices() const { return notices_; }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                     size_t max_decoded_bytes, int16_t* decoded,
                     SpeechType* speech_type) override;

 private:
  const int sample_rate_hz_;
  const size_t channels_;
  const bool own_concealment_;
  int decodes_ = 0;
  int resets_ = 0;
  std::vector<Notice> notices_;
};

class TestDecoderFactory final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override;
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat& format,
      std::optional<webrtc::AudioCodecPairId> codec_pair_id) override;

  int made() const { return made_; }
  // The fake decoder made last, or null; owned by whoever asked for it.
  ScriptedDecoder* last_fake() const { return last_fake_; }
  const std::optional<webrtc::AudioCodecPairId>& last_codec_pair_id() const {
    return last_codec_pair_id_;
  }

 private:
  int made_ = 0;
  ScriptedDecoder* last_fake_ = nullptr;
  std::optional<webrtc::AudioCodecPairId> last_codec_pair_id_;
};

// The fake format: clock rate `clock_hz`, decoder rate `decoder_hz`.
webrtc::SdpAudioFormat FakeFormat(int clock_hz, int decoder_hz, size_t channels = 1);

}  // namespace neteq_test

#endif  // ZP_TESTS_WEBRTC_NETEQ_TEST_CODECS_H
