// Generation 1's forgetting histogram: Q30 probabilities summing to exactly
// 1.0, a Q15 forgetting factor that grows towards its base value, either
// geometrically or, with a start forget weight, as if the first additions
// were averaged. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_HISTOGRAM_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_HISTOGRAM_H

#include <cstddef>
#include <optional>
#include <vector>

namespace webrtc::neteq1 {

class Histogram {
 public:
  Histogram(size_t num_buckets, int forget_factor, std::optional<double> start_forget_weight = std::nullopt);
  virtual ~Histogram();

  virtual void Reset();
  // An index outside the buckets is ignored.
  virtual void Add(int index);
  // The first bucket at which the mass above it is at most 1 - probability
  // (Q30).
  virtual int Quantile(int probability);
  virtual int NumBuckets() const { return static_cast<int>(buckets_.size()); }

  const std::vector<int>& buckets() const { return buckets_; }
  int forget_factor() const { return forget_factor_; }

 private:
  std::vector<int> buckets_;
  int forget_factor_ = 0;
  const int base_forget_factor_;
  int add_count_ = 0;
  const std::optional<double> start_forget_weight_;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_HISTOGRAM_H
