// Generation 0's RTP receive statistics (RFC 3550): loss, extended highest
// sequence number and interarrival jitter of the packets given to the
// jitter buffer. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RTCP_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RTCP_H

#include <cstdint>

#include "webrtc/modules/rtp_rtcp/rtcp_statistics.h"

namespace webrtc::neteq0 {

class Rtcp {
 public:
  Rtcp() { Init(0); }

  // Starts over with `start_sequence_number` as the first expected packet.
  void Init(uint16_t start_sequence_number);
  // One received packet; `receive_timestamp` runs on the RTP clock.
  void Update(uint16_t sequence_number, uint32_t rtp_timestamp, uint32_t receive_timestamp);
  // With `no_reset` the interval for the fraction lost is not restarted.
  void GetStatistics(bool no_reset, RtcpStatistics* stats);

 private:
  uint16_t cycles_ = 0;
  uint16_t max_seq_no_ = 0;
  uint16_t base_seq_no_ = 0;
  uint32_t received_packets_ = 0;
  uint32_t received_packets_prior_ = 0;
  uint32_t expected_prior_ = 0;
  int64_t jitter_ = 0;  // Q4
  uint32_t transit_ = 0;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RTCP_H
