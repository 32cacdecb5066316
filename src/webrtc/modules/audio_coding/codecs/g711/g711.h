// ITU-T G.711 companding of 16-bit linear samples: μ-law and A-law, one
// byte per sample. μ-law codes a negative sample by its negation, A-law by
// its one's complement (so that -1 and 0 share a magnitude there).
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_G711_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_G711_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

uint8_t g711LinearToUlaw(int16_t sample);
uint8_t g711LinearToAlaw(int16_t sample);
int16_t g711UlawToLinear(uint8_t code);
int16_t g711AlawToLinear(uint8_t code);

// Each writes `count` bytes (or samples) and returns `count`.
size_t WebRtcG711_EncodeU(const int16_t* speech, size_t count, uint8_t* encoded);
size_t WebRtcG711_EncodeA(const int16_t* speech, size_t count, uint8_t* encoded);
size_t WebRtcG711_DecodeU(const uint8_t* encoded, size_t count, int16_t* speech);
size_t WebRtcG711_DecodeA(const uint8_t* encoded, size_t count, int16_t* speech);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_G711_H
