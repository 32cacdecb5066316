// One reception report, as carried by sender and receiver reports.
//
//   | offset | size | field                                               |
//   |--------|------|-----------------------------------------------------|
//   | 0      | 4    | source ssrc                                         |
//   | 4      | 1    | fraction lost (x 256)                               |
//   | 5      | 3    | cumulative lost, signed 24-bit                      |
//   | 8      | 4    | extended highest sequence number                    |
//   | 12     | 4    | interarrival jitter (RTP timestamp units)           |
//   | 16     | 4    | last SR (middle 32 bits of its NTP time)            |
//   | 20     | 4    | delay since last SR (1/65536 s)                     |
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_REPORT_BLOCK_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_REPORT_BLOCK_H

#include <cstddef>
#include <cstdint>

namespace webrtc::rtcp {

class ReportBlock {
 public:
  static constexpr size_t kLength = 24;

  // False (error log) below 24 bytes.
  bool Parse(const uint8_t* buffer, size_t length);
  // Writes 24 bytes.
  void Create(uint8_t* buffer) const;

  void SetMediaSsrc(uint32_t ssrc) { source_ssrc_ = ssrc; }
  void SetFractionLost(uint8_t fraction_lost) { fraction_lost_ = fraction_lost; }
  // False (and unchanged) outside the signed 24-bit range.
  bool SetCumulativeLost(int32_t cumulative_lost);
  void SetExtHighestSeqNum(uint32_t ext_highest_seq_num) { extended_high_seq_num_ = ext_highest_seq_num; }
  void SetJitter(uint32_t jitter) { jitter_ = jitter; }
  void SetLastSr(uint32_t last_sr) { last_sr_ = last_sr; }
  void SetDelayLastSr(uint32_t delay_last_sr) { delay_since_last_sr_ = delay_last_sr; }

  uint32_t source_ssrc() const { return source_ssrc_; }
  uint8_t fraction_lost() const { return fraction_lost_; }
  int32_t cumulative_lost_signed() const { return cumulative_lost_; }
  uint32_t extended_high_seq_num() const { return extended_high_seq_num_; }
  uint32_t jitter() const { return jitter_; }
  uint32_t last_sr() const { return last_sr_; }
  uint32_t delay_since_last_sr() const { return delay_since_last_sr_; }

  bool operator==(const ReportBlock&) const = default;

 private:
  uint32_t source_ssrc_ = 0;
  uint8_t fraction_lost_ = 0;
  int32_t cumulative_lost_ = 0;
  uint32_t extended_high_seq_num_ = 0;
  uint32_t jitter_ = 0;
  uint32_t last_sr_ = 0;
  uint32_t delay_since_last_sr_ = 0;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_REPORT_BLOCK_H
