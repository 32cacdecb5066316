// Audio and relay records that travel between the call manager and the edge
// clients.
#ifndef ZP_RTC_MEDIA_TRANSPORT_MEDIA_RECORDS_H
#define ZP_RTC_MEDIA_TRANSPORT_MEDIA_RECORDS_H

#include <cstdint>
#include <memory>
#include <string>

#include "rtc/media_transport/data_stream_packet.h"

namespace zorva::rtc {

// The statistics block an encoded frame carries to its packet.
struct AudioStatsBlock {
  uint32_t words[4] = {0, 0, 0, 0};
  bool operator==(const AudioStatsBlock&) const = default;
};

// One encoded audio frame: uplink from the encoder to the packet assembler,
// downlink from a packet to the audio engine. Every number zero until
// filled.
struct SAudioFrame {
  static constexpr uint8_t kFlagEncrypted = 0x01;
  // Uplink: the frame carries its own grouping parameters.
  static constexpr uint8_t kFlagOwnParams = 0x02;

  uint32_t uid = 0;  // the sending user; 0 for local frames
  uint8_t flags = 0;
  uint16_t sequence = 0;
  uint16_t codec = 0;
  uint64_t sendTick = 0;
  uint64_t timestamp = 0;    // the wire carries its low 16 bits
  uint64_t receiveTick = 0;  // ms
  std::string payload;       // the encoded audio
  uint8_t kind = 0;
  uint32_t extra = 0;
  bool hasData = false;
  uint8_t source = 0;
  uint32_t bitrateProfile = 0;
  std::string senderAccount;
  // Uplink grouping parameters: count in the low byte, reduced count in
  // the high byte; 0 when unset. The byte after them goes to the assembler.
  uint16_t paramWord = 0;
  uint8_t paramByte = 0;
  // Set where the connection's packet observer is to see the payload.
  uint8_t observerFlag = 0;
  AudioStatsBlock stats;
  int32_t statsValue = 0;
};
using SharedSAudioFrame = std::shared_ptr<SAudioFrame>;

// A broadcast or unicast inner packet, sent or received.
struct RelayPacketRecord : MediaPacket {
  // Send flags.
  uint8_t forced = 0;      // sent even by an audience
  uint8_t second = 0;
  uint8_t third = 0;
  uint8_t allowedForAudience = 0;  // when the call lets an audience broadcast
  // Receive facts filled by the call manager.
  uint16_t payloadLength = 0;
  bool messageFlag = false;
  bool preHandled = false;
  bool tacticsFlag = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_MEDIA_RECORDS_H
