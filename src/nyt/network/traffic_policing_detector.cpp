/*
 * Turns acknowledgements into loss samples and looks for a policer's pattern in the last 30.
 * Update measures the bytes sent and acknowledged since a reference point, moves that point, and
 * stores a sample when at least 1% was lost. From the 31st sample on, Evaluate grades the newest
 * with Correlation and Regression and keeps running counts of the grades. Hold then turns the
 * detection time into the active flag.
 */
#include "nyt/network/traffic_policing_detector.h"

#include <algorithm>

#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {

void TrafficPolicingDetector::SetReferences(int64_t send_time, int64_t now, uint32_t sent, uint32_t acked) {
  ref_send_time_ = send_time;
  ref_ack_time_ = now;
  last_update_ = now;
  ref_sent_ = sent;
  ref_acked_ = acked;
}

bool TrafficPolicingDetector::Update(int64_t now, PacketNumber n, uint32_t acked, uint32_t delay_ms) {
  if (last_update_ <= 0) {
    last_update_ = now;
    return false;
  }
  if (now < last_update_ + kMinInterval) return false;
  if (acked == ref_acked_) {
    last_update_ = now;
    return false;
  }
  const UnackedSlot* slot = history_.Find(n);
  if (slot == nullptr) return false;
  // Both byte counts and the send time must have moved forward. An older packet or a 32-bit total
  // that wrapped gives no usable difference, so the references restart here without a sample.
  if (!(slot->send_time > ref_send_time_ && slot->send_note > ref_sent_ && acked > ref_acked_)) {
    SetReferences(slot->send_time, now, slot->send_note, acked);
    return false;
  }
  const uint32_t sent = slot->send_note - ref_sent_;
  const uint32_t got = acked - ref_acked_;
  send_rate_ = static_cast<uint64_t>(
      std::max<int64_t>(0, static_cast<int64_t>(sent) * 8000000 / (slot->send_time - ref_send_time_)));
  // The ack reference is never later than the last update, which lies at
  // least 500 ms back: no division by zero.
  ack_rate_ = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(got) * 8000000 / (now - ref_ack_time_)));
  latest_loss_ = sent > got ? static_cast<float>(sent - got) / static_cast<float>(sent) : 0.0f;
  const double latest = latest_loss_, smoothed = smoothed_loss_;
  // Smoothed loss rises faster than it falls: from 0.10, a latest loss of 0.20 gives 0.13 and a
  // latest loss of 0 gives 0.08.
  smoothed_loss_ = static_cast<float>(latest >= smoothed ? 0.3 * latest + 0.7 * smoothed : 0.2 * latest + 0.8 * smoothed);
  SetReferences(slot->send_time, now, slot->send_note, acked);
  if (latest_loss_ < 0.01f) return false;

  Sample s;
  s.send_kbps = static_cast<uint32_t>(send_rate_ / 1000);
  s.ack_kbps = static_cast<uint32_t>(ack_rate_ / 1000);
  s.queuing_delay_ms = delay_ms;
  s.inverse_delivery = 1.0f / (1.0f - latest_loss_);
  samples_.push_back(s);
  if (samples_.size() > kSamples) {
    samples_.pop_front();
    Evaluate(now);
  }
  return Hold(now);
}

// Squared correlation, 0 to 1, of send rate and inverse delivery. The samples with the lowest and
// highest delivered rate are left out of the sums, though not of the means, and Regression skips
// them too. 0 when either value has no spread or the two move in opposite directions.
float TrafficPolicingDetector::Correlation(size_t* lowest, size_t* highest) const {
  int64_t sum_x = 0;
  double sum_y = 0;
  for (const Sample& s : samples_) {
    sum_x += s.send_kbps;
    sum_y += s.inverse_delivery;
  }
  const int64_t mean_x = sum_x / static_cast<int64_t>(samples_.size());
  const float mean_y = static_cast<float>(sum_y / static_cast<double>(samples_.size()));
  *lowest = 0;
  *highest = 0;
  float low = 0, high = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    const float delivered = static_cast<float>(samples_[i].send_kbps) / samples_[i].inverse_delivery;
    if (i == 0 || delivered < low) {
      low = delivered;
      *lowest = i;
    }
    if (i == 0 || delivered > high) {
      high = delivered;
      *highest = i;
    }
  }
  float sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    if (i == *lowest || i == *highest) continue;
    const float dx = static_cast<float>(static_cast<int64_t>(samples_[i].send_kbps) - mean_x);
    const float dy = samples_[i].inverse_delivery - mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  if (sxx == 0 || syy == 0 || sxy < 0) return 0;
  return sxy * sxy / (sxx * syy);
}

// Fits send rate = a + c * inverse delivery. Behind a policer the delivered rate is constant, so c
// is that rate and a is zero: 1250 kbps at 1.25 and 2000 kbps at 2 give c = 1000, a = 0.
// zero_crossing is -a / c; -10 marks no usable fit and lies outside the flat range.
void TrafficPolicingDetector::Regression(float base, size_t lowest, size_t highest) {
  double n = 0, sx = 0, sy = 0, syy = 0, sxy = 0, sa = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    const Sample& s = samples_[i];
    if (i == lowest || i == highest || !(static_cast<float>(s.send_kbps) > 0.8f * base)) continue;
    n += 1;
    sx += s.send_kbps;
    sy += s.inverse_delivery;
    syy += static_cast<double>(s.inverse_delivery) * s.inverse_delivery;
    sxy += static_cast<double>(s.send_kbps) * s.inverse_delivery;
    sa += s.ack_kbps;
  }
  Sample& newest = samples_.back();
  const double d = n * syy - sy * sy;
  const double c = d != 0 ? (n * sxy - sy * sx) / d : 0;
  if (n <= 7 || d == 0 || c == 0) {
    newest.zero_crossing = -10.0f;
  } else {
    newest.zero_crossing = static_cast<float>(-((syy * sx - sy * sxy) / d) / c);
    policed_estimate_kbps_ =
        policed_estimate_kbps_ == 0 ? static_cast<float>(c) : static_cast<float>(0.8 * policed_estimate_kbps_ + 0.2 * c);
  }
  if (n > 0 && base != 0) mean_ack_kbps_ = static_cast<float>(sa / n);
}

void TrafficPolicingDetector::Evaluate(int64_t now) {
  size_t lowest = 0, highest = 0;
  Sample& newest = samples_.back();
  newest.correlation = Correlation(&lowest, &highest);
  if (newest.correlation > 0.8f) {
    ++correlated_;
    Regression(policed_estimate_kbps_, lowest, highest);
    if (newest.zero_crossing > -0.25f && newest.zero_crossing < 0.25f) ++flat_;
  }
  if (latest_loss_ > 0.2f) ++lossy_;
  // The newest sample is at 29, so taking out the one at 19 keeps the counts to the last ten. -2
  // means it was stored before evaluation began and was never counted. Inverse delivery above 1.25
  // is the same test as loss above 0.2: 1 / (1 - 0.2) = 1.25.
  const Sample& old = samples_[19];
  if (old.correlation == -2.0f) return;
  if (old.inverse_delivery > 1.25f) --lossy_;
  if (old.correlation > 0.8f) {
    --correlated_;
    if (old.zero_crossing > -0.25f && old.zero_crossing < 0.25f) --flat_;
  }
  if (correlated_ >= 8 && (lossy_ > 7 || smoothed_loss_ > 0.3f) &&
      static_cast<float>(flat_) > 0.7f * static_cast<float>(correlated_)) {
    if (state_ == kIdle) {
      state_ = kDetected;
      loss_at_detection_ = smoothed_loss_;
    }
    // A policer found again after a hold ran out is held twice as long, up to 60 minutes.
    if (deactivation_time_ > 0 && !active_) hold_multiplier_ = static_cast<uint8_t>(std::min(2 * hold_multiplier_, 60));
    policed_rate_ = std::max<int64_t>(0, static_cast<int64_t>(std::max(mean_ack_kbps_, policed_estimate_kbps_)) * 1000);
    detection_time_ = now;
  }
}

bool TrafficPolicingDetector::Hold(int64_t now) {
  if (state_ == kDetected && detection_time_ + 2000000 < now && now < detection_time_ + 10000000) {
    // With 0.4 loss at detection, falling below 0.12 confirms the policer; staying above 0.36 cuts
    // the hold to one minute.
    if (smoothed_loss_ < 0.1f || smoothed_loss_ < 0.3f * loss_at_detection_) {
      state_ = kConfirmed;
      hold_multiplier_ = 60;
    } else if (smoothed_loss_ > 0.9f * loss_at_detection_) {
      hold_multiplier_ = 1;
    }
  }
  const bool active_now = detection_time_ > 0 && now < detection_time_ + int64_t{hold_multiplier_} * 60000000;
  if (active_now != active_) {
    active_ = active_now;
    if (!active_now) {
      deactivation_time_ = now;
      state_ = kIdle;
      policed_rate_ = 0;
      policed_estimate_kbps_ = 0;
      return true;
    }
  }
  if (!active_) return true;
  const int64_t effective = std::max<int64_t>(
      0, static_cast<int64_t>(static_cast<double>(send_rate_) * (1.0 - loss_compensation_)));
  const int64_t bound = std::max<int64_t>(0, static_cast<int64_t>(0.9 * static_cast<double>(policed_rate_)));
  // Compensation moves halfway to the latest loss: 800 kbps sent against 1000 policed is under the
  // bound of 900, so a loss of 0.1 takes it from 0 to 0.05.
  if (effective < bound) loss_compensation_ = 0.5f * loss_compensation_ + 0.5f * latest_loss_;
  return true;
}

}  // namespace zorva::nyt
