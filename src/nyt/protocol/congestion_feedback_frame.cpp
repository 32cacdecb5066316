#include "nyt/protocol/congestion_feedback_frame.h"

#include <utility>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/network/path_stats.h"
#include "nyt/protocol/frame_header.h"

namespace zorva::nyt {
namespace {

struct FeedbackPair {
  uint8_t distance;
  uint8_t delta;
};

}  // namespace

CongestionFeedbackFrame CongestionFeedbackFrame::Create(const FeedbackSource& source,
                                                       uint32_t report_time_ms,
                                                       const PacketNumberIndexedQueue<int64_t>& timestamps) {
  CongestionFeedbackFrame frame;
  frame.timestamps_ = timestamps;
  frame.flags = timestamps.PresentCount() > 0 ? 1 : 0;
  frame.loss_percent = source.loss_rate ? static_cast<uint8_t>(*source.loss_rate * 100) : 255;
  frame.report_time_ms = report_time_ms;
  frame.bandwidth_kbps = static_cast<uint16_t>(source.bandwidth_estimate.ToBitsPerSecond() / 1000);
  frame.sent_rate_kbps = static_cast<uint16_t>(source.sent_rate.ToBitsPerSecond() / 1000);
  frame.jitter_ms = source.jitter ? static_cast<int16_t>(source.jitter->ToMilliseconds()) : int16_t{-1};
  const int64_t pacing = source.pacing_rate.ToBitsPerSecond();
  frame.queue_time_ms = static_cast<uint32_t>(pacing > 0 ? source.pending_stream_bytes * 8000 / static_cast<uint64_t>(pacing)
                                                         : source.pending_stream_bytes * 8);
  frame.entries = source.stream_rates;
  return frame;
}

uint32_t CongestionFeedbackFrame::Length() const {
  uint32_t length = 20 + 4 * static_cast<uint32_t>(entries.size());
  if (timestamps_.PresentCount() > 0) length += 2 * static_cast<uint32_t>(timestamps_.PresentCount()) + 8;
  return length;
}

bool CongestionFeedbackFrame::Write(DataWriter& w) const {
  const bool has_timestamps = timestamps_.PresentCount() > 0;
  PacketNumber largest;
  int64_t largest_time = 0;
  std::vector<FeedbackPair> pairs;
  if (has_timestamps) {
    largest = timestamps_.LastPresent();
    largest_time = *timestamps_.Get(largest);
    for (PacketNumber n = timestamps_.FirstNumber(); n != largest; n = n.Next()) {
      const int64_t* t = timestamps_.Get(n);
      if (t == nullptr) continue;
      pairs.push_back({static_cast<uint8_t>(largest.Distance(n)),
                       static_cast<uint8_t>((largest_time - *t) / 1000)});
    }
  }
  const uint32_t length = 20 + 4 * static_cast<uint32_t>(entries.size()) +
                          (has_timestamps ? 10 + 2 * static_cast<uint32_t>(pairs.size()) : 0);
  if (length > kMaxFrameLength) return false;
  bool ok = w.WriteUInt16(MakeFrameHeader(kCongestionFeedbackFrame, length)) &&
            w.WriteUInt8(has_timestamps ? (flags | 1) : (flags & ~1)) && w.WriteUInt8(loss_percent) &&
            w.WriteUInt32(report_time_ms) && w.WriteUInt16(bandwidth_kbps) &&
            w.WriteUInt16(sent_rate_kbps) && w.WriteUInt16(static_cast<uint16_t>(entries.size())) &&
            w.WriteUInt16(static_cast<uint16_t>(jitter_ms)) && w.WriteUInt32(queue_time_ms);
  entries.ForEach([&](const auto& e) {
    ok = ok && w.WriteUInt16(e.first) && w.WriteUInt16(static_cast<uint16_t>(e.second / 1000));
  });
  if (ok && has_timestamps) {
    ok = w.WriteUInt32(largest.value()) && w.WriteUInt32(static_cast<uint32_t>(largest_time / 1000)) &&
         w.WriteUInt16(static_cast<uint16_t>(pairs.size()));
    for (size_t i = 0; ok && i < pairs.size(); ++i) {
      ok = w.WriteUInt8(pairs[i].distance) && w.WriteUInt8(pairs[i].delta);
    }
  }
  return ok;
}

void CongestionFeedbackFrame::PutTimestamp(PacketNumber n, int64_t time_us) {
  if (timestamps_.Empty() || n.IsNewerThan(timestamps_.LastNumber())) {
    timestamps_.Emplace(n, time_us);
    return;
  }
  if (int64_t* t = timestamps_.Get(n)) {
    *t = time_us;
    return;
  }
  // Older than the first, or an absent entry inside: rebuild in order.
  PacketNumberIndexedQueue<int64_t> rebuilt(-1);
  bool placed = false;
  for (size_t i = 0; i < timestamps_.EntryCount(); ++i) {
    const PacketNumber m = timestamps_.FirstNumber().Plus(static_cast<uint32_t>(i));
    if (!placed && n.IsOlderThan(m)) {
      rebuilt.Emplace(n, time_us);
      placed = true;
    }
    if (timestamps_.IsPresentAt(i)) rebuilt.Emplace(m, timestamps_.ValueAt(i));
  }
  if (!placed) rebuilt.Emplace(n, time_us);
  timestamps_ = std::move(rebuilt);
}

bool CongestionFeedbackFrame::Parse(DataReader& reader) {
  uint16_t header;
  if (!reader.ReadUInt16(&header)) return false;
  const uint32_t length = FrameHeaderLength(header);
  if (length < 2 || reader.BytesRemaining() + 2 < length) return false;
  // Every count is checked against the frame's own bytes, never the bytes
  // of the frames after it.
  DataReader frame(reader.PeekData(), length - 2);
  if (frame.BytesRemaining() < 18) return false;
  CongestionFeedbackFrame parsed;
  uint16_t count = 0;
  uint16_t jitter = 0;
  frame.ReadUInt8(&parsed.flags);
  frame.ReadUInt8(&parsed.loss_percent);
  frame.ReadUInt32(&parsed.report_time_ms);
  frame.ReadUInt16(&parsed.bandwidth_kbps);
  frame.ReadUInt16(&parsed.sent_rate_kbps);
  frame.ReadUInt16(&count);
  frame.ReadUInt16(&jitter);
  frame.ReadUInt32(&parsed.queue_time_ms);
  parsed.jitter_ms = static_cast<int16_t>(jitter);
  if (frame.BytesRemaining() < 4u * count) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entry = 0;
    frame.ReadUInt32(&entry);
    parsed.entries[static_cast<uint16_t>(entry & 0xFFFF)] = static_cast<int64_t>(entry >> 16) * 1000;
  }
  if ((parsed.flags & 1) != 0) {
    uint32_t largest_raw;
    uint32_t largest_ms;
    uint16_t pairs;
    if (!frame.ReadUInt32(&largest_raw) || !frame.ReadUInt32(&largest_ms) || !frame.ReadUInt16(&pairs) ||
        frame.BytesRemaining() < 2u * pairs) {
      return false;
    }
    const PacketNumber largest = PacketNumber::FromWire(largest_raw);
    for (uint32_t i = 0; i < pairs; ++i) {
      uint8_t distance = 0;
      uint8_t delta = 0;
      frame.ReadUInt8(&distance);
      frame.ReadUInt8(&delta);
      const int64_t ms = static_cast<int64_t>(largest_ms) - static_cast<int8_t>(delta);
      parsed.PutTimestamp(largest.Plus(0x1000000 - distance), ms * 1000);
    }
    parsed.PutTimestamp(largest, static_cast<int64_t>(largest_ms) * 1000);
  }
  reader.Skip(length - 2);
  *this = std::move(parsed);
  return true;
}

void CongestionFeedbackFrame::ApplyTo(PathStats& stats) const {
  if (loss_percent == 255) {
    stats.peer_loss_rate.reset();
  } else {
    stats.peer_loss_rate = static_cast<float>(loss_percent) / 100.0f;
  }
  stats.peer_bandwidth = static_cast<int64_t>(bandwidth_kbps) * 1000;
  stats.peer_send_rate = static_cast<int64_t>(sent_rate_kbps) * 1000;
  const auto* padding = entries.find(kPaddingStream);
  stats.peer_padding_rate = padding != nullptr ? padding->second : 0;
  stats.peer_stream_rates = entries;
  if (static_cast<uint16_t>(jitter_ms) == 0xFFFF) {
    stats.peer_jitter.reset();
  } else {
    stats.peer_jitter = static_cast<uint16_t>(jitter_ms);
  }
  stats.peer_queue_ms = queue_time_ms;
}

}  // namespace zorva::nyt
