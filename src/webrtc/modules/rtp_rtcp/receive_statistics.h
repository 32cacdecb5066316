// Per-SSRC statistics of received RTP streams: counters, incoming bitrate,
// sequence tracking with wraps and restarts, interarrival jitter and the
// loss figures of RTCP report blocks, handed out round-robin over the
// active streams.
//
// Threads: any. ReceiveStatistics guards its SSRC map with its own lock and
// each statistician has its own; callbacks run with neither held, so a
// callback may call back into the statistics.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RECEIVE_STATISTICS_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RECEIVE_STATISTICS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/api/rtp_headers.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"
#include "webrtc/modules/rtp_rtcp/rtcp_statistics.h"

namespace webrtc {

class Clock;

class StreamStatistician {
 public:
  virtual ~StreamStatistician() = default;

  // With `reset`, computes a new report (loss since the last one) and tells
  // the statistics callback; without, returns the last report. False when
  // nothing was received, or without `reset` when no report was computed.
  virtual bool GetStatistics(RtcpStatistics* statistics, bool reset) = 0;
  // Header, payload and padding bytes and packets of the transmitted
  // counter; either output may be null.
  virtual void GetDataCounters(size_t* bytes_received, uint32_t* packets_received) const = 0;
  virtual void GetReceiveStreamDataCounters(StreamDataCounters* counters) const = 0;
  // Bits per second over the last second; 0 when the window has no rate.
  virtual uint32_t BitrateReceived() const = 0;
  // Whether an out-of-order packet arrived too late to be a reordered one,
  // judged by its timestamp and the jitter.
  virtual bool IsRetransmitOfOldPacket(const RTPHeader& header) const = 0;
  virtual void SetMaxReorderingThreshold(int64_t threshold) = 0;
};

class ReceiveStatistics {
 public:
  // Report blocks carry at most this many packets lost (24 signed bits).
  static constexpr int32_t kMaxCumulativeLost = 0x7FFFFF;

  virtual ~ReceiveStatistics() = default;
  // The clock is not owned and outlives the statistics.
  static std::unique_ptr<ReceiveStatistics> Create(Clock* clock);

  // Up to `max_blocks` report blocks of active streams, continuing after the
  // stream that ended the previous call. A stream silent for 8 s or more, or
  // with nothing received, gives none.
  virtual std::vector<rtcp::ReportBlock> RtcpReportBlocks(size_t max_blocks) = 0;
  // One received RTP packet of `packet_length` bytes (header included).
  virtual void IncomingPacket(const RTPHeader& header, size_t packet_length, bool retransmitted) = 0;
  // A received FEC packet; ignored for an SSRC not seen before.
  virtual void FecPacketReceived(const RTPHeader& header, size_t packet_length) = 0;
  // Null for an SSRC not seen; the statistician lives as long as this object.
  virtual StreamStatistician* GetStatistician(uint32_t ssrc) const = 0;
  virtual void SetMaxReorderingThreshold(int64_t threshold) = 0;
  // Not owned; null unregisters. The callback outlives its registration.
  virtual void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) = 0;
  virtual void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RECEIVE_STATISTICS_H
