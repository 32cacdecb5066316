#include "nyt/protocol/handshake_packet.h"

#include "base/hex.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"

namespace zorva::nyt {

HandshakePacket::HandshakePacket(uint32_t syn_number, uint16_t mode, uint32_t ack_number)
    : header_(syn_number << 8), mode_(mode), ack_number_(ack_number & 0xFFFFFF) {}

void HandshakePacket::SetSyn() {
  flags_ |= kSyn;
  cache_.Reset();
}

void HandshakePacket::SetAck() {
  flags_ |= kAck;
  cache_.Reset();
}

void HandshakePacket::SetRst() {
  flags_ |= kRst;
  cache_.Reset();
}

void HandshakePacket::SetConnectionId(uint64_t id) {
  header_ |= kHeaderConnectionId;
  connection_id_ = id;
  cache_.Reset();
}

bool HandshakePacket::SetTransportParams(const std::string& bytes) {
  if (bytes.size() > 0xFF) return false;
  if (bytes.empty()) return true;
  transport_params_ = bytes;
  flags_ |= kTransportParams;
  cache_.Reset();
  return true;
}

bool HandshakePacket::SetEarlyData(const std::string& bytes) {
  if (bytes.size() > 0xFFFF) return false;
  if (bytes.empty()) return true;
  early_data_ = bytes;
  flags_ |= kEarlyData;
  cache_.Reset();
  return true;
}

bool HandshakePacket::SetTag(Tag tag, const std::string& value) {
  if (value.size() > 0xFFFF) return false;
  if (tags_.size() >= 0xFF && tags_.find(tag) == tags_.end()) return false;
  tags_[tag] = value;
  flags_ |= kTagList;
  cache_.Reset();
  return true;
}

bool HandshakePacket::SetTagUInt32(Tag tag, uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return SetTag(tag, bytes);
}

bool HandshakePacket::GetTag(Tag tag, std::string_view* value) const {
  auto it = tags_.find(tag);
  if (it == tags_.end()) return false;
  if (value != nullptr) *value = it->second;
  return true;
}

bool HandshakePacket::GetTagUInt32(Tag tag, uint32_t* value) const {
  std::string_view bytes;
  if (!GetTag(tag, &bytes) || bytes.size() != 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  if (value != nullptr) *value = v;
  return true;
}

size_t HandshakePacket::SerializedLength() const {
  if (cache_.block() != nullptr) return cache_.length();
  size_t length = 12;
  if (has_connection_id()) length += 8;
  // A section goes out whenever its flag is set: the setters set a flag only
  // for content, and a parsed packet may carry a flagged empty section.
  if ((flags_ & kTransportParams) != 0) length += 1 + transport_params_.size();
  if ((flags_ & kEarlyData) != 0) length += 2 + early_data_.size();
  if ((flags_ & kTagList) != 0) {
    length += 1;
    for (const auto& [tag, value] : tags_) length += 6 + value.size();
  }
  return length;
}

bool HandshakePacket::Write(BufferSlice* out) {
  if (out == nullptr) return false;
  if (cache_.block() != nullptr) {
    *out = cache_;
    return true;
  }
  const size_t length = SerializedLength();
  BufferSlice slice;
  slice.assign(BufferBlock::Create(static_cast<uint32_t>(length)));
  DataWriter w(slice.mutable_data(), length);
  bool ok = w.WriteUInt32(header_);
  if (ok && has_connection_id()) ok = w.WriteUInt64(connection_id_);
  ok = ok && w.WriteUInt16(mode_) && w.WriteUInt16(flags_) && w.WriteUInt32(ack_number_);
  if (ok && (flags_ & kTransportParams) != 0) {
    ok = w.WriteUInt8(static_cast<uint8_t>(transport_params_.size())) &&
         w.WriteBytes(transport_params_.data(), transport_params_.size());
  }
  if (ok && (flags_ & kEarlyData) != 0) ok = w.WriteStringPiece16(early_data_.data(), early_data_.size());
  if (ok && (flags_ & kTagList) != 0) {
    ok = w.WriteUInt8(static_cast<uint8_t>(tags_.size()));
    for (auto it = tags_.begin(); ok && it != tags_.end(); ++it) {
      ok = w.WriteUInt32(it->first) && w.WriteStringPiece16(it->second.data(), it->second.size());
    }
  }
  if (!ok || w.length() != length) return false;
  cache_ = slice;
  *out = std::move(slice);
  return true;
}

bool HandshakePacket::Parse(const BufferSlice& datagram) {
  if (datagram.length() <= 3) return false;
  DataReader r(datagram.data(), datagram.length());
  HandshakePacket parsed;
  r.ReadUInt32(&parsed.header_);
  if ((parsed.header_ & kHeaderConnectionId) != 0) {
    if (datagram.length() < 12) return false;
    r.ReadUInt64(&parsed.connection_id_);
  }
  if (r.BytesRemaining() < 8) return false;
  r.ReadUInt16(&parsed.mode_);
  r.ReadUInt16(&parsed.flags_);
  r.ReadUInt32(&parsed.ack_number_);
  if ((parsed.flags_ & kTransportParams) != 0) {
    uint8_t n;
    if (!r.ReadUInt8(&n) || !r.ReadBytes(&parsed.transport_params_, n)) return false;
  }
  if ((parsed.flags_ & kEarlyData) != 0) {
    if (!r.ReadStringPiece16(&parsed.early_data_)) return false;
  }
  if ((parsed.flags_ & kTagList) != 0) {
    uint8_t count;
    if (!r.ReadUInt8(&count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t tag;
      std::string value;
      if (!r.ReadUInt32(&tag) || !r.ReadStringPiece16(&value)) return false;
      parsed.tags_[tag] = std::move(value);
    }
  }
  if (!r.IsDoneReading()) return false;
  parsed.cache_ = datagram;
  *this = std::move(parsed);
  return true;
}

bool HandshakePacket::SameAs(const HandshakePacket& other) const {
  return header_ == other.header_ && mode_ == other.mode_ && flags_ == other.flags_ &&
         ack_number_ == other.ack_number_ && transport_params_ == other.transport_params_ &&
         early_data_ == other.early_data_ && tags_.size() == other.tags_.size();
}

std::string HandshakePacket::ToString() const {
  std::string out = std::to_string(syn_number());
  if ((flags_ & kSyn) != 0) out += "|syn";
  if ((flags_ & kAck) != 0) out += "|ack:" + std::to_string(ack_number_);
  if ((flags_ & kRst) != 0) out += "|rst";
  out += ", early data: " + std::to_string(early_data_.size());
  out += ", tags: ";
  bool first = true;
  for (const auto& [tag, value] : tags_) {
    if (!first) out += ", ";
    first = false;
    out += CryptoHandshakeMessage::TagToString(tag) + ":";
    if (tag == MakeTag('P', 'E', 'I', 'D') && value.size() == 4) {
      out += ::zorva::base::toHexString(value);
    } else {
      out += TagValueToString(value);
    }
  }
  if (has_connection_id()) out += ", CID: " + std::to_string(connection_id_);
  return out;
}

}  // namespace zorva::nyt
