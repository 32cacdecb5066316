/*
 * Converts transport-wide feedback between wire bytes and a list of per-packet statuses with their
 * receive deltas. Parse checks the header, strips the padding, expands the chunks into statuses
 * and then reads one delta for each received status, so the statuses decide how the delta bytes
 * are split. Serialize runs the other way, packing the statuses greedily and filling in the header
 * last. Both depend on there being exactly as many deltas as received statuses. Parsing what
 * Serialize wrote may go through different chunks than the sender first used, but gives the same
 * statuses.
 */
#include "webrtc/modules/rtp_rtcp/transport_feedback.h"

#include <algorithm>

namespace webrtc {
namespace {

constexpr uint8_t kFbVersion = 2;
constexpr size_t kFbRunLengthMax = 0x1FFF;
constexpr size_t kFbOneBitCapacity = 14;
constexpr size_t kFbTwoBitCapacity = 7;

uint16_t fbReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t fbReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void fbPutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void fbPutU32(std::vector<uint8_t>& out, uint32_t v) {
  fbPutU16(out, static_cast<uint16_t>(v >> 16));
  fbPutU16(out, static_cast<uint16_t>(v));
}

}  // namespace

bool TransportFeedbackPacket::Parse(std::span<const uint8_t> packet) {
  if (packet.size() < kFixedLength) return false;
  const uint8_t* p = packet.data();
  if ((p[0] >> 6) != kFbVersion || (p[0] & 0x1F) != kFeedbackMessageType || p[1] != kPacketType) return false;
  // The field counts words beyond the first, so a value of 5 means (5 + 1) * 4 = 24 bytes.
  const size_t declared = (static_cast<size_t>(fbReadU16(p + 2)) + 1) * 4;
  if (declared != packet.size()) return false;
  size_t end = packet.size();
  if (p[0] & 0x20) {
    const uint8_t padding = p[end - 1];
    // The count includes its own byte, so 0 is impossible. The upper bound keeps end at or above
    // the fixed header; otherwise end - pos below would wrap to a huge unsigned value.
    if (padding == 0 || padding > end - kFixedLength) return false;
    end -= padding;
  }

  // Everything is gathered in a local object that replaces this one only after the last check,
  // which is how a failure halfway leaves the old contents intact.
  TransportFeedbackPacket parsed;
  parsed.sender_ssrc_ = fbReadU32(p + 4);
  parsed.media_ssrc_ = fbReadU32(p + 8);
  parsed.base_sequence_ = fbReadU16(p + 12);
  const size_t count = fbReadU16(p + 14);
  if (count == 0) return false;
  const uint32_t ref = static_cast<uint32_t>(p[16]) << 16 | static_cast<uint32_t>(p[17]) << 8 | p[18];
  // For example 0xFFFFFF becomes 0xFFFFFF00, which is -256 as signed, and shifts back to -1.
  parsed.reference_time_ = static_cast<int32_t>(ref << 8) >> 8;  // sign-extend 24 bits
  parsed.feedback_count_ = p[19];

  size_t pos = kFixedLength;
  size_t received = 0;
  // The count is at most 65535, so the statuses stay bounded however the
  // chunks claim them.
  parsed.statuses_.reserve(count);
  while (parsed.statuses_.size() < count) {
    if (end - pos < 2) return false;
    const uint16_t chunk = fbReadU16(p + pos);
    pos += 2;
    // The last chunk may describe more statuses than the packet counts; the excess is cut off
    // here. A run of length 0 adds nothing but still uses two bytes, so the loop ends at the
    // latest when the bytes run out.
    const size_t room = count - parsed.statuses_.size();
    if ((chunk & 0x8000) == 0) {
      const uint8_t status = (chunk >> 13) & 3;
      if (status == 3) return false;
      const size_t run = std::min<size_t>(chunk & kFbRunLengthMax, room);
      parsed.statuses_.insert(parsed.statuses_.end(), run, status);
      if (status != kNotReceived) received += run;
    } else if ((chunk & 0x4000) == 0) {
      const size_t n = std::min(kFbOneBitCapacity, room);
      for (size_t i = 0; i < n; ++i) {
        // A one-bit status can only be 0 or 1, so its value doubles as the increment of received.
        const uint8_t status = (chunk >> (13 - i)) & 1;
        parsed.statuses_.push_back(status);
        received += status;
      }
    } else {
      const size_t n = std::min(kFbTwoBitCapacity, room);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t status = (chunk >> (12 - 2 * i)) & 3;
        if (status == 3) return false;
        parsed.statuses_.push_back(status);
        if (status != kNotReceived) ++received;
      }
    }
  }
  // Rejects an impossible count before reserving memory. The checks in the loop are still needed,
  // since a large delta takes two bytes.
  if (received > end - pos) return false;  // each delta takes at least a byte
  parsed.deltas_.reserve(received);
  for (uint8_t status : parsed.statuses_) {
    if (status == kReceivedSmallDelta) {
      if (end - pos < 1) return false;
      // The byte is widened without sign, giving 0 to 255; the two-byte form below is signed, so
      // 0xFFFF reads as -1.
      parsed.deltas_.push_back(p[pos]);
      pos += 1;
    } else if (status == kReceivedLargeDelta) {
      if (end - pos < 2) return false;
      parsed.deltas_.push_back(static_cast<int16_t>(fbReadU16(p + pos)));
      pos += 2;
    }
  }
  // Only alignment may follow the deltas.
  if (end - pos > 3) return false;
  *this = std::move(parsed);
  return true;
}

std::vector<uint8_t> TransportFeedbackPacket::Serialize() const {
  std::vector<uint8_t> out;
  if (statuses_.empty() || statuses_.size() > 0xFFFF) return out;
  size_t delta_bytes = 0;
  size_t received = 0;
  for (uint8_t s : statuses_) {
    if (s == kReceivedSmallDelta) delta_bytes += 1;
    if (s == kReceivedLargeDelta) delta_bytes += 2;
    if (s != kNotReceived) ++received;
  }
  // Without this match the delta loop further down could index past the end of deltas_.
  if (received != deltas_.size()) return out;
  out.reserve(kFixedLength + statuses_.size() / 3 + delta_bytes + 8);
  out.resize(4);  // the header goes in last, once the length is known
  fbPutU32(out, sender_ssrc_);
  fbPutU32(out, media_ssrc_);
  fbPutU16(out, base_sequence_);
  fbPutU16(out, static_cast<uint16_t>(statuses_.size()));
  // Keeps the low 24 bits of the two's complement value, which Parse sign-extends again: -1 is
  // written as FF FF FF.
  const uint32_t ref = static_cast<uint32_t>(reference_time_) & 0xFFFFFF;
  out.push_back(static_cast<uint8_t>(ref >> 16));
  out.push_back(static_cast<uint8_t>(ref >> 8));
  out.push_back(static_cast<uint8_t>(ref));
  out.push_back(feedback_count_);

  // Greedy chunking: a run where 14 or more equal statuses follow (or the
  // rest is one run), else the densest vector the next statuses allow.
  const size_t total = statuses_.size();
  size_t i = 0;
  while (i < total) {
    // The run is capped at what 13 bits can hold, so its length never spills into the status bits.
    // Twenty statuses of 1 give 1 << 13 | 20 = 0x2014.
    size_t run = 1;
    while (i + run < total && run < kFbRunLengthMax && statuses_[i + run] == statuses_[i]) ++run;
    if (run >= kFbOneBitCapacity || i + run == total) {
      fbPutU16(out, static_cast<uint16_t>(statuses_[i] << 13 | run));
      i += run;
      continue;
    }
    const size_t one_bit = std::min(kFbOneBitCapacity, total - i);
    const bool fits_one_bit =
        std::all_of(statuses_.begin() + i, statuses_.begin() + i + one_bit, [](uint8_t s) { return s <= 1; });
    if (fits_one_bit) {
      // With only 1, 0, 1 left the chunk is 0x8000 | 0x2000 | 0x0800 = 0xA800. Unused low bits
      // stay 0, and Parse ignores them because it stops at the status count.
      uint16_t chunk = 0x8000;
      for (size_t k = 0; k < one_bit; ++k) chunk |= static_cast<uint16_t>(statuses_[i + k] << (13 - k));
      fbPutU16(out, chunk);
      i += one_bit;
    } else {
      // Reached when a 2 lies among the next 14 statuses. Statuses starting 2, 1 set 0x2000 and
      // 0x0400 on top of 0xC000.
      const size_t two_bit = std::min(kFbTwoBitCapacity, total - i);
      uint16_t chunk = 0xC000;
      for (size_t k = 0; k < two_bit; ++k) chunk |= static_cast<uint16_t>(statuses_[i + k] << (12 - 2 * k));
      fbPutU16(out, chunk);
      i += two_bit;
    }
  }
  size_t d = 0;
  for (uint8_t s : statuses_) {
    if (s == kReceivedSmallDelta) {
      out.push_back(static_cast<uint8_t>(deltas_[d++]));
    } else if (s == kReceivedLargeDelta) {
      fbPutU16(out, static_cast<uint16_t>(deltas_[d++]));
    }
  }
  // The outer remainder turns 4 into 0 for an already aligned packet. At 25 bytes the padding is
  // 0, 0, 3: zeros, then the count in the last byte.
  const size_t padding = (4 - out.size() % 4) % 4;
  for (size_t k = 0; k < padding; ++k) out.push_back(k + 1 == padding ? static_cast<uint8_t>(padding) : 0);
  // Must follow the padding, since the division is exact only on a multiple of four. 24 bytes give
  // 5, the inverse of the computation in Parse.
  const size_t words = out.size() / 4 - 1;
  if (words > 0xFFFF) return {};
  out[0] = static_cast<uint8_t>(kFbVersion << 6 | (padding ? 0x20 : 0) | kFeedbackMessageType);
  out[1] = kPacketType;
  out[2] = static_cast<uint8_t>(words >> 8);
  out[3] = static_cast<uint8_t>(words);
  return out;
}

}  // namespace webrtc
