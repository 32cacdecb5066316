/*
 * Writes and reads the two frame records through DataWriter and DataReader. A stream frame is
 * written header only, although the length in that header already counts the payload, so the
 * caller has to append the payload bytes itself. Parsing runs the other way and leaves the payload
 * as a slice of the incoming buffer, while options and meta are copied out. A close frame is
 * written and read whole.
 */
#include "nyt/protocol/stream_frame.h"

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/protocol/frame_header.h"

namespace zorva::nyt {

// The length prefixes count as header: 3 option bytes and 300 meta bytes with kMeta16 give 6 + (1
// + 3) + (2 + 300) = 312. The flags decide, so bytes set without their flag are not counted.
uint32_t StreamFrame::HeaderSize() const {
  uint32_t size = 6;
  if ((flags & kHasOptions) != 0) size += 1 + OptionLength();
  if ((flags & kHasMeta) != 0) size += ((flags & kMeta16) != 0 ? 2 : 1) + MetaLength();
  return size;
}

// After a false return the writer may already hold part of the header, so its content must be
// dropped.
bool StreamFrame::WriteHeader(DataWriter& w) const {
  const uint32_t length = Length();
  if (length > kMaxFrameLength) return false;
  bool ok = w.WriteUInt16(MakeFrameHeader(kStreamFrame, length)) && w.WriteUInt16(stream_id) &&
            w.WriteUInt16(flags);
  if (ok && (flags & kHasOptions) != 0) {
    if (OptionLength() > 0xFF) return false;
    ok = w.WriteUInt8(static_cast<uint8_t>(OptionLength())) &&
         w.WriteOptionalBytes(options ? options->data() : nullptr, OptionLength());
  }
  if (ok && (flags & kHasMeta) != 0) {
    if ((flags & kMeta16) != 0) {
      ok = w.WriteUInt16(static_cast<uint16_t>(MetaLength()));
    } else {
      if (MetaLength() > 0xFF) return false;
      ok = w.WriteUInt8(static_cast<uint8_t>(MetaLength()));
    }
    ok = ok && w.WriteOptionalBytes(meta ? meta->data() : nullptr, MetaLength());
  }
  return ok;
}

bool StreamFrame::Parse(const BufferSlice& frame) {
  // Parsed in place: a packet parses into frames it keeps between packets.
  Clear();
  // The three fixed fields take 6 bytes, so the reads below need no checks of their own.
  if (frame.length() < 6) return false;
  DataReader r(frame.data(), frame.length());
  uint16_t header;
  r.ReadUInt16(&header);
  r.ReadUInt16(&stream_id);
  r.ReadUInt16(&flags);
  if ((flags & kHasOptions) != 0) {
    uint8_t n;
    std::string_view bytes;
    if (!r.ReadUInt8(&n) || !r.ReadStringPiece(&bytes, n)) return false;
    options = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  }
  if ((flags & kHasMeta) != 0) {
    uint16_t n = 0;
    if ((flags & kMeta16) != 0) {
      if (!r.ReadUInt16(&n)) return false;
    } else {
      uint8_t n8;
      if (!r.ReadUInt8(&n8)) return false;
      n = n8;
    }
    std::string_view bytes;
    if (!r.ReadStringPiece(&bytes, n)) return false;
    meta = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  }
  const uint32_t header_size = static_cast<uint32_t>(r.position());
  // A frame that ends with its header keeps an empty payload.
  if (header_size < frame.length()) payload.PushBack(frame.Sub(header_size, frame.length() - header_size));
  return true;
}

void StreamFrame::Clear() {
  stream_id = 0;
  flags = 0;
  options.reset();
  meta.reset();
  payload.Clear();
  repeat = 0;
  frame_tag = 0;
  payload_tag = 0;
  sequence.reset();
  duplicate_count = 0;
  send_flags = 0;
  sending_attribute = 0;
  frame_id.reset();
}

std::string StreamFrame::ToString() const {
  return "stream id: " + std::to_string(stream_id) + ", push: " + ((flags & kPush) != 0 ? "1" : "0") +
         ", opt: " + std::to_string(OptionLength()) + ", meta: " + std::to_string(MetaLength()) +
         ", payload: " + std::to_string(payload.total_length()) + ", size: " + std::to_string(Length());
}

// A detail too long for the frame length is refused before anything is written.
bool CloseFrame::Write(DataWriter& w) const {
  if (Length() > kMaxFrameLength) return false;
  return w.WriteUInt16(MakeFrameHeader(kCloseFrame, Length())) && w.WriteUInt16(stream_id) &&
         w.WriteUInt16(error_code) && w.WriteBytes(detail.data(), detail.size());
}

bool CloseFrame::Parse(DataReader& r) {
  uint16_t header;
  if (!r.ReadUInt16(&header)) return false;
  const uint32_t length = FrameHeaderLength(header);
  // The 2 header bytes are already consumed, hence the + 2: a frame of length 10 needs 8 more
  // bytes here.
  if (length < 6 || r.BytesRemaining() + 2 < length) return false;
  // Filled aside and moved in at the end, so a failed parse leaves this record as it was, though
  // the reader has advanced.
  CloseFrame parsed;
  r.ReadUInt16(&parsed.stream_id);
  r.ReadUInt16(&parsed.error_code);
  if (!r.ReadBytes(&parsed.detail, length - 6)) return false;
  *this = std::move(parsed);
  return true;
}

}  // namespace zorva::nyt
