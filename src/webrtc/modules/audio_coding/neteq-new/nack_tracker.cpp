/*
 * Estimates packet loss from gaps in the sequence numbers and uses it to choose which missing
 * packets to request. OnNewerPacket updates the rate and lists the gap; GetNackList filters the
 * listed entries by that rate and the round-trip time.
 */
#include "webrtc/modules/audio_coding/neteq-new/nack_tracker.h"

#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq1 {

namespace {
constexpr uint64_t kNackOneQ30 = uint64_t{1} << 30;
}  // namespace

void NackTracker::Reset() {
  NackTrackerBase::Reset();
  packet_loss_rate_ = 0;
}

void NackTracker::OnNewerPacket(uint16_t sequence_number, uint32_t timestamp) {
  const uint16_t last = sequence_num_last_received_rtp_;
  const uint64_t alpha = static_cast<uint64_t>(config_.packet_loss_forget_factor * kNackOneQ30);
  uint64_t rate = (packet_loss_rate_ * alpha) >> 30;
  const uint16_t lost = static_cast<uint16_t>(sequence_number - last - 1);
  // Each lost number pulls the rate towards 1.0: 13 after 10 means two losses, which at a factor
  // of 0.996 lift a rate of 0 to 0.004 and then to about 0.008.
  for (uint16_t i = 0; i < lost; ++i) rate = ((rate * alpha) >> 30) + (kNackOneQ30 - alpha);
  packet_loss_rate_ = static_cast<uint32_t>(rate);

  // The next number in sequence leaves no gap to list; past this check the divisor below is at
  // least 2.
  if (!neteq_shared::IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(last + 1))) {
    return;
  }
  const uint32_t samples_per_packet = (timestamp - timestamp_last_received_rtp_) /
                                      static_cast<uint16_t>(sequence_number - last);
  // A step of no time, or of more than 120 ms a packet, gives no estimate.
  if (samples_per_packet == 0 ||
      samples_per_packet > static_cast<uint32_t>(120 * sample_rate_khz_)) {
    return;
  }
  InsertMissing(sequence_number, static_cast<int>(samples_per_packet), sequence_number, false);
}

std::span<const uint16_t> NackTracker::GetNackList(int64_t round_trip_time_ms) {
  ClearRequests();
  if (round_trip_time_ms == 0 && config_.require_valid_rtt) return Requests();
  if (packet_loss_rate_ > static_cast<uint32_t>(config_.max_loss_rate * kNackOneQ30)) return Requests();
  // A loss rate of 0.05 at 20 ms per percent allows 100 ms, so with a 40 ms round trip an entry
  // still qualifies until it has waited 60 ms.
  const int64_t max_wait_ms = static_cast<int64_t>(
      (static_cast<uint64_t>(packet_loss_rate_) * config_.ms_per_loss_percent * 100) >> 30);
  ForEachEntry([&](uint16_t seq, const NackElement& element) {
    const int64_t waited_ms =
        static_cast<int64_t>(timestamp_last_received_rtp_ - element.estimated_timestamp) /
        sample_rate_khz_;
    if (element.time_to_play_ms > round_trip_time_ms || round_trip_time_ms + waited_ms < max_wait_ms) {
      AppendRequest(seq);
    }
    return true;
  });
  // Entries that did not qualify are dropped too; the early returns above leave the list alone.
  if (config_.never_nack_multiple_times) ClearEntries();
  return Requests();
}

}  // namespace webrtc::neteq1
