// A distribution of integer samples (RTTs, delays in ms) that reports its
// minimum, maximum, mean and 80th, 90th and 95th percentiles, and the delay
// prediction models that turn a path's RTT and loss figures into an
// expected delivery delay.
//
// Up to 300 samples are kept exactly. From the 301st on (or at once when
// more are expected) samples are counted in fixed-width buckets between a
// lower and an upper bound; samples outside the buckets are kept exactly in
// two tail lists, so the extreme ranks stay exact.
#ifndef ZP_NYT_BASE_VALUE_DISTRIBUTION_H
#define ZP_NYT_BASE_VALUE_DISTRIBUTION_H

#include <cstdint>
#include <optional>
#include <vector>

namespace zorva::nyt {

class ValueDistribution {
 public:
  static constexpr uint32_t kMaxRawSamples = 300;

  struct Summary {
    int32_t max = 0;
    int32_t p95 = 0;
    int32_t p90 = 0;
    int32_t p80 = 0;
    int32_t min = 0;
    int32_t mean = 0;
    uint32_t count = 0;
  };

  // Buckets of `width` cover lower .. upper - 1; a width of 0 or less is
  // taken as 1. `expected_count` above 300 creates the buckets at once.
  ValueDistribution(int32_t lower, int32_t upper, int32_t width, uint32_t expected_count);

  void Add(int32_t v);
  // The sample of rank `i` (0 = smallest); inside the buckets, the mean of
  // the bucket that holds it. 0 for a rank beyond the samples.
  int32_t ValueAtRank(uint32_t i);
  // All zero without samples. Sorts the kept samples, so not const.
  Summary GetSummary();

  uint32_t count() const { return count_; }
  int64_t total() const { return total_; }
  bool bucketed() const { return !buckets_.empty(); }
  size_t bucket_count() const { return bucket_count_; }
  size_t raw_size() const { return raw_.size(); }
  size_t below_size() const { return below_.size(); }
  size_t above_size() const { return above_.size(); }

 private:
  struct Bucket {
    int64_t sum = 0;
    uint32_t count = 0;
  };

  void CreateBuckets();
  void AddToBuckets(int32_t v);
  void SortBelow();
  void SortAbove();

  uint32_t count_ = 0;
  int64_t total_ = 0;
  std::vector<int32_t> raw_;
  bool raw_sorted_ = true;
  std::vector<Bucket> buckets_;
  std::vector<int32_t> below_;
  bool below_sorted_ = true;
  std::vector<int32_t> above_;
  bool above_sorted_ = true;
  int32_t min_ = INT32_MAX;
  int32_t max_ = INT32_MIN;
  int32_t lower_;
  int32_t upper_;
  int32_t width_;
  size_t bucket_count_;
};

// What the delay prediction models read of a path's statistics.
struct DelayModelStats {
  float loss_rate = 0;                      // smoothed loss fraction
  std::optional<float> loss_rate_figure;    // the link's loss ratio, when known
  std::optional<int32_t> jitter_ms;
  std::optional<uint32_t> fixed_interval_ms;  // the path's fixed send interval
  uint8_t repeat_mode = 0;                  // 1: the first send is not a repeat
};

// Sends needed for at least one to arrive with probability `p` when each is
// lost with probability `q`: 1 for q = 0, at most 1001.
int32_t RepeatsForConfidence(double p, double q);
// µs; the largest value when nothing arrives (loss 1 or more).
int64_t PredictDelayByRepeats(int64_t rtt, const DelayModelStats& stats, double p);
int64_t PredictDelayFromBase(int64_t rtt, const DelayModelStats& stats, int64_t base, double p);
int64_t PredictDelayByLossRatio(int64_t rtt, const DelayModelStats& stats);

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_VALUE_DISTRIBUTION_H
