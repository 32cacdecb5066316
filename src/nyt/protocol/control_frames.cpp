#include "nyt/protocol/control_frames.h"

#include "base/hex.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/base/texts.h"
#include "nyt/protocol/frame_header.h"

namespace zorva::nyt {

// ---- ControlFrame -------------------------------------------------------------

ControlFrame::ControlFrame(uint8_t kind, uint16_t reserved, uint16_t stream_id, uint64_t value)
    : kind_(kind), reserved_(reserved), stream_id_(stream_id) {
  const int length = DataWriter::GetVarInt62Len(value);
  payload_.resize(static_cast<size_t>(length));
  DataWriter writer(payload_.data(), payload_.size());
  if (length > 0) writer.WriteVarInt62(value);
}

ControlFrame ControlFrame::Options(uint16_t stream_id, const OptionsMap& options) {
  ControlFrame frame;
  frame.kind_ = kOptions;
  frame.stream_id_ = stream_id;
  if (!options.Write(frame.payload_)) frame.payload_.clear();
  return frame;
}

uint64_t ControlFrame::Offset() const {
  DataReader reader(payload_.data(), payload_.size());
  uint64_t value = 0;
  return reader.ReadVarInt62(&value) ? value : 0;
}

OptionsMap ControlFrame::GetOptions() const {
  OptionsMap map;
  map.Read(payload_.data(), payload_.size());
  return map;
}

bool ControlFrame::Write(DataWriter& writer) const {
  if (Length() > kMaxFrameLength) return false;
  return writer.WriteUInt16(MakeFrameHeader(kControlFrame, Length())) && writer.WriteUInt8(kind_) &&
         writer.WriteUInt16(reserved_) && writer.WriteUInt16(stream_id_) &&
         writer.WriteBytes(payload_.data(), payload_.size());
}

bool ControlFrame::Parse(DataReader& reader) {
  uint16_t header;
  if (!reader.ReadUInt16(&header)) return false;
  const uint32_t length = FrameHeaderLength(header);
  if (length < 7 || reader.BytesRemaining() + 2 < length) return false;
  ControlFrame parsed;
  reader.ReadUInt8(&parsed.kind_);
  reader.ReadUInt16(&parsed.reserved_);
  reader.ReadUInt16(&parsed.stream_id_);
  if (parsed.kind_ > kOptions) return false;
  parsed.payload_.resize(length - 7);
  if (!reader.ReadBytes(parsed.payload_.data(), parsed.payload_.size())) return false;
  *this = std::move(parsed);
  return true;
}

// ---- PathEventFrame -----------------------------------------------------------

PathEventFrame PathEventFrame::Validate(std::optional<uint8_t> path_id, PacketNumber syn,
                                        std::optional<PacketNumber> ack,
                                        std::optional<std::string> detail) {
  PathEventFrame f;
  f.flags_ = kValidate | kHasSyn;
  f.syn_ = syn;
  if (path_id) {
    f.flags_ |= kHasPathId;
    f.path_id_ = *path_id;
  }
  if (ack) {
    f.flags_ |= kHasAck;
    f.ack_ = *ack;
  }
  if (detail) {
    f.flags_ |= kHasError;
    f.detail_ = *detail;
  }
  return f;
}

PathEventFrame PathEventFrame::ValidateReply(uint8_t path_id, PacketNumber ack,
                                             std::optional<std::string> detail) {
  PathEventFrame f;
  f.flags_ = kValidate | kHasPathId | kHasAck;
  f.path_id_ = path_id;
  f.ack_ = ack;
  if (detail) {
    f.flags_ |= kHasError;
    f.detail_ = *detail;
  }
  return f;
}

PathEventFrame PathEventFrame::Abandon(uint8_t path_id, uint16_t error_code,
                                       const std::string& detail) {
  PathEventFrame f;
  f.flags_ = kAbandon | kHasPathId | kHasError;
  f.path_id_ = path_id;
  f.error_code_ = error_code;
  f.detail_ = detail;
  return f;
}

PathEventFrame PathEventFrame::Abandon(std::optional<uint8_t> path_id, PacketNumber syn,
                                       uint16_t error_code, const std::string& detail) {
  PathEventFrame f;
  f.flags_ = kAbandon | kHasSyn | kHasError;
  f.syn_ = syn;
  if (path_id) {
    f.flags_ |= kHasPathId;
    f.path_id_ = *path_id;
  }
  f.error_code_ = error_code;
  f.detail_ = detail;
  return f;
}

PathEventFrame PathEventFrame::Option(uint8_t path_id, const OptionsMap& options) {
  PathEventFrame f;
  f.flags_ = kOption | kHasPathId | kHasError;
  f.path_id_ = path_id;
  std::vector<uint8_t> bytes;
  if (options.Write(bytes)) f.detail_.assign(bytes.begin(), bytes.end());
  return f;
}

uint32_t PathEventFrame::Length() const {
  uint32_t length = 3;
  if ((flags_ & kHasPathId) != 0) length += 4;
  if ((flags_ & kHasSyn) != 0) length += 4;
  if ((flags_ & kHasAck) != 0) length += 4;
  if ((flags_ & kHasError) != 0) length += 4 + static_cast<uint32_t>(detail_.size());
  return length;
}

bool PathEventFrame::Write(DataWriter& w) const {
  const uint32_t length = Length();
  if (length > kMaxFrameLength) return false;
  bool ok = w.WriteUInt16(MakeFrameHeader(kPathEventFrame, length)) && w.WriteUInt8(flags_);
  if (ok && (flags_ & kHasPathId) != 0) ok = w.WriteUInt32(path_id_);
  if (ok && (flags_ & kHasSyn) != 0) ok = w.WriteUInt32(syn_.IsInitialized() ? syn_.value() : 0);
  if (ok && (flags_ & kHasAck) != 0) ok = w.WriteUInt32(ack_.IsInitialized() ? ack_.value() : 0);
  if (ok && (flags_ & kHasError) != 0) {
    ok = w.WriteUInt16(error_code_) && w.WriteStringPiece16(detail_.data(), detail_.size());
  }
  return ok;
}

bool PathEventFrame::Parse(DataReader& reader) {
  uint16_t header;
  if (!reader.ReadUInt16(&header)) return false;
  const uint32_t length = FrameHeaderLength(header);
  if (length <= 2 || reader.BytesRemaining() + 2 < length) return false;
  // Only the frame's own bytes are read.
  DataReader frame(reader.PeekData(), length - 2);
  PathEventFrame parsed;
  frame.ReadUInt8(&parsed.flags_);
  if ((parsed.flags_ & kHasPathId) != 0 && !frame.ReadUInt32(&parsed.path_id_)) return false;
  uint32_t v;
  if ((parsed.flags_ & kHasSyn) != 0) {
    if (!frame.ReadUInt32(&v)) return false;
    parsed.syn_ = PacketNumber::FromWire(v);
  }
  if ((parsed.flags_ & kHasAck) != 0) {
    if (!frame.ReadUInt32(&v)) return false;
    parsed.ack_ = PacketNumber::FromWire(v);
  }
  if ((parsed.flags_ & kHasError) != 0) {
    if (!frame.ReadUInt16(&parsed.error_code_) || !frame.ReadStringPiece16(&parsed.detail_)) {
      return false;
    }
  }
  if (!frame.IsDoneReading()) return false;
  reader.Skip(length - 2);
  *this = std::move(parsed);
  return true;
}

std::string PathEventFrame::ToString() const {
  switch (kind()) {
    case kOption: {
      std::string out = "Option, path_id=" + std::to_string(path_id_) + ", options=";
      OptionsMap map;
      map.Read(reinterpret_cast<const uint8_t*>(detail_.data()), detail_.size());
      bool first = true;
      for (const auto& [k, v] : map.pairs()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(k) + ":" + std::to_string(v);
      }
      return out;
    }
    case kAbandon:
      return "Abandon, path_id=" + std::to_string(path_id_) +
             ", error_code=" + nytErrorCodeToString(error_code_) + ", detail=" + detail_;
    case kValidate: {
      std::string out = "Validate";
      if ((flags_ & kHasPathId) != 0) out += ", path_id=" + std::to_string(path_id_);
      if ((flags_ & kHasSyn) != 0) out += ", syn=" + syn_.ToString();
      if ((flags_ & kHasAck) != 0) out += ", ack=" + ack_.ToString();
      if ((flags_ & kHasError) != 0) out += ", detail=" + ::zorva::base::toHexString(detail_);
      return out;
    }
    default:
      return "Unknown";
  }
}

}  // namespace zorva::nyt
