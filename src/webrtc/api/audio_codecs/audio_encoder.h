// The base of every audio encoder: the voice engine hands it one 10 ms block
// at a time through Encode, which checks the block length and that the codec
// reports exactly the bytes it appended.
#ifndef ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_ENCODER_H
#define ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "webrtc/rtc_base/buffer.h"

namespace webrtc {

class AudioEncoder {
 public:
  // What one encode call produced.
  struct EncodedInfoLeaf {
    size_t encoded_bytes = 0;
    uint32_t encoded_timestamp = 0;
    int payload_type = 0;
    bool send_even_if_empty = false;
    bool speech = true;
    int encoder_type = 0;
  };
  // A payload carrying several encodings lists them in `redundant`.
  struct EncodedInfo : EncodedInfoLeaf {
    std::vector<EncodedInfoLeaf> redundant;
  };

  virtual ~AudioEncoder() = default;

  virtual int SampleRateHz() const = 0;
  virtual size_t NumChannels() const = 0;
  virtual int RtpTimestampRateHz() const { return SampleRateHz(); }
  virtual size_t Num10MsFramesInNextPacket() const = 0;
  virtual size_t Max10MsFramesInAPacket() const = 0;
  virtual int GetTargetBitrate() const = 0;
  virtual void Reset() = 0;

  // Encodes one 10 ms block (NumChannels x SampleRateHz / 100 interleaved
  // samples), appending the payload to `encoded`. Another block length, or
  // a codec whose reported byte count differs from what it appended, is a
  // fatal check.
  EncodedInfo Encode(uint32_t rtp_timestamp, std::span<const int16_t> audio, rtc::Buffer* encoded);

 protected:
  // The codec's own encoding; `audio` is empty for a zero-length block.
  virtual EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                                 rtc::Buffer* encoded) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_ENCODER_H
