/*
 * Serialises two feedback messages, one a counted table of bitrates per ssrc and the other a short
 * record ending in variable-length text. Both let CreateFeedbackHeader make room for the whole
 * BlockLength() first, so the writes that follow need no further bounds checks.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/own_feedback.h"

#include <cstring>
#include <utility>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::rtcp {

bool SsrcBitrateReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                               PacketReadyCallback callback) const {
  if (!CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length, callback)) {
    return false;
  }
  WriteBe32(packet + *index, static_cast<uint32_t>(bitrates_.size()));
  *index += 4;
  for (const auto& [ssrc, bitrate_bps] : bitrates_) {
    WriteBe32(packet + *index, ssrc);
    WriteBe32(packet + *index + 4, static_cast<uint32_t>(bitrate_bps));
    *index += 8;
  }
  return true;
}

void StringFeedback::SetText(std::string text) {
  // The wire carries the text length in 16 bits, so a longer text could not be described.
  RTC_CHECK(text.size() <= kMaxTextLength);
  text_ = std::move(text);
}

size_t StringFeedback::BlockLength() const {
  const size_t unpadded = kHeaderLength + kCommonFeedbackLength + 5 + text_.size();
  // Rounds up to a multiple of 4, as the header counts whole words: a 2-byte text gives 19, then
  // 22 / 4 * 4 = 20.
  return (unpadded + 3) / 4 * 4;
}

bool StringFeedback::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback callback) const {
  if (!CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length, callback)) {
    return false;
  }
  const size_t index_end = *index - kHeaderLength - kCommonFeedbackLength + BlockLength();
  WriteBe16(packet + *index, value_);
  packet[*index + 2] = kind_;
  WriteBe16(packet + *index + 3, static_cast<uint16_t>(text_.size()));
  *index += 5;
  if (!text_.empty()) std::memcpy(packet + *index, text_.data(), text_.size());
  *index += text_.size();
  // Clears the 0 to 3 padding bytes. The length field written above excludes them, so a reader can
  // tell them from text.
  std::memset(packet + *index, 0, index_end - *index);
  *index = index_end;
  return true;
}

}  // namespace webrtc::rtcp
