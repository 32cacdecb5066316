/*
 * Turns packet timing into two delay proposals in ms. The tracker compares each packet's arrival
 * interval with its timestamp interval and sums the differences into a relative delay; the two
 * optimizers sort delays into histograms with 20 ms buckets. One reads a quantile, the other
 * weighs waiting against loss, and both return the upper edge of the bucket they pick. Their
 * results stay empty until an Update has computed one, and are empty again after Reset.
 */
#include "webrtc/modules/audio_coding/neteq-new/delay_optimizers.h"

#include <algorithm>
#include <limits>

#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq1 {

UnderrunOptimizer::UnderrunOptimizer(const TickTimer* tick_timer, int histogram_quantile, int forget_factor,
                                     std::optional<int> start_forget_weight,
                                     std::optional<int> resample_interval_ms)
    : tick_timer_(tick_timer),
      histogram_(kNumBuckets, forget_factor,
                 start_forget_weight ? std::optional<double>(*start_forget_weight) : std::nullopt),
      histogram_quantile_(histogram_quantile),
      resample_interval_ms_(resample_interval_ms) {}

void UnderrunOptimizer::Update(int relative_delay_ms) {
  int value = relative_delay_ms;
  if (resample_interval_ms_) {
    if (!resample_stopwatch_) resample_stopwatch_.emplace(*tick_timer_);
    // The interval ends at the first packet that comes after it has passed, not by a timer; until
    // then a delay only feeds the maximum and the result stays as it was. The lower bound of 0
    // keeps a negative setting from becoming a huge unsigned one.
    if (resample_stopwatch_->ElapsedMs() <= static_cast<uint64_t>(std::max(*resample_interval_ms_, 0))) {
      max_delay_in_interval_ms_ = std::max(max_delay_in_interval_ms_, relative_delay_ms);
      return;
    }
    resample_stopwatch_.emplace(*tick_timer_);
    // The maximum covers the interval just ended; the current packet opens the next one and is
    // counted there.
    value = max_delay_in_interval_ms_;
    max_delay_in_interval_ms_ = std::max(0, relative_delay_ms);
  }
  const int index = value / kBucketSizeMs;
  // 45 ms falls in bucket 2, whose upper edge is 60 ms. Delays from 2000 ms up are not added, yet
  // the quantile is still read.
  if (index < histogram_.NumBuckets()) histogram_.Add(index);
  optimal_delay_ms_ = (histogram_.Quantile(histogram_quantile_) + 1) * kBucketSizeMs;
}

void UnderrunOptimizer::Reset() {
  histogram_.Reset();
  resample_stopwatch_.reset();
  max_delay_in_interval_ms_ = 0;
  optimal_delay_ms_.reset();
}

ReorderOptimizer::ReorderOptimizer(int forget_factor, int ms_per_loss_percent,
                                   std::optional<int> start_forget_weight)
    : histogram_(kNumBuckets, forget_factor,
                 start_forget_weight ? std::optional<double>(*start_forget_weight) : std::nullopt),
      ms_per_loss_percent_(ms_per_loss_percent) {}

void ReorderOptimizer::Update(int relative_delay_ms, bool reordered, int base_delay_ms) {
  // Packets in order count as bucket 0, so only reordering moves mass to higher buckets.
  const int index = reordered ? relative_delay_ms / kBucketSizeMs : 0;
  if (index < histogram_.NumBuckets()) histogram_.Add(index);
  optimal_delay_ms_ = (MinimizeCostFunction(base_delay_ms) + 1) * kBucketSizeMs;
}

int ReorderOptimizer::MinimizeCostFunction(int base_delay_ms) const {
  // Cost in Q30 ms: the delay added beyond the base, plus a loss priced at
  // ms_per_loss_percent per percent of packets later than the delay.
  const std::vector<int>& buckets = histogram_.buckets();
  int64_t loss_probability = int64_t{1} << 30;
  int64_t min_cost = std::numeric_limits<int64_t>::max();
  int best = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    // What remains is the share of packets later than bucket i. With a base of 40 ms and 20 ms per
    // percent, bucket 3 with 2 percent remaining costs 20 + 40 = 60 ms.
    loss_probability -= buckets[i];
    const int64_t delay_ms =
        std::max<int64_t>(0, static_cast<int64_t>(i) * kBucketSizeMs - base_delay_ms);
    const int64_t cost = (delay_ms << 30) + int64_t{100} * ms_per_loss_percent_ * loss_probability;
    if (cost < min_cost) {
      min_cost = cost;
      best = static_cast<int>(i);
    }
    // With no loss left, a later bucket can only cost as much or more.
    if (loss_probability <= 0) break;
  }
  return best;
}

void ReorderOptimizer::Reset() {
  histogram_.Reset();
  optimal_delay_ms_.reset();
}

RelativeArrivalDelayTracker::RelativeArrivalDelayTracker(const TickTimer* tick_timer, int max_history_ms)
    : tick_timer_(tick_timer), max_history_ms_(max_history_ms) {}

std::optional<int> RelativeArrivalDelayTracker::Update(uint32_t timestamp, int sample_rate) {
  last_iat_delay_ms_ = 0;
  if (sample_rate <= 0) return std::nullopt;
  if (!last_timestamp_) {
    delay_history_.clear();
    packet_iat_stopwatch_.emplace(*tick_timer_);
    newest_timestamp_ = timestamp;
    last_timestamp_ = timestamp;
    return std::nullopt;
  }
  // The signed 32-bit difference survives timestamp wrap and goes negative for a reordered packet.
  // At 48000 Hz a step of 960 is 20 ms, so an arrival after 35 ms counts as 15 ms late.
  const int64_t expected_iat_ms =
      int64_t{1000} * static_cast<int32_t>(timestamp - *last_timestamp_) / sample_rate;
  const int64_t elapsed = static_cast<int64_t>(
      std::min<uint64_t>(packet_iat_stopwatch_->ElapsedMs(), std::numeric_limits<int32_t>::max()));
  const int iat_delay_ms = static_cast<int>(std::clamp<int64_t>(
      elapsed - expected_iat_ms, std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::max() / 2));
  last_iat_delay_ms_ = iat_delay_ms;
  delay_history_.push_back(PacketDelay{iat_delay_ms, timestamp});
  const int64_t max_history_samples = static_cast<int64_t>(max_history_ms_) * sample_rate / 1000;
  // Entries more than the history length older go. So do entries as far
  // ahead of a timestamp that went back: they belong to another timeline,
  // and kept they would pile up (and be summed per packet) until the new
  // timestamps overtook them, hours later.
  while (!delay_history_.empty()) {
    const int64_t age = static_cast<int32_t>(timestamp - delay_history_.front().timestamp);
    if (age <= max_history_samples && age >= -max_history_samples) break;
    delay_history_.pop_front();
  }
  int64_t relative_delay = 0;
  for (size_t i = 0; i < delay_history_.size(); ++i) {
    // Stopping at 0 in each step makes an early packet the new reference: differences of 10, -30
    // and 15 give 10, 0 and 15.
    relative_delay = std::clamp<int64_t>(relative_delay + delay_history_[i].iat_delay_ms, 0,
                                         std::numeric_limits<int>::max());
  }
  packet_iat_stopwatch_.emplace(*tick_timer_);
  last_timestamp_ = timestamp;
  // Moves only forward, while last_timestamp_ follows reordered packets too.
  if (!newest_timestamp_ || neteq_shared::IsNewerTimestamp(timestamp, *newest_timestamp_)) {
    newest_timestamp_ = timestamp;
  }
  return static_cast<int>(relative_delay);
}

void RelativeArrivalDelayTracker::Reset() {
  delay_history_.clear();
  packet_iat_stopwatch_.reset();
  newest_timestamp_.reset();
  last_timestamp_.reset();
}

}  // namespace webrtc::neteq1
