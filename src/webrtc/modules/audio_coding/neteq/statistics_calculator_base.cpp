/*
 * Accumulates what the jitter buffer reports into period counters, lifetime counters and histogram
 * metrics. IncreaseCounter supplies the time base: each output block advances the metric clocks
 * and the sample count that serves as denominator for most rates. GetNetworkStatistics turns the
 * period counters into rates and then clears them, while lifetime totals and unpaid concealment
 * corrections live on across reports.
 */
#include "webrtc/modules/audio_coding/neteq/statistics_calculator_base.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/voice_engine/metrics.h"

namespace webrtc::neteq_shared {

PeriodicUmaLogger::PeriodicUmaLogger(std::string uma_name, int report_interval_ms, int max_value)
    : uma_name_(std::move(uma_name)),
      report_interval_ms_(report_interval_ms),
      max_value_(max_value) {}

PeriodicUmaLogger::~PeriodicUmaLogger() = default;

void PeriodicUmaLogger::AdvanceClock(int step_ms) {
  // At most one report is made per call, and the excess carries over: 59995 ms plus a 10 ms step
  // reports and leaves 5 ms on the timer.
  timer_ += step_ms;
  if (timer_ < report_interval_ms_) return;
  LogToUma(Metric());
  Reset();
  timer_ -= report_interval_ms_;
}

void PeriodicUmaLogger::LogToUma(int value) const {
  RtcHistogram::Add(RtcHistogramMap::GetCountsHistogram(uma_name_, 1, max_value_, 50), value);
}

// The last, partial interval is logged in the derived destructors because Metric is pure virtual
// in the base and the counters are gone by the time the base destructor runs.
PeriodicUmaCount::~PeriodicUmaCount() { LogToUma(Metric()); }
PeriodicUmaAverage::~PeriodicUmaAverage() { LogToUma(Metric()); }

StatisticsCalculatorBase::StatisticsCalculatorBase(bool generation1)
    : generation1_(generation1),
      delayed_packet_outage_counter_("WebRTC.Audio.DelayedPacketOutageEventsPerMinute", 60000, 100),
      excess_buffer_delay_("WebRTC.Audio.AverageExcessBufferDelayMs", 60000, 1000),
      buffer_full_counter_("WebRTC.Audio.JitterBufferFullPerMinute", 60000, 100) {}

StatisticsCalculatorBase::~StatisticsCalculatorBase() = default;

// Leaves the lost and discarded counts and the elapsed sample count alone; GetNetworkStatistics
// clears those itself. Emptying the waiting time ring needs only its head and count.
void StatisticsCalculatorBase::Reset() {
  preemptive_samples_ = 0;
  accelerate_samples_ = 0;
  expanded_speech_samples_ = 0;
  expanded_noise_samples_ = 0;
  secondary_decoded_samples_ = 0;
  discarded_secondary_packets_ = 0;
  waiting_times_head_ = 0;
  waiting_times_count_ = 0;
  if (!generation1_) {
    added_zero_samples_ = 0;
    max_buffered_samples_ = 0;
    first_sequence_number_ = -1;
    last_sequence_number_ = -1;
  }
}

void StatisticsCalculatorBase::ExpandedVoiceSamples(size_t num_samples,
                                                    bool is_new_concealment_event) {
  expanded_speech_samples_ += num_samples;
  ConcealedSamplesCorrection(static_cast<int>(num_samples), true);
  lifetime_.concealment_events += is_new_concealment_event;
}

void StatisticsCalculatorBase::ExpandedNoiseSamples(size_t num_samples,
                                                    bool is_new_concealment_event) {
  expanded_noise_samples_ += num_samples;
  ConcealedSamplesCorrection(static_cast<int>(num_samples), false);
  lifetime_.concealment_events += is_new_concealment_event;
}

void StatisticsCalculatorBase::ExpandedVoiceSamplesCorrection(int num_samples) {
  // The counter is unsigned, so a withdrawal larger than its value stops at 0 instead of wrapping.
  // Widening before the negation keeps the smallest int representable.
  expanded_speech_samples_ =
      num_samples < 0 && static_cast<uint64_t>(-static_cast<int64_t>(num_samples)) > expanded_speech_samples_
          ? 0
          : expanded_speech_samples_ + num_samples;
  ConcealedSamplesCorrection(num_samples, true);
}

void StatisticsCalculatorBase::ExpandedNoiseSamplesCorrection(int num_samples) {
  expanded_noise_samples_ =
      num_samples < 0 && static_cast<uint64_t>(-static_cast<int64_t>(num_samples)) > expanded_noise_samples_
          ? 0
          : expanded_noise_samples_ + num_samples;
  ConcealedSamplesCorrection(num_samples, false);
}

void StatisticsCalculatorBase::ConcealedSamplesCorrection(int num_samples, bool is_voice) {
  // Lifetime totals never go down: a withdrawal is remembered and taken from later additions.
  // After -80, a further 240 samples pay off 80 and add 160.
  if (num_samples < 0) {
    const uint64_t debt = static_cast<uint64_t>(-static_cast<int64_t>(num_samples));
    concealed_samples_correction_ += debt;
    if (!is_voice) silent_concealed_samples_correction_ += debt;
    return;
  }
  const uint64_t n = static_cast<uint64_t>(num_samples);
  const uint64_t canceled = std::min(n, concealed_samples_correction_);
  concealed_samples_correction_ -= canceled;
  lifetime_.concealed_samples += n - canceled;
  // Silent concealment is a part of the total with its own debt, so noise pays both debts and
  // voice only the overall one.
  if (!is_voice) {
    const uint64_t silent_canceled = std::min(n, silent_concealed_samples_correction_);
    silent_concealed_samples_correction_ -= silent_canceled;
    lifetime_.silent_concealed_samples += n - silent_canceled;
  }
}

void StatisticsCalculatorBase::PreemptiveExpandedSamples(size_t num_samples) {
  preemptive_samples_ += num_samples;
  if (generation1_) {
    lifetime_.inserted_samples_for_deceleration += num_samples;
    operations_and_state_.preemptive_samples += num_samples;
  }
}

void StatisticsCalculatorBase::IncreaseCounter(size_t num_samples, int fs_hz) {
  // The block length in ms has to be exact or the metric clocks would drift: 480 samples at 48000
  // Hz give 480000 / 48000 = 10.
  const int64_t a = 1000 * static_cast<int64_t>(num_samples);
  const int64_t b = fs_hz;
  RTC_CHECK_GT(b, 0);
  RTC_CHECK(a % b == 0, a, " is not evenly divisible by ", b);
  const int step_ms = static_cast<int>(a / b);
  delayed_packet_outage_counter_.AdvanceClock(step_ms);
  excess_buffer_delay_.AdvanceClock(step_ms);
  if (generation1_) buffer_full_counter_.AdvanceClock(step_ms);
  timestamps_since_last_report_ += static_cast<uint32_t>(num_samples);
  // Without a report for over 60 seconds of audio the period starts again, which bounds the
  // denominator; generation 0 drops its loss and discard counts with it.
  if (timestamps_since_last_report_ > static_cast<uint32_t>(60 * fs_hz)) {
    timestamps_since_last_report_ = 0;
    if (!generation1_) {
      discarded_packets_ = 0;
      lost_timestamps_ = 0;
    }
  }
  lifetime_.total_samples_received += num_samples;
}

void StatisticsCalculatorBase::StoreWaitingTime(int waiting_time_ms) {
  excess_buffer_delay_.RegisterSample(waiting_time_ms);
  // The head moves only once the ring is full, so after a Reset the entries fill slots 0 to count
  // - 1. When full, the new value replaces the oldest.
  if (waiting_times_count_ == kMaxWaitingTimes) {
    waiting_times_[waiting_times_head_] = waiting_time_ms;
    waiting_times_head_ = (waiting_times_head_ + 1) % kMaxWaitingTimes;
  } else {
    waiting_times_[(waiting_times_head_ + waiting_times_count_) % kMaxWaitingTimes] = waiting_time_ms;
    ++waiting_times_count_;
  }
  if (generation1_) operations_and_state_.last_waiting_time_ms = static_cast<uint64_t>(waiting_time_ms);
}

void StatisticsCalculatorBase::PacketsDiscarded(size_t num_packets) {
  if (generation1_) {
    operations_and_state_.discarded_primary_packets += num_packets;
  } else {
    discarded_packets_ += num_packets;
  }
}

void StatisticsCalculatorBase::SecondaryPacketsDiscarded(size_t num_packets) {
  discarded_secondary_packets_ += num_packets;
  if (generation1_) lifetime_.fec_packets_discarded += num_packets;
}

void StatisticsCalculatorBase::LogDelayedPacketOutage(int duration_ms) {
  // Looked up once per process; a registry enabled later is not seen.
  static std::atomic<RtcHistogram*> histogram{nullptr};
  RtcHistogram* h = histogram.load(std::memory_order_acquire);
  if (h == nullptr) {
    // Threads may race to this lookup. The first to store its pointer wins and the others adopt
    // that one; a null result is not stored, so the next call looks again.
    RtcHistogram* found =
        RtcHistogramMap::GetCountsHistogram("WebRTC.Audio.DelayedPacketOutageEventMs", 1, 2000, 100);
    RtcHistogram* expected = nullptr;
    if (found && !histogram.compare_exchange_strong(expected, found)) found = expected;
    h = found;
  }
  RtcHistogram::Add(h, duration_ms);
  delayed_packet_outage_counter_.RegisterSample();
}

uint16_t StatisticsCalculatorBase::CalculateQ14Ratio(size_t numerator, uint32_t denominator) {
  if (numerator == 0) return 0;
  // Also covers a zero denominator, so the division below cannot fail, and caps counts that exceed
  // the period. For 160 of 8000 samples the result is 327.
  if (numerator >= denominator) return 1 << 14;
  return static_cast<uint16_t>((static_cast<uint64_t>(numerator) << 14) / denominator);
}

void StatisticsCalculatorBase::GetNetworkStatistics(int fs_hz, size_t samples_per_packet,
                                                    NetEqNetworkStatistics* stats) {
  RTC_CHECK(stats);
  // The rates below share this denominator; it is read before the counters are cleared at the end.
  const uint32_t ts = timestamps_since_last_report_;
  if (!generation1_) {
    stats->added_zero_samples = added_zero_samples_;
    stats->current_buffer_size_ms =
        fs_hz > 0 ? static_cast<uint16_t>(max_buffered_samples_ * 1000 / fs_hz) : 0;
    stats->packet_loss_rate = CalculateQ14Ratio(lost_timestamps_, ts);
  }
  stats->accelerate_rate = CalculateQ14Ratio(accelerate_samples_, ts);
  stats->preemptive_rate = CalculateQ14Ratio(preemptive_samples_, ts);
  stats->expand_rate = CalculateQ14Ratio(expanded_speech_samples_ + expanded_noise_samples_, ts);
  stats->speech_expand_rate = CalculateQ14Ratio(expanded_speech_samples_, ts);
  stats->secondary_decoded_rate =
      CalculateQ14Ratio(static_cast<size_t>(std::max(secondary_decoded_samples_, 0)), ts);
  stats->expanded_speech_samples = expanded_speech_samples_;
  stats->expanded_noise_samples = expanded_noise_samples_;
  stats->timestamps_since_last_report = ts;
  // Stays set across reports, so -1 means no secondary packet was ever received, while 0 means
  // none was decoded in this period.
  if (!generation1_ && lifetime_.fec_packets_received > 0) fec_seen_ = true;
  stats->fec_decoded_ms =
      fec_seen_ && fs_hz > 0
          ? static_cast<int32_t>(static_cast<int64_t>(secondary_decoded_samples_) * 1000 / fs_hz)
          : -1;
  const size_t discarded_secondary_samples =
      static_cast<size_t>(discarded_secondary_packets_) * samples_per_packet;
  // The share of secondary audio thrown away, with packets converted to samples: two discarded
  // packets of 960 against 960 decoded samples give 1920 / 2880, or 10922.
  stats->secondary_discarded_rate = CalculateQ14Ratio(
      discarded_secondary_samples,
      static_cast<uint32_t>(discarded_secondary_samples +
                            static_cast<size_t>(std::max(secondary_decoded_samples_, 0))));
  if (!generation1_) {
    // If no sequence number was noted in the period, -1 is reported as 65535.
    stats->first_sequence_number = static_cast<uint16_t>(first_sequence_number_);
    stats->last_sequence_number = static_cast<uint16_t>(last_sequence_number_);
  }
  // -1 marks a period without waiting times, as 0 ms is a valid measurement.
  if (waiting_times_count_ == 0) {
    stats->mean_waiting_time_ms = stats->median_waiting_time_ms = -1;
    stats->min_waiting_time_ms = stats->max_waiting_time_ms = -1;
  } else {
    std::array<int, kMaxWaitingTimes> sorted_storage{};
    // Copying from slot 0 is enough even after the ring has wrapped, since a full ring uses every
    // slot and sorting discards the order.
    std::copy_n(waiting_times_.begin(), waiting_times_count_, sorted_storage.begin());
    const auto sorted = std::span<int>(sorted_storage.data(), waiting_times_count_);
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // An odd count takes the middle value twice; an even one averages the two middle values, so
    // 10, 20, 40 and 80 give 30.
    stats->median_waiting_time_ms = (sorted[(n - 1) / 2] + sorted[n / 2]) / 2;
    stats->min_waiting_time_ms = sorted.front();
    stats->max_waiting_time_ms = sorted.back();
    double sum = 0;
    for (int w : sorted) sum += w;
    stats->mean_waiting_time_ms = static_cast<int32_t>(sum / static_cast<double>(n));
  }
  // Has to follow the loss rate above, which still reads the lost count.
  if (!generation1_) {
    discarded_packets_ = 0;
    lost_timestamps_ = 0;
  }
  timestamps_since_last_report_ = 0;
  Reset();
}

}  // namespace webrtc::neteq_shared
