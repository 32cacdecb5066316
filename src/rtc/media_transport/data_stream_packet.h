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

// Base of every received media packet record (audio, data stream, relayed
// packets); records are deleted through it.
struct MediaPacket {
  MediaPacket() = default;
  MediaPacket(const MediaPacket&) = default;
  MediaPacket& operator=(const MediaPacket&) = default;
  MediaPacket(MediaPacket&&) = default;
  MediaPacket& operator=(MediaPacket&&) = default;
  virtual ~MediaPacket() = default;

  uint32_t uid = 0;  // the sender
  uint32_t seq = 0;
  uint16_t length = 0;    // payload bytes
  uint64_t sentTime = 0;  // ms: the sender's timestamp from the wire
  uint64_t receiveTs = 0;  // ms on the engine's monotonic clock
  uint32_t channelIndex = 0xFFFFFFFF;  // "[ch%d]" of the receiving edge client
  uint8_t source = 0;  // 2 from an edge client; bit 0 marks a resent packet
  // Set where the connection's packet observer is to see the payload.
  uint8_t observerFlag = 0;
  std::string payload;
};

struct DataStreamPacket : MediaPacket {
  uint16_t streamWord = 0;
};

// The state of one local data stream, reported to the media server.
struct VosDataStreamState : MediaPacket {
  uint16_t streamWord = 0;
  uint32_t reportValue = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_PACKET_H
