// The u16 header in front of every frame of a data packet: type in bits
// 0-4, total frame length (header included) in bits 5-15, so a frame is at
// most 2047 bytes.
#ifndef ZP_NYT_PROTOCOL_FRAME_HEADER_H
#define ZP_NYT_PROTOCOL_FRAME_HEADER_H

#include <cstdint>

namespace zorva::nyt {

enum FrameType : uint8_t {
  kAckFrame = 0,
  kStreamFrame = 1,
  kPingFrame = 2,
  kCloseFrame = 3,
  kCongestionFeedbackFrame = 4,
  kControlFrame = 5,
  kPathEventFrame = 6,
};

inline constexpr uint32_t kMaxFrameLength = 2047;

constexpr uint16_t MakeFrameHeader(uint8_t type, uint32_t length) {
  return static_cast<uint16_t>((length << 5) | (type & 0x1F));
}
constexpr uint8_t FrameHeaderType(uint16_t header) { return header & 0x1F; }
constexpr uint32_t FrameHeaderLength(uint16_t header) { return header >> 5; }

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_FRAME_HEADER_H
