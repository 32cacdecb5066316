/*
 * Reads and writes full intra requests as a list of fixed eight-byte entries behind the common
 * feedback fields. Parse checks the size before it touches any member, so a rejected packet leaves
 * the object as it was. Create relies on BlockLength counting exactly the bytes its loop writes.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"

#include <cstring>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {
namespace {
constexpr size_t kFirEntryLength = 8;
}  // namespace

bool Fir::Parse(const RtcpCommonHeader& packet) {
  if (packet.payload_size_bytes() < kCommonFeedbackLength + kFirEntryLength) {
    RTC_LOG(Warning, "Packet is too small to be a valid FIR packet.");
    return false;
  }
  // Only whole entries are accepted: 24 payload bytes give two, while 20 leave a remainder of 4
  // and fail.
  if ((packet.payload_size_bytes() - kCommonFeedbackLength) % kFirEntryLength != 0) {
    RTC_LOG(Warning, "Invalid size for a valid FIR packet.");
    return false;
  }
  ParseCommonFeedback(packet.payload());
  const size_t number_of_fci_items = (packet.payload_size_bytes() - kCommonFeedbackLength) / kFirEntryLength;
  const uint8_t* next_fci = packet.payload() + kCommonFeedbackLength;
  items_.resize(number_of_fci_items);
  for (Request& request : items_) {
    request.ssrc = ReadBe32(next_fci);
    request.seq_nr = next_fci[4];
    next_fci += kFirEntryLength;
  }
  return true;
}

size_t Fir::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + kFirEntryLength * items_.size();
}

bool Fir::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback callback) const {
  if (!CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length, callback)) {
    return false;
  }
  // The header call has already moved *index by 12, so that is taken off again to find the
  // packet's start. One request written from 0 gives 12 - 12 + 20 = 20.
  const size_t index_end = *index - kHeaderLength - kCommonFeedbackLength + BlockLength();
  for (const Request& request : items_) {
    WriteBe32(packet + *index, request.ssrc);
    packet[*index + 4] = request.seq_nr;
    std::memset(packet + *index + 5, 0, 3);
    *index += kFirEntryLength;
  }
  RTC_CHECK(*index == index_end);
  return true;
}

}  // namespace webrtc::rtcp
