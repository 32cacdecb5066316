// The plain packet of the handshake and of resets.
//
// Wire format (little-endian):
//   u32 header word: bits 0-7 header flags (0x01 clear: it marks data
//       packets; 0x02 connection id follows), bits 8-31 syn number
//   u64 connection id                    with header flag 0x02
//   u16 mode | u16 packet flags | u32 ack number
//   u8 n + n bytes transport parameters  with packet flag 0x08
//   u16 n + n bytes early data           with packet flag 0x10
//   u8 count + count x (u32 tag, u16 n, n bytes), ascending tags
//                                        with packet flag 0x20
// The packet ends exactly after its last section.
#ifndef ZP_NYT_PROTOCOL_HANDSHAKE_PACKET_H
#define ZP_NYT_PROTOCOL_HANDSHAKE_PACKET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "nyt/base/buffer.h"
#include "nyt/protocol/crypto_handshake_message.h"

namespace zorva::nyt {

class HandshakePacket {
 public:
  static constexpr uint8_t kHeaderConnectionId = 0x02;
  static constexpr uint16_t kSyn = 0x01;
  static constexpr uint16_t kAck = 0x02;
  static constexpr uint16_t kRst = 0x04;
  static constexpr uint16_t kTransportParams = 0x08;
  static constexpr uint16_t kEarlyData = 0x10;
  static constexpr uint16_t kTagList = 0x20;

  HandshakePacket() = default;
  HandshakePacket(uint32_t syn_number, uint16_t mode, uint32_t ack_number);

  // Each setter drops the cached serialisation.
  void SetSyn();
  void SetAck();
  void SetRst();
  void SetConnectionId(uint64_t id);
  // At most 255 bytes; an empty argument changes nothing. False when too
  // long.
  bool SetTransportParams(const std::string& bytes);
  // At most 65535 bytes; an empty argument changes nothing. False when too
  // long.
  bool SetEarlyData(const std::string& bytes);
  // At most 255 tags; false for a new tag beyond that or a value longer
  // than 65535 bytes.
  bool SetTag(Tag tag, const std::string& value);
  bool SetTagUInt32(Tag tag, uint32_t value);
  bool GetTag(Tag tag, std::string_view* value) const;
  bool GetTagUInt32(Tag tag, uint32_t* value) const;

  uint32_t header_word() const { return header_; }
  uint32_t syn_number() const { return header_ >> 8; }
  uint64_t connection_id() const { return connection_id_; }
  bool has_connection_id() const { return (header_ & kHeaderConnectionId) != 0; }
  uint16_t mode() const { return mode_; }
  uint16_t flags() const { return flags_; }
  uint32_t ack_number() const { return ack_number_; }
  const std::string& transport_params() const { return transport_params_; }
  const std::string& early_data() const { return early_data_; }
  const std::map<Tag, std::string>& tags() const { return tags_; }

  size_t SerializedLength() const;
  // The packet in one block; the same block while nothing changes.
  bool Write(BufferSlice* out);
  // The whole slice must be one packet; on success it becomes the cache.
  bool Parse(const BufferSlice& datagram);
  // The duplicate-hello test: header, mode, flags, ack number, transport
  // parameters and early data equal, and as many tags.
  bool SameAs(const HandshakePacket& other) const;
  std::string ToString() const;

 private:
  uint32_t header_ = 0;
  uint64_t connection_id_ = 0;
  uint16_t mode_ = 0;
  uint16_t flags_ = 0;
  uint32_t ack_number_ = 0;
  std::string transport_params_;
  std::string early_data_;
  std::map<Tag, std::string> tags_;
  BufferSlice cache_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_HANDSHAKE_PACKET_H
