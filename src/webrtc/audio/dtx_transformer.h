// Turns the empty comfort-noise packets of a sender in discontinuous
// transmission into one-byte packets of the stream's own speech codec, so
// that the speech decoder itself plays the silence. It learns the speech
// payload type from the packets it observes. Owned by one voice channel and
// used on its receive path only; no lock.
#ifndef ZP_WEBRTC_AUDIO_DTX_TRANSFORMER_H
#define ZP_WEBRTC_AUDIO_DTX_TRANSFORMER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "webrtc/api/rtp_headers.h"

namespace webrtc {

class DtxTransformer {
 public:
  // Called for every received packet once its payload type is accepted.
  // The first speech payload type seen is remembered for good; a later
  // different one is logged (warning) and ignored.
  void observe(const RTPHeader& header);

  // True exactly when the remembered type is a speech codec that can play
  // silence (82, 83, 85, 120, 121, 122), the payload is empty and the
  // packet is comfort noise (13, 98, 99, 100).
  bool applies(size_t payload_size, const RTPHeader& header) const;

  // Rewrites `header`'s payload type and writes the one-byte payload into
  // `payload` for the (remembered, comfort-noise) pairs that have a speech
  // equivalent; returns the payload size after the call: 1 when rewritten,
  // else `payload_size` with header and payload untouched (also when
  // `payload` has no room).
  size_t transform(size_t payload_size, std::span<uint8_t> payload, RTPHeader& header) const;

  std::optional<uint8_t> rememberedPayloadTypeForTest() const { return speech_payload_type_; }

 private:
  std::optional<uint8_t> speech_payload_type_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_DTX_TRANSFORMER_H
