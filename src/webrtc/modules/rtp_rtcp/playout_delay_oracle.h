// The playout-delay request (minimum and maximum delay) that the RTP sender
// attaches to outgoing packets until a receiver report shows that the
// remote side has received a packet sent after the request changed.
// Thread-safe: its own lock.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_PLAYOUT_DELAY_ORACLE_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_PLAYOUT_DELAY_ORACLE_H

#include <cstdint>
#include <span>

#include "webrtc/api/rtp_headers.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"

namespace webrtc {

class PlayoutDelayOracle {
 public:
  // Takes each bound of `delay` that is not negative and differs from the
  // one held; a change starts sending the request from `sequence_number` on.
  void UpdateRequest(uint32_t ssrc, PlayoutDelay delay, uint16_t sequence_number);
  // Stops sending once a block about our SSRC reports a sequence number past
  // the one that carried the change.
  void OnReceivedRtcpReportBlocks(std::span<const RTCPReportBlock> report_blocks);

  // {-1, -1} until a bound is requested.
  PlayoutDelay playout_delay() const;
  // Whether the sender still attaches the request.
  bool send_playout_delay() const;

 private:
  rtc::CriticalSection lock_;
  // Guarded by lock_.
  PlayoutDelay playout_delay_;
  bool send_playout_delay_ = false;
  int64_t high_sequence_number_ = 0;
  uint32_t ssrc_ = 0;
  SequenceNumberUnwrapper unwrapper_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_PLAYOUT_DELAY_ORACLE_H
