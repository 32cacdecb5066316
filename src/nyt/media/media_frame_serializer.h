// How a media stream carries an application frame: each serializer kind
// turns the frame into the bytes the stream sends and back, numbers frames,
// and reads the facts the stream needs about retransmission from a packet.
// Frames are chains; headers go in front of them and payload bytes are
// never copied.
//
// Multi-byte integers are little-endian unless marked big-endian.
#ifndef ZP_NYT_MEDIA_MEDIA_FRAME_SERIALIZER_H
#define ZP_NYT_MEDIA_MEDIA_FRAME_SERIALIZER_H

#include <cstdint>
#include <memory>

#include "nyt/base/buffer.h"

namespace zorva::nyt {

struct MediaFrameInfo {
  uint32_t frame_id = 0;
  uint16_t packet_count = 0;         // source plus repair packets
  uint16_t source_packet_count = 0;
  uint16_t packet_index = 0;         // this packet's place in the frame
  uint32_t kind = 0;                 // 2 when read from a frame, 0 when it has none
};

class MediaFrameSerializer {
 public:
  virtual ~MediaFrameSerializer() = default;

  // The slice's length plus the header this serializer adds.
  virtual uint32_t SerializedSize(const BufferSlice& slice) const { return slice.length(); }
  // `in` is taken over: pass it with std::move to let a serializer write its
  // header into free room in front of the first slice.
  virtual bool Serialize(BufferChain in, BufferChain* out) = 0;
  virtual bool Deserialize(const BufferChain& in, BufferChain* out) = 0;
  virtual bool ReadSequence(const BufferChain& chain, uint32_t* sequence) const = 0;
  // The largest sequence number before wrap-around; 0 when frames carry
  // none.
  virtual uint32_t SequenceLimit() const = 0;
  virtual bool ReadTotalLength(const BufferSlice&, uint64_t*) const { return false; }
  // Serialize, then ReadSequence on the output.
  virtual bool SerializeWithSequence(BufferChain in, BufferChain* out, uint32_t* sequence);
  virtual bool ReadFrameInfo(const BufferSlice&, MediaFrameInfo*) const { return false; }
  virtual uint32_t MaxHeaderSize() const { return 0; }
  // ReadFrameInfo on the first slice; false for an empty chain.
  virtual bool ReadChainFrameInfo(const BufferChain& chain, MediaFrameInfo* info) const;
};

// Kind 0 (sequence headers; `width_code` 1: 16 bits, 2: 32 bits, anything
// else 16 bits without total), kinds 1, 2 and 4 (fixed media headers with the
// stream's ids), kinds 3 and 5 (frames carrying their own header). Null for
// another kind.
std::unique_ptr<MediaFrameSerializer> CreateMediaFrameSerializer(int kind, int width_code,
                                                                 bool with_total,
                                                                 uint32_t channel_id,
                                                                 uint32_t user_id,
                                                                 uint16_t third_id);
// Copies frames both ways; every frame has sequence 0.
std::unique_ptr<MediaFrameSerializer> CreatePassThroughSerializer();

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_MEDIA_FRAME_SERIALIZER_H
