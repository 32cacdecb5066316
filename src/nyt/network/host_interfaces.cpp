#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

void Alarm::Set(int64_t deadline) {
  deadline_ = deadline;
  SetImpl();
}

void Alarm::Cancel() {
  if (!IsSet()) return;
  deadline_ = kAlarmUnset;
  CancelImpl();
}

void Alarm::Update(int64_t deadline, int64_t granularity) {
  if (deadline <= 0) {
    Cancel();
    return;
  }
  // Whole milliseconds on both sides, so that sub-millisecond jitter of a
  // recomputed deadline does not re-arm the host timer every time.
  const int64_t moved_ms = (deadline - deadline_) / 1000;
  const int64_t granularity_ms = granularity / 1000;
  if ((moved_ms < 0 ? -moved_ms : moved_ms) < granularity_ms) return;
  const bool was_set = IsSet();
  deadline_ = deadline;
  if (was_set) {
    UpdateImpl();
  } else {
    SetImpl();
  }
}

void Alarm::UpdateImpl() {
  const int64_t deadline = deadline_;
  deadline_ = kAlarmUnset;
  CancelImpl();
  deadline_ = deadline;
  SetImpl();
}

void Alarm::Fire() {
  if (!IsSet()) return;
  deadline_ = kAlarmUnset;
  if (callback_) callback_();
}

void SessionVisitor::OnBidirectionalStreamClosed(BidirectionalStream* stream, const StreamCloseInfo& info) {
  // Streams that report their own close are not built yet: every close is
  // reported as an error.
  OnBidirectionalStreamError(stream, info.error, info.detail);
}

int64_t ConnectOptions::EstimatedRtt() const {
  if (!has_estimated_rtt) return 0;
  switch (estimated_rtt_class) {
    case 0:
      return 5000;
    case 1:
      return 100000;
    case 2:
      return 250000;
    default:
      return 0;
  }
}

}  // namespace zorva::nyt
