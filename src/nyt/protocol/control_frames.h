// The signalling frames of a data packet.
//
// Control frame (type 5), per stream:
//   u16 header (type 5, length = payload + 7) | u8 kind | u16 reserved |
//   u16 stream id | payload (the rest)
// kinds: 0 WindowUpdate, 1 Blocked, 2 Finish (VarInt62 offset), 3 Options
// (a serialised options map).
//
// Path event frame (type 6), per path:
//   u16 header | u8 flags (bits 0-2 kind; 0x08 path id; 0x10 syn; 0x20 ack;
//   0x40 error and detail) | u32 path id | u32 syn | u32 ack |
//   u16 error code | u16 n + n bytes detail      (each only with its flag)
// kinds: 0 Validate, 1 Abandon, 2 Option, 3-7 unknown.
#ifndef ZP_NYT_PROTOCOL_CONTROL_FRAMES_H
#define ZP_NYT_PROTOCOL_CONTROL_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/config/options_map.h"

namespace zorva::nyt {

class DataReader;
class DataWriter;

class ControlFrame {
 public:
  enum Kind : uint8_t { kWindowUpdate = 0, kBlocked = 1, kFinish = 2, kOptions = 3 };

  ControlFrame() = default;
  // Payload: the VarInt62 of `value` (values beyond its range give an
  // empty payload).
  ControlFrame(uint8_t kind, uint16_t reserved, uint16_t stream_id, uint64_t value);
  static ControlFrame Options(uint16_t stream_id, const OptionsMap& options);

  uint32_t Length() const { return static_cast<uint32_t>(payload_.size()) + 7; }
  // The payload as a VarInt62; 0 when it cannot be read.
  uint64_t Offset() const;
  OptionsMap GetOptions() const;
  bool Write(DataWriter& writer) const;
  // `reader` stands at the frame; on success it stands after the frame.
  bool Parse(DataReader& reader);

  uint8_t kind() const { return kind_; }
  uint16_t reserved() const { return reserved_; }
  // The reserved word carries the connection's control frame id.
  void set_reserved(uint16_t id) { reserved_ = id; }
  uint16_t stream_id() const { return stream_id_; }
  const std::vector<uint8_t>& payload() const { return payload_; }

 private:
  uint8_t kind_ = 0;
  uint16_t reserved_ = 0;
  uint16_t stream_id_ = 0;
  std::vector<uint8_t> payload_;
};

class PathEventFrame {
 public:
  enum Kind : uint8_t { kValidate = 0, kAbandon = 1, kOption = 2 };
  static constexpr uint8_t kHasPathId = 0x08;
  static constexpr uint8_t kHasSyn = 0x10;
  static constexpr uint8_t kHasAck = 0x20;
  static constexpr uint8_t kHasError = 0x40;

  PathEventFrame() = default;
  static PathEventFrame Validate(std::optional<uint8_t> path_id, PacketNumber syn,
                                std::optional<PacketNumber> ack,
                                std::optional<std::string> detail);
  static PathEventFrame ValidateReply(uint8_t path_id, PacketNumber ack,
                                     std::optional<std::string> detail);
  static PathEventFrame Abandon(uint8_t path_id, uint16_t error_code, const std::string& detail);
  static PathEventFrame Abandon(std::optional<uint8_t> path_id, PacketNumber syn,
                               uint16_t error_code, const std::string& detail);
  static PathEventFrame Option(uint8_t path_id, const OptionsMap& options);

  uint32_t Length() const;
  bool Write(DataWriter& writer) const;
  bool Parse(DataReader& reader);
  std::string ToString() const;

  uint8_t kind() const { return flags_ & 0x07; }
  uint8_t flags() const { return flags_; }
  uint32_t path_id() const { return path_id_; }
  PacketNumber syn() const { return syn_; }
  PacketNumber ack() const { return ack_; }
  uint16_t error_code() const { return error_code_; }
  const std::string& detail() const { return detail_; }

 private:
  uint8_t flags_ = 0;
  uint32_t path_id_ = 0;
  PacketNumber syn_;
  PacketNumber ack_;
  uint16_t error_code_ = 0;
  std::string detail_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_CONTROL_FRAMES_H
