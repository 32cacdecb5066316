/*
 * Converts between a flat list of lost packet ids and the compact id-plus-bitmask items that
 * travel on the wire. Parse fills both forms from a payload, while SetPacketIds stores the list
 * and has Pack derive the items. Create and BlockLength work from the items alone, so the two
 * lists must be changed together.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"

#include <algorithm>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {
namespace {
constexpr size_t kNackItemLength = 4;
}  // namespace

bool Nack::Parse(const RtcpCommonHeader& packet) {
  constexpr size_t kNackMinPayload = kCommonFeedbackLength + kNackItemLength;
  if (packet.payload_size_bytes() < kNackMinPayload) {
    RTC_LOG(Warning, "Payload length ", packet.payload_size_bytes(), " is too small for a Nack.");
    return false;
  }
  // The division rounds down, so one to three stray bytes after the last whole item are ignored.
  const size_t nack_items = (packet.payload_size_bytes() - kCommonFeedbackLength) / kNackItemLength;
  ParseCommonFeedback(packet.payload());
  const uint8_t* next_nack = packet.payload() + kCommonFeedbackLength;
  // Items and the ids they name in one pass over the payload.
  packed_.resize(nack_items);
  // UnpackItem only appends, so ids from an earlier use have to go first.
  packet_ids_.clear();
  for (PackedNack& item : packed_) {
    item.first_pid = ReadBe16(next_nack);
    item.bitmask = ReadBe16(next_nack + 2);
    next_nack += kNackItemLength;
    UnpackItem(item);
  }
  return true;
}

void Nack::SetPacketIds(const uint16_t* nack_list, size_t length) {
  packet_ids_.assign(nack_list, nack_list + length);
  Pack();
}

size_t Nack::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + packed_.size() * kNackItemLength;
}

bool Nack::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback callback) const {
  constexpr size_t kNackHeaderLength = kHeaderLength + kCommonFeedbackLength;
  size_t nack_index = 0;
  while (nack_index < packed_.size()) {
    // Room for the headers and at least one item.
    if (max_length - *index <= kNackHeaderLength + kNackItemLength - 1) {
      // A successful flush sets *index to 0 and the check runs again. If an empty buffer is still
      // too small, OnBufferFull returns false, which ends the loop.
      if (!OnBufferFull(packet, index, callback)) return false;
      continue;
    }
    const size_t bytes_left_in_buffer = max_length - *index;
    const size_t num_nack_fields =
        std::min((bytes_left_in_buffer - kNackHeaderLength) / kNackItemLength, packed_.size() - nack_index);
    // The length covers just this packet's share of the items, which is why HeaderLength(), based
    // on all of them, is not used. Three items give 8 + 12 = 20 bytes, or 5 words.
    const size_t payload_size_bytes = kCommonFeedbackLength + num_nack_fields * kNackItemLength;
    const size_t payload_size_32bits = payload_size_bytes / 4;
    CreateHeader(kFeedbackMessageType, kPacketType, payload_size_32bits, packet, index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;
    const size_t end_index = nack_index + num_nack_fields;
    for (; nack_index < end_index; ++nack_index) {
      WriteBe16(packet + *index, packed_[nack_index].first_pid);
      WriteBe16(packet + *index + 2, packed_[nack_index].bitmask);
      *index += kNackItemLength;
    }
  }
  return true;
}

// Greedy: each item takes the next id as its base and absorbs the following ids up to 16 above it.
// Ids 10, 11, 13, 30 become (10, 0b101) and (30, 0).
void Nack::Pack() {
  packed_.clear();
  auto it = packet_ids_.begin();
  const auto end = packet_ids_.end();
  while (it != end) {
    PackedNack item;
    item.first_pid = *it++;
    item.bitmask = 0;
    while (it != end) {
      // The cast to 16 bits makes the distance wrap with the ids: base 65535 followed by 0 gives
      // shift 0. A repeat of the base gives 65535 and so starts a new item.
      const uint16_t shift = static_cast<uint16_t>(*it - item.first_pid - 1);
      if (shift > 15) break;
      item.bitmask = static_cast<uint16_t>(item.bitmask | (1u << shift));
      ++it;
    }
    packed_.push_back(item);
  }
}

void Nack::UnpackItem(const PackedNack& item) {
  packet_ids_.push_back(item.first_pid);
  uint16_t pid = static_cast<uint16_t>(item.first_pid + 1);
  // Shifting until the mask is empty yields the ids in ascending order and skips the unused high
  // bits. pid wraps from 65535 to 0 like the ids themselves.
  for (uint16_t bitmask = item.bitmask; bitmask != 0; bitmask >>= 1, ++pid) {
    if (bitmask & 1) packet_ids_.push_back(pid);
  }
}

}  // namespace webrtc::rtcp
