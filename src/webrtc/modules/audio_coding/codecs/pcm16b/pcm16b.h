// Linear 16-bit PCM as RTP carries it: each sample as two bytes, high byte
// first.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_PCM16B_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_PCM16B_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

// Writes 2 x count bytes; returns 2 x count.
size_t WebRtcPcm16b_Encode(const int16_t* speech, size_t count, uint8_t* encoded);
// Reads byte_count / 2 samples (an odd last byte is ignored); returns that
// count.
size_t WebRtcPcm16b_Decode(const uint8_t* encoded, size_t byte_count, int16_t* speech);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_PCM16B_PCM16B_H
