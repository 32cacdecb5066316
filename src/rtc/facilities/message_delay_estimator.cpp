/*
 * Each sample passed to updateEstimate first refreshes the size statistics, then is compared with
 * the delay that the fitted line predicts for its change in size. The deviation feeds the noise
 * statistics, and samples that are not outliers may also correct the line through the Kalman step.
 * getJitterEstimate combines both parts: the line's delay for a jump from the mean to the largest
 * size, plus a margin for noise. The order of samples matters, since each is measured against the
 * size before it.
 */
#include "rtc/facilities/message_delay_estimator.h"

#include <algorithm>
#include <cmath>

#include "base/log/log.h"
#include "webrtc/system_wrappers/clock.h"

namespace zorva::rtc {

void MessageIntervalWindow::add(uint64_t sample) {
  if (count_ == kCapacity) {
    // Once the window is full, next_ points at the oldest sample, which must leave the sum before
    // it is overwritten.
    sum_ -= samples_[next_];
  } else {
    ++count_;
  }
  samples_[next_] = sample;
  sum_ += sample;
  next_ = (next_ + 1) % kCapacity;
}

MessageDelayEstimator::MessageDelayEstimator(webrtc::Clock* clock, int32_t /*id1*/, int32_t /*id2*/)
    : clock_(clock) {
  base::log(base::kLogInfo, "enable_reduced_delay %d", 0);
  // The statistics have no initialisers in the class, so this call gives them their first values.
  reset();
}

// The sentinels matter: last_update_time_ of -1 means no interval yet, prev_frame_size_ of 0 means
// no size to compare with, and alpha_count_ of 1 gives the first noise sample full weight.
void MessageDelayEstimator::reset() {
  theta_[0] = 1.0 / (512e3 / 8.0);
  theta_[1] = 0.0;
  var_noise_ = 4.0;
  theta_cov_[0][0] = 1e-4;
  theta_cov_[0][1] = 0.0;
  theta_cov_[1][0] = 0.0;
  theta_cov_[1][1] = 1e2;
  q_cov_[0][0] = 2.5e-10;
  q_cov_[0][1] = 0.0;
  q_cov_[1][0] = 0.0;
  q_cov_[1][1] = 1e-10;
  avg_frame_size_ = 500.0;
  var_frame_size_ = 100.0;
  max_frame_size_ = 500.0;
  fs_sum_ = 0;
  fs_count_ = 0;
  last_update_time_ = -1;
  prev_estimate_ = -1.0;
  prev_frame_size_ = 0;
  avg_noise_ = 0.0;
  alpha_count_ = 1;
  filter_jitter_estimate_ = 0.0;
  startup_count_ = 0;
  interval_window_.clear();
}

void MessageDelayEstimator::updateEstimate(int64_t frameDelay, uint32_t frameSize, bool incomplete) {
  if (frameSize == 0) return;
  const double size = static_cast<double>(frameSize);

  // The mean size starts as the mean of the first five samples.
  if (fs_count_ <= 4) {
    fs_sum_ += frameSize;
    ++fs_count_;
  } else if (fs_count_ == 5) {
    // On the sixth sample this mean replaces what the filter below made of the initial 500; a
    // count of 6 then disables both branches.
    avg_frame_size_ = static_cast<double>(fs_sum_) / 5.0;
    fs_count_ = 6;
  }

  // An incomplete message's size says little when it is not above the mean.
  if (!incomplete || size > avg_frame_size_) {
    const double new_avg = kPhi * avg_frame_size_ + (1.0 - kPhi) * size;
    // A key-frame-like outlier must not drag the mean up.
    if (size < avg_frame_size_ + 2.0 * std::sqrt(var_frame_size_)) avg_frame_size_ = new_avg;
    // The variance takes in outliers that the mean refuses, which widens the gate. From mean 500
    // and variance 100, a size of 1000 is above the limit of 520, but the variance rises to about
    // 7154 and the next limit to about 669, so a lasting change of size gets through in the end.
    // The floor of 1 keeps the gate from closing.
    var_frame_size_ = std::max(
        kPhi * var_frame_size_ + (1.0 - kPhi) * (size - new_avg) * (size - new_avg), 1.0);
  }
  max_frame_size_ = std::max(kPsi * max_frame_size_, size);

  const uint32_t previous = prev_frame_size_;
  prev_frame_size_ = frameSize;
  // The first sample has no size change to fit, so it updates only the size statistics.
  if (previous == 0) return;
  const int32_t delta_fs = static_cast<int32_t>(frameSize - previous);

  // A delay sample far beyond the noise is bounded so that one hiccup cannot
  // blow up the statistics.
  const int64_t bound = std::lround(kTimeDeviationUpperBound * std::sqrt(var_noise_) + 0.5);
  frameDelay = std::clamp<int64_t>(frameDelay, -bound, bound);

  const double deviation = deviationFromExpectedDelay(frameDelay, delta_fs);
  const double outlier_limit = kNumStdDevDelayOutlier * std::sqrt(var_noise_);
  if (std::fabs(deviation) < outlier_limit ||
      size > avg_frame_size_ + kNumStdDevFrameSizeOutlier * std::sqrt(var_frame_size_)) {
    noiseEstimate(deviation, incomplete);
    // A large size drop is a message after a big one, whose delay the line
    // does not describe.
    if ((deviation >= 0.0 || !incomplete) && delta_fs > -0.25 * max_frame_size_) {
      // Runs after noiseEstimate, so the filter weighs this sample with the variance just updated.
      kalmanEstimate(static_cast<double>(frameDelay), delta_fs);
    }
  } else {
    // An outlier leaves the line alone and enters the noise clipped to the limit, so repeated
    // outliers can still raise the variance.
    noiseEstimate(deviation >= 0.0 ? outlier_limit : -outlier_limit, incomplete);
  }

  if (startup_count_ >= kStartupCount) {
    filter_jitter_estimate_ = calculateEstimate();
  } else {
    ++startup_count_;
  }
}

double MessageDelayEstimator::messageRate() const {
  const double mean = interval_window_.mean();
  // The zero-mean test avoids a division by zero when all held intervals are 0.
  if (interval_window_.count() == 0 || mean == 0.0) return 0.0;
  return std::min(200.0, 1000000.0 / mean);
}

double MessageDelayEstimator::rateScaleForTest() const {
  const double rate = messageRate();
  if (!kRateScaling || rate <= 0.0) return 1.0;
  // Mirrors noiseEstimate, which raises the count before it computes the scale; the two must
  // change together.
  const uint32_t next_count = std::min(alpha_count_ + 1, kAlphaCountMax);
  double scale = 30.0 / rate;
  if (next_count < 30) scale = (next_count * scale + (30 - next_count)) / 30.0;
  return scale;
}

void MessageDelayEstimator::noiseEstimate(double deviation, bool incomplete) {
  const int64_t now = clock_->TimeInMicroseconds();
  // The clock is monotonic; a step back counts as no time rather than ages.
  if (last_update_time_ != -1) interval_window_.add(static_cast<uint64_t>(std::max<int64_t>(now - last_update_time_, 0)));
  last_update_time_ = now;

  // Gives 0 for the first sample, 0.5 for the second and at most 0.9975 once the count reaches
  // 400, so early samples are averaged evenly and later ones fade exponentially.
  double alpha = static_cast<double>(alpha_count_ - 1) / static_cast<double>(alpha_count_);
  alpha_count_ = std::min(alpha_count_ + 1, kAlphaCountMax);
  const double rate = messageRate();
  if (kRateScaling && rate > 0.0) {
    // The weight is tuned for 30 messages per second; at other rates it is
    // scaled so that the memory spans the same time.
    double scale = 30.0 / rate;
    // Blends the scale in over the early counts: at count 10 and 60 messages per second, 0.5
    // becomes (5 + 20) / 30, about 0.83.
    if (alpha_count_ < 30) scale = (alpha_count_ * scale + (30 - alpha_count_)) / 30.0;
    alpha = std::pow(alpha, scale);
  }
  const double avg_noise = alpha * avg_noise_ + (1.0 - alpha) * deviation;
  const double var_noise =
      alpha * var_noise_ + (1.0 - alpha) * (deviation - avg_noise_) * (deviation - avg_noise_);
  // An incomplete message may raise the noise estimate but never lower it.
  if (!incomplete || var_noise > var_noise_) {
    avg_noise_ = avg_noise;
    var_noise_ = var_noise;
  }
  if (var_noise_ < 1.0) var_noise_ = 1.0;
}

void MessageDelayEstimator::kalmanEstimate(double frameDelay, int32_t deltaFS) {
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) theta_cov_[i][j] += q_cov_[i][j];
  }
  if (max_frame_size_ < 1.0) return;
  const double dfs = static_cast<double>(deltaFS);
  const double mh[2] = {theta_cov_[0][0] * dfs + theta_cov_[0][1], theta_cov_[1][0] * dfs + theta_cov_[1][1]};
  // Small size changes carry little information about the slope: the
  // measurement noise is raised for them.
  const double sigma = std::max(1.0, (300.0 * std::exp(-std::fabs(dfs) / max_frame_size_) + 1.0) *
                                         std::sqrt(var_noise_));
  // The variance of the predicted delay plus the measurement noise; it divides the gains below,
  // hence the test for values near zero.
  const double hmh = dfs * mh[0] + mh[1] + sigma;
  if ((hmh < 1e-9 && hmh >= 0.0) || (hmh > -1e-9 && hmh <= 0.0)) return;
  const double k[2] = {mh[0] / hmh, mh[1] / hmh};
  const double residual = frameDelay - (dfs * theta_[0] + theta_[1]);
  theta_[0] += k[0] * residual;
  theta_[1] += k[1] * residual;
  theta_[0] = std::max(theta_[0], kThetaLow);
  // Row 0 is overwritten first, yet row 1 still needs its old values.
  const double t00 = theta_cov_[0][0];
  const double t01 = theta_cov_[0][1];
  theta_cov_[0][0] = (1.0 - k[0] * dfs) * t00 - k[0] * theta_cov_[1][0];
  theta_cov_[0][1] = (1.0 - k[0] * dfs) * t01 - k[0] * theta_cov_[1][1];
  theta_cov_[1][0] = (1.0 - k[1]) * theta_cov_[1][0] - k[1] * dfs * t00;
  theta_cov_[1][1] = (1.0 - k[1]) * theta_cov_[1][1] - k[1] * dfs * t01;
}

double MessageDelayEstimator::deviationFromExpectedDelay(int64_t frameDelay, int32_t deltaFS) const {
  return static_cast<double>(frameDelay) - (theta_[0] * static_cast<double>(deltaFS) + theta_[1]);
}

double MessageDelayEstimator::noiseThreshold() const {
  // The margin exceeds its floor of 1 only when the standard deviation is above about 13.3 ms; at
  // 20 ms it is 16.6.
  return std::max(kNoiseStdDevs * std::sqrt(var_noise_) - kNoiseStdDevOffset, 1.0);
}

double MessageDelayEstimator::calculateEstimate() {
  double value = theta_[0] * (max_frame_size_ - avg_frame_size_) + noiseThreshold();
  if (value < 1.0) value = prev_estimate_ > 0.01 ? prev_estimate_ : 1.0;
  value = std::min(value, 10000.0);
  prev_estimate_ = value;
  return value;
}

int32_t MessageDelayEstimator::getJitterEstimate() {
  // Right after reset() calculateEstimate gives 1, so jitter is 11 and the result lround(11.5) =
  // 12.
  const double jitter = std::max(filter_jitter_estimate_, calculateEstimate() + 10.0);
  return static_cast<int32_t>(std::lround(jitter + 0.5));
}

}  // namespace zorva::rtc
