// Tagged values of the crypto handshake: four-character tags mapped to byte
// strings, with their serialised form and their log texts.
//
// Tag: u32 whose bytes, lowest first, are the four characters ("SCID" has
// 'S' in the lowest byte). A three-character tag has 0 or 0xFF as its fourth
// byte.
//
// Serialised form, entries in ascending tag order, nothing before or after:
//   u32 tag | u16 value length L | L value bytes
#ifndef ZP_NYT_PROTOCOL_CRYPTO_HANDSHAKE_MESSAGE_H
#define ZP_NYT_PROTOCOL_CRYPTO_HANDSHAKE_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "nyt/base/buffer.h"

namespace zorva::nyt {

class DataReader;

using Tag = uint32_t;

// The tag of four characters, e.g. MakeTag('S', 'C', 'I', 'D').
constexpr Tag MakeTag(char a, char b, char c, char d) {
  return static_cast<Tag>(static_cast<uint8_t>(a)) | static_cast<Tag>(static_cast<uint8_t>(b)) << 8 |
         static_cast<Tag>(static_cast<uint8_t>(c)) << 16 | static_cast<Tag>(static_cast<uint8_t>(d)) << 24;
}

// Value texts shared with the handshake packet: 4 bytes raw, fewer than 7 in
// hex, longer ones as the hex of their first 6 bytes + "...(" + length + ")".
std::string TagValueToString(std::string_view value);

class CryptoHandshakeMessage {
 public:
  using TagMap = std::map<Tag, std::string>;

  void SetTag(Tag tag, const void* bytes, size_t length);
  void SetTag(Tag tag, const std::string& value) { SetTag(tag, value.data(), value.size()); }
  void SetTagUInt32(Tag tag, uint32_t value);
  // Present, and a view of the value (valid until the next change).
  bool GetTag(Tag tag, std::string_view* value = nullptr) const;
  // Present and exactly 4 bytes long.
  bool GetTagUInt32(Tag tag, uint32_t* value) const;
  const TagMap& tags() const { return tags_; }

  // The serialised form in one block; the same block while nothing changes.
  // False without an output or when a value is longer than 65535 bytes.
  bool Serialize(BufferSlice* out);
  size_t SerializedLength() const;
  // Reads entries until the reader is done; a repeated tag keeps its last
  // value; entries already held stay. False on any short read.
  bool Parse(DataReader* reader);
  bool Parse(const void* bytes, size_t length);

  // "0" for 0; four printable characters (a fourth byte of 0 or 0xFF as a
  // blank); otherwise the 8 hex digits of the bytes in memory order.
  static std::string TagToString(Tag tag);
  // tag:value, joined by ", ".
  std::string ToString() const;

 private:
  TagMap tags_;
  BufferSlice cache_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_CRYPTO_HANDSHAKE_MESSAGE_H
