// Per-cluster send, acknowledgement and receive statistics of probe
// clusters, and the bit rate each cluster proves: the smaller of the rate
// at which its packets left and the rate at which they arrived.
#ifndef ZP_NYT_NETWORK_PROBE_BANDWIDTH_ESTIMATOR_H
#define ZP_NYT_NETWORK_PROBE_BANDWIDTH_ESTIMATOR_H

#include <cstdint>
#include <map>

#include "nyt/network/windowed_filter.h"

namespace zorva::nyt {

class ProbeBandwidthEstimator {
 public:
  static constexpr int64_t kMinSpan = 1000;
  static constexpr int64_t kMaxSpan = 1000000;

  // One acknowledged packet of cluster `id` (whose minimum bytes are
  // `cluster_min_bytes`): send time, the peer's receive time (negative:
  // none), size, now and whether it was acknowledged while still in
  // flight. The cluster's estimate in bit/s, 0 when it proves nothing yet.
  int64_t OnPacketAcked(uint32_t id, uint64_t cluster_min_bytes, int64_t send_time, int64_t receive_time,
                        uint32_t size, int64_t now, bool in_flight);
  // Statistics whose latest send lies further back than `expiry` are
  // dropped whenever the estimator is used.
  void set_expiry(int64_t expiry) {
    expiry_ = expiry;
    oldest_latest_send_ = INT64_MIN;  // walk again under the new expiry
  }
  void SetWindow(int64_t window) { best_ = Int64WindowedMaxFilter(window, 0); }
  void Expire(int64_t now);
  int64_t best_estimate() const { return best_.GetBest(); }
  size_t cluster_count() const { return clusters_.size(); }

 private:
  struct Point {
    int64_t time = 0;
    uint32_t size = 0;
    bool set = false;
  };
  struct Side {
    uint64_t count = 0;
    uint64_t bytes = 0;
    Point first;   // send side: the earliest; others: the earliest
    Point last;    // send side: the latest; others: the latest
    int64_t inner = 0;  // send side: the second earliest; others: the second latest
    bool inner_set = false;
    uint64_t UsefulBytes() const;
  };
  struct ClusterStats {
    Side send;
    Side acked;
    Side received;
    uint64_t pending_bytes = 0;
    uint64_t pending_count = 0;
  };

  static void AddSend(Side& side, int64_t t, uint32_t n);
  static void AddArrival(Side& side, int64_t t, uint64_t n, uint64_t count);

  std::map<uint32_t, ClusterStats> clusters_;
  ClusterStats* last_ = nullptr;  // the node of `last_id_`, or null
  uint32_t last_id_ = 0;
  Int64WindowedMaxFilter best_{75000000, 0};
  int64_t expiry_ = 3000000;
  // The smallest latest send time among the clusters (largest value: none).
  int64_t oldest_latest_send_ = INT64_MAX;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PROBE_BANDWIDTH_ESTIMATOR_H
