#include "webrtc/modules/audio_coding/neteq/nack_tracker_base.h"

#include "webrtc/modules/audio_coding/neteq/packet.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

bool NackTrackerBase::SequenceNumberOlder::operator()(uint16_t a, uint16_t b) const {
  return IsNewerSequenceNumber(b, a);
}

NackTrackerBase::NackTrackerBase() = default;
NackTrackerBase::~NackTrackerBase() = default;

void NackTrackerBase::UpdateSampleRate(int sample_rate_hz) {
  if (sample_rate_hz >= 1000) sample_rate_khz_ = sample_rate_hz / 1000;
}

void NackTrackerBase::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (!any_rtp_received_) {
    sequence_num_last_received_rtp_ = sequence_number;
    timestamp_last_received_rtp_ = timestamp;
    any_rtp_received_ = true;
    if (!any_rtp_decoded_) {
      sequence_num_last_decoded_rtp_ = sequence_number;
      timestamp_last_decoded_rtp_ = timestamp;
    }
    return;
  }
  if (sequence_number == sequence_num_last_received_rtp_) return;
  nack_list_.erase(sequence_number);
  if (IsNewerSequenceNumber(sequence_num_last_received_rtp_, sequence_number)) return;
  OnNewerPacket(sequence_number, timestamp);
  sequence_num_last_received_rtp_ = sequence_number;
  timestamp_last_received_rtp_ = timestamp;
  LimitNackListSize();
}

void NackTrackerBase::InsertMissing(uint16_t sequence_number, int samples_per_packet,
                                    uint16_t upper_bound_missing, bool mark_missing) {
  const uint16_t last = sequence_num_last_received_rtp_;
  // Numbers that the size limit removes right after are not inserted.
  const uint16_t first_kept =
      static_cast<uint16_t>(sequence_number - static_cast<uint16_t>(max_nack_list_size_));
  uint16_t first = static_cast<uint16_t>(last + 1);
  if (IsNewerSequenceNumber(first_kept, first)) first = first_kept;
  for (uint16_t n = first; IsNewerSequenceNumber(sequence_number, n); ++n) {
    const uint32_t estimated = static_cast<uint32_t>(static_cast<uint16_t>(n - last)) *
                                   static_cast<uint32_t>(samples_per_packet) +
                               timestamp_last_received_rtp_;
    const bool missing = mark_missing && IsNewerSequenceNumber(upper_bound_missing, n);
    nack_list_.insert_or_assign(n, NackElement{TimeToPlay(estimated), estimated, missing});
  }
}

void NackTrackerBase::UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (!any_rtp_decoded_ || IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_)) {
    sequence_num_last_decoded_rtp_ = sequence_number;
    timestamp_last_decoded_rtp_ = timestamp;
    any_rtp_decoded_ = true;
    nack_list_.erase(nack_list_.begin(), nack_list_.upper_bound(sequence_number));
    for (auto& [seq, element] : nack_list_) {
      element.time_to_play_ms = TimeToPlay(element.estimated_timestamp);
    }
    return;
  }
  // No new packet was decoded: 10 ms of playout went by.
  while (!nack_list_.empty() && nack_list_.begin()->second.time_to_play_ms <= 10) {
    nack_list_.erase(nack_list_.begin());
  }
  for (auto& [seq, element] : nack_list_) element.time_to_play_ms -= 10;
  timestamp_last_decoded_rtp_ += static_cast<uint32_t>(10 * sample_rate_khz_);
}

void NackTrackerBase::LimitNackListSize() {
  const uint16_t limit = static_cast<uint16_t>(sequence_num_last_received_rtp_ -
                                               static_cast<uint16_t>(max_nack_list_size_) - 1);
  nack_list_.erase(nack_list_.begin(), nack_list_.upper_bound(limit));
}

void NackTrackerBase::SetMaxNackListSize(size_t max_nack_list_size) {
  constexpr size_t kNackListSizeLimitLocal = kNackListSizeLimit;
  RTC_CHECK(max_nack_list_size > 0);
  RTC_CHECK(max_nack_list_size <= kNackListSizeLimitLocal);
  max_nack_list_size_ = max_nack_list_size;
  LimitNackListSize();
}

void NackTrackerBase::Reset() {
  nack_list_.clear();
  sequence_num_last_received_rtp_ = 0;
  timestamp_last_received_rtp_ = 0;
  any_rtp_received_ = false;
  sequence_num_last_decoded_rtp_ = 0;
  timestamp_last_decoded_rtp_ = 0;
  any_rtp_decoded_ = false;
  sample_rate_khz_ = 48;
}

int64_t NackTrackerBase::TimeToPlay(uint32_t timestamp) const {
  const uint32_t ahead = timestamp - timestamp_last_decoded_rtp_;
  return static_cast<int64_t>(ahead) / sample_rate_khz_;
}

}  // namespace webrtc::neteq_shared
