/*
 * Follows received packet numbers and tells the delegate when the path starts or stops delivering
 * in order. An arrival either extends the run ending at expected_ or arms the gap alarm, whose
 * expiry gives up on the hole and restarts the count. waiting_ holds the last state, so only
 * changes are reported.
 */
#include "nyt/network/incoming_reordering_tracker.h"

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/incoming_packet_tracker.h"

namespace zorva::nyt {

IncomingReorderingTracker::IncomingReorderingTracker(Delegate& delegate, const IncomingPacketTracker& incoming,
                                                     Alarm& gap_alarm, const TransportClock& clock)
    : delegate_(delegate), incoming_(incoming), gap_alarm_(gap_alarm), clock_(clock) {
  gap_alarm_.SetCallback([this] { OnGapAlarm(); });
}

void IncomingReorderingTracker::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (on) {
    expected_ = incoming_.largest();
  } else {
    expected_ = PacketNumber();
    gap_alarm_.Cancel();
  }
  in_order_count_ = 0;
  first_in_order_time_ = 0;
  waiting_ = true;
}

void IncomingReorderingTracker::Advance(PacketNumber n, int64_t now) {
  expected_ = n;
  if (!waiting_) return;
  ++in_order_count_;
  if (first_in_order_time_ == 0) first_in_order_time_ = now;
}

void IncomingReorderingTracker::OnPacketReceived(PacketNumber n, int64_t now) {
  if (!enabled_ || !n.IsInitialized()) return;
  // With nothing taken yet, any number starts the run. An alarm already set is left alone, so the
  // timeout counts from the first packet that left a gap.
  if (expected_.IsInitialized() && n.Distance(expected_) != 1) {
    if (!gap_alarm_.IsSet()) gap_alarm_.Set(now + kGapTimeout);
    return;
  }
  Advance(n, now);
  const PacketNumber largest = incoming_.largest();
  // Takes up packets that came early: with expected_ at 5 and 7 and 8 held, the arrival of 6 moves
  // it to 8.
  while (expected_ != largest && incoming_.Holds(expected_.Next())) {
    Advance(expected_.Next(), now);
  }
  if (expected_ != largest) return;
  gap_alarm_.Cancel();
  if (waiting_ && first_in_order_time_ != 0 && now - first_in_order_time_ > kSteadyTime &&
      in_order_count_ >= kSteadyCount) {
    waiting_ = false;
    NYT_LOG(0) << "OnIncomingReorderStateChanged: " << 1;
    delegate_.OnIncomingReorderStateChanged(now, true);
  }
}

void IncomingReorderingTracker::OnGapAlarm() {
  expected_ = incoming_.largest();
  in_order_count_ = 0;
  first_in_order_time_ = 0;
  const bool was_in_order = !waiting_;
  waiting_ = true;
  if (!was_in_order) return;
  NYT_LOG(0) << "OnIncomingReorderStateChanged: " << 0;
  delegate_.OnIncomingReorderStateChanged(clock_.Now(), false);
}

}  // namespace zorva::nyt
