// The audio packet the call manager and the edge clients exchange: uplink
// packets the packet assembler builds, and newer-format downlink packets
// extracted from uri 144 and 145.
#ifndef ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H
#define ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H

#include <cstdint>
#include <vector>

#include "rtc/media_transport/media_records.h"

namespace zorva::rtc {

struct SAudioPacket {
  uint16_t head = 0;
  // Set to 2 by the controller once every client had the packet, so a
  // second pass over the same record can tell it was sent.
  uint8_t state = 0;
  uint8_t flags = 0;  // bit 1: set by a client on send
  uint16_t sequence = 0;
  uint16_t size = 0;
  std::vector<SharedSAudioFrame> frames;
  // Copied from the first frame on send.
  AudioStatsBlock stats;
  int32_t statsValue = 0;
  uint64_t sendTimeUs = 0;
  // Downlink: the edge client's audio sequence and kind (2 direct, 3 resend).
  uint16_t audioSeq = 0;
  uint8_t kind = 0;
  uint64_t receiveTick = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H
