// Records and the send interface shared by the RTP and RTCP code: the
// options that travel with every sent packet, the transport that takes the
// packets, the per-packet receive record the call attaches, and the report
// block as the RTP side reads it.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_RTCP_DEFINES_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_RTCP_DEFINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/api/audio_frame_handle_info.h"

namespace webrtc {

class RtpPacketToSend;

// Passed with every sent RTP packet. Copies copy every field.
struct PacketOptions {
  // The transport-wide sequence number; -1 when the packet has none.
  int32_t packet_id = -1;
  std::vector<uint8_t> application_data;
  bool is_retransmit = false;
  AudioFrameHandleInfo frame_handle_info;
};

// Where the RTP/RTCP module hands its packets. Implemented by the voice
// channel and the audio send stream's timed transport; called on the queue
// that sends (the xpal main queue for RTP, the module's caller for RTCP).
// Each call returns whether the packet was handed on; the bytes are only
// borrowed for the call.
class Transport {
 public:
  virtual bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) = 0;
  // One RTCP compound packet.
  virtual bool SendRtcp(const uint8_t* packet, size_t length) = 0;
  // The form the RTP sender uses.
  virtual bool SendRtp(const RtpPacketToSend& packet, const PacketOptions& options) = 0;
  virtual ~Transport() = default;
};

// Attached by the call to every received packet for the receiving channel.
struct RtpAudioPacketInfo {
  // The payload is an audio Reed-Solomon FEC packet.
  uint8_t fec = 0;
  // The payload must go through the payload transformer.
  uint8_t transformed = 0;
  // Empty when none.
  std::string metadata;
  int64_t sender_presentation_time = 0;
};

// One reception report about a stream, as the RTP side reads it.
struct RTCPReportBlock {
  uint32_t sender_ssrc = 0;  // of the reporter
  uint32_t source_ssrc = 0;  // the stream reported on
  uint8_t fraction_lost = 0;
  int32_t packets_lost = 0;
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;
  uint32_t last_sender_report_timestamp = 0;
  uint32_t delay_since_last_sender_report = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_RTCP_DEFINES_H
