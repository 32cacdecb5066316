/*
 * Turns the arrival pattern of packets into a target buffer level, held in packets with 8
 * fractional bits, so 1024 means 4 packets. Update measures inter-arrival times in packet lengths
 * and feeds them to a forgetting histogram, CalculateTargetLevel reads a level off the histogram's
 * tail, and LimitTargetLevel then applies the configured delays. BufferLimits converts the result
 * into a lower and a higher limit. The limits given in milliseconds need a packet length, which
 * SetPacketAudioLength supplies and Reset clears.
 */
#include "webrtc/modules/audio_coding/neteq/delay_manager.h"

#include <algorithm>
#include <limits>

#include "webrtc/modules/audio_coding/neteq/packet.h"
#include "webrtc/modules/audio_coding/neteq/q30_histogram.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq0 {

namespace {

// Probability 1 in Q30, the scale of the histogram buckets and of the limit probabilities.
constexpr int64_t kDelayOneQ30 = int64_t{1} << 30;
// Buckets for inter-arrival times of 0 to 64 packets; with the arrival filter on, the larger size
// covers 0 to 100.
constexpr size_t kDelayHistogramBuckets = 65;
constexpr size_t kDelayFilteredHistogramBuckets = 101;
// A burst estimate at or above this is ignored, not clamped to it.
constexpr int kDelayMaxBurstTargetMs = 5000;
constexpr int64_t kDelayNoVoiceHoldMs = 10000;

// Callers compute in 64 bits and narrow here, so that an extreme value sticks at the int limit
// instead of wrapping.
int delaySaturateInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

}  // namespace

// `peak_detector` and `tick_timer` are not owned and must outlive the manager; neither may be
// null, as both are dereferenced here.
DelayManager::DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
                           const TickTimer* tick_timer)
    : max_packets_in_buffer_(max_packets_in_buffer),
      iat_vector_(kDelayHistogramBuckets, 0),
      tick_timer_(tick_timer),
      lifetime_stopwatch_(tick_timer->GetNewStopwatch()),
      peak_detector_(*peak_detector) {
  Reset();
}

DelayManager::~DelayManager() = default;

// Starts from a target of 4 packets, 1024 with the 8 fractional bits, until arrivals have been
// measured.
void DelayManager::ResetHistogram() {
  neteq_shared::ResetQ30Histogram(iat_vector_);
  base_target_level_ = 4;
  target_level_ = base_target_level_ << 8;
}

void DelayManager::UpdateHistogram(size_t iat) {
  neteq_shared::AddToQ30Histogram(iat_vector_, iat, iat_factor_);
  // The forgetting factor starts at 0 after Reset and closes a quarter of its distance to 32748
  // with each packet: 0, 8187, 14327, 18932 and so on. Early packets therefore reshape the
  // histogram strongly and later ones only slightly.
  iat_factor_ += (32748 - iat_factor_) >> 2;
}

// Finds the smallest index, at least 1, for which the probability of a longer inter-arrival time
// has fallen to `probability`, or below it when `strict`. If exactly `probability` remains beyond
// bucket 3, the plain form returns 3 while the strict one goes on. The last bucket is returned
// when the tail never gets that small.
size_t DelayManager::QuantileIndex(int64_t probability, bool strict) const {
  int64_t sum = kDelayOneQ30 - iat_vector_[0];
  size_t index = 1;
  for (;;) {
    sum -= iat_vector_[index];
    if (strict ? sum < probability : sum <= probability) break;
    if (index + 1 >= iat_vector_.size()) break;
    ++index;
  }
  return index;
}

// Milliseconds since construction. Reset does not restart this clock, so stored arrival times stay
// comparable.
int64_t DelayManager::NowMs() const {
  return static_cast<int64_t>(
      std::min<uint64_t>(lifetime_stopwatch_->ElapsedMs(), std::numeric_limits<int64_t>::max()));
}

// Returns -1 for a sample rate that is not positive, before any state changes, and 0 otherwise.
int DelayManager::Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz, bool late,
                         bool voice) {
  if (sample_rate_hz <= 0) return -1;
  const int64_t now_ms = NowMs();
  // The first packet has no predecessor to be measured against, so it only sets the reference
  // values.
  if (!first_packet_received_) {
    packet_iat_stopwatch_.emplace(*tick_timer_);
    last_seq_no_ = sequence_number;
    last_timestamp_ = timestamp;
    first_packet_received_ = true;
    arrival_map_[sequence_number] = now_ms;
    min_seq_seen_ = sequence_number;
    max_seq_seen_ = sequence_number;
    return 0;
  }
  // A reordered or repeated packet gives no usable timestamp step, so the configured length stands
  // in. If that is 0 as well, the statistics are skipped and only the reference values move on.
  int packet_len_ms = packet_len_ms_;
  if (neteq_shared::IsNewerTimestamp(timestamp, last_timestamp_) &&
      neteq_shared::IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
    // Dividing by the sequence step allows for lost packets: 1920 samples over 2 sequence numbers
    // give 960 per packet, which is 20 ms at 48 kHz.
    const uint32_t packet_len_samples =
        (timestamp - last_timestamp_) / static_cast<uint16_t>(sequence_number - last_seq_no_);
    packet_len_ms = delaySaturateInt(static_cast<int64_t>(packet_len_samples) * 1000 / sample_rate_hz);
  }
  if (packet_len_ms > 0) {
    // Has to run before the stopwatch and last_seq_no_ are renewed at the end, because it reads
    // both.
    if (streaming_mode_) UpdateCumulativeSums(packet_len_ms, sequence_number);
    int64_t iat;
    if (!target_level_optimization_) {
      iat = static_cast<int64_t>(std::min<uint64_t>(packet_iat_stopwatch_->ElapsedMs(),
                                                    std::numeric_limits<int32_t>::max())) /
            packet_len_ms;
      if (neteq_shared::IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(last_seq_no_ + 1))) {
        // Lost packets explain part of the wait. With 20 ms packets, number 13 arriving 60 ms
        // after number 10 gives 3 - 2 = 1, which is on time.
        iat -= static_cast<uint16_t>(sequence_number - last_seq_no_ - 1);
        iat = std::max<int64_t>(iat, 0);
      } else if (!neteq_shared::IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
        // A late packet is charged for how far it lies behind: number 9 arriving after number 10
        // adds 2.
        iat += static_cast<uint16_t>(last_seq_no_ + 1 - sequence_number);
      }
    } else {
      iat = ArrivalMapIat(sequence_number, now_ms, packet_len_ms);
    }
    last_iat_packets_ = delaySaturateInt(iat);
    const uint16_t lost = neteq_shared::IsNewerSequenceNumber(sequence_number, last_seq_no_)
                              ? static_cast<uint16_t>(sequence_number - last_seq_no_ - 1)
                              : 0;
    const int filtered =
        arrival_filter_.Update(packet_len_ms, sample_rate_hz, sequence_number, now_ms, timestamp);
    // A positive result from the arrival filter replaces the measured value. last_iat_packets_
    // keeps the unfiltered one.
    if (filtered > 0) iat = filtered;
    // Bounded because the value is used as a bucket index below.
    const int clamped = static_cast<int>(std::min<int64_t>(iat, MaxIat()));
    if (outlier_detector_ > 0) OutlierStep(clamped);
    if (burst_filter_) BurstJitterOptimisation(now_ms, timestamp, sample_rate_hz, clamped, voice);
    UpdateHistogram(static_cast<size_t>(clamped));
    target_level_ = CalculateTargetLevel(clamped, lost, late);
    if (streaming_mode_) target_level_ = std::max(target_level_, max_iat_cumulative_sum_);
    // Comes last, since the steps before it overwrite target_level_ without regard to the
    // configured delays.
    LimitTargetLevel(now_ms);
  }
  // Renewed for late packets too, so the next interval is measured from the latest arrival,
  // whatever its sequence number.
  packet_iat_stopwatch_.emplace(*tick_timer_);
  last_seq_no_ = sequence_number;
  last_timestamp_ = timestamp;
  return 0;
}

// Measures against the arrival of the direct predecessor instead of the packet that came last, so
// reordering does not distort the result. Without a recorded predecessor the delta stays 0 and so
// does the result.
int DelayManager::ArrivalMapIat(uint16_t sequence_number, int64_t now_ms, int packet_len_ms) {
  PruneArrivalMap(now_ms);
  int64_t delta_ms = 0;
  auto previous = arrival_map_.find(static_cast<uint16_t>(sequence_number - 1));
  if (previous != arrival_map_.end()) {
    delta_ms = now_ms - previous->second;
    arrival_map_[sequence_number] = now_ms;
    // The predecessor has served its only successor, so dropping it keeps the map small.
    arrival_map_.erase(previous);
    max_seq_seen_ = std::max(max_seq_seen_, sequence_number);
  } else if (sequence_number > max_seq_seen_) {
    arrival_map_[sequence_number] = now_ms;
    max_seq_seen_ = sequence_number;
  } else if (sequence_number > min_seq_seen_ &&
             arrival_map_.count(static_cast<uint16_t>(sequence_number + 1)) == 0) {
    arrival_map_[sequence_number] = now_ms;
  } else if (sequence_number < min_seq_seen_ - 1) {
    arrival_map_[sequence_number] = now_ms;
    min_seq_seen_ = sequence_number;
  }
  // Rounds to the nearest packet: with 20 ms packets a delta of 49 ms gives 2 and 50 ms gives 3.
  return delaySaturateInt((delta_ms + packet_len_ms / 2) / packet_len_ms);
}

void DelayManager::PruneArrivalMap(int64_t now_ms) {
  // An entry whose successor was lost would stay for the whole call.
  // Entries older than the age bound can no longer give a useful
  // inter-arrival time; past the size bound the oldest arrivals go first.
  if (arrival_map_.size() < kArrivalMapMaxEntries && arrival_map_.size() < 64) return;
  std::erase_if(arrival_map_, [now_ms](const auto& entry) {
    return now_ms - entry.second > kArrivalMapMaxAgeMs;
  });
  // Runs before the caller inserts, so stopping below the bound leaves room for one more entry.
  while (arrival_map_.size() >= kArrivalMapMaxEntries) {
    auto oldest = std::min_element(arrival_map_.begin(), arrival_map_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    arrival_map_.erase(oldest);
  }
}

// Removes a single freak interval from the young histogram, once per Reset. While the forgetting
// factor is still rising it only tracks the largest interval and how often that occurred; the
// decision falls when the factor has reached 32112, which takes 14 histogram updates from 0.
void DelayManager::OutlierStep(int iat) {
  if (outlier_checked_) return;
  if (iat_factor_ >= 32112) {
    if (max_iat_count_ == 1 && max_iat_seen_ > 0 &&
        static_cast<size_t>(max_iat_seen_) < iat_vector_.size() && iat_vector_[max_iat_seen_] >= 16384) {
      // The mass moves to bucket 0 so that the histogram's sum is unchanged, and the interval is
      // then counted again one bucket lower.
      iat_vector_[0] += iat_vector_[max_iat_seen_];
      iat_vector_[max_iat_seen_] = 0;
      UpdateHistogram(static_cast<size_t>(max_iat_seen_ - 1));
      RTC_LOG(Info, "LimitIat:", max_iat_seen_);
    }
    outlier_checked_ = true;
  }
  if (iat == max_iat_seen_) {
    ++max_iat_count_;
  } else if (iat > max_iat_seen_) {
    max_iat_seen_ = iat;
    max_iat_count_ = 1;
  }
}

// Streaming mode's measure of accumulated delay, with 8 fractional bits. Each packet adds its
// waiting time and takes off one packet per sequence step plus a small drift of 2. A 20 ms packet
// that arrives 60 ms after its direct predecessor adds 768 - 256 - 2 = 510. The sum never goes
// below 0.
void DelayManager::UpdateCumulativeSums(int packet_len_ms, uint16_t sequence_number) {
  const int64_t elapsed = static_cast<int64_t>(
      std::min<uint64_t>(packet_iat_stopwatch_->ElapsedMs(), std::numeric_limits<int32_t>::max()));
  const int64_t iat_q8 = (elapsed << 8) / packet_len_ms;
  const int64_t step = static_cast<int64_t>(sequence_number) - last_seq_no_;
  const int64_t sum = static_cast<int64_t>(iat_cumulative_sum_) + iat_q8 - step * 256 - 2;
  iat_cumulative_sum_ = delaySaturateInt(std::max<int64_t>(sum, 0));
  if (iat_cumulative_sum_ > max_iat_cumulative_sum_) {
    max_iat_cumulative_sum_ = iat_cumulative_sum_;
    max_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  }
  // The peak is held for 10 minutes after it was last raised, then sinks by 2 per packet, under a
  // hundredth of a packet.
  if (max_iat_stopwatch_->ElapsedMs() > 600000) max_iat_cumulative_sum_ -= 2;
}

// base_target_level_ takes the plain quantile and target_level_ the final choice, which is never
// below one packet. The number of lost packets has no influence.
int DelayManager::CalculateTargetLevel(int iat_packets, uint16_t /*lost_packets*/, bool late) {
  const int64_t limit = streaming_mode_ ? kLimitProbabilityStreaming : limit_probability_;
  const size_t index = QuantileIndex(limit, false);
  base_target_level_ = static_cast<int>(index);
  int target = base_target_level_;
  const int high = static_cast<int>(QuantileIndex(kHighQuantileTail, true));
  if (target_level_optimization_) {
    // This mode uses the high quantile directly and does not feed the peak detector.
    target = high;
  } else if ((!ArrivalFilterEnabled() && !late) || expired_peak_detector_) {
    const bool found = peak_detector_.Update(iat_packets, target);
    // The detector is updated even when its result is disabled, so its history is current once it
    // is switched on.
    if (found && peak_detector_enabled_) target = std::max(target, peak_detector_.MaxPeakHeight());
  }
  calculated_level_ = target;
  // A smaller tail probability means a deeper buffer, so the lower limit can only raise the level.
  // calculated_level_ was stored before this and does not include it.
  if (!ArrivalFilterEnabled() && lower_limit_probability_ < limit_probability_) {
    const int lower = static_cast<int>(QuantileIndex(lower_limit_probability_, false));
    base_target_level_ = std::max(base_target_level_, lower);
    target = std::max(target, lower);
  }
  target_level_ = std::max(target, 1) << 8;
  return target_level_;
}

// Only feeds the burst filter; the target is affected later, when LimitTargetLevel asks the filter
// for its jitter.
void DelayManager::BurstJitterOptimisation(int64_t now_ms, uint32_t timestamp, int sample_rate_hz,
                                           int iat, bool voice) {
  // Must precede the early return, otherwise silence could not open a new period for the filter.
  if (!voice) last_no_voice_ms_ = now_ms;
  // With the voice level rule on, the filter follows only the first
  // seconds after silence.
  if (voice_volume_level_ && now_ms > last_no_voice_ms_ + kDelayNoVoiceHoldMs) return;
  burst_filter_->SetSampleRate(sample_rate_hz);
  burst_filter_->UpdateNetworkJitter(now_ms, timestamp);
  const float trend = burst_filter_->CaculateTrend(now_ms, burst_filter_->network_jitter());
  if (trend > burst_filter_->trend_threshold()) burst_filter_->UpdateOverUseHistory(now_ms);
  burst_filter_->CheckLimitedOverUseHistory(now_ms);
  // The levels logged here predate this packet, because the target is calculated after this call.
  RTC_LOG(Verbose, "BurstJitterOptimisation", " iats:", iat,
          " totalJitter:", burst_filter_->network_jitter(), " burstTareget:", burst_target_ms_,
          " calcLevel:", base_target_level_, " limitedLevel:", limited_level_ / 256,
          " PeakAcc:", burst_filter_->peak_count(), " trend:", trend);
}

// Minimums are applied before maximums, so a maximum wins where they conflict. The buffer capacity
// comes after both, and the floor of one packet wins over everything.
void DelayManager::LimitTargetLevel(int64_t now_ms) {
  // Converts milliseconds to packets with 8 fractional bits: 100 ms in 20 ms packets gives 1280,
  // or 5 packets. It divides by packet_len_ms_, hence the check around its uses.
  auto per_packet = [this](int delay_ms) {
    return delaySaturateInt(static_cast<int64_t>(delay_ms) * 256 / packet_len_ms_);
  };
  int target = target_level_;
  if (packet_len_ms_ > 0) {
    if (minimum_delay_ms_ > 0) target = std::max(target, per_packet(minimum_delay_ms_));
    if (!ArrivalFilterEnabled() && option_minimum_delay_ms_ > 0) {
      target = std::max(target, per_packet(option_minimum_delay_ms_));
    }
    if (burst_filter_) {
      int burst_ms = burst_filter_->CalcuateBurstLimitedJitter(now_ms);
      if (burst_ms > 0 && burst_ms < kDelayMaxBurstTargetMs) {
        burst_ms = std::min(burst_ms, burst_filter_->max_jitter_limit_ms());
        burst_target_ms_ = burst_ms;
        target = std::max(target, per_packet(burst_ms));
      }
    }
    if (maximum_delay_ms_ > 0) target = std::min(target, per_packet(maximum_delay_ms_));
    if (max_target_delay_ms_ > 0) target = std::min(target, per_packet(max_target_delay_ms_));
  }
  // Three quarters of the buffer: 50 packets give 9600, or 37.5 packets, which leaves room for
  // bursts above the target.
  const int64_t capacity = (static_cast<int64_t>(max_packets_in_buffer_) * 768) >> 2;
  target = static_cast<int>(std::min<int64_t>(target, capacity));
  target = std::max(target, 256);
  target_level_ = target;
  limited_level_ = target;
}

int DelayManager::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) {
    RTC_LOG(Error, "length_ms = ", length_ms);
    return -1;
  }
  // The histogram would be rescaled to the new length only under the
  // frame-length experiment, which is off.
  packet_len_ms_ = length_ms;
  peak_detector_.SetPacketAudioLength(length_ms);
  // Restarts the interval so that time counted under the old length is not divided by the new one.
  packet_iat_stopwatch_.emplace(*tick_timer_);
  last_pack_cng_or_dtmf_ = 1;
  return 0;
}

// Clears what was learned about arrivals and also turns streaming mode off. Configured delays,
// limit probabilities and filter settings stay.
void DelayManager::Reset() {
  packet_len_ms_ = 0;
  streaming_mode_ = false;
  peak_detector_.Reset();
  ResetHistogram();
  iat_factor_ = 0;
  packet_iat_stopwatch_.emplace(*tick_timer_);
  max_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  iat_cumulative_sum_ = 0;
  max_iat_cumulative_sum_ = 0;
  last_pack_cng_or_dtmf_ = 1;
  max_iat_seen_ = 0;
  max_iat_count_ = 0;
  outlier_checked_ = false;
  if (burst_filter_) burst_filter_->ResetFilter();
}

// The mean inter-arrival time in packets is 1 when both clocks agree, so the excess is the drift:
// a mean of 1.001 gives 1000 ppm.
double DelayManager::EstimatedClockDriftPpm() const {
  double sum = 0;
  for (size_t i = 0; i < iat_vector_.size(); ++i) sum += static_cast<double>(i) * iat_vector_[i];
  return (sum / static_cast<double>(kDelayOneQ30) - 1) * 1000000.0;
}

// With null for either pointer nothing is written. The higher limit is never below the target.
void DelayManager::BufferLimits(int* lower_limit, int* higher_limit) const {
  if (!lower_limit || !higher_limit) {
    RTC_LOG(Error, "NULL pointers supplied as input");
    return;
  }
  int window = 32767;
  if (packet_len_ms_ > 0) {
    // 5120 is 20 ms with 8 fractional bits, so the window is one packet of 20 ms or two of 10 ms;
    // a target delay cap narrows the latter to one packet.
    window = (packet_len_ms_ == 10 && max_target_delay_ms_ > 0) ? 256 : 5120 / packet_len_ms_;
  }
  int lower = target_level_ * 3 / 4;
  if (targetlevel_offset_ms_ > 0 && packet_len_ms_ > 0) {
    // The offset can only bring the lower limit closer to the target. For a target of 1024 and 20
    // ms packets, an offset of 10 ms gives 1024 - 128 = 896 instead of 768, and the higher limit
    // becomes 896 + 256 = 1152.
    lower = std::max(lower, delaySaturateInt(target_level_ - static_cast<int64_t>(targetlevel_offset_ms_) *
                                                                 256 / packet_len_ms_));
  }
  *lower_limit = lower;
  *higher_limit = std::max(target_level_, lower + window);
}

// Comfort noise or DTMF sets 1; the next other decode turns that into -1, while a state of 0 is
// left alone.
void DelayManager::LastDecodedWasCngOrDtmf(bool it_was) {
  if (it_was) {
    last_pack_cng_or_dtmf_ = 1;
  } else if (last_pack_cng_or_dtmf_ != 0) {
    last_pack_cng_or_dtmf_ = -1;
  }
}

// Refuses a delay above the maximum or above three quarters of the buffer, for example 750 ms for
// 50 packets of 20 ms. Each check is skipped while its limit is unset. An accepted value takes
// effect when LimitTargetLevel next runs.
bool DelayManager::SetMinimumDelay(int delay_ms, bool from_external) {
  if ((maximum_delay_ms_ > 0 && delay_ms > maximum_delay_ms_) ||
      (packet_len_ms_ > 0 &&
       static_cast<int64_t>(delay_ms) >
           static_cast<int64_t>(packet_len_ms_) * static_cast<int64_t>(max_packets_in_buffer_) * 3 / 4)) {
    return false;
  }
  const int64_t now_ms = NowMs();
  // At most one log line per 2 seconds, since the value may change often.
  if (delay_ms != minimum_delay_ms_ && now_ms - last_min_delay_log_ms_ >= 2000) {
    RTC_LOG(Info, "value:", delay_ms, " from external:", from_external);
    last_min_delay_log_ms_ = now_ms;
  }
  // Only a change between zero and positive matters, because that alone selects the other burst
  // profile; rebuilding on each new value would discard the filter's history.
  if (individuality_delay_ && from_external && (delay_ms > 0) != (external_minimum_delay_ms_ > 0)) {
    external_minimum_delay_ms_ = delay_ms;
    RebuildBurstFilter();
  }
  minimum_delay_ms_ = delay_ms;
  return true;
}

// 0 removes the maximum. A value below the current minimum or below one packet is refused, which
// also rules out negative ones.
bool DelayManager::SetMaximumDelay(int delay_ms) {
  if (delay_ms == 0) {
    maximum_delay_ms_ = 0;
    return true;
  }
  if (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_) return false;
  maximum_delay_ms_ = delay_ms;
  return true;
}

// Zero or a negative value removes the cap and returns false. The minimum delay is not consulted;
// the cap simply wins in LimitTargetLevel.
bool DelayManager::SetMaximumTargetDelay(int delay_ms) {
  RTC_LOG(Info, "max_target_delay ", delay_ms);
  max_target_delay_ms_ = std::max(delay_ms, 0);
  return delay_ms > 0;
}

bool DelayManager::SetLimitProbability(int percent) {
  RTC_LOG(Warning, "limit_probability ", percent);
  if (percent < 1 || percent > 100) return false;
  // Stores the tail that may exceed the level, in Q30, where 10737418 is one percent: 95 gives
  // 53687090, about 0.05.
  limit_probability_ = (100 - percent) * 10737418;
  return true;
}

bool DelayManager::SetLowerLimitProbability(int percent) {
  RTC_LOG(Warning, "lower_limit_probability ", percent);
  if (percent < 1 || percent > 100) return false;
  lower_limit_probability_ = (100 - percent) * 10737418;
  return true;
}

bool DelayManager::EnableExpiredPeakDetector(bool enable) {
  RTC_LOG(Info, "enable_expired_peak_detector:", enable);
  expired_peak_detector_ = enable;
  return true;
}

bool DelayManager::EnablePeakDetector(bool enable) {
  RTC_LOG(Info, "enable_peak_detector:", enable);
  peak_detector_enabled_ = enable;
  return true;
}

// A second minimum with the same bounds as SetMinimumDelay, but a refused value is dropped
// silently. It has no effect while the arrival filter is enabled.
void DelayManager::SetDelayManagerOption(int delay_ms) {
  if ((maximum_delay_ms_ > 0 && delay_ms > maximum_delay_ms_) ||
      (packet_len_ms_ > 0 &&
       static_cast<int64_t>(delay_ms) >
           static_cast<int64_t>(packet_len_ms_) * static_cast<int64_t>(max_packets_in_buffer_) * 3 / 4)) {
    return;
  }
  option_minimum_delay_ms_ = delay_ms;
}

void DelayManager::SetArrivalFilterConfig(int filter_target_loss, int max_filter_window,
                                          int max_exceed_time_ms, int max_filter_dup_num) {
  arrival_filter_.SetConfig(filter_target_loss, max_filter_window, max_exceed_time_ms,
                            max_filter_dup_num);
  const size_t buckets =
      arrival_filter_.IsEnabled() ? kDelayFilteredHistogramBuckets : kDelayHistogramBuckets;
  // Learned statistics survive a configuration change that leaves the bucket count alone.
  if (buckets != iat_vector_.size()) {
    // Zeros would hold no probability mass: the quantiles would read the
    // last bucket and, once forgetting has started, the sum would take
    // hundreds of packets to return to 1. The initial shape keeps it at 1.
    iat_vector_.assign(buckets, 0);
    neteq_shared::ResetQ30Histogram(iat_vector_);
  }
}

void DelayManager::SetBurstJitterConfig(const BurstJitterConfig& config) {
  // Kept because SetMinimumDelay can rebuild the filter later from the same settings.
  burst_config_ = config;
  const BurstJitterConfig& c = burst_config_;
  RTC_LOG(Info, " enable_improve_burst:", c.enable_improve_burst,
          " low_latency_burst_control_window_ms:", c.low_latency_burst_control_window_ms,
          " low_latency_burst_control_platform_ms:", c.low_latency_burst_control_platform_ms,
          " low_latency_burst_peak_num_threshold:", c.low_latency_burst_peak_num_threshold,
          " low_latency_burst_trend_threshold:", c.low_latency_burst_trend_threshold,
          " low_latency_burst_peak_trend_increased_threshold:",
          c.low_latency_burst_peak_trend_increased_threshold,
          " low_latency_burst_overuse_limited_quantile:", c.low_latency_burst_overuse_limited_quantile,
          " low_latency_burst_comb_window_second:", c.low_latency_burst_comb_window_second,
          " low_latency_burst_max_jitter_limit_ms:", c.low_latency_burst_max_jitter_limit_ms,
          " high_latency_burst_control_window_ms:", c.high_latency_burst_control_window_ms,
          " high_latency_burst_control_platform_ms:", c.high_latency_burst_control_platform_ms,
          " high_latency_burst_peak_num_threshold:", c.high_latency_burst_peak_num_threshold,
          " high_latency_burst_trend_threshold:", c.high_latency_burst_trend_threshold,
          " high_latency_burst_peak_trend_increased_threshold:",
          c.high_latency_burst_peak_trend_increased_threshold,
          " high_latency_burst_overuse_limited_quantile:",
          c.high_latency_burst_overuse_limited_quantile,
          " high_latency_burst_comb_window_second:", c.high_latency_burst_comb_window_second,
          " high_latency_burst_max_jitter_limit_ms:", c.high_latency_burst_max_jitter_limit_ms);
  RebuildBurstFilter();
}

// Picks the low-latency profile without an external minimum delay and the high-latency one with
// it. The new filter replaces the old one together with its jitter history.
void DelayManager::RebuildBurstFilter() {
  if (!burst_config_.enable_improve_burst) return;
  const BurstJitterConfig& c = burst_config_;
  BurstJitterFilter::Config config;
  config.enabled = true;
  if (external_minimum_delay_ms_ <= 0) {
    config.control_window_ms = c.low_latency_burst_control_window_ms;
    config.control_platform_ms = c.low_latency_burst_control_platform_ms;
    config.peak_num_threshold = c.low_latency_burst_peak_num_threshold;
    config.trend_threshold = c.low_latency_burst_trend_threshold;
    config.comb_window_second = c.low_latency_burst_comb_window_second;
    config.max_jitter_limit_ms = c.low_latency_burst_max_jitter_limit_ms;
    config.overuse_limited_quantile = c.low_latency_burst_overuse_limited_quantile;
    config.peak_trend_increased_threshold = c.low_latency_burst_peak_trend_increased_threshold;
  } else {
    config.control_window_ms = c.high_latency_burst_control_window_ms;
    config.control_platform_ms = c.high_latency_burst_control_platform_ms;
    config.peak_num_threshold = c.high_latency_burst_peak_num_threshold;
    config.trend_threshold = c.high_latency_burst_trend_threshold;
    config.comb_window_second = c.high_latency_burst_comb_window_second;
    config.max_jitter_limit_ms = c.high_latency_burst_max_jitter_limit_ms;
    config.overuse_limited_quantile = c.high_latency_burst_overuse_limited_quantile;
    config.peak_trend_increased_threshold = c.high_latency_burst_peak_trend_increased_threshold;
  }
  burst_filter_ = std::make_unique<BurstJitterFilter>(config);
}

// Reports the peaks since the previous call. When the count has dropped, say from 5 to 2, the
// result is 0 and counting goes on from 2.
int DelayManager::NewBurstPeaks() {
  if (!burst_filter_) return 0;
  const int peaks = BurstPeaks();
  const int fresh = std::max(peaks - burst_peaks_reported_, 0);
  burst_peaks_reported_ = peaks;
  return fresh;
}

int DelayManager::BurstPeaks() const {
  if (!burst_filter_) return 0;
  return static_cast<int>(std::min<int64_t>(burst_filter_->peak_count(), std::numeric_limits<int>::max()));
}

}  // namespace webrtc::neteq0
