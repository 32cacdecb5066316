// Generation 1's delay estimators over 20 ms buckets of relative arrival
// delay: the underrun optimizer (a tail quantile of the delays) and the
// reorder optimizer (the delay that minimises waiting plus the cost of
// packets arriving too late). No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DELAY_OPTIMIZERS_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DELAY_OPTIMIZERS_H

#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/modules/audio_coding/neteq-new/histogram.h"
#include "webrtc/modules/audio_coding/neteq-new/tick_timer.h"
#include "base/seq_ring.h"

namespace webrtc::neteq1 {

class UnderrunOptimizer {
 public:
  static constexpr int kBucketSizeMs = 20;
  static constexpr int kNumBuckets = 100;

  // `histogram_quantile` in Q30, `forget_factor` in Q15. The tick timer must
  // outlive the optimizer.
  UnderrunOptimizer(const TickTimer* tick_timer, int histogram_quantile, int forget_factor,
                    std::optional<int> start_forget_weight, std::optional<int> resample_interval_ms);

  void Update(int relative_delay_ms);
  void Reset();
  std::optional<int> GetOptimalDelayMs() const { return optimal_delay_ms_; }
  const Histogram& histogram() const { return histogram_; }

 private:
  const TickTimer* tick_timer_;
  Histogram histogram_;
  const int histogram_quantile_;
  const std::optional<int> resample_interval_ms_;
  // Restarted in place: a new interval allocates nothing.
  std::optional<TickTimer::Stopwatch> resample_stopwatch_;
  int max_delay_in_interval_ms_ = 0;
  std::optional<int> optimal_delay_ms_;
};

// The delay manager's quantile delay estimator is this optimizer; the name
// is kept for the callers that know it by that role.
using QuantileDelayEstimator = UnderrunOptimizer;

class ReorderOptimizer {
 public:
  static constexpr int kBucketSizeMs = 20;
  static constexpr int kNumBuckets = 100;

  ReorderOptimizer(int forget_factor, int ms_per_loss_percent, std::optional<int> start_forget_weight);

  void Update(int relative_delay_ms, bool reordered, int base_delay_ms);
  void Reset();
  std::optional<int> GetOptimalDelayMs() const { return optimal_delay_ms_; }

 private:
  int MinimizeCostFunction(int base_delay_ms) const;

  Histogram histogram_;
  const int ms_per_loss_percent_;
  std::optional<int> optimal_delay_ms_;
};

// The delay of each packet relative to the earliest-arriving packet of the
// last `max_history_ms` of RTP time, from arrival intervals against
// timestamp intervals.
class RelativeArrivalDelayTracker {
 public:
  RelativeArrivalDelayTracker(const TickTimer* tick_timer, int max_history_ms);

  // Empty for the first packet and for a rate of 0 or below.
  std::optional<int> Update(uint32_t timestamp, int sample_rate);
  void Reset();
  std::optional<uint32_t> newest_timestamp() const { return newest_timestamp_; }
  int last_iat_delay_ms() const { return last_iat_delay_ms_; }

 private:
  struct PacketDelay {
    int iat_delay_ms;
    uint32_t timestamp;
  };

  int last_iat_delay_ms_ = 0;
  const TickTimer* tick_timer_;
  const int max_history_ms_;
  ::zorva::base::SeqRing<PacketDelay> delay_history_;
  std::optional<uint32_t> newest_timestamp_;
  std::optional<uint32_t> last_timestamp_;
  // Restarted in place: a packet allocates nothing.
  std::optional<TickTimer::Stopwatch> packet_iat_stopwatch_;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DELAY_OPTIMIZERS_H
