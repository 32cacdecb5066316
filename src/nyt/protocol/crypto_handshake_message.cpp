#include "nyt/protocol/crypto_handshake_message.h"

#include "base/hex.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"

namespace zorva::nyt {

std::string TagValueToString(std::string_view value) {
  if (value.size() == 4) return std::string(value);
  if (value.size() < 7) return ::zorva::base::toHexString(value.data(), value.size());
  return ::zorva::base::toHexString(value.data(), 6) + "...(" + std::to_string(value.size()) + ")";
}

void CryptoHandshakeMessage::SetTag(Tag tag, const void* bytes, size_t length) {
  tags_[tag].assign(static_cast<const char*>(bytes), bytes != nullptr ? length : 0);
  cache_.Reset();
}

void CryptoHandshakeMessage::SetTagUInt32(Tag tag, uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  SetTag(tag, bytes, sizeof(bytes));
}

bool CryptoHandshakeMessage::GetTag(Tag tag, std::string_view* value) const {
  auto it = tags_.find(tag);
  if (it == tags_.end()) return false;
  if (value != nullptr) *value = it->second;
  return true;
}

bool CryptoHandshakeMessage::GetTagUInt32(Tag tag, uint32_t* value) const {
  std::string_view bytes;
  if (!GetTag(tag, &bytes) || bytes.size() != 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  if (value != nullptr) *value = v;
  return true;
}

size_t CryptoHandshakeMessage::SerializedLength() const {
  if (!cache_.empty()) return cache_.length();
  size_t total = 0;
  for (const auto& [tag, value] : tags_) total += 6 + value.size();
  return total;
}

bool CryptoHandshakeMessage::Serialize(BufferSlice* out) {
  if (out == nullptr) return false;
  if (cache_.block() != nullptr) {
    *out = cache_;
    return true;
  }
  const size_t length = SerializedLength();
  if (length > 0xFFFFFFFFu) return false;
  BufferSlice slice;
  slice.assign(BufferBlock::Create(static_cast<uint32_t>(length)));
  DataWriter writer(slice.mutable_data(), length);
  for (const auto& [tag, value] : tags_) {
    if (!writer.WriteUInt32(tag) || !writer.WriteStringPiece16(value.data(), value.size())) {
      return false;  // the block goes with `slice`
    }
  }
  cache_ = slice;
  *out = std::move(slice);
  return true;
}

bool CryptoHandshakeMessage::Parse(DataReader* reader) {
  if (reader == nullptr) return false;
  while (!reader->IsDoneReading()) {
    uint32_t tag;
    std::string value;
    if (!reader->ReadUInt32(&tag) || !reader->ReadStringPiece16(&value)) return false;
    tags_[tag] = std::move(value);
    cache_.Reset();
  }
  return true;
}

bool CryptoHandshakeMessage::Parse(const void* bytes, size_t length) {
  DataReader reader(bytes, length);
  return Parse(&reader);
}

std::string CryptoHandshakeMessage::TagToString(Tag tag) {
  if (tag == 0) return "0";
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(tag >> (8 * i));
  char chars[4];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = bytes[i];
    if (i == 3 && (c == 0 || c == 0xFF)) c = ' ';
    chars[i] = static_cast<char>(c);
    if (c < 0x20 || c > 0x7E) printable = false;
  }
  if (!printable) return ::zorva::base::toHexString(bytes, sizeof(bytes));
  return std::string(chars, 4);
}

std::string CryptoHandshakeMessage::ToString() const {
  std::string out;
  for (const auto& [tag, value] : tags_) {
    if (!out.empty()) out += ", ";
    out += TagToString(tag) + ":" + TagValueToString(value);
  }
  return out;
}

}  // namespace zorva::nyt
