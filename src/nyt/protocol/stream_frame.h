// The stream frame (type 1) and the close frame (type 3) of a data packet.
//
// Stream frame:
//   u16 header (type 1, total length) | u16 stream id (0xFFFF padding) |
//   u16 flags | [u8 n + n option bytes, flag 0x01] |
//   [u8 or u16 (flag 0x08) n + n meta bytes, flag 0x02] | payload (the rest)
// Close frame:
//   u16 header (type 3, detail + 6) | u16 stream id (0: the connection) |
//   u16 error code | detail (the rest)
#ifndef ZP_NYT_PROTOCOL_STREAM_FRAME_H
#define ZP_NYT_PROTOCOL_STREAM_FRAME_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nyt/base/buffer.h"

namespace zorva::nyt {

class DataReader;
class DataWriter;

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct StreamFrame {
  static constexpr uint16_t kPaddingStreamId = 0xFFFF;
  static constexpr uint16_t kHasOptions = 0x01;
  static constexpr uint16_t kHasMeta = 0x02;
  static constexpr uint16_t kPush = 0x04;
  static constexpr uint16_t kMeta16 = 0x08;
  static constexpr uint16_t kReinjection = 0x10;
  static constexpr uint16_t kFecShard = 0x100;  // the frame is one repair-coding shard
  static constexpr uint16_t kFecBlock = 0x200;  // the frame is a whole repair-coded block
  // Sending-attribute bits.
  static constexpr uint8_t kAttributeFec = 0x01;
  static constexpr uint8_t kAttributeRetransmission = 0x02;
  static constexpr uint8_t kAttributePadding = 0x04;

  // Wire fields.
  uint16_t stream_id = 0;
  uint16_t flags = 0;
  SharedBytes options;  // with kHasOptions, at most 255 bytes
  SharedBytes meta;     // with kHasMeta
  BufferChain payload;

  // Stream-layer fields: extra sends of a stream's first frames, the
  // stream's frame tag, the write's tag and an optional sequence number.
  uint8_t repeat = 0;
  uint16_t frame_tag = 0;
  uint32_t payload_tag = 0;
  std::optional<uint32_t> sequence;

  // Sender fields.
  uint8_t duplicate_count = 0;
  uint16_t send_flags = 0;
  uint8_t sending_attribute = 0;
  std::optional<uint32_t> frame_id;

  uint32_t OptionLength() const { return options ? static_cast<uint32_t>(options->size()) : 0; }
  uint32_t MetaLength() const { return meta ? static_cast<uint32_t>(meta->size()) : 0; }
  uint32_t HeaderSize() const;
  // Header size + payload length.
  uint32_t Length() const { return HeaderSize() + payload.total_length(); }
  uint32_t GetLength() const { return Length(); }
  bool IsPadding() const {
    return stream_id == kPaddingStreamId || (sending_attribute & kAttributePadding) != 0;
  }
  // The header alone (frame header through meta bytes).
  bool WriteHeader(DataWriter& writer) const;
  // `frame` is the whole frame inside a datagram's block; the payload stays
  // a slice of that block. Parses into this record (sender fields cleared);
  // after a failure the record holds whatever was read.
  bool Parse(const BufferSlice& frame);
  void Clear();
  std::string ToString() const;
};

struct CloseFrame {
  CloseFrame() = default;
  CloseFrame(uint16_t stream, uint16_t error, std::string text)
      : stream_id(stream), error_code(error), detail(std::move(text)) {}

  uint16_t stream_id = 0;
  uint16_t error_code = 0;
  std::string detail;
  // Sender field, never on the wire: the copy id when the close goes out
  // on several paths.
  std::optional<uint32_t> frame_id;

  uint32_t Length() const { return 6 + static_cast<uint32_t>(detail.size()); }
  bool Write(DataWriter& writer) const;
  // `reader` stands at the frame and holds exactly the frame.
  bool Parse(DataReader& reader);
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_STREAM_FRAME_H
