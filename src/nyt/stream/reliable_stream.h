// Stream types 2, 4, 6 and 9: received data reaches the application strictly
// in sequence order (it may refuse a frame and have it again, or pull data),
// small writes can be coalesced into full frames, flow control runs on the
// stream byte offsets, and a normal close waits for the writer to drain.
#ifndef ZP_NYT_STREAM_RELIABLE_STREAM_H
#define ZP_NYT_STREAM_RELIABLE_STREAM_H

#include <cstdint>
#include <functional>
#include <vector>

#include "nyt/base/ring_deque.h"
#include "nyt/stream/stream_base.h"

namespace zorva::nyt {

// Cuts written bytes into frames of one full payload, holding small writes
// back while the writer is busy when coalescing is on.
class WriteCoalescer {
 public:
  WriteCoalescer(uint32_t header_reserve, bool coalesce) : header_reserve_(header_reserve), coalesce_(coalesce) {}

  // `owner` points at the stream's own owner field, which may change.
  void Bind(StreamWriter* writer, StreamOwner* const* owner) {
    writer_ = writer;
    owner_ = owner;
  }
  // Takes the input (all of it, a head of it with partial writes, or none)
  // and appends the frames due now. Answers a write result.
  uint64_t Add(BufferChain& input, uint32_t tag, std::vector<FrameChunk>* frames, int64_t now, bool push);
  // Everything waiting, as frames.
  void TakeAll(std::vector<FrameChunk>* frames);
  // The payload of one frame.
  uint32_t FramePayload() const;

  // What the writer still takes beyond the bytes waiting here.
  uint32_t Writable() const;
  uint32_t pending_bytes() const { return pending_.total_length(); }
  int64_t first_pending_time() const { return first_pending_time_; }
  void set_allow_partial(bool allow) { allow_partial_ = allow; }
  void Clear() {
    pending_.Clear();
    first_pending_time_ = 0;
  }

 private:
  // Bytes and frames the writer still takes beyond what waits here.
  uint64_t Room() const;

  BufferChain pending_;
  int64_t first_pending_time_ = 0;
  StreamWriter* writer_ = nullptr;
  StreamOwner* const* owner_ = nullptr;
  uint32_t header_reserve_;
  bool coalesce_;
  bool allow_partial_ = false;
};

class ReliableStream : public StreamBase {
 public:
  static constexpr uint32_t kMaxWriterCache = 10485760;
  static constexpr int64_t kCoalesceHold = 200000;

  // Direction 2 builds an outgoing stream. `a`: low byte option-3 present,
  // bits 16-31 the option-3 value, bits 32-63 the writer or reader type;
  // `b`: send window offset (low 32 bits), receive window (high 32 bits);
  // `c`: cache bytes (low 32 bits, at most 10 MiB), frame tag (bits 32-47);
  // `d`: receive window limit (low 32 bits), auto-tune (bits 32-39),
  // coalescing (bits 40-47).
  ReliableStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta, const TransportClock* clock,
                 uint8_t direction, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
  // Framed by `serializer` (not null) in place of the stream type's own
  // header; its total, when it keeps one, gives each frame's offset.
  ReliableStream(uint16_t id, StreamOwner* owner, std::unique_ptr<StreamSerializer>&& serializer, uint16_t type,
                 const MetaBytes& meta, const TransportClock* clock, uint8_t direction, uint64_t a, uint64_t b,
                 uint64_t c, uint64_t d);
  ~ReliableStream() override;

  void SetFirstFrameRepeatSendTimes(uint8_t times) override;
  uint32_t GetWritableBytes() const override;
  void OnFrameReceived(uint32_t sequence, StreamFrame& frame) override;
  void OnFramesAckedHook(std::vector<StreamFrame>& frames, int64_t now) override;
  void OnClose(int32_t error, uint16_t code, const std::string& detail, uint32_t flags) override;
  uint64_t DoWrite(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag) override;
  bool DoRead(std::vector<BufferSlice>* out, uint64_t max_bytes) override;
  void DoDiscardCachedFrames() override {}
  void DoFlushCoalesced() override;
  void DoSetAllowPartialWrite(bool allow) override { coalescer_.set_allow_partial(allow); }

  uint32_t expected_sequence() const { return expected_sequence_; }
  size_t reorder_slots() const { return reorder_ring_.size(); }
  uint64_t frames_beyond_window() const { return frames_beyond_window_; }
  bool closing() const { return closing_; }

 private:
  static StreamConfig ConfigFor(uint8_t direction, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
  void DeliveryCheck();
  void DeliveryPass();
  void WriteFrames(std::vector<FrameChunk>& frames, bool push);
  void DrainCheck();
  // The frame list of one write, with the room earlier writes grew (a write
  // nested inside another one's callbacks starts an empty list of its own).
  std::vector<FrameChunk> TakeFrameList() { return std::move(frame_list_); }
  void GiveBackFrameList(std::vector<FrameChunk>&& frames) {
    frames.clear();
    if (frames.capacity() > frame_list_.capacity()) frame_list_ = std::move(frames);
  }

  RingDeque<BufferSlice> reorder_ring_;
  uint32_t expected_sequence_ = 0;
  uint8_t first_frame_repeat_ = 0;
  bool pending_left_ = false;
  bool reliable_closed_ = false;
  bool closing_ = false;
  bool first_write_pending_ = true;
  std::function<void()> pending_close_;
  WriteCoalescer coalescer_;
  uint64_t frames_beyond_window_ = 0;
  std::vector<FrameChunk> frame_list_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_RELIABLE_STREAM_H
