// Measures the capacity a probe cluster found from the feedback of its
// packets: the send rate over the cluster, the receive rate, and a result
// only when enough of the cluster was reported and the two agree. Not
// thread-safe; owned by DelayBasedBwe.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_PROBE_BITRATE_ESTIMATOR_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_PROBE_BITRATE_ESTIMATOR_H

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

class RtcEventLog;

class ProbeBitrateEstimator {
 public:
  // `event_log` may be null; the events it would get are not built while
  // the engine's log discards them.
  explicit ProbeBitrateEstimator(RtcEventLog* event_log = nullptr);

  // Takes the feedback of one probe packet (its probe_cluster_id is not -1
  // and its send time known). The cluster's estimate in bps, or -1 while it
  // is incomplete or its figures are not credible.
  int HandleProbeAndEstimateBitrate(const PacketFeedback& packet_feedback);
  // The last estimate, once; none since the previous fetch gives nullopt.
  std::optional<int> FetchAndResetLastEstimatedBitrateBps();

  size_t cluster_count_for_test() const { return clusters_.size(); }

 private:
  struct AggregatedCluster {
    int num_probes = 0;
    int64_t first_send_ms = std::numeric_limits<int64_t>::max();
    int64_t last_send_ms = 0;
    int64_t first_receive_ms = std::numeric_limits<int64_t>::max();
    int64_t last_receive_ms = 0;
    // Bits, in 64 bits: a cluster of tainted sizes must not overflow.
    int64_t size_last_send = 0;
    int64_t size_first_receive = 0;
    int64_t size_total = 0;
  };

  void EraseOldClusters(int64_t timestamp_ms);

  std::map<int, AggregatedCluster> clusters_;
  std::optional<int> estimated_bitrate_bps_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_PROBE_BITRATE_ESTIMATOR_H
