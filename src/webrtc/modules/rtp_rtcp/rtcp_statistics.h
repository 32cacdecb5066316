// The reception figures of one RTP stream as an RTCP report block carries
// them, and the callbacks through which receive statistics and the RTCP
// receiver hand them on. Plain values and interfaces.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_STATISTICS_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_STATISTICS_H

#include <cstdint>
#include <string_view>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_records.h"

namespace webrtc {

struct RtcpStatistics {
  uint8_t fraction_lost = 0;                  // Q8, since the last reset
  uint32_t packets_lost = 0;                  // cumulative, 24 bits on the wire
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;                        // RTP timestamp units
};

// Told about every computed report of a stream and every CNAME the remote
// side announces. Called with no lock of the caller held except where the
// caller says so.
class RtcpStatisticsCallback {
 public:
  virtual ~RtcpStatisticsCallback() = default;
  virtual void StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) = 0;
  virtual void CNameChanged(std::string_view cname, uint32_t ssrc) = 0;
};

// Told after every counted RTP packet of a stream.
class StreamDataCountersCallback {
 public:
  virtual ~StreamDataCountersCallback() = default;
  virtual void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) = 0;
};

// Told after every sent or received compound RTCP packet.
class RtcpPacketTypeCounterObserver {
 public:
  virtual ~RtcpPacketTypeCounterObserver() = default;
  virtual void RtcpPacketTypesCounterUpdated(uint32_t ssrc, const RtcpPacketTypeCounter& counter) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_STATISTICS_H
