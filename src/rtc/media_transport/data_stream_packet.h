// Packet records of the media transport that carry data-stream messages.
//
// Stream word (u16): bit 15 streams created with the first creation flag,
// bits 14 and 11 the other two flags, bit 13 a user-account sync record,
// bit 12 an internal message from the server with its uri in the low byte.
#ifndef ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_PACKET_H
#define ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_PACKET_H

#include <cstdint>
#include <string>

namespace zorva::rtc {

inline constexpr uint16_t kStreamWordFirstFlag = 0x8000;
inline constexpr uint16_t kStreamWordAccountSync = 0x2000;
inline constexpr uint16_t kStreamWordInternal = 0x1000;

struct MediaPacket {
  uint32_t seq = 0;
  uint64_t sentTime = 0;  // ms tick
};

struct DataStreamPacket : MediaPacket {
  uint32_t uid = 0;  // the sender
  uint16_t length = 0;
  std::string payload;
  uint16_t streamWord = 0;
};

// The state of one local data stream, reported to the media server.
struct VosDataStreamState : MediaPacket {
  uint16_t streamWord = 0;
  uint32_t reportValue = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_PACKET_H
