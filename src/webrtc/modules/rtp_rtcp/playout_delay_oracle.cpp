/*
 * Holds the requested delay bounds and a flag that UpdateRequest raises on a change and a later
 * receiver report clears, comparing unwrapped sequence numbers.
 */
#include "webrtc/modules/rtp_rtcp/playout_delay_oracle.h"

namespace webrtc {

void PlayoutDelayOracle::UpdateRequest(uint32_t ssrc, PlayoutDelay delay, uint16_t sequence_number) {
  rtc::CritScope lock(&lock_);
  const int64_t unwrapped = unwrapper_.Unwrap(sequence_number);
  // With {200, 400} held, a request of {-1, 500} changes just the maximum; repeating held values
  // does not restart sending.
  if (delay.min_ms >= 0 && delay.min_ms != playout_delay_.min_ms) {
    playout_delay_.min_ms = delay.min_ms;
    send_playout_delay_ = true;
    high_sequence_number_ = unwrapped;
  }
  if (delay.max_ms >= 0 && delay.max_ms != playout_delay_.max_ms) {
    playout_delay_.max_ms = delay.max_ms;
    send_playout_delay_ = true;
    high_sequence_number_ = unwrapped;
  }
  ssrc_ = ssrc;
}

void PlayoutDelayOracle::OnReceivedRtcpReportBlocks(std::span<const RTCPReportBlock> report_blocks) {
  rtc::CritScope lock(&lock_);
  for (const RTCPReportBlock& block : report_blocks) {
    // The comparison is strict: after a change at 100, a report of 100 keeps the request going and
    // 101 ends it.
    if (block.source_ssrc == ssrc_ && send_playout_delay_ &&
        static_cast<int64_t>(block.extended_highest_sequence_number) > high_sequence_number_) {
      send_playout_delay_ = false;
    }
  }
}

PlayoutDelay PlayoutDelayOracle::playout_delay() const {
  rtc::CritScope lock(&lock_);
  return playout_delay_;
}

bool PlayoutDelayOracle::send_playout_delay() const {
  rtc::CritScope lock(&lock_);
  return send_playout_delay_;
}

}  // namespace webrtc
