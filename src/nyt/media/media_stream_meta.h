// What a media stream carries and who sends it, written into the meta bytes
// of the stream's opening frame and read back by the peer's stream factory.
//
// Version 0 (8 bytes):
//   | 0 | 4 | field 0 (channel id), little-endian |
//   | 4 | 4 | field 1 (user id), little-endian    |
// Versions 1 and 2 (little-endian):
//   | 0      | 2  | version                                            |
//   | 2      | 2  | L1                                                 |
//   | 4      | L1 | numbered fields, compact options form              |
//   | 4 + L1 | 2  | L2                                                 |
//   | 6 + L1 | L2 | per string field: VarInt62 key, u16 length, bytes  |
// An input of 8 bytes or fewer is always read as version 0, so an 8-byte
// version-1 meta reads back as version 0: that is the wire format.
#ifndef ZP_NYT_MEDIA_MEDIA_STREAM_META_H
#define ZP_NYT_MEDIA_MEDIA_STREAM_META_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nyt/config/options_map.h"

namespace zorva::nyt {

// Field 3 unpacked: bit 0 a flag, bits 1-2 the sequence width code of the
// frame serializer (0 none, 1 16-bit, 2 32-bit), bits 4-7 a 4-bit value.
struct MediaStreamMetaFlags {
  bool flag = false;
  uint8_t width_code = 0;
  uint8_t value = 0;

  uint8_t Pack() const {
    return static_cast<uint8_t>((flag ? 1 : 0) | ((width_code * 2) & 0x06) | ((value * 16) & 0xF0));
  }
  static MediaStreamMetaFlags Unpack(uint64_t packed) {
    return {(packed & 1) != 0, static_cast<uint8_t>((packed >> 1) & 3), static_cast<uint8_t>((packed >> 4) & 15)};
  }
};

// Field 10 unpacked: two flags and a 16-bit value in bits 8-23.
struct MediaStreamMetaField10 {
  bool flag1 = false;
  bool flag2 = false;
  uint16_t value = 0;

  uint32_t Pack() const { return (flag1 ? 1u : 0u) | (flag2 ? 2u : 0u) | (uint32_t{value} << 8); }
  static MediaStreamMetaField10 Unpack(uint64_t packed) {
    return {(packed & 1) != 0, (packed & 2) != 0, static_cast<uint16_t>(packed >> 8)};
  }
};

class MediaStreamMeta {
 public:
  enum Field : uint64_t {
    kChannelId = 0,
    kUserId = 1,
    kThirdId = 2,
    kFlags = 3,
    kField4 = 4,
    kField5 = 5,
    kField6 = 6,
    kStreamClass = 7,
    kSerializerKind = 8,
    kPriority = 9,
    kField10 = 10,
    kTotalLength = 11,
    kWriterParameter = 12,
    kField13 = 13,
    kFecWriterParameter = 14,
  };
  static constexpr uint64_t kUserAccount = 0;  // string field 0

  // Version 0 with fields 0 and 1 equal to 0 and an empty string 0.
  MediaStreamMeta() : MediaStreamMeta(0, 0, 0, std::string()) {}
  // Sets the version, fields 0 and 1 and string 0 (even when empty).
  MediaStreamMeta(uint32_t version, uint32_t channel_id, uint32_t user_id, const std::string& account);
  // Version 1: field 1, and string 0 when not empty.
  static MediaStreamMeta V1(uint32_t user_id, const std::string& account);
  // Version 2: fields 6, 8, 7 and 1, and string 0 when not empty.
  static MediaStreamMeta V2(uint8_t field6, uint8_t serializer_kind, uint8_t stream_class, uint32_t user_id,
                            const std::string& account);

  uint32_t version() const { return version_; }
  void set_version(uint32_t version) { version_ = version; }

  void SetField(uint64_t number, uint32_t value) { fields_.Set(number, value); }
  std::pair<bool, uint64_t> GetField(uint64_t number) const { return fields_.Find(number); }
  const OptionsMap& fields() const { return fields_; }

  // Typed access; getters give 0 (or the stated default) when absent.
  void SetChannelId(uint32_t v) { SetField(kChannelId, v); }
  uint32_t channel_id() const { return static_cast<uint32_t>(GetField(kChannelId).second); }
  void SetUserId(uint32_t v) { SetField(kUserId, v); }
  uint32_t user_id() const { return static_cast<uint32_t>(GetField(kUserId).second); }
  void SetThirdId(uint32_t v) { SetField(kThirdId, v); }
  uint32_t third_id() const { return static_cast<uint32_t>(GetField(kThirdId).second); }
  void SetFlags(const MediaStreamMetaFlags& f) { SetField(kFlags, f.Pack()); }
  MediaStreamMetaFlags flags() const { return MediaStreamMetaFlags::Unpack(GetField(kFlags).second & 0xFF); }
  void SetByteField(uint64_t number, uint8_t v) { SetField(number, v); }
  uint8_t byte_field(uint64_t number) const { return static_cast<uint8_t>(GetField(number).second); }
  // Field 5's flag counts as set when the field is missing.
  bool field5_flag() const {
    auto [present, v] = GetField(kField5);
    return !present || (v & 1) != 0;
  }
  void SetField10(const MediaStreamMetaField10& f) { SetField(kField10, f.Pack() & 0xFFFFFF); }
  MediaStreamMetaField10 field10() const { return MediaStreamMetaField10::Unpack(GetField(kField10).second); }
  void SetTotalLength(bool v) { SetField(kTotalLength, v ? 1 : 0); }
  bool total_length() const { return GetField(kTotalLength).second != 0; }
  void SetWriterParameter(uint16_t v) { SetField(kWriterParameter, v); }
  uint16_t writer_parameter() const {
    auto [present, v] = GetField(kWriterParameter);
    return present ? static_cast<uint16_t>(v) : 5;
  }
  void SetField13(uint32_t v) { SetField(kField13, v); }
  uint32_t field13() const { return static_cast<uint32_t>(GetField(kField13).second); }
  void SetFecWriterParameter(uint16_t v) { SetField(kFecWriterParameter, v); }

  // Replaces the entry, keeping the encoded length of the string section.
  void SetStringField(uint64_t key, const std::string& value);
  std::pair<bool, std::string> GetStringField(uint64_t key) const;
  const std::map<uint64_t, std::string>& strings() const { return strings_; }
  int64_t strings_encoded_length() const { return strings_length_; }

  // Replaces `out` with the encoded form. False for a version above 2 (logs
  // "Writing unsupported version:"), a section above 65535 bytes, or a part
  // that does not fit.
  bool Write(std::vector<uint8_t>& out) const;
  // False for fewer than 8 bytes, an unknown version, a missing section or
  // trailing bytes. Fields read before a failure stay.
  bool Parse(const std::vector<uint8_t>& in) { return Parse(in.data(), in.size()); }
  bool Parse(const uint8_t* data, size_t size);
  // The version 1/2 form of the whole input.
  bool ReadV1Meta(const uint8_t* data, size_t size);

 private:
  uint32_t version_ = 0;
  OptionsMap fields_;
  std::map<uint64_t, std::string> strings_;
  int64_t strings_length_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_MEDIA_STREAM_META_H
