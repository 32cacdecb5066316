// The base of every audio decoder and the codec frames it splits received
// payloads into. The jitter buffers decode through Decode, which refuses an
// output area too small for the packet's duration.
#ifndef ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_DECODER_H
#define ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/rtc_base/buffer.h"

namespace webrtc {

class AudioDecoder {
 public:
  enum SpeechType : int { kSpeech = 1, kComfortNoise = 2 };

  // One codec frame of a received payload.
  class EncodedFrame {
   public:
    struct DecodeResult {
      size_t num_decoded_samples;
      SpeechType speech_type;
    };
    virtual ~EncodedFrame() = default;
    // Samples per channel, 0 or more.
    virtual size_t Duration() const = 0;
    virtual bool IsDtxPacket() const { return false; }
    virtual bool IsRedundant() const { return false; }
    // Decodes into `decoded` (capacity in samples); nothing on failure.
    virtual std::optional<DecodeResult> Decode(std::span<int16_t> decoded) const = 0;
  };

  // A codec frame with its place in the stream; owns the frame.
  struct ParseResult {
    ParseResult(uint32_t timestamp, int priority, std::unique_ptr<EncodedFrame> frame)
        : timestamp(timestamp), priority(priority), frame(std::move(frame)) {}
    uint32_t timestamp;
    int priority;
    std::unique_ptr<EncodedFrame> frame;
  };

  // Where a decoder puts the frames it splits payloads into. A jitter buffer
  // keeps one for its life so that a steady stream allocates nothing per
  // payload: it empties `results` before each payload, and `spare_frames`
  // holds frames it has decoded, which a codec may rebuild for new payloads
  // instead of making new frames.
  struct ParseScratch {
    std::vector<ParseResult> results;
    std::vector<std::unique_ptr<EncodedFrame>> spare_frames;
  };

  virtual ~AudioDecoder() = default;

  // Splits a payload received at `timestamp` into codec frames appended to
  // `scratch.results`. The frames take the payload's bytes: `payload` is
  // left with size 0, possibly holding storage the caller may fill again.
  virtual void ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp,
                                ParseScratch& scratch) = 0;
  // The same into a list of its own, with new frames.
  std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp);
  // Codec-specific queries; their meaning belongs to the codecs that
  // override them. The answers here are what a codec without them gives.
  virtual int QueryA() const { return 0; }
  virtual int QueryB() const { return 0; }
  virtual void Reset() = 0;
  virtual int QueryC() const { return 0; }
  virtual int QueryD() const { return 0; }
  // Samples per channel in the payload; negative when not known.
  virtual int PacketDuration(const uint8_t* encoded, size_t encoded_len) const = 0;
  virtual int QueryE() const { return -2; }
  virtual int QueryF() const { return 0; }
  virtual int SampleRateHz() const = 0;
  virtual size_t Channels() const = 0;
  // Told of each received packet before its payload is parsed: its bytes,
  // sequence number, RTP timestamp and receive timestamp, valid during the
  // call only. Codecs that keep no per-packet state ignore it.
  virtual void IncomingPacket(const uint8_t* /*payload*/, size_t /*payload_len*/,
                              uint16_t /*rtp_sequence_number*/, uint32_t /*rtp_timestamp*/,
                              uint32_t /*arrival_timestamp*/) {}

  // Decodes a payload (a null one of length 0 asks the codec to conceal a
  // loss) into `decoded`, which holds `max_decoded_bytes`. -1 without
  // decoding when the packet's duration is known and the room cannot hold
  // it; otherwise the codec's answer: samples written, or -1 (also when its
  // output would not fit).
  int Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
             size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type);
  // A redundant copy of a payload; decoded as a primary one unless the codec
  // says otherwise.
  virtual int DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                              size_t max_decoded_bytes, int16_t* decoded,
                              SpeechType* speech_type) {
    return DecodeInternal(encoded, encoded_len, sample_rate_hz, max_decoded_bytes, decoded,
                          speech_type);
  }

  // A codec's 16-bit speech indication: 2 is comfort noise, anything else
  // speech.
  static SpeechType ConvertSpeechType(int16_t type) {
    return type == 2 ? kComfortNoise : kSpeech;
  }

 protected:
  // The codec's own decoding. It writes at most `max_decoded_bytes` into
  // `decoded` and answers -1 when its output would not fit: payloads of
  // unknown duration reach it unchecked.
  virtual int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                             size_t max_decoded_bytes, int16_t* decoded,
                             SpeechType* speech_type) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_DECODER_H
