#include "nyt/protocol/data_packet.h"

#include <cstring>
#include <string_view>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/base/logging.h"
#include "nyt/protocol/frame_header.h"

namespace zorva::nyt {

DataPacket::DataPacket(uint32_t packet_number, uint16_t max_size, CrypterPair* cipher)
    : header_((packet_number << 8) | kFlagData), max_size_(max_size), cipher_(cipher) {}

bool DataPacket::IsEmpty() const { return frame_count_ == 0; }

bool DataPacket::Fits(uint32_t length) const {
  // The count field has 4 bits: a 16th frame would be lost at the peer.
  if (frame_count_ >= kMaxFrames) return false;
  return unlimited_ || static_cast<uint32_t>(size_) + length <= max_size_;
}

void DataPacket::Grow(uint32_t length, bool counts_as_frame) {
  ++frame_count_;
  size_ = static_cast<uint16_t>(size_ + length);
  if (counts_as_frame) frame_bytes_ = static_cast<uint16_t>(frame_bytes_ + length);
}

bool DataPacket::TakeStreamFrame(StreamFrame& frame) {
  const uint32_t length = frame.Length();
  // The frame header has 11 bits of length.
  if (length > kMaxFrameLength || frame_count_ >= kMaxFrames) return false;
  if (!Fits(length)) {
    if (!IsEmpty()) return false;
    NYT_LOG_LIMITED(1) << "Add StreamFrame size " << length
                       << ", larger than max packet size: " << max_size_;
  }
  AccountStreamFrame(frame, length);
  if (stream_count_ < stream_frames_.size()) {
    stream_frames_[stream_count_] = std::move(frame);
  } else {
    stream_frames_.push_back(std::move(frame));
  }
  ++stream_count_;
  return true;
}

void DataPacket::AccountStreamFrame(const StreamFrame& frame, uint32_t length) {
  Grow(length, true);
  stream_bytes_ = static_cast<uint16_t>(stream_bytes_ + length);
  if (frame.IsPadding()) {
    padding_bytes_ = static_cast<uint16_t>(padding_bytes_ + length);
  } else {
    payload_bytes_ = static_cast<uint16_t>(payload_bytes_ + frame.payload.total_length());
  }
  if ((frame.sending_attribute & StreamFrame::kAttributeFec) != 0) {
    fec_bytes_ = static_cast<uint16_t>(fec_bytes_ + length);
  }
  if ((frame.sending_attribute & StreamFrame::kAttributeRetransmission) != 0) {
    retransmission_bytes_ = static_cast<uint16_t>(retransmission_bytes_ + length);
  }
  send_flags_ |= frame.send_flags;
  duplicate_count_ = frame.duplicate_count;
  if ((frame.flags & StreamFrame::kReinjection) != 0) mark_ = 2;
}

bool DataPacket::ParseStreamFrame(const BufferSlice& frame) {
  if (frame_count_ >= kMaxFrames) return false;
  // Records stay between packets, so a parse constructs nothing.
  StreamFrame& slot =
      stream_count_ < stream_frames_.size() ? stream_frames_[stream_count_] : stream_frames_.emplace_back();
  if (!slot.Parse(frame)) {
    slot.Clear();
    return false;
  }
  AccountStreamFrame(slot, frame.length());
  ++stream_count_;
  return true;
}

bool DataPacket::AddAckBytes(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0 || !ack_bytes_buffer_.empty() || length > kMaxFrameLength ||
      !Fits(static_cast<uint32_t>(length))) {
    return false;
  }
  ack_bytes_buffer_.assign(bytes, bytes + length);
  Grow(static_cast<uint32_t>(length), false);
  ack_bytes_ = static_cast<uint16_t>(ack_bytes_ + length);
  return true;
}

bool DataPacket::AddAckFrame(AckFrame frame) {
  const uint32_t length = frame.SerializedLength();
  if (!Fits(length)) return false;
  Grow(length, false);
  ack_bytes_ = static_cast<uint16_t>(ack_bytes_ + length);
  if (ack_count_ < ack_frames_.size()) {
    ack_frames_[ack_count_] = std::move(frame);
  } else {
    ack_frames_.push_back(std::move(frame));
  }
  ++ack_count_;
  return true;
}

bool DataPacket::ParseAckFrame(DataReader& frame) {
  if (frame_count_ >= kMaxFrames) return false;
  if (ack_count_ == ack_frames_.size()) ack_frames_.emplace_back();
  AckFrame& slot = ack_frames_[ack_count_];
  if (!slot.Parse(frame)) return false;
  const uint32_t length = slot.SerializedLength();
  if (!Fits(length)) return false;
  Grow(length, false);
  ack_bytes_ = static_cast<uint16_t>(ack_bytes_ + length);
  ++ack_count_;
  return true;
}

bool DataPacket::AddPingFrame() {
  if (ping_) return true;
  if (!Fits(2)) return false;
  ping_ = true;
  Grow(2, false);
  return true;
}

bool DataPacket::AddCloseFrame(CloseFrame frame) {
  const uint32_t length = frame.Length();
  if (length > kMaxFrameLength || !Fits(length)) return false;
  Grow(length, true);
  close_frames_.push_back(std::move(frame));
  return true;
}

bool DataPacket::AddCongestionFeedbackFrame(CongestionFeedbackFrame frame) {
  const uint32_t length = frame.Length();
  if (length > kMaxFrameLength || !Fits(length)) return false;
  Grow(length, true);
  feedback_frames_.push_back(std::move(frame));
  return true;
}

bool DataPacket::AddControlFrame(ControlFrame frame) {
  const uint32_t length = frame.Length();
  if (length > kMaxFrameLength || !Fits(length)) return false;
  Grow(length, true);
  control_frames_.push_back(std::move(frame));
  return true;
}

bool DataPacket::AddPathEventFrame(PathEventFrame frame) {
  const uint32_t length = frame.Length();
  if (length > kMaxFrameLength || !Fits(length)) return false;
  Grow(length, true);
  path_event_frames_.push_back(std::move(frame));
  return true;
}

bool DataPacket::AddFrame(PendingFrame frame) {
  switch (frame.index()) {
    case kAckFrame: {
      const auto& ack = std::get<PendingAckBytes>(frame);
      return AddAckBytes(ack.bytes.data(), ack.bytes.size());
    }
    case kStreamFrame:
      return AddStreamFrame(std::move(std::get<StreamFrame>(frame)));
    case kPingFrame:
      return AddPingFrame();
    case kCloseFrame:
      return AddCloseFrame(std::move(std::get<CloseFrame>(frame)));
    case kCongestionFeedbackFrame:
      return AddCongestionFeedbackFrame(std::move(std::get<CongestionFeedbackFrame>(frame)));
    case kControlFrame:
      return AddControlFrame(std::move(std::get<ControlFrame>(frame)));
    case kPathEventFrame:
      return AddPathEventFrame(std::move(std::get<PathEventFrame>(frame)));
    default:
      return false;
  }
}

void DataPacket::SetPacketNumber(PacketNumber n) {
  header_ = (n.value() << 8) | (header_ & 0xFFu);
}

void DataPacket::SetConnectionId(uint64_t id) {
  if ((header_ & kFlagConnectionId) == 0) {
    header_ |= kFlagConnectionId;
    size_ = static_cast<uint16_t>(size_ + 8);
  }
  connection_id_ = id;
}

void DataPacket::Reset() {
  size_ = (header_ & kFlagConnectionId) != 0 ? 16 : 8;
  padding_bytes_ = frame_bytes_ = stream_bytes_ = ack_bytes_ = 0;
  payload_bytes_ = fec_bytes_ = retransmission_bytes_ = 0;
  send_flags_ = 0;
  duplicate_count_ = 0;
  mark_ = 0;
  ping_ = false;
  // Stream records are kept for the next packet, without their data.
  for (uint32_t i = 0; i < stream_count_; ++i) stream_frames_[i].Clear();
  stream_count_ = 0;
  frame_count_ = 0;
  ack_count_ = 0;
  ack_bytes_buffer_.clear();
  close_frames_.clear();
  feedback_frames_.clear();
  control_frames_.clear();
  path_event_frames_.clear();
}

// ---- writing -------------------------------------------------------------------

bool DataPacket::WriteFrames(DataWriter& w, bool without_streams) const {
  const uint32_t count = frame_count_;
  if (count == 0 || count > kMaxFrames) return false;
  const uint32_t number =
      connection_packet_number_.IsInitialized() ? connection_packet_number_.value() & 0xFFFFFFu : 0;
  const uint32_t word = number | (count & 0xFu) << 24 | static_cast<uint32_t>(path_nibble_) << 28;
  bool ok = w.WriteUInt32(header_);
  if (ok && (header_ & kFlagConnectionId) != 0) ok = w.WriteUInt64(connection_id_);
  ok = ok && w.WriteUInt32(word);
  if (ok && ping_) ok = w.WriteUInt16(MakeFrameHeader(kPingFrame, 2));
  if (!ack_bytes_buffer_.empty()) {
    ok = ok && w.WriteBytes(ack_bytes_buffer_.data(), ack_bytes_buffer_.size());
  } else {
    for (size_t i = 0; ok && i < ack_count_; ++i) ok = ack_frames_[i].Write(w);
  }
  for (size_t i = 0; ok && i < close_frames_.size(); ++i) ok = close_frames_[i].Write(w);
  for (size_t i = 0; ok && i < feedback_frames_.size(); ++i) ok = feedback_frames_[i].Write(w);
  for (size_t i = 0; ok && i < control_frames_.size(); ++i) ok = control_frames_[i].Write(w);
  for (size_t i = 0; ok && i < path_event_frames_.size(); ++i) ok = path_event_frames_[i].Write(w);
  if (without_streams) return ok;
  for (uint32_t i = 0; ok && i < stream_count_; ++i) {
    const StreamFrame& f = stream_frames_[i];
    ok = f.WriteHeader(w);
    for (auto it = f.payload.begin(); ok && it != f.payload.end(); ++it) {
      ok = w.WriteOptionalBytes(it->data(), it->length());
    }
  }
  return ok;
}

bool DataPacket::Write(BufferChain* out, uint32_t headroom, BufferSlice* spare) {
  if (out == nullptr) return false;
  const uint32_t h = (header_ & kFlagConnectionId) != 0 ? 12 : 4;
  if (cipher_ != nullptr && cipher_->encrypter != nullptr) {
    Encrypter& enc = *cipher_->encrypter;
    const size_t plain = size_ - h;
    const size_t sealed = enc.GetCiphertextSize(plain);
    const auto need = static_cast<uint32_t>(headroom + h + std::max(sealed, plain));
    BufferSlice block;
    // A count of 1 means only `spare` holds the block: whoever sent the last
    // packet's bytes has let go of them, so they can be overwritten.
    BufferBlock* kept = spare != nullptr ? spare->block() : nullptr;
    if (kept != nullptr && kept->ref_count() == 1 && kept->capacity() >= need) {
      block = BufferSlice(kept, 0, need);
    } else {
      block.assign(BufferBlock::Create(need));
      if (spare != nullptr) *spare = block;
    }
    uint8_t* base = block.mutable_data() + headroom;
    DataWriter w(base, h + plain);
    if (!WriteFrames(w, false) || w.length() != size_) return false;
    size_t sealed_length = 0;
    if (!enc.EncryptPacket(packet_number(), std::string_view(reinterpret_cast<char*>(base), h),
                           std::string_view(reinterpret_cast<char*>(base + h), plain), base + h,
                           &sealed_length, block.length() - headroom - h)) {
      return false;
    }
    return out->PushBack(block.Sub(headroom, static_cast<uint32_t>(h + sealed_length)));
  }
  // Without a cipher: one block holds the plain frames and every stream
  // frame's header; payloads go out as the slices they are, never copied.
  const uint32_t non_stream = size_ - stream_bytes_;
  uint32_t headers = 0;
  for (uint32_t i = 0; i < stream_count_; ++i) headers += stream_frames_[i].HeaderSize();
  BufferSlice block;
  block.assign(BufferBlock::Create(headroom + non_stream + headers));
  DataWriter w(block.mutable_data() + headroom, non_stream + headers);
  if (!WriteFrames(w, true)) return false;
  uint32_t slices = out->count() + 1;
  for (uint32_t i = 0; i < stream_count_; ++i) slices += 1 + stream_frames_[i].payload.count();
  out->Reserve(slices);
  size_t from = 0;
  for (uint32_t i = 0; i < stream_count_; ++i) {
    const StreamFrame& f = stream_frames_[i];
    if (!f.WriteHeader(w)) return false;
    if (!out->PushBack(block.Sub(static_cast<uint32_t>(headroom + from),
                                 static_cast<uint32_t>(w.length() - from)))) {
      return false;
    }
    from = w.length();
    for (const BufferSlice& s : f.payload) {
      if (!out->PushBack(s)) return false;
    }
  }
  if (stream_count_ == 0) {
    return out->PushBack(block.Sub(headroom, static_cast<uint32_t>(w.length())));
  }
  return true;
}

// ---- parsing ---------------------------------------------------------------------

bool DataPacket::Parse(const BufferSlice& datagram_in) {
  unlimited_ = true;
  const bool ok = [&] {
    BufferSlice datagram = datagram_in;
    if (datagram.length() <= 3) return false;
    DataReader r(datagram.data(), datagram.length());
    r.ReadUInt32(&header_);
    size_t h = 4;
    if ((header_ & kFlagConnectionId) != 0) {
      if (datagram.length() < 12) return false;
      r.ReadUInt64(&connection_id_);
      size_ = static_cast<uint16_t>(size_ + 8);
      h = 12;
    }
    if (cipher_ != nullptr && cipher_->decrypter != nullptr) {
      uint8_t* base = datagram.mutable_data();
      const size_t sealed = datagram.length() - h;
      size_t opened = 0;
      if (!cipher_->decrypter->DecryptPacket(packet_number(),
                                             std::string_view(reinterpret_cast<char*>(base), h),
                                             std::string_view(reinterpret_cast<char*>(base + h), sealed),
                                             base + h, &opened, sealed) ||
          opened > sealed) {
        return false;
      }
      datagram = datagram.Sub(0, static_cast<uint32_t>(h + opened));
    }
    return ParseFrames(datagram, h);
  }();
  unlimited_ = false;
  return ok;
}

bool DataPacket::ParseFrames(const BufferSlice& datagram, size_t offset) {
  DataReader r(datagram.data() + offset, datagram.length() - offset);
  uint32_t word;
  if (!r.ReadUInt32(&word)) return false;
  connection_packet_number_ = PacketNumber::FromWire(word);
  const uint32_t count = (word >> 24) & 0xF;
  path_nibble_ = static_cast<uint8_t>(word >> 28);
  if (count == 0) return false;
  size_t at = offset + 4;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t left = datagram.length() - at;
    if (left < 2) return false;
    const uint8_t* p = datagram.data() + at;
    const uint16_t header = static_cast<uint16_t>(p[0] | p[1] << 8);
    const uint32_t length = FrameHeaderLength(header);
    // A frame's length includes its own header.
    if (length < 2 || length > left) return false;
    DataReader frame(p, length);
    bool ok = false;
    switch (FrameHeaderType(header)) {
      case kAckFrame:
        ok = ParseAckFrame(frame);
        break;
      case kStreamFrame: {
        ok = ParseStreamFrame(datagram.Sub(static_cast<uint32_t>(at), length));
        break;
      }
      case kPingFrame:
        ok = AddPingFrame();
        break;
      case kCloseFrame: {
        CloseFrame close;
        ok = close.Parse(frame) && AddCloseFrame(std::move(close));
        break;
      }
      case kCongestionFeedbackFrame: {
        CongestionFeedbackFrame feedback;
        ok = feedback.Parse(frame) && AddCongestionFeedbackFrame(std::move(feedback));
        break;
      }
      case kControlFrame: {
        ControlFrame control;
        ok = control.Parse(frame) && AddControlFrame(std::move(control));
        break;
      }
      case kPathEventFrame: {
        PathEventFrame event;
        ok = event.Parse(frame) && AddPathEventFrame(std::move(event));
        break;
      }
      default:
        return false;
    }
    if (!ok) return false;
    at += length;
  }
  return true;
}

bool DataPacket::CheckFrameLengths(const uint8_t* data, size_t length, size_t* end) {
  if (data == nullptr || length <= 3) return false;
  DataReader r(data, length);
  uint32_t header;
  r.ReadUInt32(&header);
  if ((header & kFlagConnectionId) != 0 && !r.Skip(8)) return false;
  uint32_t word;
  if (!r.ReadUInt32(&word)) return false;
  const uint32_t count = (word >> 24) & 0xF;
  if (count == 0) return false;
  size_t at = r.position();
  for (uint32_t i = 0; i < count; ++i) {
    if (length - at < 2) return false;
    const uint32_t frame_length = FrameHeaderLength(static_cast<uint16_t>(data[at] | data[at + 1] << 8));
    if (frame_length > length - at) return false;
    at += frame_length;
  }
  if (end != nullptr) *end = at;
  return true;
}

std::string DataPacket::ToString() const {
  std::string streams;
  for (uint32_t i = 0; i < stream_count_; ++i) {
    if (i > 0) streams += ",";
    streams += stream_frames_[i].ToString();
  }
  const bool ack = ack_count_ > 0 || !ack_bytes_buffer_.empty();
  return "pkt no: " + std::to_string(packet_number()) + ", STREAM: " + streams +
         ", ACK: " + (ack ? "1" : "0") + ", CLOSE: " + std::to_string(close_frames_.size()) +
         ", CC: " + std::to_string(feedback_frames_.size()) + ", CTL: " + std::to_string(control_frames_.size()) +
         ", PATH: " + std::to_string(path_event_frames_.size()) + ", PING: " + (ping_ ? "1" : "0") +
         ", PAD: " + std::to_string(padding_bytes_) + ", size: " + std::to_string(size_);
}

}  // namespace zorva::nyt
