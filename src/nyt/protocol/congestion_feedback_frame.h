// The congestion feedback frame (type 4): one side's view of a path for its
// peer.
//
// Wire format (little-endian):
//   u16 header (type 4, total length) | u8 flags (bit 0 timestamps) |
//   u8 loss % (255 unknown) | u32 report time ms | u16 bandwidth kbit/s |
//   u16 sent rate kbit/s | u16 N | u16 jitter ms (0xFFFF unknown) |
//   u32 queue time ms | N x (u16 stream id, u16 kbit/s)
//   with timestamps: u32 largest (24 bits) | u32 its receive time ms |
//   u16 M | M x (u8 distance below the largest, i8 delta ms), oldest first
// Length = 20 + 4N (+ 10 + 2M).
#ifndef ZP_NYT_PROTOCOL_CONGESTION_FEEDBACK_FRAME_H
#define ZP_NYT_PROTOCOL_CONGESTION_FEEDBACK_FRAME_H

#include <cstdint>
#include <optional>

#include "nyt/base/packet_number_indexed_queue.h"
#include "nyt/base/small_map.h"
#include "nyt/base/units.h"

namespace zorva::nyt {

class DataReader;
class DataWriter;
struct PathStats;

// The sender's own figures that a frame reports (filled from the path's
// statistics).
struct FeedbackSource {
  std::optional<float> loss_rate;  // 0 .. 1
  Bandwidth bandwidth_estimate;
  Bandwidth sent_rate;
  std::optional<TimeDelta> jitter;  // forward delay, 95th-percentile offset
  uint64_t pending_stream_bytes = 0;
  Bandwidth pacing_rate;
  SmallMap<int64_t> stream_rates;  // stream id -> bit/s
};

class CongestionFeedbackFrame {
 public:
  static constexpr uint16_t kPaddingStream = 0xFFFF;

  CongestionFeedbackFrame() : timestamps_(-1) {}

  // Loss in whole percent (255 unknown), rates in kbit/s, jitter in ms (-1
  // unknown), the time the queued bytes need at the pacing rate (or 8 ms per
  // byte without one), and the timestamps' present entries.
  static CongestionFeedbackFrame Create(const FeedbackSource& source, uint32_t report_time_ms,
                                        const PacketNumberIndexedQueue<int64_t>& timestamps);

  uint32_t Length() const;
  bool Write(DataWriter& writer) const;
  // `reader` stands at the frame; only the frame's own bytes are read.
  bool Parse(DataReader& reader);
  // Stores the frame's figures as the peer's figures of the receiving
  // path's statistics. Values are applied as sent (a loss above 100 % too);
  // the keyed entries replace the previous ones.
  void ApplyTo(PathStats& stats) const;

  uint8_t flags = 0;
  uint8_t loss_percent = 255;
  uint32_t report_time_ms = 0;
  uint16_t bandwidth_kbps = 0;
  uint16_t sent_rate_kbps = 0;
  int16_t jitter_ms = -1;
  uint32_t queue_time_ms = 0;
  // stream id -> wire value x 1000.
  SmallMap<int64_t> entries;

  PacketNumberIndexedQueue<int64_t>& timestamps() { return timestamps_; }
  const PacketNumberIndexedQueue<int64_t>& timestamps() const { return timestamps_; }

 private:
  // Places a time wherever its number falls, growing the queue downward
  // when needed.
  void PutTimestamp(PacketNumber n, int64_t time_us);

  PacketNumberIndexedQueue<int64_t> timestamps_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_PROTOCOL_CONGESTION_FEEDBACK_FRAME_H
