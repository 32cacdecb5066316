// The data packet: every datagram of an established connection.
//
// Wire format (little-endian):
//   u32 header word: bits 0-7 flags, bits 8-31 the path's packet number
//   u64 connection id                     only with flag 0x02
//   u32 packet-number word: bits 0-23 connection packet number, bits 24-27
//       frame count (1 .. 15), bits 28-31 path nibble
//   frames, back to back
// Everything from the packet-number word on is encrypted when the packet
// has a cipher. Flags: 0x01 data packet (always), 0x02 connection id, 0x04
// path nibble meaningful, 0x08 and 0x10 sender mode bits.
//
// Frames are written in the order ping, ack, close, congestion feedback,
// control, path event, stream; a parser accepts any order. A packet holds at
// most 15 frames (a ping counts): the count has 4 bits.
#ifndef ZP_NYT_PROTOCOL_DATA_PACKET_H
#define ZP_NYT_PROTOCOL_DATA_PACKET_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nyt/base/buffer.h"
#include "nyt/base/packet_number.h"
#include "nyt/base/vector_buffer.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/protocol/ack_frame.h"
#include "nyt/protocol/congestion_feedback_frame.h"
#include "nyt/protocol/control_frames.h"
#include "nyt/protocol/stream_frame.h"

namespace zorva::nyt {

class DataReader;
class DataWriter;

// A frame waiting for a packet; the alternative's index is its frame type
// (0 serialised ack bytes, 1 stream, 2 ping, 3 close, 4 congestion feedback,
// 5 control, 6 path event).
struct PendingAckBytes {
  std::vector<uint8_t> bytes;
};
struct PendingPing {};
using PendingFrame = std::variant<PendingAckBytes, StreamFrame, PendingPing, CloseFrame,
                                  CongestionFeedbackFrame, ControlFrame, PathEventFrame>;

inline constexpr uint32_t GetDataPacketMaxOverhead() { return 22; }
inline constexpr uint32_t GetDataPacketMinOverhead() { return 14; }

class DataPacket {
 public:
  static constexpr uint8_t kFlagData = 0x01;
  static constexpr uint8_t kFlagConnectionId = 0x02;
  static constexpr uint8_t kFlagPathNibble = 0x04;
  static constexpr uint16_t kDefaultMaxSize = 1000;
  static constexpr uint32_t kMaxFrames = 15;

  // `cipher` is not owned and may be null (before the handshake completes).
  explicit DataPacket(uint32_t packet_number = 0, uint16_t max_size = kDefaultMaxSize,
                      CrypterPair* cipher = nullptr);

  // Each add returns false and changes nothing when the frame does not fit
  // (unless the packet is unlimited, as while parsing) or the packet already
  // holds 15 frames. An empty packet takes one oversized stream frame (up to
  // the 2047-byte frame limit) after a log line.
  bool AddStreamFrame(StreamFrame frame) { return TakeStreamFrame(frame); }
  // As AddStreamFrame, but the frame is moved out only when it is taken: a
  // refused frame stays with the caller for the next packet, uncopied.
  bool TakeStreamFrame(StreamFrame& frame);
  // A serialised ack frame, at most once per packet.
  bool AddAckBytes(const uint8_t* bytes, size_t length);
  bool AddAckFrame(AckFrame frame);
  // A second ping is accepted and adds nothing.
  bool AddPingFrame();
  bool AddCloseFrame(CloseFrame frame);
  bool AddCongestionFeedbackFrame(CongestionFeedbackFrame frame);
  bool AddControlFrame(ControlFrame frame);
  bool AddPathEventFrame(PathEventFrame frame);
  // Dispatches by the frame's type.
  bool AddFrame(PendingFrame frame);

  bool IsEmpty() const;
  // Frames counted in the packet-number word (ack bytes count as one).
  uint32_t FrameCount() const { return frame_count_; }
  void SetPacketNumber(PacketNumber n);
  void SetConnectionId(uint64_t id);
  void SetFlags(uint8_t flags) { header_ = (header_ & 0xFFFFFF00u) | flags | kFlagData; }
  void SetConnectionPacketNumber(PacketNumber n) { connection_packet_number_ = n; }
  void SetPathNibble(uint8_t nibble) { path_nibble_ = nibble & 0x0F; }
  void SetMaxSize(uint16_t max_size) { max_size_ = max_size; }
  void SetCipher(CrypterPair* cipher) { cipher_ = cipher; }
  // Empties the frames and counters; header word, connection id,
  // connection packet number and path nibble stay.
  void Reset();

  // Parses one received datagram in place (decrypting it first when the
  // packet has a decrypter); stream payloads share the datagram's block.
  bool Parse(const BufferSlice& datagram);
  // Appends the datagram to `out`, with `headroom` free bytes in front of it
  // in its first block. Without an encrypter, stream payloads are appended
  // as slices, never copied. With one, the sealed bytes go into `spare`'s
  // block when nothing else holds it any more and it is large enough;
  // otherwise into a new block, which `spare` then keeps for the next packet.
  bool Write(BufferChain* out, uint32_t headroom, BufferSlice* spare = nullptr);
  // Header word, connection id, packet-number word and frames, plain.
  bool WriteFrames(DataWriter& writer, bool without_streams) const;
  // Whether the frame headers of a plaintext data packet can be walked
  // inside it; `end` receives the offset after the last frame.
  static bool CheckFrameLengths(const uint8_t* data, size_t length, size_t* end);
  std::string ToString() const;

  uint32_t header_word() const { return header_; }
  uint32_t packet_number() const { return header_ >> 8; }
  uint8_t header_flags() const { return static_cast<uint8_t>(header_); }
  uint64_t connection_id() const { return connection_id_; }
  PacketNumber connection_packet_number() const { return connection_packet_number_; }
  uint8_t path_nibble() const { return path_nibble_; }
  uint16_t size() const { return size_; }
  uint16_t max_size() const { return max_size_; }
  bool has_ping() const { return ping_; }
  uint16_t padding_bytes() const { return padding_bytes_; }
  uint16_t frame_bytes() const { return frame_bytes_; }
  uint16_t stream_bytes() const { return stream_bytes_; }
  uint16_t ack_bytes() const { return ack_bytes_; }
  uint16_t payload_bytes() const { return payload_bytes_; }
  uint16_t fec_bytes() const { return fec_bytes_; }
  uint16_t retransmission_bytes() const { return retransmission_bytes_; }
  uint16_t send_flags() const { return send_flags_; }
  uint8_t duplicate_count() const { return duplicate_count_; }
  uint8_t mark() const { return mark_; }
  std::span<const StreamFrame> stream_frames() const { return {stream_frames_.data(), stream_count_}; }
  // The same frames, for moving out of a packet that is settled and about
  // to go back to its pool.
  std::span<StreamFrame> settled_stream_frames() { return {stream_frames_.data(), stream_count_}; }
  std::span<const AckFrame> ack_frames() const { return {ack_frames_.data(), ack_count_}; }
  const std::vector<uint8_t>& ack_bytes_buffer() const { return ack_bytes_buffer_; }
  const std::vector<CloseFrame>& close_frames() const { return close_frames_; }
  const std::vector<CongestionFeedbackFrame>& feedback_frames() const { return feedback_frames_; }
  const std::vector<ControlFrame>& control_frames() const { return control_frames_; }
  const std::vector<PathEventFrame>& path_event_frames() const { return path_event_frames_; }

 private:
  // Room for a frame of `length` bytes; false (nothing changes) otherwise.
  bool Fits(uint32_t length) const;
  void Grow(uint32_t length, bool counts_as_frame);
  bool ParseFrames(const BufferSlice& datagram, size_t offset);
  // Parses into a kept ack record, so that a parse reuses the storage of
  // the packets before it.
  bool ParseAckFrame(DataReader& frame);
  bool ParseStreamFrame(const BufferSlice& frame);
  void AccountStreamFrame(const StreamFrame& frame, uint32_t length);

  uint32_t header_ = kFlagData;
  uint16_t size_ = 8;
  uint16_t max_size_ = kDefaultMaxSize;
  uint16_t padding_bytes_ = 0;
  uint16_t frame_bytes_ = 0;
  uint16_t stream_bytes_ = 0;
  uint16_t ack_bytes_ = 0;
  uint16_t payload_bytes_ = 0;
  uint16_t fec_bytes_ = 0;
  uint16_t retransmission_bytes_ = 0;
  uint16_t send_flags_ = 0;
  uint8_t duplicate_count_ = 0;
  uint8_t mark_ = 0;
  PacketNumber connection_packet_number_;
  bool unlimited_ = false;
  bool ping_ = false;
  uint8_t path_nibble_ = 0;
  CrypterPair* cipher_ = nullptr;
  uint64_t connection_id_ = 0;
  uint32_t frame_count_ = 0;
  // The first stream_count_ records are the packet's; the rest are kept,
  // empty, for reuse. One inline record: a full-size packet mostly carries
  // one stream frame, and every packet in flight sits in the pool, so each
  // inline record more costs its size times the packets in flight; a
  // pooled packet that once needed more keeps the grown storage.
  VectorBuffer<StreamFrame, 1> stream_frames_;
  uint32_t stream_count_ = 0;
  // The first ack_count_ records are the packet's; the rest are kept for
  // reuse.
  std::vector<AckFrame> ack_frames_;
  size_t ack_count_ = 0;
  std::vector<uint8_t> ack_bytes_buffer_;
  std::vector<CloseFrame> close_frames_;
  std::vector<CongestionFeedbackFrame> feedback_frames_;
  std::vector<ControlFrame> control_frames_;
  std::vector<PathEventFrame> path_event_frames_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_DATA_PACKET_H
