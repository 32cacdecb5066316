/*
 * Converts the numbered and string fields of a media stream to and from meta bytes. Setters keep
 * strings_length_ equal to the encoded size of the string section, so Write can size its buffer
 * before writing anything. Parse looks at the size and the first two bytes, then either reads the
 * two ids itself or hands the whole input to ReadV1Meta.
 */
#include "nyt/media/media_stream_meta.h"

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/base/logging.h"

namespace zorva::nyt {
namespace {

constexpr size_t kMetaV0Size = 8;
constexpr int64_t kMetaSectionMax = 65535;

// Wire size of one string entry: the key, a 2-byte length and the value. Key 0 with a 5-byte value
// takes 1 + 2 + 5 = 8.
int64_t metaStringEntryLength(uint64_t key, const std::string& value) {
  return DataWriter::GetVarInt62Len(key) + static_cast<int64_t>(value.size()) + 2;
}

}  // namespace

MediaStreamMeta::MediaStreamMeta(uint32_t version, uint32_t channel_id, uint32_t user_id,
                                 const std::string& account)
    : version_(version) {
  SetChannelId(channel_id);
  SetUserId(user_id);
  SetStringField(kUserAccount, account);
}

MediaStreamMeta MediaStreamMeta::V1(uint32_t user_id, const std::string& account) {
  MediaStreamMeta meta;
  meta.version_ = 1;
  // The default constructor has stored both ids and an empty account. They are cleared so that
  // absent fields stay absent on the wire, and the length must go back to 0 together with the
  // strings it counts.
  meta.fields_ = OptionsMap();
  meta.strings_.clear();
  meta.strings_length_ = 0;
  meta.SetUserId(user_id);
  if (!account.empty()) meta.SetStringField(kUserAccount, account);
  return meta;
}

MediaStreamMeta MediaStreamMeta::V2(uint8_t field6, uint8_t serializer_kind, uint8_t stream_class, uint32_t user_id,
                                    const std::string& account) {
  MediaStreamMeta meta = V1(user_id, account);
  meta.version_ = 2;
  meta.SetByteField(kField6, field6);
  meta.SetByteField(kSerializerKind, serializer_kind);
  meta.SetByteField(kStreamClass, stream_class);
  return meta;
}

void MediaStreamMeta::SetStringField(uint64_t key, const std::string& value) {
  auto it = strings_.find(key);
  if (it != strings_.end()) {
    // The old length comes off before the value is overwritten, while it can still be computed.
    // Going from 5 bytes to 2 under key 0 takes the total from 8 to 5.
    strings_length_ -= metaStringEntryLength(key, it->second);
    it->second = value;
  } else {
    strings_.emplace(key, value);
  }
  strings_length_ += metaStringEntryLength(key, value);
}

std::pair<bool, std::string> MediaStreamMeta::GetStringField(uint64_t key) const {
  auto it = strings_.find(key);
  if (it == strings_.end()) return {false, std::string()};
  return {true, it->second};
}

bool MediaStreamMeta::Write(std::vector<uint8_t>& out) const {
  // Version 0 has room for the two ids only; other fields and strings are not written.
  if (version_ == 0) {
    out.assign(kMetaV0Size, 0);
    DataWriter writer(out.data(), out.size());
    return writer.WriteUInt32(channel_id()) && writer.WriteUInt32(user_id());
  }
  if (version_ != 1 && version_ != 2) {
    NYT_LOG(2) << "Writing unsupported version:" << version_;
    return false;
  }
  const int64_t l1 = fields_.encoded_length();
  const int64_t l2 = strings_length_;
  // Each section's length is a 16-bit field.
  if (l1 > kMetaSectionMax || l2 > kMetaSectionMax) return false;
  // The 6 covers three 16-bit fields: version, L1 and L2. With L1 = 10 and L2 = 8 the buffer is 24
  // bytes.
  out.assign(static_cast<size_t>(l1 + l2 + 6), 0);
  DataWriter writer(out.data(), out.size());
  bool ok = writer.WriteUInt16(static_cast<uint16_t>(version_)) && writer.WriteUInt16(static_cast<uint16_t>(l1));
  std::vector<uint8_t> numbered;
  ok = ok && fields_.Write(numbered) && writer.WriteOptionalBytes(numbered.data(), numbered.size());
  ok = ok && writer.WriteUInt16(static_cast<uint16_t>(l2));
  for (const auto& [key, value] : strings_) {
    ok = ok && writer.WriteVarInt62(key) && writer.WriteStringPiece16(value.data(), value.size());
  }
  // The exact fit confirms that the lengths computed ahead agree with the bytes written.
  return ok && writer.length() == out.size();
}

bool MediaStreamMeta::Parse(const uint8_t* data, size_t size) {
  // Only longer inputs are checked for a version; in an 8-byte input the first two bytes are the
  // low half of the channel id.
  if (size > kMetaV0Size) {
    const uint16_t version = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (version == 1 || version == 2) return ReadV1Meta(data, size);
    if (version != 0) {
      NYT_LOG(2) << "Unrecognized version read from meta:" << version;
      return false;
    }
  }
  if (size < kMetaV0Size) return false;
  DataReader reader(data, size);
  uint32_t channel = 0;
  uint32_t user = 0;
  reader.ReadUInt32(&channel);
  reader.ReadUInt32(&user);
  SetChannelId(channel);
  SetUserId(user);
  return true;
}

bool MediaStreamMeta::ReadV1Meta(const uint8_t* data, size_t size) {
  DataReader reader(data, size);
  uint16_t version = 0;
  if (!reader.ReadUInt16(&version)) return false;
  version_ = version;
  uint16_t l1 = 0;
  std::string_view numbered;
  if (!reader.ReadUInt16(&l1) || !reader.ReadStringPiece(&numbered, l1)) return false;
  fields_ = OptionsMap();
  // A malformed pair list is kept as far as it reads.
  fields_.Read(reinterpret_cast<const uint8_t*>(numbered.data()), numbered.size());
  uint16_t l2 = 0;
  std::string_view strings;
  if (!reader.ReadUInt16(&l2) || !reader.ReadStringPiece(&strings, l2)) return false;
  strings_.clear();
  strings_length_ = 0;
  DataReader inner(strings);
  while (!inner.IsDoneReading()) {
    uint64_t key = 0;
    std::string value;
    // A broken entry ends the loop without failing the parse, and the entries before it stay. A
    // repeated key keeps its last value.
    if (!inner.ReadVarInt62(&key) || !inner.ReadStringPiece16(&value)) break;
    SetStringField(key, value);
  }
  if (!reader.IsDoneReading()) {
    NYT_LOG(2) << reader.BytesRemaining() << " bytes remains after ReadV1Meta";
    return false;
  }
  return true;
}

}  // namespace zorva::nyt
