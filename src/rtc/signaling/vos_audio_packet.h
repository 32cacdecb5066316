// The uplink audio packet the call manager hands the edge clients through the
// controller. Only the leading fields are settled here; the media path adds
// the frames, statistics and send time it fills.
#ifndef ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H
#define ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H

#include <cstdint>

namespace zorva::rtc {

struct SAudioPacket {
  uint16_t head = 0;
  // Set to 2 by the controller once every client had the packet, so a
  // second pass over the same record can tell it was sent.
  uint8_t state = 0;
  uint8_t flags = 0;  // bit 1: set by a client on send
  uint16_t sequence = 0;
  uint16_t size = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H
