// How the congestion-control proxy combines its main controller's answer
// with what it knows of the peers into the final update. Two rules exist:
// type 1 (the engine's) caps the main target by the peer records of the peer
// bitrate controller; type 0 takes the lower of the main target and the best
// per-peer delay- and loss-based controller. Neither holds a lock: the proxy
// calls them from its own single caller.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_UPDATE_AGGREGATOR_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_UPDATE_AGGREGATOR_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/cc_proxy/peer_bitrate_controller.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"

namespace webrtc {

// One remote feedback sender's own controller, kept by the proxy.
struct PeerControllerState {
  std::unique_ptr<NetworkControllerInterface> controller;
  int64_t last_feedback_ms = 0;
  NetworkControlUpdate last_update;
};

// Keyed by the feedback sender's SSRC.
using PeerControllerMap = std::map<uint32_t, PeerControllerState>;

class UpdateAggregator {
 public:
  virtual ~UpdateAggregator() = default;
  // The final update from the main controller's last update that carried a
  // target (empty before the first), the per-peer controllers and the peer
  // records (ascending user id).
  virtual NetworkControlUpdate Aggregate(const NetworkControlUpdate& main_update,
                                         const PeerControllerMap& peers,
                                         const PeerBitrateRecords& records) = 0;
};

// Type 1 -> PeerUpdateAggregator, 0 -> PeerTargetAggregator; any other type
// is a programming error and stops the process.
std::unique_ptr<UpdateAggregator> CreateUpdateAggregator(int32_t type, const CcConfig& config);

class PeerUpdateAggregator final : public UpdateAggregator {
 public:
  explicit PeerUpdateAggregator(const CcConfig& config) : config_(config) {}

  NetworkControlUpdate Aggregate(const NetworkControlUpdate& main_update,
                                 const PeerControllerMap& peers,
                                 const PeerBitrateRecords& records) override;

  // The encode level for the worst loss (0..255), the level the peers allow
  // and the number of active peer records; 0 while the fixed encode
  // structure is in force (more records than the configured limit, or forced).
  int32_t FixEncode(int32_t max_loss_255, int32_t level, int32_t count);
  bool fix_encode_active() const { return fix_encode_active_; }

 private:
  const CcConfig config_;
  bool fix_encode_active_ = false;
};

class PeerTargetAggregator final : public UpdateAggregator {
 public:
  NetworkControlUpdate Aggregate(const NetworkControlUpdate& main_update,
                                 const PeerControllerMap& peers,
                                 const PeerBitrateRecords& records) override;

  const std::map<uint32_t, TargetTransferRate>& peer_targets() const { return peer_targets_; }

 private:
  std::optional<TargetTransferRate> last_main_target_;
  std::map<uint32_t, TargetTransferRate> peer_targets_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_UPDATE_AGGREGATOR_H
