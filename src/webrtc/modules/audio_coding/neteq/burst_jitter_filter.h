// Generation 0's burst jitter filter: watches the network jitter for rising
// trends, remembers the jitter level each time a rising trend (an overuse)
// starts, and derives from that history a burst-limited jitter in ms that
// the delay manager uses as a floor for its target. Times are the delay
// manager's tick-timer milliseconds; no clock is read. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BURST_JITTER_FILTER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BURST_JITTER_FILTER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace webrtc::neteq0 {

class BurstJitterFilter {
 public:
  struct Config {
    bool enabled = false;
    int control_window_ms = 90000;
    int control_platform_ms = 60000;
    int peak_num_threshold = 2;
    float trend_threshold = 0.003f;
    int comb_window_second = 300;
    int max_jitter_limit_ms = 2000;
    float overuse_limited_quantile = 0.98f;
    float peak_trend_increased_threshold = 0.002f;
  };
  struct OveruseRecord {
    int64_t time_ms = 0;
    int64_t index = 0;
    int32_t value = 0;  // jitter, ms
  };
  struct JitterSample {
    int64_t arrival_ms = 0;
    int32_t delay_ms = 0;
    uint32_t timestamp = 0;
  };

  // A control window below 2 ms becomes 1 and a platform not below the
  // window half the window, so that the decay never divides by 0.
  explicit BurstJitterFilter(const Config& config);

  // A new rate resets the filter.
  void SetSampleRate(int sample_rate_hz);
  // One packet's arrival; needs a sample rate (an error log otherwise).
  void UpdateNetworkJitter(int64_t now_ms, uint32_t timestamp);
  int network_jitter() const { return network_jitter_; }
  // The slope of the smoothed jitter over the last seconds.
  float CaculateTrend(int64_t now_ms, int jitter_ms);
  float trend_threshold() const { return config_.trend_threshold; }
  // Records the start of a rising trend with the recent jitter maximum.
  void UpdateOverUseHistory(int64_t now_ms);
  // Drops records older than the control window or beyond 300.
  void CheckLimitedOverUseHistory(int64_t now_ms);
  // The burst-limited jitter in ms, decaying after the control platform;
  // -1 without a sample rate or before enough trend peaks, -2 with fewer
  // than 5 records, -3 / -4 for an unusable quantile or window.
  int CalcuateBurstLimitedJitter(int64_t now_ms);
  int max_jitter_limit_ms() const { return config_.max_jitter_limit_ms; }
  int64_t peak_count() const { return peak_count_; }
  // Clears the trend and overuse state; the peaks, the jitter window
  // maximum and the limited state stay.
  void ResetFilter();

  const Config& config() const { return config_; }
  size_t TrendSampleCountForTest() const { return trend_samples_.size(); }
  size_t OveruseCountForTest() const { return overuse_history_.size(); }
  size_t PeakTimesForTest() const { return peak_times_.size(); }
  size_t JitterSampleCountForTest() const { return jitter_samples_.size(); }
  int64_t OldestJitterArrivalForTest() const { return jitter_samples_.empty() ? -1 : jitter_samples_.front().arrival_ms; }
  // Inserts an overuse record with a chosen value, as UpdateOverUseHistory
  // would with that jitter maximum.
  void AddOveruseForTest(int64_t now_ms, int32_t value);

 private:
  struct TrendSample {
    float x;
    float y;
  };
  static constexpr size_t kMaxTrendSamples = 25;

  void PopTrendSample();
  void AddOveruse(int64_t now_ms, int32_t value);

  std::deque<TrendSample> trend_samples_;
  int64_t trend_start_ms_ = -1;
  float smoothed_jitter_ = 1e-7f;
  std::deque<OveruseRecord> overuse_history_;  // oldest first
  std::vector<OveruseRecord> overuse_sorted_;   // ascending by value, ties in arrival order
  int64_t overuse_counter_ = 0;
  std::deque<JitterSample> jitter_samples_;
  std::deque<int64_t> peak_times_;
  double smoothed_trend_ = 1e-7;
  double prev_smoothed_trend_ = 1e-7;
  int nondecrease_count_ = 0;
  double begin_trend_value_ = 1e-7;
  int64_t last_peak_ms_ = -1;
  int sample_rate_hz_ = 0;
  int64_t overuse_start_ms_ = -1;
  bool limited_active_ = false;
  int limited_jitter_ = -1;
  Config config_;
  int64_t peak_count_ = 0;
  float regression_x_[kMaxTrendSamples] = {};
  float regression_y_[kMaxTrendSamples] = {};
  double sum_x_ = 1e-7;
  double sum_y_ = 1e-7;
  int trend_call_count_ = 0;
  float last_trend_ = 1e-7f;
  int network_jitter_ = 0;
  std::deque<int> jitter_window_max_;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BURST_JITTER_FILTER_H
