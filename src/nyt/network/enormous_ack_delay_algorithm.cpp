#include "nyt/network/enormous_ack_delay_algorithm.h"

#include "nyt/base/logging.h"

namespace zorva::nyt {

EnormousAckDelayAlgorithm::EnormousAckDelayAlgorithm(AckDelayController* owner,
                                                     std::unique_ptr<AckDelayAlgorithm> inner,
                                                     int64_t start_time, int mode)
    : owner_(owner), inner_(std::move(inner)), start_time_(start_time), active_(mode == 1) {}

int64_t EnormousAckDelayAlgorithm::ComputeAckDelay(int64_t now, int64_t default_delay, const PathStats* stats,
                                                   const RttStats& rtt) {
  const int64_t inner = inner_ != nullptr ? inner_->ComputeAckDelay(now, default_delay, stats, rtt) : default_delay;
  if (active_ && start_time_ < now - kWarmUp) return kEnormousDelay;
  return inner;
}

void EnormousAckDelayAlgorithm::OnIncomingReorderStateChanged(int64_t now, int state) {
  if (state == 1 && !active_) {
    active_ = true;
    NYT_LOG(0) << "Enormous ack delay enable.";
  } else if (state == 0 && active_) {
    active_ = false;
    if (owner_ != nullptr) owner_->Recompute(now);
    NYT_LOG(0) << "Enormous ack delay disable.";
  }
}

}  // namespace zorva::nyt
