// The per-stream-type header in front of every stream payload.
//
//   sequenced (types 0, 1, 3, 5, 8): u16 LE sequence | data
//   reliable  (types 2, 4, 6, 9):    u16 LE sequence | VarInt62 offset of the
//                                    frame's first data byte | data
//   plain     (type 7):              data (sequence numbers stay local)
//   media:                           whatever the stream's media frame
//                                    serializer makes of the frame; the
//                                    sequence is the one that serializer
//                                    reads back, the offset its total
#ifndef ZP_NYT_STREAM_STREAM_SERIALIZER_H
#define ZP_NYT_STREAM_STREAM_SERIALIZER_H

#include <cstdint>
#include <memory>
#include <optional>

#include "nyt/base/buffer.h"

namespace zorva::nyt {

class MediaFrameSerializer;
struct StreamCacheEntry;

class StreamSerializer {
 public:
  enum class Kind : uint8_t { kSequenced, kReliable, kPlain, kMedia };
  static constexpr uint32_t kMaxHeaderSize = 10;

  explicit StreamSerializer(Kind kind);
  // The media kind: frames go out as `media` (not null) serializes them, as
  // a peer that picked the same serializer from the stream's meta reads
  // them. Entries are still numbered locally, since the sequence some kinds
  // read lies in the application's own bytes.
  explicit StreamSerializer(std::unique_ptr<MediaFrameSerializer> media);
  ~StreamSerializer();
  // The kind a stream type uses.
  static std::unique_ptr<StreamSerializer> ForStreamType(uint16_t type);

  Kind kind() const { return kind_; }
  uint32_t sequence_mask() const;
  // False when frames carry no sequence a receiver could filter
  // duplicates by (the media kinds whose frames hold none).
  bool carries_sequence() const;
  // The most bytes the next Stamp puts in front of a frame.
  uint32_t NextHeaderBytes() const;
  // Puts the next frame's header in front of `chain` (whose data length the
  // entry already holds) and numbers the entry. False for an empty chain or
  // one that cannot take another slice.
  bool Stamp(BufferChain& chain, StreamCacheEntry& entry);
  // The frame's sequence without changing the payload; none when the
  // payload is too short (always 0 for the plain kind).
  std::optional<uint32_t> PeekSequence(const BufferChain& payload) const;
  // The reliable kind's byte offset; none when unreadable or another kind.
  std::optional<uint64_t> ReadOffset(const BufferChain& payload) const;
  // The payload without its header as one slice (joined into a new block
  // when spread over several slices); none when the header cannot be read.
  std::optional<BufferSlice> Strip(const BufferChain& payload) const;

  uint64_t next_offset() const { return next_offset_; }

 private:
  // Length of the header at the front of the payload; none when unreadable.
  std::optional<uint32_t> HeaderLength(const BufferChain& payload, uint64_t* offset) const;
  // A slice holding `header`, carved from header_room_ (a new block when it
  // is used up).
  BufferSlice CarveHeader(const uint8_t* header, uint32_t n);

  Kind kind_;
  std::unique_ptr<MediaFrameSerializer> media_;  // the media kind only
  uint32_t next_sequence_ = 0;
  uint64_t next_offset_ = 0;
  // Headers that cannot go in front of their frame's first block (shared
  // with the other frames cut from one write, or without room before the
  // data) are carved one after another from this block, so that such frames
  // cost no allocation each. Frames keep the block alive until the last of
  // them is gone; header_used_ counts the bytes carved.
  BufferSlice header_room_;
  uint32_t header_used_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_STREAM_SERIALIZER_H
