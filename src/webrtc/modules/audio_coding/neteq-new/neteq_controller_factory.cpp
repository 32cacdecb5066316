/*
 * Ties the controller interface to the decision logic, whose header is needed only here, not by
 * the factory's callers.
 */
#include "webrtc/modules/audio_coding/neteq-new/neteq_controller_factory.h"

#include "webrtc/modules/audio_coding/neteq-new/decision_logic.h"

namespace webrtc::neteq1 {

std::unique_ptr<NetEqController> NetEqControllerFactory::CreateNetEqController(
    const NetEqController::Config& config) const {
  return std::make_unique<DecisionLogic>(config);
}

}  // namespace webrtc::neteq1
