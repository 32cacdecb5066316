#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {
namespace {

// Reads the items after the common feedback header; stops at the first
// that fails, keeping those before it.
bool TmmbParseItems(const RtcpCommonHeader& packet, std::vector<TmmbItem>* items) {
  const size_t count = packet.payload_size_bytes() / TmmbItem::kLength - 1;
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

}  // namespace

bool Tmmbr::Parse(const RtcpCommonHeader& packet) {
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < kCommonFeedbackLength + TmmbItem::kLength) {
    RTC_LOG(Warning, "Payload length ", payload_size, " is too small for a TMMBR.");
    return false;
  }
  if ((payload_size - kCommonFeedbackLength) % TmmbItem::kLength != 0) {
    RTC_LOG(Warning, "Payload length ", payload_size, " is not valid for a TMMBR.");
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return TmmbParseItems(packet, &items_);
}

size_t Tmmbr::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + TmmbItem::kLength * items_.size();
}

bool Tmmbr::Create(uint8_t* packet, size_t* index, size_t max_length,
                   PacketReadyCallback callback) const {
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  const size_t index_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  for (const TmmbItem& item : items_) {
    item.Create(packet + *index);
    *index += TmmbItem::kLength;
  }
  RTC_CHECK(index_end == *index);
  return true;
}

bool Tmmbn::Parse(const RtcpCommonHeader& packet) {
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < kCommonFeedbackLength) {
    RTC_LOG(Warning, "Payload length ", payload_size, " is too small for TMMBN.");
    return false;
  }
  if ((payload_size - kCommonFeedbackLength) % TmmbItem::kLength != 0) {
    RTC_LOG(Warning, "Payload length ", payload_size, " is not valid for TMMBN.");
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return TmmbParseItems(packet, &items_);
}

size_t Tmmbn::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + TmmbItem::kLength * items_.size();
}

bool Tmmbn::Create(uint8_t* packet, size_t* index, size_t max_length,
                   PacketReadyCallback callback) const {
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  const size_t index_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  for (const TmmbItem& item : items_) {
    item.Create(packet + *index);
    *index += TmmbItem::kLength;
  }
  RTC_CHECK(index_end == *index);
  return true;
}

}  // namespace webrtc::rtcp
