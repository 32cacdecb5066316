// The recovery timer of one path: a loss-time timer while the loss
// detection waits on a time threshold, else a probe timeout that backs off
// by 1.5 per consecutive timeout.
#ifndef ZP_NYT_NETWORK_RETRANSMISSION_MANAGER_H
#define ZP_NYT_NETWORK_RETRANSMISSION_MANAGER_H

#include <cstdint>
#include <memory>

#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

class LossTimeoutSource;
class RttStats;
class UnackedPacketMap;
struct PathStats;

enum RetransmissionMode : uint8_t { QUIESCENCE_MODE = 0, LOSS_MODE = 1, PTO_MODE = 2, TLP_MODE = 3 };
// The mode's name; empty for other values.
const char* RetransmissionModeText(uint8_t mode);

class RetransmissionManager {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnLossTimeout(int64_t now) = 0;
    virtual void OnRetransmissionTimeout(int64_t now, int64_t consecutive_count, int64_t probe_count) = 0;
    virtual void OnFirstTimeout(int64_t now) = 0;
    virtual std::unique_ptr<RepeatingTimer> CreateTimer() = 0;
    virtual void OnModeChanged(uint8_t old_mode, uint8_t new_mode) = 0;
  };

  // Every reference is borrowed and outlives the manager.
  RetransmissionManager(Delegate& delegate, const TransportClock& clock, const UnackedPacketMap& unacked,
                        const RttStats& rtt, bool enabled);

  // Must be set before the first mode update with bytes in flight.
  void SetLossAlgorithm(const LossTimeoutSource* loss) { loss_ = loss; }
  void SetPathStats(const PathStats* stats) { stats_ = stats; }
  void Start(int64_t now);
  void OnPacketSent(bool retransmittable, int64_t now);
  void OnAckReceived(int64_t now, bool new_data_acked);
  void OnLossDetectionUpdated(int64_t now) { UpdateMode(now); }
  int64_t GetRetransmissionDelay() const;
  void SetFirstTimeoutDeadline(int64_t deadline) { first_timeout_deadline_ = deadline; }
  // Migration restarts the back-off.
  void ResetBackoff() {
    consecutive_timeouts_ = 0;
    multiplier_ = 1.0f;
  }

  uint8_t mode() const { return mode_; }
  int64_t consecutive_timeouts() const { return consecutive_timeouts_; }
  float multiplier() const { return multiplier_; }
  int64_t deadline() const { return deadline_; }
  // The tick is running.
  bool has_timer() const { return timer_ != nullptr && !timer_->IsStopped(); }
  // The timer's tick, for hosts and tests that drive it.
  void OnTimerTick();

 private:
  void UpdateMode(int64_t now);
  void SetDeadline(int64_t now);
  void EnsureTimer();
  void OnTimeout();
  int64_t LossTimeout(int64_t now) const;

  Delegate& delegate_;
  const LossTimeoutSource* loss_ = nullptr;
  const TransportClock& clock_;
  const UnackedPacketMap& unacked_;
  const PathStats* stats_ = nullptr;
  std::unique_ptr<RepeatingTimer> timer_;
  int64_t last_arm_time_ = 0;
  int64_t deadline_ = 0;
  int64_t first_timeout_deadline_ = 0;
  const RttStats& rtt_;
  int64_t probe_count_ = 2;
  int64_t consecutive_timeouts_ = 0;
  float multiplier_ = 1.0f;
  uint8_t mode_ = QUIESCENCE_MODE;
  bool enabled_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_RETRANSMISSION_MANAGER_H
