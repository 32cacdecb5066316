/*
 * Converts transport feedback between wire bytes and a list of received packets with their time
 * deltas. Parse first collects 2-byte status chunks until they cover the announced count, then
 * walks the stored chunks again to learn the width of each delta that follows them. Earlier chunks
 * stay encoded while the last is held decoded in LastChunk; Create writes both, then the deltas,
 * then zeros up to a 32-bit boundary. TwccForEachStatusRun, LastChunk::Decode and LastChunk::Emit
 * share the same bit layouts and must change together.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"

#include <algorithm>
#include <cstring>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {
namespace {

constexpr size_t kTwccRunLengthCapacity = 0x1FFF;
constexpr size_t kTwccTwoBitCapacity = 7;
constexpr size_t kTwccOneBitCapacity = 14;

// Calls fn(status, count) for the statuses `chunk` holds, at most
// `max_size` of them; returns how many.
template <typename Fn>
size_t TwccForEachStatusRun(uint16_t chunk, size_t max_size, Fn&& fn) {
  // A clear top bit means a run: 2 bits of status, then a 13-bit length. 0x2005 is status 1 five
  // times, passed to fn in a single call. A length of 0 makes no call.
  if ((chunk & 0x8000) == 0) {
    const size_t count = std::min<size_t>(chunk & kTwccRunLengthCapacity, max_size);
    if (count > 0) fn(static_cast<uint8_t>((chunk >> 13) & 0x03), count);
    return count;
  }
  // Top bits 10 mark fourteen 1-bit statuses, the first in bit 13.
  if ((chunk & 0x4000) == 0) {
    const size_t count = std::min(kTwccOneBitCapacity, max_size);
    for (size_t i = 0; i < count; ++i) fn(static_cast<uint8_t>((chunk >> (13 - i)) & 0x01), 1);
    return count;
  }
  // Top bits 11 mark seven 2-bit statuses, the first in bits 13 and 12.
  const size_t count = std::min(kTwccTwoBitCapacity, max_size);
  for (size_t i = 0; i < count; ++i) fn(static_cast<uint8_t>((chunk >> (2 * (6 - i))) & 0x03), 1);
  return count;
}

}  // namespace

void TransportFeedback::LastChunk::Clear() {
  size_ = 0;
  all_same_ = true;
  has_large_delta_ = false;
}

// Replaces the whole state with the statuses of one chunk, cut to max_size so that unused slots at
// the end of a packet are not counted.
void TransportFeedback::LastChunk::Decode(uint16_t chunk, size_t max_size) {
  if ((chunk & 0x8000) == 0) {
    const uint8_t delta_size = (chunk >> 13) & 0x03;
    has_large_delta_ = delta_size >= kLargeDelta;
    all_same_ = true;
    size_ = std::min<size_t>(chunk & kTwccRunLengthCapacity, max_size);
    // A run can be far longer than the array, so only the part that fits is filled; Emit needs
    // just the first entry and size_.
    for (size_t i = 0; i < std::min(size_, kMaxVectorCapacity); ++i) delta_sizes_[i] = delta_size;
    return;
  }
  all_same_ = false;
  if ((chunk & 0x4000) == 0) {
    size_ = std::min(kTwccOneBitCapacity, max_size);
    has_large_delta_ = false;
    for (size_t i = 0; i < size_; ++i) delta_sizes_[i] = (chunk >> (13 - i)) & 0x01;
  } else {
    size_ = std::min(kTwccTwoBitCapacity, max_size);
    // Set for any two-bit chunk, even if none of its statuses is a large delta.
    has_large_delta_ = true;
    for (size_t i = 0; i < size_; ++i) delta_sizes_[i] = (chunk >> (2 * (6 - i))) & 0x03;
  }
}

// Picks the layout from the state, not from the chunk once decoded: a one-bit chunk cut to 7 or
// fewer statuses comes out as a two-bit chunk with the same meaning. Statuses 1 and 2 give 0xC000
// | 0x1000 | 0x0800 = 0xD800.
uint16_t TransportFeedback::LastChunk::Emit() const {
  if (all_same_) return static_cast<uint16_t>(delta_sizes_[0] << 13 | size_);
  if (size_ <= kTwccTwoBitCapacity) {
    uint16_t chunk = 0xC000;
    for (size_t i = 0; i < size_; ++i) chunk = static_cast<uint16_t>(chunk | delta_sizes_[i] << 2 * (6 - i));
    return chunk;
  }
  // One bit per status from here on, so the statuses must be 0 or 1.
  uint16_t chunk = 0x8000;
  for (size_t i = 0; i < size_; ++i) chunk = static_cast<uint16_t>(chunk | delta_sizes_[i] << (13 - i));
  return chunk;
}

void TransportFeedback::Clear() {
  num_seq_no_ = 0;
  // Taken from the base time, so a new base must be stored before Clear is called. The base
  // sequence number and feedback sequence are left alone.
  last_timestamp_us_ = GetBaseTimeUs();
  packets_.clear();
  encoded_chunks_.clear();
  last_chunk_.Clear();
  size_bytes_ = kTransportFeedbackHeaderSizeBytes;
}

bool TransportFeedback::Parse(const RtcpCommonHeader& packet) {
  if (packet.payload_size_bytes() < kMinPayloadSizeBytes) {
    RTC_LOG(Warning, "Buffer too small (", packet.payload_size_bytes(),
            " bytes) to fit a FeedbackPacket. Minimum size = ", kMinPayloadSizeBytes);
    return false;
  }
  const uint8_t* const payload = packet.payload();
  ParseCommonFeedback(payload);
  base_seq_no_ = ReadBe16(&payload[8]);
  const uint16_t status_count = ReadBe16(&payload[10]);
  // Moves the 24-bit sign into bit 31 and shifts back: 0xFFFFFF becomes -1.
  base_time_ticks_ = static_cast<int32_t>(ReadBe24(&payload[12]) << 8) >> 8;  // sign-extend
  feedback_seq_ = payload[15];
  // Runs after the base time is read, so that the deltas below add up from this packet's base.
  // Failures from here on leave the object empty but with the new header fields.
  Clear();
  if (status_count == 0) {
    RTC_LOG(Warning, "Empty feedback messages not allowed.");
    return false;
  }

  const size_t end_index = packet.payload_size_bytes();
  size_t index = 16;
  // Chunks first: each one read costs two payload bytes, so the list and the
  // work stay bounded by the payload whatever the status count claims.
  size_t num_statuses = 0;
  while (num_statuses < status_count) {
    if (index + 2 > end_index) {
      RTC_LOG(Warning, "Buffer overflow while parsing packet.");
      Clear();
      return false;
    }
    const uint16_t chunk = ReadBe16(&payload[index]);
    index += 2;
    encoded_chunks_.push_back(chunk);
    // Needed here for the clipped size; after the loop it holds the final chunk for Create. With
    // 10 statuses left, a one-bit chunk yields 10, not 14, so the sum ends exactly at
    // status_count.
    last_chunk_.Decode(chunk, status_count - num_statuses);
    num_statuses += last_chunk_.size();
  }
  num_seq_no_ = status_count;

  // Then the deltas, one per received status; a run of lost packets costs
  // one step.
  uint16_t seq_no = base_seq_no_;
  size_t left = status_count;
  bool failed = false;
  for (uint16_t chunk : encoded_chunks_) {
    left -= TwccForEachStatusRun(chunk, left, [&](uint8_t delta_size, size_t count) {
      // The helper keeps calling for the rest of the chunk after a failure, so later calls must do
      // nothing.
      if (failed) return;
      if (delta_size == kNotReceived) {
        seq_no = static_cast<uint16_t>(seq_no + count);
        return;
      }
      for (size_t i = 0; i < count; ++i) {
        // The status value doubles as the delta's width in bytes, here and where index advances.
        if (index + delta_size > end_index) {
          RTC_LOG(Warning, "Buffer overflow while parsing packet.");
          Clear();
          failed = true;
          return;
        }
        if (delta_size == kInvalidDelta) {
          Clear();
          RTC_LOG(Warning, "Invalid delta_size for seq_no ", static_cast<unsigned>(seq_no));
          failed = true;
          return;
        }
        // A one-byte delta is unsigned, 0 to 255; a two-byte delta is signed, so 0xFFFF is -1.
        const int16_t delta = delta_size == kSmallDelta ? static_cast<int16_t>(payload[index])
                                                        : static_cast<int16_t>(ReadBe16(&payload[index]));
        packets_.emplace_back(seq_no, delta, delta_size == kLargeDelta);
        last_timestamp_us_ += delta * kDeltaScaleFactorUs;
        index += delta_size;
        seq_no = static_cast<uint16_t>(seq_no + 1);
      }
    });
    // Clear has emptied the vector this loop runs over, so the function must return before the
    // iterator advances.
    if (failed) return false;
  }
  // The last chunk lives on in decoded form only.
  encoded_chunks_.pop_back();
  // index counts from the payload start, so the RTCP header is added; padding is excluded, as
  // BlockLength rounds up itself.
  size_bytes_ = RtcpPacket::kHeaderLength + index;
  return true;
}

// Rounds up to whole 32-bit words: 23 bytes give 24.
size_t TransportFeedback::BlockLength() const { return (size_bytes_ + 3) / 4 * 4; }

bool TransportFeedback::Create(uint8_t* packet, size_t* position, size_t max_length,
                               PacketReadyCallback callback) const {
  // A feedback without statuses is refused, just as Parse rejects one.
  if (num_seq_no_ == 0) return false;
  if (!CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, position, max_length,
                            callback)) {
    return false;
  }
  // Steps back over the headers just written to find the block's start, then adds the padded
  // length.
  const size_t position_end = *position - kHeaderLength - kCommonFeedbackLength + BlockLength();
  WriteBe16(&packet[*position], base_seq_no_);
  WriteBe16(&packet[*position + 2], num_seq_no_);
  // Keeps the low 24 bits, so a negative base survives the sign extension in Parse.
  WriteBe24(&packet[*position + 4], static_cast<uint32_t>(base_time_ticks_) & 0xFFFFFF);
  packet[*position + 7] = feedback_seq_;
  *position += 8;
  for (uint16_t chunk : encoded_chunks_) {
    WriteBe16(&packet[*position], chunk);
    *position += 2;
  }
  if (!last_chunk_.Empty()) {
    WriteBe16(&packet[*position], last_chunk_.Emit());
    *position += 2;
  }
  // Each delta keeps the width its status announces: a status-2 delta of
  // 0..255 written in one byte would shift every byte after it.
  for (const ReceivedPacket& received : packets_) {
    if (received.large_delta()) {
      WriteBe16(&packet[*position], static_cast<uint16_t>(received.delta_ticks()));
      *position += 2;
    } else {
      packet[(*position)++] = static_cast<uint8_t>(received.delta_ticks());
    }
  }
  if (*position < position_end) std::memset(&packet[*position], 0, position_end - *position);
  *position = position_end;
  return true;
}

}  // namespace webrtc::rtcp
