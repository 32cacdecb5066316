/*
 * Turns gaps in the received sequence numbers into entries of the base class's list and picks
 * those worth a retransmission request. The base calls the hook here for a packet newer than the
 * last received one, before it moves its last-received fields, so both the packet spacing and the
 * gap are measured from the old values. Older entries are then marked missing, and new ones are
 * inserted for the gap. A request list is rebuilt from the marked entries at each call.
 */
#include "webrtc/modules/audio_coding/neteq/nack_tracker.h"

#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq0 {

std::unique_ptr<NackTracker> NackTracker::Create(int nack_threshold_packets) {
  return std::unique_ptr<NackTracker>(new NackTracker(nack_threshold_packets));
}

NackTracker::NackTracker(int nack_threshold_packets)
    : nack_threshold_packets_(nack_threshold_packets) {}

void NackTracker::Reset() {
  NackTrackerBase::Reset();
  samples_per_packet_ = 960;
}

void NackTracker::OnNewerPacket(uint16_t sequence_number, uint32_t timestamp) {
  const uint16_t last = sequence_num_last_received_rtp_;
  // The base has already returned on an equal sequence number, so the divisor is not zero. Going
  // from 100 to 103 with 2880 more timestamp units gives 960 per packet.
  samples_per_packet_ = static_cast<int>((timestamp - timestamp_last_received_rtp_) /
                                         static_cast<uint16_t>(sequence_number - last));
  const uint16_t upper_bound_missing =
      static_cast<uint16_t>(sequence_number - nack_threshold_packets_);
  ForEachEntry([upper_bound_missing](uint16_t seq, NackElement& element) {
    // The comparison is strict: with threshold 2 and packet 103 the bound is 101, so 100 is marked
    // but 101 is not yet. Entries come oldest first, so the first one at or past the bound ends
    // the walk.
    if (!neteq_shared::IsNewerSequenceNumber(upper_bound_missing, seq)) return false;
    element.is_missing = true;
    return true;
  });
  // False when the packet directly follows the last one, as there is no gap to fill then.
  if (neteq_shared::IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(last + 1))) {
    InsertMissing(sequence_number, samples_per_packet_, upper_bound_missing, true);
  }
}

std::span<const uint16_t> NackTracker::GetNackList(int64_t round_trip_time_ms) {
  ClearRequests();
  ForEachEntry([this, round_trip_time_ms](uint16_t seq, const NackElement& element) {
    // An entry due exactly one round trip from now is left out: at 100 ms, 110 is requested and
    // 100 is not.
    if (element.is_missing && element.time_to_play_ms > round_trip_time_ms) AppendRequest(seq);
    return true;
  });
  return Requests();
}

}  // namespace webrtc::neteq0
