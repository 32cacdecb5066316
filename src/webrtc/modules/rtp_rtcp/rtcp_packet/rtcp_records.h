// Small records shared by the RTP and RTCP code: what an RTCP packet
// carries, per-stream RTCP and RTP counters, NACK request statistics and
// the RTP stream identifier of the RID header extensions. Plain values.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RTCP_RECORDS_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RTCP_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace webrtc {

// Bit flags naming what an RTCP packet carries.
enum RtcpPacketType : uint32_t {
  kRtcpReport = 0x0001,  // SR or RR, whichever applies
  kRtcpSr = 0x0002,
  kRtcpRr = 0x0004,
  kRtcpSdes = 0x0008,
  kRtcpBye = 0x0010,
  kRtcpPli = 0x0020,
  kRtcpNack = 0x0040,
  kRtcpFir = 0x0080,
  kRtcpTmmbr = 0x0100,
  kRtcpTmmbn = 0x0200,
  kRtcpSrReq = 0x0400,  // rapid resynchronisation request
  kRtcpXrVoipMetric = 0x0800,
  kRtcpApp = 0x1000,
  kRtcpRemb = 0x10000,
  kRtcpXrReceiverReferenceTime = 0x40000,
  kRtcpXrDlrrReportBlock = 0x80000,
  kRtcpTransportFeedback = 0x100000,
  kRtcpXrTargetBitrate = 0x200000,
  kRtcpAnyExtendedReports =
      kRtcpXrVoipMetric | kRtcpXrReceiverReferenceTime | kRtcpXrDlrrReportBlock | kRtcpXrTargetBitrate,
};
static_assert(kRtcpAnyExtendedReports == 0x2C0800);

// Per remote stream: what was sent to it, or received from it.
struct RtcpPacketTypeCounter {
  int64_t first_packet_time_ms = -1;  // -1 until the first packet
  uint32_t nack_packets = 0;
  uint32_t fir_packets = 0;
  uint32_t pli_packets = 0;
  uint32_t nack_requests = 0;         // sequence numbers asked for
  uint32_t unique_nack_requests = 0;
  uint32_t transport_feedback_packets = 0;
};

class RtcpNackStats {
 public:
  // One request for `sequence_number`: counts it, and counts it as unique
  // when it is newer (16-bit wrap) than every earlier one.
  void ReportRequest(uint16_t sequence_number);

  uint16_t max_sequence_number() const { return max_sequence_number_; }
  uint32_t requests() const { return requests_; }
  uint32_t unique_requests() const { return unique_requests_; }

 private:
  uint16_t max_sequence_number_ = 0;
  uint32_t requests_ = 0;
  uint32_t unique_requests_ = 0;
};

struct RtpPacketCounter {
  size_t header_bytes = 0;
  size_t payload_bytes = 0;
  size_t padding_bytes = 0;
  uint32_t packets = 0;
};

// Per RTP stream.
struct StreamDataCounters {
  int64_t first_packet_time_ms = -1;  // -1 until the first packet
  RtpPacketCounter transmitted;
  RtpPacketCounter retransmitted;
  RtpPacketCounter fec;
};

// The RTP stream identifier: up to 16 characters, NUL-terminated when
// shorter.
class StreamId {
 public:
  static constexpr size_t kMaxSize = 16;

  // More than 16 bytes is a fatal error.
  void Set(const char* data, size_t size);
  void Set(std::string_view text) { Set(text.data(), text.size()); }
  bool empty() const { return value_[0] == 0; }
  size_t size() const;
  const char* data() const { return value_; }
  bool operator==(const StreamId& other) const;

 private:
  char value_[kMaxSize] = {};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RTCP_RECORDS_H
