#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {
namespace {

// The request and the notification share one layout; they differ only in
// the least number of items (a request asks for something, a notification
// may name an empty set).
bool TmmbPayloadSizeValid(const RtcpCommonHeader& packet, size_t min_items, const char* name) {
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < FeedbackPacket::kCommonFeedbackLength + TmmbItem::kLength * min_items) {
    RTC_LOG(Warning, "Payload length ", payload_size, " is too small for ", name, ".");
    return false;
  }
  if ((payload_size - FeedbackPacket::kCommonFeedbackLength) % TmmbItem::kLength != 0) {
    RTC_LOG(Warning, "Payload length ", payload_size, " is not valid for ", name, ".");
    return false;
  }
  return true;
}

// Reads the items after the common feedback header; stops at the first
// that fails, keeping those before it.
bool TmmbParseItems(const RtcpCommonHeader& packet, std::vector<TmmbItem>* items) {
  const size_t count =
      (packet.payload_size_bytes() - FeedbackPacket::kCommonFeedbackLength) / TmmbItem::kLength;
  const uint8_t* next_item = packet.payload() + FeedbackPacket::kCommonFeedbackLength;
  items->clear();
  items->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    TmmbItem item;
    if (!item.Parse(next_item)) return false;
    items->push_back(item);
    next_item += TmmbItem::kLength;
  }
  return true;
}

size_t TmmbBlockLength(const std::vector<TmmbItem>& items) {
  return RtcpPacket::kHeaderLength + FeedbackPacket::kCommonFeedbackLength +
         TmmbItem::kLength * items.size();
}

// Writes the items after a header and common feedback that end at *index.
void TmmbCreateItems(const std::vector<TmmbItem>& items, uint8_t* packet, size_t* index) {
  const size_t index_end = *index - RtcpPacket::kHeaderLength -
                           FeedbackPacket::kCommonFeedbackLength + TmmbBlockLength(items);
  for (const TmmbItem& item : items) {
    item.Create(packet + *index);
    *index += TmmbItem::kLength;
  }
  RTC_CHECK(index_end == *index);
}

}  // namespace

bool Tmmbr::Parse(const RtcpCommonHeader& packet) {
  if (!TmmbPayloadSizeValid(packet, 1, "a TMMBR")) return false;
  ParseCommonFeedback(packet.payload());
  return TmmbParseItems(packet, &items_);
}

size_t Tmmbr::BlockLength() const { return TmmbBlockLength(items_); }

bool Tmmbr::Create(uint8_t* packet, size_t* index, size_t max_length,
                   PacketReadyCallback callback) const {
  if (!CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length, callback)) {
    return false;
  }
  TmmbCreateItems(items_, packet, index);
  return true;
}

bool Tmmbn::Parse(const RtcpCommonHeader& packet) {
  if (!TmmbPayloadSizeValid(packet, 0, "TMMBN")) return false;
  ParseCommonFeedback(packet.payload());
  return TmmbParseItems(packet, &items_);
}

size_t Tmmbn::BlockLength() const { return TmmbBlockLength(items_); }

bool Tmmbn::Create(uint8_t* packet, size_t* index, size_t max_length,
                   PacketReadyCallback callback) const {
  if (!CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length, callback)) {
    return false;
  }
  TmmbCreateItems(items_, packet, index);
  return true;
}

}  // namespace webrtc::rtcp
