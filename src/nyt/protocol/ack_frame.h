// The ack frame (type 0): a set of acknowledged packet numbers of one path,
// the delay of the largest and optional receive timestamps.
//
// Wire format (little-endian):
//   u16 header (type 0, total length)
//   u32 bit 0 timestamps present | bits 1-7 ack delay ms (127 unknown) |
//       bits 8-31 largest acknowledged
//   u32 receive time of the largest, ms since the acknowledger's base (0
//       unknown)
//   u8  length of the first block (the newest packets, ending at the
//       largest)
//   u8  B, further blocks; then B x (u8 gap, u8 length), newest to oldest
//   u8  T (>= 1) and T x (u8 distance below the largest, i8 delta ms;
//       -128 invalid), only with timestamps
// Length = 12 + 2B (+ 1 + 2T) exactly.
//
// A further block (g, l) below a block starting at s covers [s-g-l, s-g).
// Gaps above 255 are written as (255, 0) blocks; ranges above 255 packets in
// pieces of 255 with gap 0.
#ifndef ZP_NYT_PROTOCOL_ACK_FRAME_H
#define ZP_NYT_PROTOCOL_ACK_FRAME_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/packet_number_indexed_queue.h"
#include "nyt/base/packet_number_queue.h"
#include "nyt/base/units.h"
#include "nyt/base/vector_buffer.h"

namespace zorva::nyt {

class DataReader;
class DataWriter;

using PacketTimeQueue = PacketNumberIndexedQueue<int64_t>;

// Receive times (µs) of received packets, kept by the acknowledging side.
class ReceivedPacketTimes {
 public:
  ReceivedPacketTimes() : times_(-1) {}
  bool Record(PacketNumber n, int64_t time_us) { return times_.Emplace(n, time_us); }
  // now - receive time of n when present and within 0 .. 126999 µs; else
  // -1.
  TimeDelta AckDelay(PacketNumber n, int64_t now_us) const;
  // Receive time of n - base when present; else 0.
  TimeDelta TimeSinceBase(PacketNumber n, int64_t base_us) const;
  PacketTimeQueue& times() { return times_; }

 private:
  PacketTimeQueue times_;
};

class AckFrame {
 public:
  static constexpr uint32_t kMaxBlocks = 256;
  static constexpr uint32_t kMaxTimestamps = 255;

  AckFrame() : timestamps_(-1) {}

  // Builds from the packets in [lower, upper) (either bound may be
  // uninitialised). Order 1 keeps the newest packets when the set does not
  // fit in one frame, order 0 the oldest. The frame may come out empty.
  void Build(const ReceivedPacketTimes& times, int64_t now_us, int64_t base_us,
             const PacketNumberQueue& packets, const PacketTimeQueue& timestamps,
             PacketNumber lower, PacketNumber upper, int order);
  // The compact-form test.
  bool IsCompact(PacketNumber lower, PacketNumber upper) const;

  // 0 for an empty set.
  uint32_t SerializedLength() const;
  // False for an empty set or a failed write.
  bool Write(DataWriter& writer) const;
  // `reader` stands at the frame and holds at least the whole frame.
  bool Parse(DataReader& reader);

  bool Empty() const { return packets_.Empty(); }
  // -1 µs when unknown.
  TimeDelta ack_delay() const { return ack_delay_; }
  TimeDelta largest_receive_time() const { return largest_receive_time_; }
  const PacketNumberQueue& packets() const { return packets_; }
  const PacketTimeQueue& timestamps() const { return timestamps_; }
  // (gap, length) pairs newest first; the first gap is not written.
  const std::vector<std::pair<uint8_t, uint8_t>>& blocks() const { return blocks_; }
  uint16_t timestamp_count() const { return timestamp_count_; }
  bool is_compact() const { return !compact_.empty(); }

 private:
  void Clear();
  void BuildCompact(const ReceivedPacketTimes& times, int64_t now_us, int64_t base_us);
  void BuildBlocks(int order);
  using TimestampPairList = std::vector<std::pair<uint8_t, int8_t>>;
  // Fills `pairs` with (distance, delta) for the present timestamps below the
  // newest one, at most `limit` of them.
  void TimestampPairs(size_t limit, bool compact, TimestampPairList& pairs) const;
  // `further` holds `count` (gap, length) blocks after the first;
  // `has_pairs` sets the timestamp bit, and the caller writes the pairs.
  bool WriteBody(DataWriter& w, uint32_t length, bool has_pairs, uint8_t first_length,
                 const std::pair<uint8_t, uint8_t>* further, size_t count) const;

  TimeDelta ack_delay_ = TimeDelta::FromMicroseconds(-1);
  TimeDelta largest_receive_time_;
  // The acknowledger's base: the timestamps queue holds absolute times, the
  // wire times since the base.
  int64_t base_us_ = 0;
  PacketNumberQueue packets_;
  std::vector<std::pair<uint8_t, uint8_t>> blocks_;
  PacketTimeQueue timestamps_;
  VectorBuffer<uint8_t, 32> compact_;
  // The pairs a built block-form frame sends, worked out once by Build;
  // pairs_built_ is false for parsed frames, whose Write works them out.
  TimestampPairList pairs_;
  bool pairs_built_ = false;
  // Scratch of the compact build, kept for its capacity.
  TimestampPairList compact_pairs_;
  uint32_t serialized_length_ = 0;
  uint16_t timestamp_count_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_ACK_FRAME_H
