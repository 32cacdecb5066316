// What the jitter buffer did to the audio: concealment, time stretching,
// discards, losses and waiting times, turned into the network statistics
// (rates in Q14 since the last read) and the lifetime counters, with
// per-minute metrics. Both generations share this class; the generation
// chosen at construction selects the few counting rules that differ, and
// each generation's class exposes its own operations. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_BASE_H

#include <array>
#include <string>

#include "webrtc/modules/audio_coding/neteq/discard_statistics.h"
#include "webrtc/modules/audio_coding/neteq/neteq_statistics.h"

namespace webrtc::neteq_shared {

// A metric reported to a counts histogram once per interval.
class PeriodicUmaLogger {
 public:
  PeriodicUmaLogger(std::string uma_name, int report_interval_ms, int max_value);
  virtual ~PeriodicUmaLogger();
  // Reports (and restarts) once a whole interval has passed.
  void AdvanceClock(int step_ms);

 protected:
  virtual int Metric() const = 0;
  virtual void Reset() = 0;
  void LogToUma(int value) const;

 private:
  const std::string uma_name_;
  const int report_interval_ms_;
  const int max_value_;
  int timer_ = 0;
};

class PeriodicUmaCount final : public PeriodicUmaLogger {
 public:
  using PeriodicUmaLogger::PeriodicUmaLogger;
  ~PeriodicUmaCount() override;  // reports what is pending
  void RegisterSample() { ++counter_; }

 protected:
  int Metric() const override { return counter_; }
  void Reset() override { counter_ = 0; }

 private:
  int counter_ = 0;
};

class PeriodicUmaAverage final : public PeriodicUmaLogger {
 public:
  using PeriodicUmaLogger::PeriodicUmaLogger;
  ~PeriodicUmaAverage() override;
  void RegisterSample(int value) {
    sum_ += value;
    ++counter_;
  }

 protected:
  int Metric() const override { return counter_ == 0 ? 0 : static_cast<int>(sum_ / counter_); }
  void Reset() override {
    sum_ = 0.0;
    counter_ = 0;
  }

 private:
  double sum_ = 0.0;
  int counter_ = 0;
};

class StatisticsCalculatorBase : public DiscardStatistics {
 public:
  static constexpr size_t kMaxWaitingTimes = 100;

  ~StatisticsCalculatorBase() override;

  // Counters of the report period back to zero.
  void Reset();
  void ExpandedVoiceSamples(size_t num_samples, bool is_new_concealment_event);
  void ExpandedNoiseSamples(size_t num_samples, bool is_new_concealment_event);
  // Negative values withdraw expansion counted before (the merge replaced
  // it); they are kept as a debt that later expansion pays first.
  void ExpandedVoiceSamplesCorrection(int num_samples);
  void ExpandedNoiseSamplesCorrection(int num_samples);
  void PreemptiveExpandedSamples(size_t num_samples);
  void LostSamples(size_t num_samples) { lost_timestamps_ += num_samples; }
  // One output block of `num_samples` at `fs_hz`; the block must be a whole
  // number of milliseconds (fatal check).
  void IncreaseCounter(size_t num_samples, int fs_hz);
  void SecondaryDecodedSamples(int num_samples) { secondary_decoded_samples_ += num_samples; }
  void StoreWaitingTime(int waiting_time_ms);

  // DiscardStatistics
  void PacketsDiscarded(size_t num_packets) override;
  void SecondaryPacketsDiscarded(size_t num_packets) override;
  void SecondaryPacketsReceived(size_t num_packets) {
    lifetime_.fec_packets_received += num_packets;
  }

  // Fills the statistician's fields and starts a new report period.
  void GetNetworkStatistics(int fs_hz, size_t samples_per_packet, NetEqNetworkStatistics* stats);
  NetEqLifetimeStatistics GetLifetimeStatistics() const { return lifetime_; }

  // Q14 of numerator / denominator, at most 16384.
  static uint16_t CalculateQ14Ratio(size_t numerator, uint32_t denominator);

 protected:
  explicit StatisticsCalculatorBase(bool generation1);
  void LogDelayedPacketOutage(int duration_ms);
  void AcceleratedSamplesImpl(size_t num_samples) { accelerate_samples_ += num_samples; }

  const bool generation1_;
  NetEqLifetimeStatistics lifetime_;
  NetEqOperationsAndState operations_and_state_;
  uint64_t preemptive_samples_ = 0;
  uint64_t accelerate_samples_ = 0;
  uint64_t added_zero_samples_ = 0;
  uint64_t expanded_speech_samples_ = 0;
  uint64_t expanded_noise_samples_ = 0;
  uint64_t discarded_packets_ = 0;
  uint64_t lost_timestamps_ = 0;
  uint32_t timestamps_since_last_report_ = 0;
  // The last kMaxWaitingTimes waiting times, oldest at waiting_times_head_.
  std::array<int, kMaxWaitingTimes> waiting_times_{};
  size_t waiting_times_head_ = 0;
  size_t waiting_times_count_ = 0;
  int secondary_decoded_samples_ = 0;
  uint64_t max_buffered_samples_ = 0;
  uint64_t discarded_secondary_packets_ = 0;
  int16_t first_sequence_number_ = -1;
  int16_t last_sequence_number_ = -1;
  bool fec_seen_ = false;
  PeriodicUmaCount delayed_packet_outage_counter_;
  PeriodicUmaAverage excess_buffer_delay_;
  PeriodicUmaCount buffer_full_counter_;

 private:
  void ConcealedSamplesCorrection(int num_samples, bool is_voice);

  uint64_t concealed_samples_correction_ = 0;
  uint64_t silent_concealed_samples_correction_ = 0;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_STATISTICS_CALCULATOR_BASE_H
