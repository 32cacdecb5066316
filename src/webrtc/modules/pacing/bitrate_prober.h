// Turns a request to probe the link at a bitrate (a probe cluster) into a
// burst of packets sent at that rate, long enough for the receiver to
// measure. Probing starts only once a large enough packet is queued; the
// pacer asks when the next probe is due, how many bytes one round should
// carry, and reports what it sent. No lock of its own: the pacer's lock
// guards it. Times are engine milliseconds.
#ifndef ZP_WEBRTC_MODULES_PACING_BITRATE_PROBER_H
#define ZP_WEBRTC_MODULES_PACING_BITRATE_PROBER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "webrtc/api/transport/network_types.h"
#include "webrtc/rtc_base/event_log.h"

namespace webrtc {

// Logged for every new probe cluster.
class RtcEventProbeClusterCreated final : public RtcEvent {
 public:
  RtcEventProbeClusterCreated(int32_t id, int32_t bitrate_bps, int32_t min_probes,
                              int32_t min_bytes)
      : id_(id), bitrate_bps_(bitrate_bps), min_probes_(min_probes), min_bytes_(min_bytes) {}
  Type GetType() const override { return Type::kProbeClusterCreated; }
  bool IsConfigEvent() const override { return false; }
  std::unique_ptr<RtcEvent> Copy() const override;
  int32_t id() const { return id_; }
  int32_t bitrate_bps() const { return bitrate_bps_; }
  int32_t min_probes() const { return min_probes_; }
  int32_t min_bytes() const { return min_bytes_; }

 private:
  RtcEventProbeClusterCreated(const RtcEventProbeClusterCreated&) = default;
  const int32_t id_;
  const int32_t bitrate_bps_;
  const int32_t min_probes_;
  const int32_t min_bytes_;
};

class BitrateProber {
 public:
  enum class ProbingState : int32_t {
    kDisabled = 0,
    kInactive = 1,   // enabled, waiting for a cluster and a large enough packet
    kActive = 2,     // probing
    kSuspended = 3,  // every cluster done; a new one makes it kInactive
  };

  static constexpr int32_t kMinProbePacketsSent = 5;
  static constexpr int32_t kMinProbeDurationMs = 15;
  static constexpr int64_t kProbeClusterTimeoutMs = 5000;
  static constexpr int32_t kMinProbePacketSize = 200;
  static constexpr int64_t kMaxProbeDelayMs = 3;

  // `event_log` may be null; when set the caller keeps it alive for the
  // prober's life. Starts enabled (kInactive).
  explicit BitrateProber(RtcEventLog* event_log);

  void SetEnabled(bool enable);
  bool IsProbing() const { return probing_state_ == ProbingState::kActive; }
  ProbingState probing_state() const { return probing_state_; }

  // A packet of `packet_size` bytes was queued: with a cluster waiting, one
  // large enough starts probing at once.
  void OnIncomingPacket(size_t packet_size);
  // Queues a cluster at `bitrate_bps`, dropping clusters created more than
  // kProbeClusterTimeoutMs before `now_ms`. A bitrate of 0 or less is
  // refused (logged) and changes nothing.
  void CreateProbeCluster(int32_t bitrate_bps, int64_t now_ms);
  // Milliseconds until the next probe: 0 when due, -1 when not probing or
  // when the probe is already more than kMaxProbeDelayMs late (logged).
  int32_t TimeUntilNextProbe(int64_t now_ms);
  // The tag of the oldest cluster; a default (non-probe) tag when none.
  PacedPacketInfo CurrentCluster() const;
  // Bytes one probing round should carry: 2 ms at the oldest cluster's
  // rate; 0 when no cluster is queued.
  int32_t RecommendedMinProbeSize() const;
  // `bytes` went out for the oldest cluster at `now_ms`; a complete cluster
  // is removed, and with the last one probing is suspended.
  void ProbeSent(int64_t now_ms, size_t bytes);

 private:
  struct ProbeCluster {
    PacedPacketInfo pace_info;
    int32_t sent_probes = 0;
    int32_t sent_bytes = 0;
    int64_t time_created_ms = -1;
    int64_t time_started_ms = -1;
  };

  static int64_t GetNextProbeTime(const ProbeCluster& cluster);

  ProbingState probing_state_ = ProbingState::kDisabled;
  std::deque<ProbeCluster> clusters_;
  int64_t next_probe_time_ms_ = -1;
  int32_t next_cluster_id_ = 0;
  RtcEventLog* const event_log_;  // not owned, may be null
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_BITRATE_PROBER_H
