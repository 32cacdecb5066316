// A codec frame that keeps a copy of its payload and decodes it through the
// decoder that split it. The decoder must outlive the frame (the jitter
// buffer drops its frames before it drops their decoder); a spare frame
// whose decoder is gone is only rebuilt or destroyed, never read.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_LEGACY_ENCODED_AUDIO_FRAME_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_LEGACY_ENCODED_AUDIO_FRAME_H

#include <vector>

#include "webrtc/api/audio_codecs/audio_decoder.h"

namespace webrtc {

class LegacyEncodedAudioFrame final : public AudioDecoder::EncodedFrame {
 public:
  LegacyEncodedAudioFrame(AudioDecoder* decoder, rtc::Buffer&& payload);

  // The decoder's packet duration of the payload; 0 when it cannot tell.
  size_t Duration() const override;
  std::optional<DecodeResult> Decode(std::span<int16_t> decoded) const override;

  const rtc::Buffer& payload() const { return payload_; }

  // A frame of `decoder` that takes the bytes of `payload`, which is left
  // with size 0 and the storage of the spare frame rebuilt, if any. The
  // newest spare frame of this kind in `scratch` is rebuilt when there is
  // one: a steady stream then allocates nothing.
  static std::unique_ptr<AudioDecoder::EncodedFrame> Take(AudioDecoder* decoder,
                                                          rtc::Buffer& payload,
                                                          AudioDecoder::ParseScratch& scratch);
  // A frame of `decoder` holding a copy of `length` bytes at `data`, built
  // as Take builds it.
  static std::unique_ptr<AudioDecoder::EncodedFrame> Copy(AudioDecoder* decoder,
                                                          const uint8_t* data, size_t length,
                                                          AudioDecoder::ParseScratch& scratch);

  // Splits a payload into frames of at most 20 ms appended to
  // `scratch.results`: a longer payload is cut into chunks of the payload
  // size halved while at least 40 ms remain in it, the last chunk possibly
  // shorter; chunk k is stamped timestamp + k x its duration in timestamp
  // units. `payload` is left with size 0.
  static void SplitBySamples(AudioDecoder* decoder, rtc::Buffer& payload, uint32_t timestamp,
                             size_t bytes_per_ms, uint32_t timestamps_per_ms,
                             AudioDecoder::ParseScratch& scratch);

 private:
  AudioDecoder* decoder_;  // not owned
  rtc::Buffer payload_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_LEGACY_ENCODED_AUDIO_FRAME_H
