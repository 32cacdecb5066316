/*
 * Converts between 16-bit samples and big-endian byte pairs with shifts, so the result does not
 * depend on the machine's own byte order.
 */
#include "webrtc/modules/audio_coding/codecs/pcm16b/pcm16b.h"

namespace webrtc {

size_t WebRtcPcm16b_Encode(const int16_t* speech, size_t count, uint8_t* encoded) {
  for (size_t i = 0; i < count; ++i) {
    // Made unsigned before shifting: -2 becomes 0xFFFE and gives the bytes 0xFF, 0xFE.
    const uint16_t s = static_cast<uint16_t>(speech[i]);
    encoded[2 * i] = static_cast<uint8_t>(s >> 8);
    encoded[2 * i + 1] = static_cast<uint8_t>(s & 0xFF);
  }
  return 2 * count;
}

size_t WebRtcPcm16b_Decode(const uint8_t* encoded, size_t byte_count, int16_t* speech) {
  const size_t count = byte_count / 2;
  for (size_t i = 0; i < count; ++i) {
    speech[i] = static_cast<int16_t>((encoded[2 * i] << 8) | encoded[2 * i + 1]);
  }
  return count;
}

}  // namespace webrtc
