// Generation 1's delay manager: relative arrival delays of the received
// packets feed the underrun optimizer (a tail quantile in 20 ms buckets)
// and the reorder optimizer; the larger result, bounded by the minimum,
// maximum and base minimum delays and the packet buffer's capacity, is the
// target delay in ms. Driven by the tick timer, which must outlive it; no
// field trial is read. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DELAY_MANAGER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DELAY_MANAGER_H

#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/modules/audio_coding/neteq-new/delay_optimizers.h"
#include "webrtc/modules/audio_coding/neteq-new/tick_timer.h"

namespace webrtc::neteq1 {

class DelayManager {
 public:
  struct Config {
    Config();
    void Log() const;

    double quantile = 0.97;
    double forget_factor = 0.9993;
    std::optional<double> start_forget_weight = 2;
    std::optional<int> resample_interval_ms;
    int max_history_ms = 2000;
    bool use_reorder_optimizer = true;
    double reorder_forget_factor = 0.9993;
    int ms_per_loss_percent = 20;
    int max_packets_in_buffer = 200;
    int base_minimum_delay_ms = 0;
  };

  DelayManager(const Config& config, const TickTimer* tick_timer);
  virtual ~DelayManager();

  // One received packet; returns its relative arrival delay in ms (empty for
  // the first packet after a reset and for a rate of 0 or below).
  virtual std::optional<int> Update(uint32_t timestamp, int sample_rate, bool reset);
  virtual void Reset();
  virtual int TargetDelayMs() const { return target_level_ms_; }
  virtual int UnlimitedTargetLevelMs() const { return unlimited_target_level_ms_; }
  // 0, or -1 for a length of 0 or below.
  virtual int SetPacketAudioLength(int length_ms);
  // Each refuses a value outside its bounds (false) and changes nothing then.
  virtual bool SetMinimumDelay(int delay_ms);
  virtual bool SetMaximumDelay(int delay_ms);
  virtual bool SetBaseMinimumDelay(int delay_ms);
  virtual int GetBaseMinimumDelay() const { return base_minimum_delay_ms_; }

  bool IsValidMinimumDelay(int delay_ms) const;
  int MinimumDelayUpperBound() const;
  void UpdateEffectiveMinimumDelay();

  int underrun_target_ms() const { return underrun_target_ms_; }
  int effective_minimum_delay_ms() const { return effective_minimum_delay_ms_; }
  const UnderrunOptimizer& underrun_optimizer() const { return underrun_optimizer_; }
  const ReorderOptimizer* reorder_optimizer() const { return reorder_optimizer_.get(); }

 private:
  static constexpr int kMaxBaseMinimumDelayMs = 10000;
  static constexpr int kStartDelayMs = 80;

  int underrun_target_ms_ = 0;
  const int max_packets_in_buffer_;
  UnderrunOptimizer underrun_optimizer_;
  std::unique_ptr<ReorderOptimizer> reorder_optimizer_;
  RelativeArrivalDelayTracker relative_arrival_delay_tracker_;
  int base_minimum_delay_ms_;
  int effective_minimum_delay_ms_;
  int minimum_delay_ms_ = 0;
  int maximum_delay_ms_ = 0;
  int packet_len_ms_ = 0;
  int target_level_ms_ = kStartDelayMs;
  int unlimited_target_level_ms_ = 0;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DELAY_MANAGER_H
