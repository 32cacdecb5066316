/*
 * Turns acknowledgements into a congestion window and a pacing rate. Each event with acknowledged
 * packets feeds the latest RTT to two windowed minimum filters, and the gap above the long-term
 * minimum is taken as queueing delay. That delay yields a target rate, whose comparison with the
 * current rate decides whether the window rises or falls. Outside slow-start growth, the direction
 * check runs before the step is computed, because it may change the velocity that scales the step.
 * The pacing rate is derived last, from the window just set.
 */
#include "nyt/congestion/copa_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nyt/base/debug_chart.h"
#include "nyt/base/logging.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {

namespace {

// Saturates because converting an out-of-range double to an integer is undefined. The negated
// comparison also catches NaN, which becomes the minimum.
int32_t CopaChartInt(double v) {
  if (!(v > -2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

}  // namespace

// The maximum window in bytes must be at least kMinWindow, since std::clamp is undefined with
// crossed bounds. The clamp establishes min <= window <= max, which the unsigned subtractions in
// OnCongestionEvent rely on not to wrap.
CopaSender::CopaSender(const RttStats* rtt_stats, const UnackedPacketMap* /*unacked_packets*/,
                       uint32_t initial_window_packets, uint32_t max_window_packets, RandomSource* /*random*/)
    : rtt_stats_(rtt_stats),
      congestion_window_(initial_window_packets * kSegmentSize),
      max_congestion_window_(max_window_packets * kSegmentSize) {
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

// Only the window gates sending here: the maximum value means blocked until bytes in flight drop,
// and 0 means send now. Packets without retransmittable data pass even when the window is full.
int64_t CopaSender::TimeUntilSend(int64_t /*now*/, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (has_retransmittable_data && bytes_in_flight >= congestion_window_) return std::numeric_limits<int64_t>::max();
  return 0;
}

// Bytes over microseconds become bit/s through the factor 8 * 1000000: 14600 bytes at an srtt of
// 50000 µs give 2336000 bit/s. Before the first RTT sample the result is zero.
Bandwidth CopaSender::BandwidthEstimate() const {
  const int64_t srtt = rtt_stats_->smoothed_rtt();
  if (srtt <= 0) return Bandwidth::Zero();
  return Bandwidth::FromBitsPerSecond(static_cast<int64_t>(congestion_window_) * 8000000 / srtt);
}

void CopaSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, int64_t event_time,
                                   std::span<const AckedPacket> acked, std::span<const LostPacket> /*lost*/) {
  // An event carrying only losses leaves the window, filters and pacing rate untouched.
  if (acked.empty()) return;
  const int64_t latest = rtt_stats_->latest_rtt();
  const int64_t srtt = rtt_stats_->smoothed_rtt();
  rtt_min_filter_.Update(latest, event_time);
  const int64_t rtt_min = rtt_min_filter_.GetBest();
  rtt_standing_filter_.set_window(use_standing_rtt_ ? srtt : srtt / 2);
  rtt_standing_filter_.Update(latest, event_time);
  const int64_t rtt_standing = rtt_standing_filter_.GetBest();
  // This return and the next keep the window and pacing rate as they were, although both filters
  // have already taken the sample.
  if (rtt_standing < rtt_min) {
    NYT_LOG(0) << "OnPacketAcked" << "delay negative, rttStanding=" << rtt_standing << " rttMin=" << rtt_min;
    return;
  }
  // The standing RTT divides the window below, so zero must not get past here.
  if (rtt_standing == 0) {
    NYT_LOG(0) << "OnPacketAcked" << "rttStandingMicroSec zero, lrtt = " << latest / 1000
               << " rttMin=" << rtt_min / 1000;
    return;
  }
  const int64_t delay = (use_standing_rtt_ ? rtt_standing : latest) - rtt_min;
  NYT_LOG(0) << "OnPacketAcked" << " estimated queuing delay microsec =" << delay;
  bool increase = true;
  double target_rate = 0;
  double current_rate = 0;
  // Up to 4000 µs of delay the window always grows and both rates stay 0, also in the chart. Above
  // it both are in bytes/s: with delta 0.5, a 10000 µs delay gives a target of 292000, and a
  // 14600-byte window over 50000 µs gives a current rate of 292000. A tie counts as increase.
  if (delay > 4000) {
    target_rate = 1460000000.0 / (delta_ * static_cast<double>(delay));
    current_rate = static_cast<double>(congestion_window_) * 1000000.0 / static_cast<double>(rtt_standing);
    NYT_LOG(0) << "OnPacketAcked" << " estimated target rate=" << target_rate << " current rate=" << current_rate;
    increase = target_rate >= current_rate;
  }
  int64_t change = 0;
  if (is_slow_start_ && increase) {
    // Zero means no doubling period has begun, so the first event only starts the clock. Until
    // more than one srtt has passed, further events leave the window alone.
    if (last_doubling_time_ == 0) {
      last_doubling_time_ = event_time;
    } else if (event_time - last_doubling_time_ > srtt) {
      NYT_LOG(0) << "OnPacketAcked" << " doubling cwnd per RTT from=" << congestion_window_ << " due to slow start";
      const uint32_t add = std::min(congestion_window_, max_congestion_window_ - congestion_window_);
      congestion_window_ += add;
      change = add;
      last_doubling_time_ = event_time;
    }
  } else {
    CheckAndUpdateDirection(event_time);
    // In doubles: packets x velocity x 1460² leaves 64 bits for large acks.
    const double product = static_cast<double>(acked.size()) * static_cast<double>(velocity_) * 2131600.0;
    // Two acknowledged packets at velocity 1 with a 14600-byte window and delta 0.5 give 4263200 /
    // 7300 = 584 bytes. A larger window therefore takes smaller steps.
    const double raw = product / (static_cast<double>(congestion_window_) * delta_);
    const uint32_t step = raw >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(raw);
    if (increase) {
      // The step was computed with the old velocity, so a reset here slows only later events. At
      // velocity 1 there is nothing to reset, and the periodic check picks up the new direction.
      if (direction_ != kUp && velocity_ >= 2) ChangeDirection(kUp, event_time);
      NYT_LOG(0) << "OnPacketAcked" << " increasing cwnd from=" << congestion_window_ << " by " << step;
      const uint32_t add = std::min(step, max_congestion_window_ - congestion_window_);
      congestion_window_ += add;
      change = add;
    } else {
      if (direction_ != kDown && velocity_ >= 2) ChangeDirection(kDown, event_time);
      NYT_LOG(0) << "OnPacketAcked" << " decreasing cwnd from=" << congestion_window_ << " by " << step
                 << ", min_congestion_window_: " << min_congestion_window_;
      // Nothing in this class sets the flag again, so slow start happens once per sender.
      is_slow_start_ = false;
      const uint32_t sub = std::min(step, congestion_window_ - min_congestion_window_);
      congestion_window_ -= sub;
      change = -static_cast<int64_t>(sub);
    }
  }
  const int64_t estimate = BandwidthEstimate().ToBitsPerSecond();
  // Paces at twice the window per srtt, so the 2336000 bit/s above becomes 4672000. An estimate
  // too large to double without overflow gives 0.
  pacing_rate_ = Bandwidth::FromBitsPerSecond(estimate > std::numeric_limits<int64_t>::max() / 2 ? 0 : 2 * estimate);

  if (IsDebugChartEnabled.load(std::memory_order_relaxed) != 0 && NytShouldLog(1)) {
    DebugChart chart;
    chart.key = "copa";
    chart.tick = event_time;
    DebugChartValues values;
    values.push_back({"this", static_cast<int32_t>(reinterpret_cast<uintptr_t>(this))});
    values.push_back({"cwin", CopaChartInt(congestion_window_)});
    values.push_back({"pacing rate", CopaChartInt(static_cast<double>(pacing_rate_.ToKBitsPerSecond()))});
    values.push_back({"is slow start", is_slow_start_ ? 1 : 0});
    values.push_back({"increaseCwnd", increase ? 1 : 0});
    // Target and current rate are charted in thousands of bytes per second, unlike the pacing
    // rate, which is in kbit/s.
    values.push_back({"targetRate", CopaChartInt(target_rate / 1000)});
    values.push_back({"currentRate", CopaChartInt(current_rate / 1000)});
    values.push_back({"velocity direction", direction_});
    values.push_back({"velocity", CopaChartInt(static_cast<double>(velocity_))});
    values.push_back({"delayInMicroSec", CopaChartInt(static_cast<double>(delay))});
    values.push_back({"rttMinInMicroSec", CopaChartInt(static_cast<double>(rtt_min))});
    values.push_back({"rttStandingInMicroSec", CopaChartInt(static_cast<double>(rtt_standing))});
    values.push_back({"srtt", CopaChartInt(static_cast<double>(srtt))});
    values.push_back({"lrtt", CopaChartInt(static_cast<double>(latest))});
    values.push_back({"cwin_delta", CopaChartInt(static_cast<double>(change))});
    chart.AddSeries("copa", "copa", values);
    NYT_LOG(1) << chart;
  }
}

// Compares the window with a snapshot at least one srtt old. The first call only takes the
// snapshot, and calls within the srtt return without moving it, so the interval keeps running.
void CopaSender::CheckAndUpdateDirection(int64_t now) {
  if (recorded_time_ > 0) {
    const int64_t srtt = rtt_stats_->smoothed_rtt();
    NYT_LOG(0) << "CheckAndUpdateDirection" << " elapsed time for direction update " << (now - recorded_time_) / 1000
               << ", srtt " << srtt / 1000;
    if (now - recorded_time_ < srtt) return;
    // An unchanged window counts as down.
    const Direction next = recorded_window_ < congestion_window_ ? kUp : kDown;
    if (next == direction_) {
      ++num_times_direction_same_;
      // By default, the check that sets a new direction leaves the count at 0, the third agreeing
      // check after it doubles the velocity to 2, and each further one doubles it again up to the
      // cap.
      if (num_times_direction_same_ >= (use_standing_rtt_ ? 4u : 3u)) {
        velocity_ = std::min(velocity_ * 2, kMaxVelocity);
      }
    } else {
      velocity_ = 1;
      num_times_direction_same_ = 0;
    }
    NYT_LOG(0) << "CheckAndUpdateDirection" << " updated direction from " << direction_ << " to " << next
               << " velocityState_.numTimesDirectionSame " << num_times_direction_same_ << " velocity " << velocity_;
    direction_ = next;
  }
  recorded_time_ = now;
  recorded_window_ = congestion_window_;
}

// Drops the built-up velocity at once on a reversal instead of waiting for the next periodic
// check. Callers invoke it before applying their step, so the new snapshot excludes that step and
// the next comparison counts it towards the new direction.
void CopaSender::ChangeDirection(Direction direction, int64_t now) {
  if (direction == direction_) return;
  NYT_LOG(0) << "ChangeDirection" << " Suddenly direction change to " << direction;
  direction_ = direction;
  velocity_ = 1;
  num_times_direction_same_ = 0;
  recorded_time_ = now;
  recorded_window_ = congestion_window_;
}

}  // namespace zorva::nyt
