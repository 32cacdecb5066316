/*
 * Treats a list of borrowed packets as one: sizes are summed, and Create passes the same buffer
 * and index to each in turn.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/compound_packet.h"

#include "webrtc/rtc_base/checks.h"

namespace webrtc::rtcp {

void CompoundPacket::Append(const RtcpPacket* packet) {
  RTC_CHECK(packet);
  appended_packets_.push_back(packet);
}

size_t CompoundPacket::BlockLength() const {
  size_t block_length = 0;
  for (const RtcpPacket* appended : appended_packets_) block_length += appended->BlockLength();
  return block_length;
}

bool CompoundPacket::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback callback) const {
  for (const RtcpPacket* appended : appended_packets_) {
    // Each packet does its own room check, so a false can come after earlier ones were written.
    if (!appended->Create(packet, index, max_length, callback)) return false;
  }
  return true;
}

}  // namespace webrtc::rtcp
