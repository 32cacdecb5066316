/*
 * Keeps bucket probabilities that fade as new delays arrive. Add applies the current forget factor
 * and only then raises it, so the first addition after Reset uses 0.
 */
#include "webrtc/modules/audio_coding/neteq-new/histogram.h"

#include <algorithm>
#include <cstdint>

#include "webrtc/modules/audio_coding/neteq/q30_histogram.h"

namespace webrtc::neteq1 {

Histogram::Histogram(size_t num_buckets, int forget_factor, std::optional<double> start_forget_weight)
    : buckets_(num_buckets, 0), base_forget_factor_(forget_factor), start_forget_weight_(start_forget_weight) {
  Reset();
}

Histogram::~Histogram() = default;

void Histogram::Reset() {
  neteq_shared::ResetQ30Histogram(buckets_);
  forget_factor_ = 0;
  add_count_ = 0;
}

void Histogram::Add(int index) {
  if (index < 0 || static_cast<size_t>(index) >= buckets_.size()) return;
  neteq_shared::AddToQ30Histogram(buckets_, static_cast<size_t>(index), forget_factor_);
  ++add_count_;
  if (start_forget_weight_) {
    if (forget_factor_ != base_forget_factor_) {
      // With a weight of 2 the factor after one, two and three additions is 0, 10922 and 16384;
      // once it meets the base value it stays there.
      const double f = (1 - *start_forget_weight_ / (add_count_ + 1)) * 32768;
      forget_factor_ = static_cast<int>(std::clamp<double>(f, 0, base_forget_factor_));
    }
  } else {
    // Adding 3 rounds the quarter step up, so the factor reaches the base instead of stalling just
    // below it.
    forget_factor_ += (base_forget_factor_ - forget_factor_ + 3) >> 2;
  }
}

int Histogram::Quantile(int probability) {
  constexpr int64_t kOne = int64_t{1} << 30;
  int64_t above = kOne - buckets_[0];
  size_t index = 0;
  // For 0.97 and shares of 0.90, 0.05 and 0.04, the mass above is 0.10, 0.05, then 0.01, so the
  // result is bucket 2.
  while (above > kOne - probability && index + 1 < buckets_.size()) {
    ++index;
    above -= buckets_[index];
  }
  return static_cast<int>(index);
}

}  // namespace webrtc::neteq1
