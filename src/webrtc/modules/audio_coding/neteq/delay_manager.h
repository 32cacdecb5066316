// Generation 0's delay manager: a forgetting histogram of inter-arrival
// times counted in whole packets (Q30 probabilities, Q15 forgetting factor)
// whose tail quantile gives the target buffer level (packets in Q8), raised
// by the delay peak detector, a lower-limit quantile and streaming mode, and
// bounded by the minimum, maximum and target-delay settings and the packet
// buffer's capacity. "Now" is a stopwatch on the jitter buffer's tick timer
// started at construction; nothing reads a clock. The tick timer and the
// peak detector must outlive it. No lock: called under the jitter buffer's.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DELAY_MANAGER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DELAY_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/modules/audio_coding/neteq/arrival_packet_filter.h"
#include "webrtc/modules/audio_coding/neteq/burst_jitter_filter.h"
#include "webrtc/modules/audio_coding/neteq/delay_peak_detector.h"
#include "webrtc/modules/audio_coding/neteq/tick_timer.h"

namespace webrtc::neteq0 {

struct BurstJitterConfig {
  bool enable_improve_burst = false;
  int low_latency_burst_control_window_ms = 90000;
  int low_latency_burst_control_platform_ms = 60000;
  int low_latency_burst_peak_num_threshold = 2;
  float low_latency_burst_trend_threshold = 0.003f;
  float low_latency_burst_peak_trend_increased_threshold = 0.002f;
  float low_latency_burst_overuse_limited_quantile = 0.98f;
  int low_latency_burst_comb_window_second = 300;
  int low_latency_burst_max_jitter_limit_ms = 2000;
  int high_latency_burst_control_window_ms = 180000;
  int high_latency_burst_control_platform_ms = 120000;
  int high_latency_burst_peak_num_threshold = 2;
  float high_latency_burst_trend_threshold = 0.003f;
  float high_latency_burst_peak_trend_increased_threshold = 0.002f;
  float high_latency_burst_overuse_limited_quantile = 0.98f;
  int high_latency_burst_comb_window_second = 360;
  int high_latency_burst_max_jitter_limit_ms = 2000;
};

class DelayManager {
 public:
  using IATVector = std::vector<int>;

  // Bounds of the arrival map kept for target level optimisation: an entry
  // whose successor never arrives (a lost packet's predecessor) is dropped
  // after this long or when the map holds this many entries.
  static constexpr int64_t kArrivalMapMaxAgeMs = 10000;
  static constexpr size_t kArrivalMapMaxEntries = 1000;

  DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
               const TickTimer* tick_timer);
  virtual ~DelayManager();

  virtual const IATVector& iat_vector() const { return iat_vector_; }
  // One received packet. 0, or -1 for a sample rate of 0 or below (nothing
  // changes then).
  virtual int Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz, bool late,
                     bool voice);
  // The target level in Q8 for an inter-arrival time in packets.
  virtual int CalculateTargetLevel(int iat_packets, uint16_t lost_packets, bool late);
  // 0, or -1 for a length of 0 or below.
  virtual int SetPacketAudioLength(int length_ms);
  virtual void Reset();
  virtual double EstimatedClockDriftPpm() const;
  virtual bool PeakFound() const { return peak_detector_.peak_found(); }
  virtual void ResetPacketIatCount() { packet_iat_stopwatch_.emplace(*tick_timer_); }
  // Lower and higher buffer levels in Q8 around the target; null pointers
  // change nothing.
  virtual void BufferLimits(int* lower_limit, int* higher_limit) const;
  virtual int TargetLevel() const { return target_level_; }
  virtual void LastDecodedWasCngOrDtmf(bool it_was);
  virtual void RegisterEmptyPacket() { ++last_seq_no_; }
  // Each refuses a value outside its bounds (false) and then changes nothing.
  virtual bool SetMinimumDelay(int delay_ms, bool from_external);
  virtual bool SetMaximumDelay(int delay_ms);
  virtual bool SetMaximumTargetDelay(int delay_ms);
  // Percent of 1 to 100: the quantile's tail is (100 - percent) %.
  virtual bool SetLimitProbability(int percent);
  virtual bool SetLowerLimitProbability(int percent);
  virtual bool EnableExpiredPeakDetector(bool enable);
  virtual bool EnablePeakDetector(bool enable);
  // Configures the arrival packet filter; the histogram has 101 buckets
  // while it is on, else 65, and starts over from its initial shape when
  // that changes.
  virtual void SetArrivalFilterConfig(int filter_target_loss, int max_filter_window,
                                      int max_exceed_time_ms, int max_filter_dup_num);
  virtual bool ArrivalFilterEnabled() const { return arrival_filter_.IsEnabled(); }
  virtual int MaxIat() const { return ArrivalFilterEnabled() ? 100 : 64; }
  virtual int calculated_level() const { return calculated_level_; }
  virtual int base_target_level() const { return base_target_level_; }
  virtual int max_target_delay_ms() const { return max_target_delay_ms_; }
  virtual void set_streaming_mode(bool value) { streaming_mode_ = value; }
  virtual int last_pack_cng_or_dtmf() const { return last_pack_cng_or_dtmf_; }
  virtual void set_last_pack_cng_or_dtmf(int value) { last_pack_cng_or_dtmf_ = value; }
  virtual int last_iat_packets() const { return last_iat_packets_; }
  virtual void set_target_level_optimization(bool value) { target_level_optimization_ = value; }
  virtual void SetDelayManagerOption(int delay_ms);
  virtual void set_outlier_detector(int value) { outlier_detector_ = value; }
  virtual void set_individuality_delay(bool value) { individuality_delay_ = value; }
  virtual void set_voice_volume_level(bool value) { voice_volume_level_ = value; }
  // Stores the configuration and, when burst improvement is enabled,
  // replaces the burst filter.
  virtual void SetBurstJitterConfig(const BurstJitterConfig& config);
  virtual int burst_target_ms() const { return burst_target_ms_; }
  // Burst peaks since the previous call; 0 without a burst filter.
  virtual int NewBurstPeaks();
  virtual int BurstPeaks() const;
  virtual void set_targetlevel_offset_ms(int value) { targetlevel_offset_ms_ = value; }
  int targetlevel_offset_ms() const { return targetlevel_offset_ms_; }
  virtual void set_max_packets_in_buffer(size_t value) { max_packets_in_buffer_ = value; }

  int packet_len_ms() const { return packet_len_ms_; }
  int limit_probability() const { return limit_probability_; }
  int lower_limit_probability() const { return lower_limit_probability_; }
  int iat_factor() const { return iat_factor_; }
  size_t ArrivalMapSizeForTest() const { return arrival_map_.size(); }
  // Null until burst improvement is enabled.
  const BurstJitterFilter* burst_filter() const { return burst_filter_.get(); }

 private:
  static constexpr int kLimitProbability = 53687091;        // 0.05 in Q30
  static constexpr int kLowerLimitProbability = 32212254;   // 0.03 in Q30
  static constexpr int kLimitProbabilityStreaming = 536871;  // 1/2000 in Q30
  static constexpr int kHighQuantileTail = 10737419;        // 0.01 in Q30

  void ResetHistogram();
  void UpdateHistogram(size_t iat);
  // The first index at which the tail beyond it is at most `probability`
  // (below it when `strict`), from bucket 1 on.
  size_t QuantileIndex(int64_t probability, bool strict) const;
  void UpdateCumulativeSums(int packet_len_ms, uint16_t sequence_number);
  int ArrivalMapIat(uint16_t sequence_number, int64_t now_ms, int packet_len_ms);
  void PruneArrivalMap(int64_t now_ms);
  void OutlierStep(int iat);
  void BurstJitterOptimisation(int64_t now_ms, uint32_t timestamp, int sample_rate_hz, int iat,
                               bool voice);
  void RebuildBurstFilter();
  void LimitTargetLevel(int64_t now_ms);
  int64_t NowMs() const;
  int PerPacket(int delay_ms) const { return delay_ms * 256 / packet_len_ms_; }

  bool first_packet_received_ = false;
  size_t max_packets_in_buffer_;
  IATVector iat_vector_;
  int iat_factor_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> lifetime_stopwatch_;
  // Restarted in place for each packet: no allocation per arrival.
  std::optional<TickTimer::Stopwatch> packet_iat_stopwatch_;
  int base_target_level_ = 4;
  int calculated_level_ = 0;
  int target_level_ = 1024;
  int packet_len_ms_ = 0;
  bool streaming_mode_ = false;
  uint16_t last_seq_no_ = 0;
  uint32_t last_timestamp_ = 0;
  int last_iat_packets_ = 0;
  uint16_t min_seq_seen_ = 0;
  uint16_t max_seq_seen_ = 0;
  int minimum_delay_ms_ = 0;
  int external_minimum_delay_ms_ = 0;
  int maximum_delay_ms_ = 1024;
  int option_minimum_delay_ms_ = 0;
  int max_target_delay_ms_ = 0;
  int iat_cumulative_sum_ = 0;
  int max_iat_cumulative_sum_ = 0;
  std::unique_ptr<TickTimer::Stopwatch> max_iat_stopwatch_;
  DelayPeakDetector& peak_detector_;
  int last_pack_cng_or_dtmf_ = 1;
  // Off: the system reads every field trial as false.
  const bool frame_length_change_experiment_ = false;
  // Sequence number (plain 16-bit order) to arrival time.
  std::map<uint16_t, int64_t> arrival_map_;
  bool target_level_optimization_ = false;
  bool expired_peak_detector_ = false;
  bool peak_detector_enabled_ = true;
  int limited_level_ = 0;
  int limit_probability_ = kLimitProbability;
  int lower_limit_probability_ = kLowerLimitProbability;
  ArrivalPacketFilter arrival_filter_;
  std::unique_ptr<BurstJitterFilter> burst_filter_;
  BurstJitterConfig burst_config_;
  int burst_target_ms_ = 0;
  bool individuality_delay_ = false;
  bool voice_volume_level_ = false;
  int64_t last_no_voice_ms_ = 0;
  int targetlevel_offset_ms_ = 85;
  int burst_peaks_reported_ = 0;
  int64_t last_min_delay_log_ms_ = 0;
  int outlier_detector_ = 0;
  int max_iat_seen_ = 0;
  int max_iat_count_ = 0;
  bool outlier_checked_ = false;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DELAY_MANAGER_H
