/*
 * Builds the header in front of each outgoing payload and reads it back from incoming ones. Stamp
 * and its helper CarveHeader alone change state: Stamp draws the sequence and byte offset from two
 * running counters and advances them once the header is in place. The reading side, PeekSequence,
 * ReadOffset and Strip, looks only at the kind and the payload, so received frames never disturb
 * outgoing numbering. Media streams take separate branches that hand the work to media_.
 */
#include "nyt/stream/stream_serializer.h"

#include <cstring>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/media/media_frame_serializer.h"
#include "nyt/stream/stream_types.h"

namespace zorva::nyt {

namespace {
// Copies up to `n` bytes from the front of the chain; the count copied.
uint32_t SerializerPeekFront(const BufferChain& chain, uint8_t* out, uint32_t n) {
  uint32_t copied = 0;
  for (const BufferSlice& slice : chain) {
    if (copied == n) break;
    const uint32_t take = std::min(n - copied, slice.length());
    std::memcpy(out + copied, slice.data(), take);
    copied += take;
  }
  return copied;
}
}  // namespace

// Leaves media_ null, while the media branches use it unchecked; a media stream has to come from
// the other constructor.
StreamSerializer::StreamSerializer(Kind kind) : kind_(kind) {}

StreamSerializer::StreamSerializer(std::unique_ptr<MediaFrameSerializer> media)
    : kind_(Kind::kMedia), media_(std::move(media)) {}

// Defined here because the header only forward-declares MediaFrameSerializer, and unique_ptr needs
// the complete type to delete it.
StreamSerializer::~StreamSerializer() = default;

// The result is applied with a bitwise AND, so numbering runs through consecutive values only if a
// media limit has all its low bits set, as 0xFFFF has. A limit of 0 means the frames hold no
// sequence, and local numbers then use all 32 bits.
uint32_t StreamSerializer::sequence_mask() const {
  switch (kind_) {
    case Kind::kPlain: return 0xFFFFFFFFu;
    case Kind::kMedia: return media_->SequenceLimit() != 0 ? media_->SequenceLimit() : 0xFFFFFFFFu;
    default: return 0xFFFFu;
  }
}

bool StreamSerializer::carries_sequence() const {
  return kind_ != Kind::kMedia || media_->SequenceLimit() != 0;
}

uint32_t StreamSerializer::NextHeaderBytes() const {
  switch (kind_) {
    case Kind::kPlain: return 0;
    case Kind::kSequenced: return 2;
    // The reliable header grows with the stream, since the variable-length offset takes more bytes
    // as next_offset_ rises.
    case Kind::kReliable: return 2 + static_cast<uint32_t>(DataWriter::GetVarInt62Len(next_offset_));
    case Kind::kMedia: return media_->MaxHeaderSize();
  }
  return kMaxHeaderSize;
}

// Never yields the media kind, and an unknown type falls back to the sequenced header.
std::unique_ptr<StreamSerializer> StreamSerializer::ForStreamType(uint16_t type) {
  switch (type) {
    case 2:
    case 4:
    case 6:
    case 9: return std::make_unique<StreamSerializer>(Kind::kReliable);
    case 7: return std::make_unique<StreamSerializer>(Kind::kPlain);
    default: return std::make_unique<StreamSerializer>(Kind::kSequenced);
  }
}

// Every refusal returns before the counters move, so the next successful frame takes the number
// this one would have had. The plain kind leaves next_offset_ untouched.
bool StreamSerializer::Stamp(BufferChain& chain, StreamCacheEntry& entry) {
  if (chain.empty() || chain.count() >= BufferChain::kMaxSlices) return false;
  if (kind_ == Kind::kPlain) {
    entry.sequence = next_sequence_++;
    return true;
  }
  if (kind_ == Kind::kMedia) {
    BufferChain out;
    // The chain is handed over here, so after a failure the caller can't count on its contents.
    if (!media_->Serialize(std::move(chain), &out) || out.empty()) return false;
    chain = std::move(out);
    // Local numbering keys the writer's cache; it wraps where the frames'
    // own sequence does, so that both spaces match for the counting kinds.
    entry.sequence = next_sequence_;
    next_sequence_ = (next_sequence_ + 1) & sequence_mask();
    next_offset_ += entry.length;
    return true;
  }
  uint8_t header[kMaxHeaderSize];
  DataWriter w(header, sizeof(header));
  const uint16_t sequence = static_cast<uint16_t>(next_sequence_);
  w.WriteUInt16(sequence);
  // The offset is that of this frame's first byte: frames of 100 and 50 bytes carry 0 and 100, and
  // next_offset_ ends at 150.
  if (kind_ == Kind::kReliable && !w.WriteVarInt62(next_offset_)) return false;
  const uint32_t n = static_cast<uint32_t>(w.length());
  uint8_t* room = chain.ReserveFront(n);
  if (room != nullptr) {
    std::memcpy(room, header, n);
  } else if (chain.PushFront(CarveHeader(header, n)) == 0) {
    return false;
  }
  entry.sequence = sequence;
  next_sequence_ = (next_sequence_ + 1) & 0xFFFFu;
  // Counts data bytes only, since entry.length was set before the header went on.
  next_offset_ += entry.length;
  return true;
}

BufferSlice StreamSerializer::CarveHeader(const uint8_t* header, uint32_t n) {
  // About a hundred reliable headers: one block per hundred frames cut from
  // large writes, small enough that a quiet stream keeps little alive.
  constexpr uint32_t kHeaderRoomBytes = 1024;
  // A header is never split over two blocks: 102 ten-byte headers fill 1020 of the 1024 bytes, and
  // the next one starts a new block. Carved bytes are not reused, because queued frames may still
  // refer to them.
  if (header_room_.block() == nullptr || header_used_ + n > header_room_.length()) {
    header_room_.assign(BufferBlock::Create(kHeaderRoomBytes));
    header_used_ = 0;
  }
  std::memcpy(header_room_.mutable_data() + header_used_, header, n);
  BufferSlice slice = header_room_.Sub(header_used_, n);
  header_used_ += n;
  return slice;
}

// Writes `offset` only for the reliable kind, and only after the whole header was read.
std::optional<uint32_t> StreamSerializer::HeaderLength(const BufferChain& payload, uint64_t* offset) const {
  if (kind_ == Kind::kPlain) return 0u;
  if (kind_ == Kind::kMedia) return std::nullopt;  // the media serializer reads its own
  uint8_t header[kMaxHeaderSize];
  // The reader is bounded by the count really copied, so a truncated header fails instead of
  // running into uninitialized bytes of the array.
  const uint32_t n = SerializerPeekFront(payload, header, kMaxHeaderSize);
  DataReader r(header, n);
  uint16_t sequence;
  if (!r.ReadUInt16(&sequence)) return std::nullopt;
  if (kind_ == Kind::kReliable) {
    uint64_t value;
    if (!r.ReadVarInt62(&value)) return std::nullopt;
    if (offset != nullptr) *offset = value;
  }
  return static_cast<uint32_t>(r.position());
}

std::optional<uint32_t> StreamSerializer::PeekSequence(const BufferChain& payload) const {
  if (kind_ == Kind::kPlain) return 0u;
  if (kind_ == Kind::kMedia) {
    if (payload.empty()) return std::nullopt;
    // This 0 is a placeholder, not a sequence; carries_sequence tells the two apart.
    if (media_->SequenceLimit() == 0) return 0u;
    uint32_t sequence = 0;
    if (!media_->ReadSequence(payload, &sequence)) return std::nullopt;
    return sequence;
  }
  uint8_t header[2];
  if (SerializerPeekFront(payload, header, 2) < 2) return std::nullopt;
  // Low byte first: bytes 34 12 (hex) give 0x1234.
  return static_cast<uint32_t>(header[0] | header[1] << 8);
}

std::optional<uint64_t> StreamSerializer::ReadOffset(const BufferChain& payload) const {
  if (kind_ == Kind::kMedia) {
    if (payload.empty()) return std::nullopt;
    uint64_t total = 0;
    // The total sits right behind the counter: a header split over slices
    // is joined first.
    const BufferSlice& first = payload.slice(0);
    const bool whole = payload.count() == 1 || first.length() >= kMaxHeaderSize + 2;
    if (!media_->ReadTotalLength(whole ? first : payload.Coalesce(), &total)) return std::nullopt;
    return total;
  }
  if (kind_ != Kind::kReliable) return std::nullopt;
  uint64_t offset = 0;
  if (!HeaderLength(payload, &offset)) return std::nullopt;
  return offset;
}

std::optional<BufferSlice> StreamSerializer::Strip(const BufferChain& payload) const {
  if (kind_ == Kind::kMedia) {
    if (payload.empty()) return std::nullopt;
    // Media serializers read their header from the first slice.
    const bool whole = payload.count() == 1 || payload.slice(0).length() >= kMaxHeaderSize + 2;
    BufferChain data;
    if (!media_->Deserialize(whole ? payload : BufferChain(payload.Coalesce()), &data) || data.empty()) {
      return std::nullopt;
    }
    return data.count() == 1 ? data.slice(0) : data.Coalesce();
  }
  const std::optional<uint32_t> header = HeaderLength(payload, nullptr);
  // The plain kind reports a zero-length header even for an empty payload, so emptiness needs its
  // own test before slice(0).
  if (!header || payload.empty()) return std::nullopt;
  // Cannot underflow, because the header was read from these same bytes. A payload that is only a
  // header gives an empty slice, whereas the media branch refuses empty data.
  const uint32_t data = payload.total_length() - *header;
  const BufferSlice& first = payload.slice(0);
  // True when the first slice holds the entire payload, which is then shared without copying. A
  // 2-byte header in its own slice before 100 data bytes fails the test (2 < 102), so the 102
  // bytes are joined and the last 100 returned.
  if (first.length() >= *header + data) return first.Sub(*header, data);
  return payload.Coalesce().Sub(*header, data);
}

}  // namespace zorva::nyt
