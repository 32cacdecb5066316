// The probe clusters a controller waits to send and the one being sent: a
// cluster is a short burst at one bit rate, done after 30 ms worth of bytes
// and 30 packets, or after a second.
#ifndef ZP_NYT_NETWORK_PROBE_CLUSTER_QUEUE_H
#define ZP_NYT_NETWORK_PROBE_CLUSTER_QUEUE_H

#include <cstdint>
#include <deque>

namespace zorva::nyt {

struct ProbeCluster {
  int64_t bit_rate = 0;
  uint32_t id = 0;  // sequence in the low half, controller id in the high half
  uint32_t min_probes = 30;
  uint64_t min_bytes = 0;
  int64_t start_time = 0;
  uint32_t probes_sent = 0;
  uint64_t bytes_sent = 0;
  int64_t creation_time = 0;
  int64_t first_send_time = 0;  // 0: nothing sent yet
};

class ProbeClusterQueue {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnProbeActive(const ProbeCluster& cluster) = 0;
    virtual void OnProbeInactive(const ProbeCluster& cluster) = 0;
  };

  static constexpr int64_t kClusterDuration = 30000;
  static constexpr uint32_t kMinProbes = 30;
  static constexpr int64_t kMaxSendTime = 1000000;
  static constexpr int64_t kMaxAge = 10000000;

  explicit ProbeClusterQueue(Delegate* delegate) : delegate_(delegate) {}

  // A rate of 0 or the largest value adds nothing.
  void Add(int64_t bit_rate, int64_t duration, uint32_t min_probes, uint32_t id, int64_t now);
  void Activate(int64_t now);
  void OnPacketSent(int64_t now, uint64_t bytes);
  // Drops clusters queued more than 10 s ago.
  void Expire(int64_t now);
  void Clear();

  bool active() const { return active_; }
  bool empty() const { return clusters_.empty(); }
  const ProbeCluster* front() const { return clusters_.empty() ? nullptr : &clusters_.front(); }

 private:
  Delegate* delegate_;
  bool active_ = false;
  std::deque<ProbeCluster> clusters_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PROBE_CLUSTER_QUEUE_H
