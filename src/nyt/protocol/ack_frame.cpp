#include "nyt/protocol/ack_frame.h"

#include <algorithm>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/base/logging.h"
#include "nyt/protocol/frame_header.h"

namespace zorva::nyt {
namespace {

constexpr uint8_t kAckUnknownDelay = 127;

// A delta that does not fit in a signed byte goes out as "invalid".
int8_t ackDeltaByte(int64_t delta_ms, PacketNumber n, bool compact) {
  if (delta_ms > -128 && delta_ms < 128) return static_cast<int8_t>(delta_ms);
  // Each form keeps its own budget of lines.
  if (compact) {
    NYT_LOG_LIMITED(1) << "drop ts due to delta time from largest " << "too large, pkt no: "
                       << n.ToString() << ", delta ms: " << delta_ms;
  } else {
    NYT_LOG_LIMITED(1) << "drop ts due to delta time from largest " << "too large, pkt no: "
                       << n.ToString() << ", delta ms: " << delta_ms;
  }
  return -128;
}

}  // namespace

// ---- ReceivedPacketTimes ------------------------------------------------------

TimeDelta ReceivedPacketTimes::AckDelay(PacketNumber n, int64_t now_us) const {
  const int64_t* t = times_.Get(n);
  if (t == nullptr) return TimeDelta::FromMicroseconds(-1);
  const int64_t delay = now_us - *t;
  if (delay < 0 || delay > 126999) return TimeDelta::FromMicroseconds(-1);
  return TimeDelta::FromMicroseconds(delay);
}

TimeDelta ReceivedPacketTimes::TimeSinceBase(PacketNumber n, int64_t base_us) const {
  const int64_t* t = times_.Get(n);
  return TimeDelta::FromMicroseconds(t != nullptr ? *t - base_us : 0);
}

// ---- building --------------------------------------------------------------------

void AckFrame::Clear() {
  ack_delay_ = TimeDelta::FromMicroseconds(-1);
  largest_receive_time_ = TimeDelta();
  packets_.Clear();
  blocks_.clear();
  timestamps_.Clear();
  compact_.clear();
  pairs_.clear();
  pairs_built_ = false;
  serialized_length_ = 0;
  timestamp_count_ = 0;
}

bool AckFrame::IsCompact(PacketNumber lower, PacketNumber upper) const {
  if (packets_.Empty()) return false;
  const PacketNumber first = packets_.Min();
  const PacketNumber max = packets_.Max();
  if (max.Distance(first) >= 255) return false;
  if (lower.IsInitialized() && lower.IsNewerThan(first)) return false;
  if (upper.IsInitialized() && !upper.IsNewerThan(max)) return false;
  return true;
}

void AckFrame::Build(const ReceivedPacketTimes& times, int64_t now_us, int64_t base_us,
                     const PacketNumberQueue& packets, const PacketTimeQueue& timestamps,
                     PacketNumber lower, PacketNumber upper, int order) {
  Clear();
  base_us_ = base_us;
  packets_ = packets;
  // Times count from the first present entry with a usable time: the present
  // entries in front of it carry nothing. The arrival queue is read in place
  // and only what can go out is copied: a receiver's queue may reach far
  // below the packets being acknowledged.
  PacketNumber usable;
  for (size_t i = 0; i < timestamps.EntryCount(); ++i) {
    if (timestamps.IsPresentAt(i) && timestamps.ValueAt(i) >= 0) {
      usable = timestamps.FirstNumber().Plus(static_cast<uint32_t>(i));
      break;
    }
  }
  if (packets_.Empty() || (lower.IsInitialized() && lower.IsNewerThan(packets_.Max())) ||
      (upper.IsInitialized() && !packets_.Min().IsOlderThan(upper)) ||
      (lower.IsInitialized() && upper.IsInitialized() && !lower.IsOlderThan(upper))) {
    Clear();
    return;
  }
  if (IsCompact(lower, upper)) {
    if (usable.IsInitialized()) timestamps_.AssignRange(timestamps, usable, timestamps.LastNumber());
    BuildCompact(times, now_us, base_us);
    return;
  }
  if (lower.IsInitialized()) packets_.RemoveUpTo(lower);
  if (upper.IsInitialized()) packets_.RemoveAbove(upper.Previous());
  // The oldest time within the bounds limits the frame to the 255 numbers
  // above it: a distance has one byte.
  PacketNumber oldest;
  if (usable.IsInitialized()) {
    const PacketNumber from = lower.IsInitialized() && lower.IsNewerThan(usable) ? lower : usable;
    oldest = timestamps.FirstPresentIn(from, upper);
  }
  if (oldest.IsInitialized() && !packets_.Empty()) {
    const PacketNumber reach = oldest.Plus(255);
    if (reach.IsOlderThan(packets_.Max())) packets_.RemoveAbove(reach);
  }
  if (packets_.Empty()) {
    Clear();
    return;
  }
  BuildBlocks(order);
  if (packets_.Empty()) {
    Clear();
    return;
  }
  // The times that may go out: those within the frame's numbers.
  if (oldest.IsInitialized()) {
    const PacketNumber from = usable.IsNewerThan(packets_.Min()) ? usable : packets_.Min();
    timestamps_.AssignRange(timestamps, from, packets_.Max());
  }
  ack_delay_ = times.AckDelay(packets_.Max(), now_us);
  largest_receive_time_ = times.TimeSinceBase(packets_.Max(), base_us);
  const uint64_t present = timestamps_.PresentCount();
  const size_t wanted = present >= 2 ? static_cast<size_t>(std::min<uint64_t>(present - 1, kMaxTimestamps)) : 0;
  TimestampPairs(wanted, false, pairs_);
  pairs_built_ = true;
  timestamp_count_ = static_cast<uint16_t>(pairs_.size());
  serialized_length_ =
      10 + 2 * static_cast<uint32_t>(blocks_.size()) + (timestamp_count_ != 0 ? 1 + 2u * timestamp_count_ : 0);
}

void AckFrame::BuildBlocks(int order) {
  blocks_.clear();
  const size_t n = packets_.NumIntervals();
  if (order == 1) {
    PacketNumber cursor = packets_.Max().Next();
    PacketNumber lowest = cursor;
    bool full = false;
    for (size_t i = n; i-- > 0 && !full;) {
      const PacketNumberInterval& cur = packets_.Interval(i);
      uint32_t gap = cursor.Distance(cur.end);
      uint32_t length = cur.Length();
      auto add = [&](uint32_t g, uint32_t l) {
        if (blocks_.size() >= kMaxBlocks) {
          full = true;
          return false;
        }
        blocks_.emplace_back(static_cast<uint8_t>(g), static_cast<uint8_t>(l));
        cursor = PacketNumber::FromRaw(cursor.raw()).Plus(0x1000000 - g - l);
        if (l > 0) lowest = cursor;
        return true;
      };
      while (gap > 255 && add(255, 0)) gap -= 255;
      while (!full && length >= 256 && add(gap, 255)) {
        gap = 0;
        length -= 255;
      }
      if (!full) add(gap, length);
    }
    while (!blocks_.empty() && blocks_.back().second == 0) blocks_.pop_back();
    packets_.RemoveUpTo(lowest);
    return;
  }

  // Order 0: lay pieces out from the oldest upward; each item carries the
  // gap up to the item above it.
  struct Item {
    PacketNumber start;
    uint32_t length;
    uint32_t gap_up;
  };
  const uint32_t room = std::min<uint32_t>(packets_.NumAckBlocks() + 1, kMaxBlocks);
  std::vector<Item> items;
  items.reserve(room);
  for (size_t i = 0; i < n && items.size() < room; ++i) {
    const PacketNumberInterval& cur = packets_.Interval(i);
    if (i > 0) {
      // The gap below this interval belongs to the item under it, split
      // into a remainder of 1 .. 255 and (255, 0) fillers.
      const uint32_t gap = cur.start.Distance(packets_.Interval(i - 1).end);
      const uint32_t fillers = (gap - 1) / 255;
      items.back().gap_up = gap - 255 * fillers;
      for (uint32_t f = 0; f < fillers && items.size() < room; ++f) {
        items.push_back({PacketNumber(), 0, 255});
      }
    }
    uint32_t left = cur.Length();
    PacketNumber start = cur.start;
    while (left > 0 && items.size() < room) {
      const uint32_t piece = std::min<uint32_t>(left, 255);
      items.push_back({start, piece, 0});
      start = start.Plus(piece);
      left -= piece;
    }
  }
  while (!items.empty() && items.back().length == 0) items.pop_back();
  if (items.empty()) {
    packets_.Clear();
    return;
  }
  const Item& top = items.back();
  packets_.RemoveAbove(top.start.Plus(top.length - 1));
  blocks_.emplace_back(0, static_cast<uint8_t>(top.length));
  for (size_t k = items.size() - 1; k-- > 0;) {
    blocks_.emplace_back(static_cast<uint8_t>(items[k].gap_up), static_cast<uint8_t>(items[k].length));
  }
}

void AckFrame::TimestampPairs(size_t limit, bool compact, TimestampPairList& pairs) const {
  pairs.clear();
  if (timestamps_.Empty() || limit == 0) return;
  const PacketNumber max = packets_.Max();
  const int64_t largest_ms = largest_receive_time_.ToMicroseconds() / 1000;
  const PacketNumber last = timestamps_.LastPresent();
  for (PacketNumber n = last.Previous(); pairs.size() < limit; n = n.Previous()) {
    if (n.IsOlderThan(timestamps_.FirstNumber())) break;
    const int64_t* t = timestamps_.Get(n);
    if (t != nullptr) {
      const uint32_t distance = max.Distance(n);
      // A distance has one byte: an older entry cannot be named.
      if (distance > 255 || n.IsNewerThan(max)) break;
      // Both sides of the difference since the base: the queue's entries are
      // absolute times.
      const int64_t entry = *t - base_us_;
      const int64_t delta = compact ? largest_ms - entry / 1000
                                    : (largest_receive_time_.ToMicroseconds() - entry) / 1000;
      pairs.emplace_back(static_cast<uint8_t>(distance), ackDeltaByte(delta, n, compact));
    }
    if (n == timestamps_.FirstNumber()) break;
  }
}

void AckFrame::BuildCompact(const ReceivedPacketTimes& times, int64_t now_us, int64_t base_us) {
  const PacketNumber max = packets_.Max();
  ack_delay_ = times.AckDelay(max, now_us);
  largest_receive_time_ = times.TimeSinceBase(max, base_us);
  const uint64_t present = timestamps_.PresentCount();
  const size_t wanted = present >= 2 ? static_cast<size_t>(std::min<uint64_t>(present - 1, kMaxTimestamps)) : 0;
  // The frame is rebuilt for every acknowledgement sent: the pair list and
  // the blocks reuse the frame's own storage.
  TimestampPairList& pairs = compact_pairs_;
  TimestampPairs(wanted, true, pairs);
  timestamp_count_ = static_cast<uint16_t>(pairs.size());
  const size_t n = packets_.NumIntervals();
  blocks_.clear();
  blocks_.emplace_back(0, static_cast<uint8_t>(packets_.Interval(n - 1).Length()));
  for (size_t i = n - 1; i-- > 0;) {
    const PacketNumberInterval& cur = packets_.Interval(i);
    blocks_.emplace_back(static_cast<uint8_t>(packets_.Interval(i + 1).start.Distance(cur.end)),
                         static_cast<uint8_t>(cur.Length()));
  }
  const size_t further = blocks_.size() - 1;
  const uint32_t length = 12 + 2 * static_cast<uint32_t>(further) +
                          (pairs.empty() ? 0 : 1 + 2 * static_cast<uint32_t>(pairs.size()));
  compact_.resize(length);
  DataWriter w(compact_.data(), length);
  WriteBody(w, length, !pairs.empty(), blocks_[0].second, blocks_.data() + 1, further);
  if (!pairs.empty()) {
    w.WriteUInt8(static_cast<uint8_t>(pairs.size()));
    for (const auto& [d, delta] : pairs) {
      w.WriteUInt8(d);
      w.WriteUInt8(static_cast<uint8_t>(delta));
    }
  }
  serialized_length_ = length;
}

// ---- writing -------------------------------------------------------------------

bool AckFrame::WriteBody(DataWriter& w, uint32_t length, bool has_pairs, uint8_t first_length,
                         const std::pair<uint8_t, uint8_t>* further, size_t count) const {
  const int64_t delay_us = ack_delay_.ToMicroseconds();
  const uint32_t delay = delay_us < 0 ? kAckUnknownDelay
                                      : static_cast<uint32_t>(std::min<int64_t>(delay_us / 1000, kAckUnknownDelay));
  const uint32_t word = (delay << 1) | (has_pairs ? 1u : 0u) |
                        ((packets_.Max().raw() & 0xFFFFFFu) << 8);
  bool ok = w.WriteUInt16(MakeFrameHeader(kAckFrame, length)) && w.WriteUInt32(word) &&
            w.WriteUInt32(static_cast<uint32_t>(largest_receive_time_.ToMicroseconds() / 1000)) &&
            w.WriteUInt8(first_length) && w.WriteUInt8(static_cast<uint8_t>(count));
  for (size_t i = 0; ok && i < count; ++i) {
    ok = w.WriteUInt8(further[i].first) && w.WriteUInt8(further[i].second);
  }
  return ok;
}

uint32_t AckFrame::SerializedLength() const { return packets_.Empty() ? 0 : serialized_length_; }

bool AckFrame::Write(DataWriter& writer) const {
  if (packets_.Empty() || blocks_.empty()) return false;
  if (!compact_.empty()) return writer.WriteBytes(compact_.data(), compact_.size());
  TimestampPairList parsed_pairs;
  if (!pairs_built_) TimestampPairs(timestamp_count_, false, parsed_pairs);
  const TimestampPairList& pairs = pairs_built_ ? pairs_ : parsed_pairs;
  const size_t further = blocks_.size() - 1;
  // The frame carries exactly the pairs it announces. A parsed frame may
  // announce pairs that name none of its packets: those are not kept, so the
  // written frame has fewer pairs, or none and no timestamp bit; the bit and
  // the pair count follow the pairs actually written, never the count read.
  const uint32_t length = 12 + 2 * static_cast<uint32_t>(further) +
                          (pairs.empty() ? 0 : 1 + 2 * static_cast<uint32_t>(pairs.size()));
  if (!WriteBody(writer, length, !pairs.empty(), blocks_[0].second, blocks_.data() + 1, further)) return false;
  if (pairs.empty()) return true;
  if (!writer.WriteUInt8(static_cast<uint8_t>(pairs.size()))) return false;
  for (const auto& [d, delta] : pairs) {
    if (!writer.WriteUInt8(d) || !writer.WriteUInt8(static_cast<uint8_t>(delta))) return false;
  }
  return true;
}

// ---- parsing ---------------------------------------------------------------------

bool AckFrame::Parse(DataReader& reader) {
  if (reader.BytesRemaining() < 12) return false;
  uint16_t header = 0;
  uint32_t word = 0;
  uint32_t receive_ms = 0;
  uint8_t first_length = 0;
  uint8_t count = 0;
  reader.ReadUInt16(&header);
  reader.ReadUInt32(&word);
  reader.ReadUInt32(&receive_ms);
  reader.ReadUInt8(&first_length);
  reader.ReadUInt8(&count);
  const uint32_t length = FrameHeaderLength(header);
  if (length < 12 || reader.BytesRemaining() < 2u * count) return false;
  const bool has_timestamps = (word & 1) != 0;
  const uint8_t* block_bytes = reader.PeekData();
  reader.Skip(2u * count);
  uint8_t pairs = 0;
  const uint8_t* pair_bytes = nullptr;
  if (has_timestamps) {
    if (!reader.ReadUInt8(&pairs) || pairs == 0 || reader.BytesRemaining() < 2u * pairs) return false;
    pair_bytes = reader.PeekData();
    reader.Skip(2u * pairs);
  }
  if (length != 12 + 2u * count + (has_timestamps ? 1 + 2u * pairs : 0)) return false;

  Clear();
  const uint32_t delay = (word >> 1) & 0x7F;
  ack_delay_ = TimeDelta::FromMicroseconds(delay == kAckUnknownDelay ? int64_t{-1} : int64_t{delay} * 1000);
  largest_receive_time_ = TimeDelta::FromMicroseconds(static_cast<int64_t>(receive_ms) * 1000);
  const PacketNumber largest = PacketNumber::FromWire(word >> 8);
  const uint32_t first = std::max<uint32_t>(first_length, 1);
  // Blocks run downward without overlap, so each one extends the lowest
  // interval (gap 0) or goes in front of it; at most 256 x 255 numbers below
  // the largest, well inside the comparable half of the range.
  PacketNumber cursor = largest.Plus(0x1000000 - first + 1);
  packets_.AddRange(cursor, largest.Next());
  blocks_.reserve(count + 1u);
  blocks_.emplace_back(0, first_length);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t gap = block_bytes[2 * i];
    const uint8_t len = block_bytes[2 * i + 1];
    blocks_.emplace_back(gap, len);
    const PacketNumber end = cursor.Plus(0x1000000 - gap);
    const PacketNumber start = end.Plus(0x1000000 - len);
    if (len > 0) packets_.PrependRange(start, end);
    cursor = start;
  }
  if (has_timestamps) {
    // A pair names a packet at most 255 below the largest, and nothing reads
    // an entry further down: only that top of the ranges gets entries. The
    // ranges repeat until the peer hears they arrived, and filling all of
    // them cost more than the rest of the frame.
    const PacketNumber reach = largest.Plus(0x1000000 - 255);
    for (size_t i = 0; i < packets_.NumIntervals(); ++i) {
      const PacketNumberInterval& iv = packets_.Interval(i);
      if (!iv.end.IsNewerThan(reach)) continue;
      const PacketNumber start = iv.start.IsOlderThan(reach) ? reach : iv.start;
      timestamps_.EmplaceRun(start, iv.end.Distance(start), -1);
    }
    const int64_t largest_ms = receive_ms;
    for (uint32_t i = pairs; i-- > 0;) {
      const PacketNumber n = largest.Plus(0x1000000 - pair_bytes[2 * i]);
      const auto delta = static_cast<int8_t>(pair_bytes[2 * i + 1]);
      int64_t* t = timestamps_.Get(n);
      if (delta == -128) {
        NYT_LOG_LIMITED(1) << "drop invalid ts, pkt no: " << n.ToString() << ", delta ms: "
                           << static_cast<int>(delta);
        continue;
      }
      if (t != nullptr) *t = (largest_ms - delta) * 1000;
    }
    if (receive_ms != 0) {
      if (int64_t* t = timestamps_.Get(largest)) *t = static_cast<int64_t>(receive_ms) * 1000;
    }
  }
  serialized_length_ = length;
  timestamp_count_ = has_timestamps ? pairs : 0;
  return true;
}

}  // namespace zorva::nyt
