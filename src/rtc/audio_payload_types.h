// The RTP payload types the voice engine can encode and decode. Header-only
// so that the voice engine and the call parameter checks share one list
// without a link dependency between them.
#ifndef ZP_RTC_AUDIO_PAYLOAD_TYPES_H
#define ZP_RTC_AUDIO_PAYLOAD_TYPES_H

#include <cstdint>

namespace zorva::rtc {

constexpr bool isSupportedAudioPayloadType(uint32_t payload_type) {
  switch (payload_type) {
    case 0: case 8: case 9: case 13:
    case 68: case 69: case 72: case 73: case 74: case 75: case 77: case 78: case 79: case 80:
    case 82: case 83: case 85: case 90:
    case 98: case 99: case 100:
    case 120: case 121: case 122:
      return true;
    default:
      return false;
  }
}

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_PAYLOAD_TYPES_H
