/*
 * Collects samples in two stages, an exact list and then fixed buckets, and answers rank queries
 * from the stage in use; an empty bucket vector marks the first. Add makes the switch, which is
 * not undone. Queries sort the kept lists on demand, guarded by flags that an append clears. The
 * free functions at the end keep no state and turn RTT and loss into delays in microseconds.
 */
#include "nyt/base/value_distribution.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorva::nyt {

ValueDistribution::ValueDistribution(int32_t lower, int32_t upper, int32_t width, uint32_t expected_count)
    : lower_(lower), upper_(upper), width_(width > 0 ? width : 1) {
  // 64-bit, since upper - lower can overflow int32_t. Bounds 0 and 100 with width 10 give 99 / 10
  // + 1 = 10 buckets; an empty range still gives one, so a created bucket vector is never empty.
  const int64_t span = std::max<int64_t>(static_cast<int64_t>(upper_) - lower_ - 1, 0);
  bucket_count_ = static_cast<size_t>(span / width_ + 1);
  if (expected_count > kMaxRawSamples) {
    CreateBuckets();
  } else {
    raw_.reserve(expected_count);
  }
}

void ValueDistribution::CreateBuckets() { buckets_.assign(bucket_count_, Bucket{}); }

void ValueDistribution::Add(int32_t v) {
  ++count_;
  total_ += v;
  if (buckets_.empty() && count_ <= kMaxRawSamples) {
    raw_.push_back(v);
    raw_sorted_ = false;
    return;
  }
  if (buckets_.empty()) {
    CreateBuckets();
    // The replay also sets min_ and max_, which the exact stage leaves alone. count_ and total_
    // already include these samples.
    for (int32_t r : raw_) AddToBuckets(r);
    raw_.clear();
    raw_sorted_ = true;
  }
  AddToBuckets(v);
}

void ValueDistribution::AddToBuckets(int32_t v) {
  min_ = std::min(min_, v);
  max_ = std::max(max_, v);
  // Tested before dividing: division truncates toward zero, so with lower 0 and width 10 a sample
  // of -5 would land in bucket 0.
  if (v < lower_) {
    below_.push_back(v);
    below_sorted_ = false;
    return;
  }
  const size_t index = static_cast<size_t>((static_cast<int64_t>(v) - lower_) / width_);
  if (index >= buckets_.size()) {
    above_.push_back(v);
    above_sorted_ = false;
    return;
  }
  buckets_[index].sum += v;
  ++buckets_[index].count;
}

void ValueDistribution::SortBelow() {
  if (!below_sorted_) std::sort(below_.begin(), below_.end());
  below_sorted_ = true;
}

void ValueDistribution::SortAbove() {
  if (!above_sorted_) std::sort(above_.begin(), above_.end());
  above_sorted_ = true;
}

int32_t ValueDistribution::ValueAtRank(uint32_t i) {
  if (count_ == 0 || i >= count_) return 0;
  if (buckets_.empty()) {
    if (!raw_sorted_) std::sort(raw_.begin(), raw_.end());
    raw_sorted_ = true;
    return raw_[i];
  }
  if (i == 0) return min_;
  if (i == count_ - 1) return max_;
  if (i < below_.size()) {
    SortBelow();
    return below_[i];
  }
  const uint32_t above_start = count_ - static_cast<uint32_t>(above_.size());
  if (i >= above_start) {
    SortAbove();
    return above_[i - above_start];
  }
  // The highest rank covered so far. With 2 samples below it starts at 1; a first bucket of 3
  // raises it to 4 and answers ranks 2 to 4.
  int64_t rank = static_cast<int64_t>(below_.size()) - 1;
  for (const Bucket& b : buckets_) {
    if (b.count == 0) continue;
    rank += b.count;
    if (rank >= i) {
      const float mean = static_cast<float>(static_cast<double>(b.sum) / b.count);
      return static_cast<int32_t>(mean);
    }
  }
  return 0;
}

ValueDistribution::Summary ValueDistribution::GetSummary() {
  Summary s;
  if (count_ == 0) return s;
  s.count = count_;
  s.mean = static_cast<int32_t>(total_ / count_);
  const double n = count_;
  // For 20 samples p95 is rank 18. The floor of 0 matters for one sample, where 0.95 - 1 is
  // negative.
  auto index = [n](double p) { return static_cast<uint32_t>(std::max(p * n - 1.0, 0.0)); };
  const uint32_t i95 = index(0.95), i90 = index(0.9), i80 = index(0.8);
  if (buckets_.empty()) {
    if (!raw_sorted_) std::sort(raw_.begin(), raw_.end());
    raw_sorted_ = true;
    s.max = raw_.back();
    s.min = raw_.front();
    s.p95 = raw_[i95];
    s.p90 = raw_[i90];
    s.p80 = raw_[i80];
    return s;
  }
  s.max = max_;
  s.min = min_;
  const uint32_t above_start = count_ - static_cast<uint32_t>(above_.size());
  if (!above_.empty() && i80 >= above_start) {
    SortAbove();
    s.p95 = above_[i95 - above_start];
    s.p90 = above_[i90 - above_start];
    s.p80 = above_[i80 - above_start];
    return s;
  }
  s.p95 = ValueAtRank(i95);
  s.p90 = ValueAtRank(i90);
  s.p80 = ValueAtRank(i80);
  return s;
}

// ---- delay prediction ----------------------------------------------------------

int32_t RepeatsForConfidence(double p, double q) {
  if (q == 0) return 1;
  // Solves q^c = 1 - p. For p = 0.9 and q = 0.5 that is 3.32, so 4 sends.
  double c = std::log(1 - p) / std::log(q);
  // A loss rate outside (0, 1) gives no finite count; such a rate is
  // turned away by the callers, and here it costs no undefined cast.
  if (!(c > 0)) c = 0;
  if (c > 1000) c = 1000;
  return static_cast<int32_t>(c + 1);
}

namespace {

uint32_t DelayModelInterval(int64_t rtt, const DelayModelStats& stats) {
  return stats.fixed_interval_ms ? *stats.fixed_interval_ms : static_cast<uint32_t>(rtt / 1000);
}

}  // namespace

int64_t PredictDelayByRepeats(int64_t rtt, const DelayModelStats& stats, double p) {
  // Written negated so that a NaN loss rate also ends here.
  if (!(stats.loss_rate < 1)) return std::numeric_limits<int64_t>::max();
  const uint32_t n = static_cast<uint32_t>(RepeatsForConfidence(p, stats.loss_rate));
  return static_cast<int64_t>(n * DelayModelInterval(rtt, stats)) * 1000;
}

int64_t PredictDelayFromBase(int64_t rtt, const DelayModelStats& stats, int64_t base, double p) {
  if (!(stats.loss_rate < 1)) return std::numeric_limits<int64_t>::max();
  const uint32_t n = static_cast<uint32_t>(RepeatsForConfidence(p, stats.loss_rate));
  // Mode 1 adds nothing to the base. Otherwise 4 sends at 50 ms add 150 ms.
  const uint32_t k = stats.repeat_mode == 1 ? 0 : n - 1;
  return (base / 1000 + static_cast<int64_t>(k * DelayModelInterval(rtt, stats))) * 1000;
}

int64_t PredictDelayByLossRatio(int64_t rtt, const DelayModelStats& stats) {
  const double q = stats.loss_rate_figure ? *stats.loss_rate_figure : stats.loss_rate;
  if (!(q < 1)) return std::numeric_limits<int64_t>::max();
  const double t = static_cast<double>(rtt) + (stats.jitter_ms ? *stats.jitter_ms * 1000.0 : 0.0);
  // q / (1 - q) is the mean number of losses before a success: rtt 100000 and q 0.5 without jitter
  // give 50000 + 100000.
  return rtt / 2 + std::llround(t * q / (1 - q));
}

}  // namespace zorva::nyt
