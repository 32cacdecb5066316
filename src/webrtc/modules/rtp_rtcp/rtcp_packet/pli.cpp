/*
 * Handles two feedback messages that consist of the common ssrc pair alone. Both writers therefore
 * leave everything to CreateFeedbackHeader, and the readers differ only in how strictly they check
 * the size.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/pli.h"

#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool Pli::Parse(const RtcpCommonHeader& packet) {
  // A longer payload is accepted and the bytes after the first 8 are ignored.
  if (packet.payload_size_bytes() < kCommonFeedbackLength) {
    RTC_LOG(Warning, "Packet is too small to be a valid PLI packet");
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

bool Pli::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback callback) const {
  // Nothing follows the common fields, so the packet is complete at 12 bytes with a length field
  // of 2.
  return CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length,
                              callback);
}

bool RapidResyncRequest::Parse(const RtcpCommonHeader& packet) {
  // Unlike Pli::Parse, this also refuses extra bytes.
  if (packet.payload_size_bytes() != kCommonFeedbackLength) {
    RTC_LOG(Warning, "Packet payload size should be ", kCommonFeedbackLength, " instead of ",
            packet.payload_size_bytes(), " to be a valid Rapid Resynchronisation Request");
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

bool RapidResyncRequest::Create(uint8_t* packet, size_t* index, size_t max_length,
                                PacketReadyCallback callback) const {
  return CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length,
                              callback);
}

}  // namespace webrtc::rtcp
