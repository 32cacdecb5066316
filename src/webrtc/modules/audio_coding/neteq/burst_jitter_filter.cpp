/*
 * Turns packet arrivals into a jitter value and, after bursts, into a limit that fades with time.
 * UpdateNetworkJitter queues jitter values, and UpdateOverUseHistory moves one from the queue into
 * a history held both by age and by value. CaculateTrend separately fits a slope to the jitter it
 * is given and records the peaks of that slope. CalcuateBurstLimitedJitter gives a limit only
 * while enough recent peaks are on record. SetSampleRate has to come first, as packets are ignored
 * without a rate.
 */
#include "webrtc/modules/audio_coding/neteq/burst_jitter_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common_audio/audio_util.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq0 {

namespace {

constexpr float kBurstSmoothing = 0.995f;
// The single-precision complement, 0.004999995.
constexpr float kBurstSmoothingRest = 1.0f - kBurstSmoothing;
constexpr size_t kBurstMinTrendSamples = 11;    // a slope needs more than this
constexpr int64_t kBurstTrendWindowMs = 4000;
constexpr size_t kBurstMinJitterSamples = 10;
constexpr int64_t kBurstJitterWindowMs = 1000;
constexpr size_t kBurstMaxOveruseRecords = 300;
constexpr int64_t kBurstMinPeakDistanceMs = 500;

int32_t burstSaturateInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

BurstJitterFilter::BurstJitterFilter(const Config& config) : config_(config) {
  RTC_LOG(Info, "BurstJitterFilter", " comb window:", config.control_window_ms,
          " platform:", config.control_platform_ms, " peak num:", config.peak_num_threshold,
          " trend:", config.trend_threshold, " span:", config.comb_window_second,
          " limit:", config.max_jitter_limit_ms, " quantile:", config.overuse_limited_quantile,
          " hieght:", config.peak_trend_increased_threshold);
  // After these two checks the window is at least 1 and the platform shorter than the window,
  // which keeps the divisor in CalcuateBurstLimitedJitter above zero. A window of 1000 with a
  // platform of 1500 ends up with a platform of 500.
  if (config_.control_window_ms < 2) config_.control_window_ms = 1;
  if (config_.control_platform_ms >= config_.control_window_ms) {
    config_.control_platform_ms = config_.control_window_ms / 2;
  }
  overuse_sorted_.reserve(kBurstMaxOveruseRecords + 1);
}

void BurstJitterFilter::SetSampleRate(int sample_rate_hz) {
  // Setting the same rate again must not lose the history; a real change must, since old
  // timestamps count in other units.
  if (sample_rate_hz == sample_rate_hz_) return;
  if (sample_rate_hz_ != 0) RTC_LOG(Info, " new hz:", sample_rate_hz);
  sample_rate_hz_ = sample_rate_hz;
  ResetFilter();
}

void BurstJitterFilter::UpdateNetworkJitter(int64_t now_ms, uint32_t timestamp) {
  if (sample_rate_hz_ <= 0) {
    RTC_LOG(Error, "BurstJitterFilter without sample rate");
    return;
  }
  int32_t delay = 0;
  // The first two packets are stored with delay 0; differences start with the third.
  if (jitter_samples_.size() >= 2) {
    const JitterSample& last = jitter_samples_.back();
    // A signed step, so that a reordered packet counts as early, not as
    // 2^32 samples late.
    const int64_t step = static_cast<int32_t>(timestamp - last.timestamp);
    // At 16000 Hz a timestamp step of 320 is 20 ms, so a packet that arrives 50 ms after the last
    // one has a delay of 30.
    delay = burstSaturateInt32((now_ms - last.arrival_ms) - step * 1000 / sample_rate_hz_);
  }
  jitter_samples_.push_back({now_ms, delay, timestamp});
  // Samples older than a second go, but the latest ten stay whatever their age, so sparse traffic
  // still has a history.
  while (jitter_samples_.size() > kBurstMinJitterSamples &&
         jitter_samples_.front().arrival_ms < now_ms - kBurstJitterWindowMs) {
    jitter_samples_.pop_front();
  }
  int64_t sum = 0;
  // The sum never drops below zero, so early packets cancel lateness but build up no credit:
  // delays 30, -50 and 20 give 30, 0 and 20.
  for (const JitterSample& s : jitter_samples_) sum = std::max<int64_t>(sum + s.delay_ms, 0);
  network_jitter_ = burstSaturateInt32(sum);

  if (!jitter_window_max_.empty() && jitter_window_max_.back() < network_jitter_) {
    jitter_window_max_.pop_back();
  }
  while (jitter_window_max_.size() > jitter_samples_.size()) jitter_window_max_.pop_front();
  jitter_window_max_.push_back(network_jitter_);
}

void BurstJitterFilter::PopTrendSample() {
  // The running sums must always match the queue, so the sample is subtracted before it is
  // dropped.
  sum_x_ -= trend_samples_.front().x;
  sum_y_ -= trend_samples_.front().y;
  trend_samples_.pop_front();
}

float BurstJitterFilter::CaculateTrend(int64_t now_ms, int jitter_ms) {
  ++trend_call_count_;
  // Times are kept relative to the first call, small enough for a float to hold them with
  // millisecond detail.
  if (trend_call_count_ == 1) trend_start_ms_ = now_ms;
  float trend = last_trend_;
  // Only every second call takes a sample and refits the slope; the calls between reuse the last
  // slope but still run the smoothing and the peak test.
  const bool odd = (trend_call_count_ % 2) != 0;
  if (odd) {
    smoothed_jitter_ = kBurstSmoothing * smoothed_jitter_ + kBurstSmoothingRest * static_cast<float>(jitter_ms);
    const TrendSample sample{static_cast<float>(now_ms - trend_start_ms_), smoothed_jitter_};
    trend_samples_.push_back(sample);
    sum_x_ += sample.x;
    sum_y_ += sample.y;
  }
  // At most one sample is added per call, so removing one is enough to keep the count within
  // kMaxTrendSamples when the regression arrays are filled.
  if (trend_samples_.size() > kMaxTrendSamples) {
    PopTrendSample();
  } else if (!trend_samples_.empty() &&
             static_cast<double>(now_ms - trend_start_ms_) >
                 static_cast<double>(trend_samples_.front().x) + kBurstTrendWindowMs) {
    PopTrendSample();
  }
  const size_t n = trend_samples_.size();
  if (n > kBurstMinTrendSamples && odd) {
    // Least-squares line: with both means removed, the slope is the sum of x * y over the sum of x
    // * x. Jitter that grows 1 ms every 100 ms gives 0.01.
    const double mean_x = sum_x_ / static_cast<double>(n);
    const double mean_y = sum_y_ / static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
      regression_x_[i] = static_cast<float>(trend_samples_[i].x - mean_x);
      regression_y_[i] = static_cast<float>(trend_samples_[i].y - mean_y);
    }
    float numerator = 0;
    float denominator = 0;
    DotProduct(regression_x_, regression_y_, &numerator, n);
    DotProduct(regression_x_, regression_x_, &denominator, n);
    // The denominator is 0 when all samples carry the same time, where no slope exists.
    trend = denominator == 0 ? 1e-7f : numerator / denominator;
  }
  smoothed_trend_ = smoothed_trend_ * static_cast<double>(kBurstSmoothing) +
                    static_cast<double>(kBurstSmoothingRest * trend);

  // A peak is the first fall after a rise of more calls than there are samples, high enough above
  // the start of the rise and over 500 ms after the previous peak. The test must run before the
  // block below, which clears the count and the start value on a fall.
  if (n > kBurstMinTrendSamples && smoothed_trend_ < prev_smoothed_trend_ &&
      static_cast<int64_t>(n) < nondecrease_count_ &&
      smoothed_trend_ > begin_trend_value_ + config_.peak_trend_increased_threshold &&
      now_ms > last_peak_ms_ + kBurstMinPeakDistanceMs) {
    peak_times_.push_back(now_ms);
    ++peak_count_;
    last_peak_ms_ = now_ms;
  }
  if (!peak_times_.empty() &&
      peak_times_.front() + int64_t{1000} * config_.comb_window_second < now_ms) {
    peak_times_.pop_front();
  }
  if (smoothed_trend_ >= prev_smoothed_trend_) {
    ++nondecrease_count_;
    // A value below 1e-6 marks a rise whose start is not yet recorded; the 1e-7 set on a fall
    // restores that mark.
    if (std::fabs(begin_trend_value_) < 1e-6) begin_trend_value_ = smoothed_trend_;
  } else {
    begin_trend_value_ = 1e-7;
    nondecrease_count_ = 0;
  }
  RTC_LOG(Verbose, "CaculateTrend", " delay_hist_size: ", n, " smoothed_trend_:", smoothed_trend_,
          " last smoothed trend:", prev_smoothed_trend_,
          " trend diff:", smoothed_trend_ - prev_smoothed_trend_,
          " time diff:", now_ms - trend_start_ms_, " nondecrease_count:", nondecrease_count_,
          " begin_trend_value_:", begin_trend_value_);
  prev_smoothed_trend_ = smoothed_trend_;
  last_trend_ = trend;
  return trend;
}

void BurstJitterFilter::AddOveruse(int64_t now_ms, int32_t value) {
  // The running index tells records with equal values apart, so CheckLimitedOverUseHistory can
  // remove exactly the one that expired.
  const OveruseRecord record{now_ms, overuse_counter_++, value};
  overuse_history_.push_back(record);
  // Finds the place behind all equal values, which keeps the array sorted without sorting it
  // again.
  auto position = std::upper_bound(
      overuse_sorted_.begin(), overuse_sorted_.end(), value,
      [](int32_t v, const OveruseRecord& r) { return v < r.value; });
  overuse_sorted_.insert(position, record);
}

void BurstJitterFilter::UpdateOverUseHistory(int64_t now_ms) {
  if (jitter_samples_.size() < 2) return;
  // A new record voids the stored limit and restarts the fading, so the next limit is drawn from
  // the updated history.
  limited_active_ = false;
  limited_jitter_ = -1;
  overuse_start_ms_ = now_ms;
  int32_t value = 0;
  if (!jitter_window_max_.empty()) {
    value = jitter_window_max_.front();
    RTC_LOG(Verbose, " last jitter:", jitter_window_max_.back(), " best jitter:", value,
            " jitter size:", jitter_window_max_.size());
    jitter_window_max_.pop_front();
  } else {
    RTC_LOG(Verbose, " jitter his empty");
  }
  AddOveruse(now_ms, value);
  RTC_LOG(Verbose, " over_use_hist_sorted_:", overuse_sorted_.size(),
          " over_use_hist_:", overuse_history_.size());
  // Both containers must hold the same records; if their sizes differ, all history is dropped
  // rather than used half matched.
  if (overuse_sorted_.size() != overuse_history_.size()) {
    RTC_LOG(Error, " comb overuse sorted:", overuse_sorted_.size(),
            " overuse his:", overuse_history_.size());
    ResetFilter();
  }
}

void BurstJitterFilter::AddOveruseForTest(int64_t now_ms, int32_t value) {
  limited_active_ = false;
  limited_jitter_ = -1;
  overuse_start_ms_ = now_ms;
  AddOveruse(now_ms, value);
}

void BurstJitterFilter::CheckLimitedOverUseHistory(int64_t now_ms) {
  // Drops the oldest records while there are more than 300 or the front one is older than the
  // window. AddOveruse does not trim, so callers need this before they ask for a limit.
  while (!overuse_history_.empty() &&
         (overuse_history_.size() > kBurstMaxOveruseRecords ||
          now_ms - overuse_history_.front().time_ms > config_.control_window_ms)) {
    const int64_t index = overuse_history_.front().index;
    auto it = std::find_if(overuse_sorted_.begin(), overuse_sorted_.end(),
                           [index](const OveruseRecord& r) { return r.index == index; });
    if (it != overuse_sorted_.end()) overuse_sorted_.erase(it);
    overuse_history_.pop_front();
    RTC_LOG(Verbose, "CheckLimitedOverUseHistory");
  }
}

// Negative results are reasons for having no limit: -1 for no sample rate or too few peaks, -2 for
// fewer than five records, -3 for a rank out of range and -4 for no start time. Other results are
// milliseconds.
int BurstJitterFilter::CalcuateBurstLimitedJitter(int64_t now_ms) {
  if (sample_rate_hz_ <= 0) {
    RTC_LOG(Error, " comb error of sample rate: ", sample_rate_hz_);
    return -1;
  }
  if (static_cast<int64_t>(peak_times_.size()) < config_.peak_num_threshold) return -1;
  int64_t spread;
  // After a new record the first call computes the spread, the second computes and stores it, and
  // later ones reuse the stored value, so trimming the history no longer changes it.
  if (limited_jitter_ < 0 || !limited_active_) {
    const size_t n = overuse_sorted_.size();
    if (n < 5) return -2;
    // Counts down from the largest value: 20 records with a quantile of 0.75 give k = 5, so the
    // spread runs from the smallest value to sorted index 15. At least 1 keeps the index inside
    // the array.
    size_t k = static_cast<size_t>(std::max(
        1.0f, std::trunc((1.0f - config_.overuse_limited_quantile) * static_cast<float>(n))));
    if (k > n) return -3;
    if (overuse_start_ms_ < 0 || config_.control_window_ms == 0) return -4;
    spread = std::abs(static_cast<int64_t>(overuse_sorted_[n - k].value) - overuse_sorted_.front().value);
    if (limited_active_) limited_jitter_ = burstSaturateInt32(spread);
  } else {
    spread = limited_jitter_;
  }
  limited_active_ = true;
  const int64_t elapsed = now_ms - overuse_start_ms_;
  double factor = 1.0;
  // The limit holds through the platform and then falls in a straight line. With a window of 2000,
  // a platform of 1000 and 1500 ms elapsed the factor is 0.5, so a spread of 80 gives 40.
  if (elapsed > config_.control_platform_ms) {
    factor = 1.0 - static_cast<double>(elapsed - config_.control_platform_ms) /
                       static_cast<double>(config_.control_window_ms - config_.control_platform_ms);
  }
  // Past the window the factor would turn negative and be mistaken for an error code; the lower
  // bound keeps the result at 0 or above.
  factor = std::clamp(factor, 1e-5, 1.0);
  return burstSaturateInt32(static_cast<int64_t>(static_cast<double>(spread) * factor));
}

void BurstJitterFilter::ResetFilter() {
  RTC_LOG(Info, "ResetFilter");
  trend_samples_.clear();
  overuse_history_.clear();
  overuse_sorted_.clear();
  jitter_samples_.clear();
  sum_x_ = sum_y_ = 1e-7;
  smoothed_jitter_ = 1e-7f;
  // 1e-7 is below the 1e-6 mark in CaculateTrend, so the next rise records its own start.
  smoothed_trend_ = prev_smoothed_trend_ = begin_trend_value_ = 1e-7;
  last_trend_ = 1e-7f;
  trend_start_ms_ = -1;
  last_peak_ms_ = -1;
  nondecrease_count_ = 0;
  // A count of 0 makes the next CaculateTrend call set a new time origin.
  trend_call_count_ = 0;
}

}  // namespace webrtc::neteq0
