// Wraps the ack delay algorithm in use: while the peer's packets arrive in
// order, a fixed large delay, once 5 s have passed since installation.
#ifndef ZP_NYT_NETWORK_ENORMOUS_ACK_DELAY_ALGORITHM_H
#define ZP_NYT_NETWORK_ENORMOUS_ACK_DELAY_ALGORITHM_H

#include <memory>

#include "nyt/network/ack_manager.h"

namespace zorva::nyt {

class EnormousAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  static constexpr int64_t kEnormousDelay = 80000;
  static constexpr int64_t kWarmUp = 5000000;

  // Active from the start with mode 1.
  EnormousAckDelayAlgorithm(AckDelayController* owner, std::unique_ptr<AckDelayAlgorithm> inner,
                            int64_t start_time, int mode);

  int64_t ComputeAckDelay(int64_t now, int64_t default_delay, const PathStats* stats,
                          const RttStats& rtt) override;
  // 1 activates, 0 deactivates and recomputes at once; others do nothing.
  void OnIncomingReorderStateChanged(int64_t now, int state) override;
  std::unique_ptr<AckDelayAlgorithm> TakeInner() override { return std::move(inner_); }
  bool IsWrapping() const override { return true; }
  int GetType() const override { return inner_ != nullptr ? inner_->GetType() : kConst; }
  bool active() const { return active_; }

 private:
  AckDelayController* owner_;
  std::unique_ptr<AckDelayAlgorithm> inner_;
  int64_t start_time_;
  bool active_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_ENORMOUS_ACK_DELAY_ALGORITHM_H
