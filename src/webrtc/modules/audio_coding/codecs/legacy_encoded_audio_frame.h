// A codec frame that keeps a copy of its payload and decodes it through the
// decoder that split it. The decoder must outlive the frame (the jitter
// buffer drops its frames before it drops their decoder).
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

  // Splits a payload into frames of at most 20 ms: a longer payload is cut
  // into chunks of the payload size halved while at least 40 ms remain in
  // it, the last chunk possibly shorter; chunk k is stamped timestamp + k x
  // its duration in timestamp units.
  static std::vector<AudioDecoder::ParseResult> SplitBySamples(AudioDecoder* decoder,
                                                              rtc::Buffer&& payload,
                                                              uint32_t timestamp,
                                                              size_t bytes_per_ms,
                                                              uint32_t timestamps_per_ms);

 private:
  AudioDecoder* const decoder_;  // not owned
  const rtc::Buffer payload_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_LEGACY_ENCODED_AUDIO_FRAME_H
