// The jitter estimate of a message stream synchronised with media.
//
// The arrival delay of a message relative to the previous one is modelled as
// a line in the change of payload size (slope ms/byte, offset ms), tracked by
// a two-state Kalman filter; what the line does not explain is random jitter,
// tracked as an exponentially weighted mean and variance whose weight adapts
// to the message rate. The estimate is what the receiver should wait for.
//
// No lock: one queue owns it (the data channel's main queue).
#ifndef ZP_RTC_FACILITIES_MESSAGE_DELAY_ESTIMATOR_H
#define ZP_RTC_FACILITIES_MESSAGE_DELAY_ESTIMATOR_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace webrtc {
class Clock;
}

namespace zorva::rtc {

// The last 30 intervals between noise updates (µs), with their running sum.
class MessageIntervalWindow {
 public:
  static constexpr size_t kCapacity = 30;
  void add(uint64_t sample);
  size_t count() const { return count_; }
  // 0 when empty.
  double mean() const { return count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_); }
  void clear() { count_ = next_ = 0, sum_ = 0; }

 private:
  std::array<uint64_t, kCapacity> samples_{};
  size_t count_ = 0;
  size_t next_ = 0;
  uint64_t sum_ = 0;
};

class MessageDelayEstimator {
 public:
  // `clock` (microseconds are read) must outlive the estimator. The two ids
  // name the stream for whoever logs; they change nothing.
  MessageDelayEstimator(webrtc::Clock* clock, int32_t id1, int32_t id2);
  virtual ~MessageDelayEstimator() = default;
  MessageDelayEstimator(const MessageDelayEstimator&) = delete;
  MessageDelayEstimator& operator=(const MessageDelayEstimator&) = delete;

  // The wait (ms) that covers the stream's jitter: at least 12. Every call
  // recomputes the estimate and remembers it.
  virtual int32_t getJitterEstimate();

  // One sample: `frameDelay` ms beyond the sender's spacing for a message of
  // `frameSize` payload bytes. A size of 0 is ignored.
  void updateEstimate(int64_t frameDelay, uint32_t frameSize, bool incomplete);
  // Every statistic back to its start; the clock stays.
  void reset();

  // The message rate (per second) seen by the noise updates; 0 unknown.
  double messageRate() const;

  // Read-only views for tests.
  double slopeForTest() const { return theta_[0]; }
  double offsetForTest() const { return theta_[1]; }
  double varNoiseForTest() const { return var_noise_; }
  double avgNoiseForTest() const { return avg_noise_; }
  double avgFrameSizeForTest() const { return avg_frame_size_; }
  double varFrameSizeForTest() const { return var_frame_size_; }
  double maxFrameSizeForTest() const { return max_frame_size_; }
  uint32_t fsCountForTest() const { return fs_count_; }
  uint32_t alphaCountForTest() const { return alpha_count_; }
  uint32_t startupCountForTest() const { return startup_count_; }
  // The weight exponent the next noise update would use; 1 when the rate
  // is unknown.
  double rateScaleForTest() const;

 private:
  void noiseEstimate(double deviation, bool incomplete);
  void kalmanEstimate(double frameDelay, int32_t deltaFS);
  double deviationFromExpectedDelay(int64_t frameDelay, int32_t deltaFS) const;
  double noiseThreshold() const;
  double calculateEstimate();

  // Fixed after construction.
  webrtc::Clock* const clock_;
  static constexpr double kPhi = 0.97;
  static constexpr double kPsi = 0.9999;
  static constexpr uint32_t kAlphaCountMax = 400;
  static constexpr double kThetaLow = 0.000001;
  static constexpr uint32_t kNumStdDevDelayOutlier = 15;
  static constexpr uint32_t kNumStdDevFrameSizeOutlier = 3;
  static constexpr double kNoiseStdDevs = 2.33;
  static constexpr double kNoiseStdDevOffset = 30.0;
  static constexpr double kTimeDeviationUpperBound = 3.5;
  static constexpr uint32_t kStartupCount = 30;
  static constexpr bool kRateScaling = true;

  // Reset by reset().
  double theta_[2];
  double var_noise_;
  double theta_cov_[2][2];
  double q_cov_[2][2];
  double avg_frame_size_;
  double var_frame_size_;
  double max_frame_size_;
  uint32_t fs_sum_;
  uint32_t fs_count_;
  int64_t last_update_time_;
  double prev_estimate_;
  uint32_t prev_frame_size_;
  double avg_noise_;
  uint32_t alpha_count_;
  double filter_jitter_estimate_;
  uint32_t startup_count_;
  MessageIntervalWindow interval_window_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_FACILITIES_MESSAGE_DELAY_ESTIMATOR_H
