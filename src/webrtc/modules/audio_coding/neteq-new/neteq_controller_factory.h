// Makes generation 1's controller, the decision logic, for each jitter
// buffer. Owned by the jitter-buffer holder; stateless.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_CONTROLLER_FACTORY_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_CONTROLLER_FACTORY_H

#include <memory>

#include "webrtc/modules/audio_coding/neteq-new/neteq_controller.h"

namespace webrtc::neteq1 {

class NetEqControllerFactory {
 public:
  virtual ~NetEqControllerFactory() = default;
  virtual std::unique_ptr<NetEqController> CreateNetEqController(
      const NetEqController::Config& config) const;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_CONTROLLER_FACTORY_H
