#include "webrtc/modules/audio_coding/neteq/rtcp.h"

#include <algorithm>
#include <cstdlib>

namespace webrtc::neteq0 {

void Rtcp::Init(uint16_t start_sequence_number) {
  cycles_ = 0;
  max_seq_no_ = start_sequence_number;
  base_seq_no_ = start_sequence_number;
  received_packets_ = 0;
  received_packets_prior_ = 0;
  expected_prior_ = 0;
  jitter_ = 0;
  transit_ = 0;
}

void Rtcp::Update(uint16_t sequence_number, uint32_t rtp_timestamp, uint32_t receive_timestamp) {
  ++received_packets_;
  if (static_cast<int16_t>(sequence_number - max_seq_no_) >= 0) {
    if (sequence_number < max_seq_no_) ++cycles_;  // wrapped
    max_seq_no_ = sequence_number;
  }
  if (received_packets_ > 1) {
    const int32_t d = static_cast<int32_t>(receive_timestamp + transit_ - rtp_timestamp);
    const int64_t magnitude = std::llabs(static_cast<int64_t>(d));
    jitter_ += (magnitude * 16 - jitter_ + 8) >> 4;
  }
  transit_ = rtp_timestamp - receive_timestamp;
}

void Rtcp::GetStatistics(bool no_reset, RtcpStatistics* stats) {
  const uint32_t extended = (static_cast<uint32_t>(cycles_) << 16) + max_seq_no_;
  stats->extended_highest_sequence_number = extended;
  const uint32_t expected = extended - base_seq_no_ + 1;
  if (received_packets_ == 0) {
    stats->packets_lost = 0;
  } else if (expected > received_packets_) {
    stats->packets_lost = std::min<uint32_t>(expected - received_packets_, 0xFFFFFF);
  } else {
    stats->packets_lost = 0;
  }
  const uint32_t expected_since = expected - expected_prior_;
  const uint32_t received_since = received_packets_ - received_packets_prior_;
  if (!no_reset) {
    expected_prior_ = expected;
    received_packets_prior_ = received_packets_;
  }
  const int64_t lost_since = static_cast<int64_t>(expected_since) - received_since;
  // Before the first packet nothing was lost, whatever "expected" says.
  if (received_packets_ == 0 || expected_since == 0 || lost_since <= 0) {
    stats->fraction_lost = 0;
  } else {
    stats->fraction_lost =
        static_cast<uint8_t>(std::min<int64_t>(255, (lost_since << 8) / expected_since));
  }
  stats->jitter = static_cast<uint32_t>(jitter_ >> 4);
}

}  // namespace webrtc::neteq0
