// Bandwidth probing: a controller runs one probing campaign (inter probes
// repeated on a long interval, each made of a few intra probes of
// geometrically rising rate, ending once the estimate reaches its success
// threshold); the set holds a path's controllers, the shared estimator and
// the combined rate the path pads up to. Rates in bit/s, times in µs.
#ifndef ZP_NYT_NETWORK_PROBE_CONTROLLER_H
#define ZP_NYT_NETWORK_PROBE_CONTROLLER_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/packet_number_indexed_queue.h"
#include "nyt/network/probe_bandwidth_estimator.h"
#include "nyt/network/probe_cluster_queue.h"
#include "nyt/network/send_interfaces.h"
#include "nyt/network/windowed_filter.h"

namespace zorva::nyt {

struct PathStats;
class RandomSource;
class TransportClock;

// What probing reads of the path's congestion controller.
class ProbeSendAlgorithm : public BandwidthSource {
 public:
  virtual bool InSlowStart() const = 0;
  // Whether the controller allows a bandwidth probe now.
  virtual bool AllowsProbing() const = 0;
};

class ProbeController;

// The set, as a controller sees it.
class ProbeControllerDelegate {
 public:
  virtual ~ProbeControllerDelegate() = default;
  virtual void OnProbingActive(ProbeController* controller, int64_t rate) = 0;
  virtual void OnProbingInactive(ProbeController* controller) = 0;
  virtual void OnProbeEstimate(int64_t figure) = 0;
  virtual void OnWindowChanged(ProbeController* controller, int64_t old_window, int64_t new_window) = 0;
};

class ProbeController : public ProbeClusterQueue::Delegate {
 public:
  static constexpr uint64_t kUnlimited = UINT64_MAX;
  static constexpr int64_t kMinProbeBandwidth = 10000;

  // The references outlive the controller; `random`, `send_algorithm` and
  // `stats` may be null.
  ProbeController(ProbeControllerDelegate* delegate, RandomSource* random, const ProbeSendAlgorithm* send_algorithm,
                  const PathStats* stats, ProbeBandwidthEstimator& estimator, uint16_t id, int64_t now);

  // (max, min, initial); a max of 0 switches the controller off.
  void SetProbeBandwidth(int64_t max, int64_t min, int64_t initial);
  void SetIntraProbeInterval(int64_t t);
  void SetInterProbeInterval(int64_t t);
  void SetMaxIntraProbeCount(uint64_t n) { max_intra_count_ = n; }
  void SetMaxInterProbeCount(uint64_t n) { max_inter_count_ = n; }
  void SetAllowInSlowStart(bool on) { allow_in_slow_start_ = on; }
  void SetStartFromBandwidthEstimate(bool on) { start_from_estimate_ = on; }
  void SetSendAlgorithm(const ProbeSendAlgorithm* algorithm) { send_algorithm_ = algorithm; }
  void SetClusterTimeout(int64_t timeout) { cluster_timeout_ = timeout; }
  // The first inter probe starts `delay` µs after `now`.
  void SetInitialProbeDelay(int64_t now, int64_t delay) {
    next_inter_probe_time_ = std::max<int64_t>(now + std::max<int64_t>(delay, 0), 1);
  }

  void OnTick(int64_t now);
  void OnRetransmittablePacketSent(int64_t now, PacketNumber n, uint32_t bytes);
  void OnPacketAcked(int64_t now, PacketNumber n, uint32_t bytes, int64_t send_time, int64_t receive_time,
                     bool in_flight);
  bool IsProbing() const;

  // ProbeClusterQueue::Delegate
  void OnProbeActive(const ProbeCluster& cluster) override;
  void OnProbeInactive(const ProbeCluster& cluster) override;

  int64_t max_bandwidth() const { return max_bandwidth_; }
  int64_t min_bandwidth() const { return min_bandwidth_; }
  int64_t initial_bandwidth() const { return initial_bandwidth_; }
  int64_t success_threshold() const { return success_threshold_; }
  double scale() const { return scale_; }
  int64_t next_inter_probe_time() const { return next_inter_probe_time_; }
  uint64_t inter_count() const { return inter_count_; }
  uint64_t max_inter_count() const { return max_inter_count_; }
  int64_t window() const;
  bool probing() const { return probing_; }
  uint16_t id() const { return id_; }
  const ProbeClusterQueue& queue() const { return queue_; }

 private:
  struct InFlight {
    ProbeCluster cluster;
    uint32_t unacked = 0;  // its packets not acknowledged yet
  };

  bool ProbingAllowed() const;
  void Reset();
  void StartInterProbe(int64_t now);
  void PushCluster(int64_t rate, int64_t now);
  void ActivateNext(int64_t now);
  void CompleteInterProbe(int64_t now, int64_t maximum);
  void WindowMaybeChanged(int64_t old_window);
  void ForgetPackets(uint32_t id);

  ProbeControllerDelegate* delegate_;
  RandomSource* random_;
  const ProbeSendAlgorithm* send_algorithm_;
  const PathStats* stats_;
  uint64_t max_inter_count_ = kUnlimited;
  uint64_t max_intra_count_ = 4;
  int64_t intra_interval_ = 5000000;
  int64_t inter_interval_ = 30000000;
  int64_t min_bandwidth_ = 0;
  int64_t initial_bandwidth_ = 0;
  double scale_ = 1.5;
  uint64_t inter_count_ = 0;
  uint64_t intra_count_ = 0;
  int64_t next_intra_probe_time_ = 0;
  int64_t next_inter_probe_time_;
  int64_t probe_start_time_ = 0;
  int64_t last_timeout_check_ = 0;
  Int64WindowedMaxFilter estimate_max_{30000000, 0};
  int64_t max_bandwidth_ = 0;
  int64_t success_threshold_ = 0;
  int64_t min_bandwidth_to_probe_further_ = 0;
  std::map<uint32_t, InFlight> clusters_in_flight_;
  // Packet number -> cluster id; a ring that stops allocating once grown.
  PacketNumberIndexedQueue<uint32_t> packet_clusters_{0};
  ProbeClusterQueue queue_;
  ProbeBandwidthEstimator& estimator_;
  int64_t cluster_timeout_ = 3000000;
  uint16_t id_;
  uint16_t next_sequence_ = 1;
  bool allow_in_slow_start_ = false;
  bool start_from_estimate_ = true;
  bool probing_ = false;
};

class ProbeControllerSet : public ProbeControllerDelegate {
 public:
  // The path.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnProbingStarted(int64_t rate) = 0;
    virtual void OnProbingStopped() = 0;
    virtual void OnProbeEstimate(int64_t figure) = 0;
    virtual void OnProbeDestroyed(ProbeController* controller) = 0;
  };

  static constexpr int64_t kDefaultWindow = 30000000;

  ProbeControllerSet(Delegate* delegate, const TransportClock& clock, RandomSource* random,
                     const ProbeSendAlgorithm* send_algorithm, const PathStats* stats);
  ~ProbeControllerSet() override;

  ProbeController* CreateProbeController();
  void DestroyProbeController(ProbeController* controller);
  void SetSendAlgorithm(const ProbeSendAlgorithm* algorithm);
  void SetClusterTimeout(int64_t timeout);
  void OnTick(int64_t now);
  void OnRetransmittablePacketSent(int64_t now, PacketNumber n, uint32_t bytes);
  void OnPacketAcked(int64_t now, PacketNumber n, uint32_t bytes, int64_t send_time, int64_t receive_time,
                     bool in_flight);

  // ProbeControllerDelegate
  void OnProbingActive(ProbeController* controller, int64_t rate) override;
  void OnProbingInactive(ProbeController* controller) override;
  void OnProbeEstimate(int64_t figure) override;
  void OnWindowChanged(ProbeController* controller, int64_t old_window, int64_t new_window) override;

  int64_t probe_rate() const { return probe_rate_; }
  int64_t window() const { return window_; }
  size_t size() const { return controllers_.size(); }
  const ProbeBandwidthEstimator& estimator() const { return estimator_; }

 private:
  void RecomputeRate();
  void RecomputeWindow();

  Delegate* delegate_;
  const TransportClock& clock_;
  RandomSource* random_;
  const ProbeSendAlgorithm* send_algorithm_;
  const PathStats* stats_;
  std::vector<std::unique_ptr<ProbeController>> controllers_;
  std::vector<ProbeController*> active_;
  int64_t probe_rate_ = 0;
  int64_t window_ = kDefaultWindow;
  ProbeBandwidthEstimator estimator_;
  int64_t cluster_timeout_ = 3000000;
  uint16_t next_id_ = 1;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PROBE_CONTROLLER_H
