// Judges, once a second, whether a path's losses look like congestion
// (they come with rising delay, jitter and bursts) or like random loss.
#ifndef ZP_NYT_NETWORK_LOSS_DIFFERENTIATION_ALGORITHM_H
#define ZP_NYT_NETWORK_LOSS_DIFFERENTIATION_ALGORITHM_H

#include <cstdint>

namespace zorva::nyt {

struct PathStats;
class RttStats;

class LossDifferentiation {
 public:
  // One classification's inputs: loss and burst ratio (fractions), smoothed
  // RTT and jitter (ms), bursts of the most frequent length, settled
  // packets, average sent rate (kbit/s) and whether a policer is active.
  struct Inputs {
    double loss = 0;
    double burst_loss = 0;
    double smoothed_rtt_ms = 0;
    double jitter_ms = 0;
    uint32_t frequent_bursts = 0;
    uint64_t packets = 0;
    int64_t rate_kbps = 0;
    bool policing = false;
  };

  static constexpr int64_t kRunInterval = 1000000;

  void set_enabled(bool on) { enabled_ = on; }
  // `percent`: the largest smoothed loss still taken for random loss.
  void set_max_random_loss_rate(double rate) { max_random_loss_rate_ = rate; }

  // From the path's periodic work.
  void OnTick(int64_t now, const PathStats& stats, const RttStats& rtt);
  // One decision; updates the minima and histories.
  void Classify(const Inputs& in);

  bool LikelyCongestionLoss() const;
  bool LikelyRandomLoss() const;
  // 1 congestion loss likely, 2 random loss likely, 0 neither.
  uint8_t Classification() const;
  // 1 neither a random loss likely nor the last decision random, 2 both.
  uint8_t RandomLossVerdict() const;
  double jitter_divergence() const { return jitter_divergence_; }
  double smoothed_loss() const { return smoothed_loss_; }
  bool last_congestion() const { return (congestion_history_ & 1) != 0; }
  bool last_random() const { return (random_history_ & 1) != 0; }

 private:
  bool enabled_ = true;
  int64_t stable_since_ = 0;
  double previous_loss_ = 0;
  double smoothed_loss_ = 0;
  double max_random_loss_rate_ = 0.8;
  double min_smoothed_rtt_ms_ = -1.0;
  double min_jitter_ms_ = 1000000.0;
  double jitter_divergence_ = -1.0;
  int64_t last_run_ = 0;
  uint32_t congestion_history_ = 0;
  uint32_t random_history_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_LOSS_DIFFERENTIATION_ALGORITHM_H
