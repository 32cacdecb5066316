// State and rules that both generations' decision logic share: the comfort
// noise state, the time-stretch bookkeeping, the minimum time between
// time-scale operations and the count of consecutive expands. The
// countdown is kept inline on the tick timer so that a decision never
// allocates. No lock: called under the jitter buffer's.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECISION_LOGIC_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECISION_LOGIC_BASE_H

#include <cstddef>
#include <cstdint>

#include "webrtc/modules/audio_coding/neteq/tick_timer.h"

namespace webrtc::neteq_shared {

class DecisionLogicBase {
 public:
  enum CngState { kCngOff = 0, kCngRfc3389On = 1, kCngInternalOn = 2 };

  // True without a countdown or once it has run out.
  bool TimescaleAllowed() const {
    return !countdown_active_ || tick_timer_->ticks() - countdown_start_ >= countdown_ticks_;
  }
  int num_consecutive_expands() const { return num_consecutive_expands_; }
  int time_stretched_cn_samples() const { return time_stretched_cn_samples_; }
  bool prev_time_scale() const { return prev_time_scale_; }

 protected:
  // Ticks of the countdown after construction or a soft reset, and after
  // each time-scale operation.
  static constexpr uint64_t kStartCountdownTicks = 6;
  static constexpr uint64_t kTimescaleHoldTicks = 5;
  // Leaps at or above 100 output blocks are no longer waited for.
  static constexpr size_t kMaxWaitForPacketBlocks = 100;
  static constexpr int kMaxExpandsBeforeMerge = 10;
  static constexpr int kMaxExpandsBeforeReset = 100;
  static constexpr int16_t kPostponeMuteFactorQ14 = 8192;

  // `tick_timer` must outlive the logic.
  DecisionLogicBase(const TickTimer* tick_timer, bool disallow_time_stretching)
      : tick_timer_(tick_timer), disallow_time_stretching_(disallow_time_stretching) {
    StartCountdown(kStartCountdownTicks);
  }
  ~DecisionLogicBase() = default;

  void StartCountdown(uint64_t ticks) {
    countdown_active_ = true;
    countdown_start_ = tick_timer_->ticks();
    countdown_ticks_ = ticks;
  }
  void StopCountdown() { countdown_active_ = false; }
  void CountExpand(bool is_expand) {
    num_consecutive_expands_ = is_expand ? num_consecutive_expands_ + 1 : 0;
  }
  // The comfort-noise decision for a comfort-noise packet: how far the
  // packet lies ahead of the playout point (`diff`, negative when ahead),
  // against the optimal level in samples. Noise that would run more than
  // half that level beyond it is skipped (fast-forwarded). True: play
  // noise without taking the packet.
  bool CngPacketAhead(int32_t diff, int64_t optimal_samples, int64_t half_optimal_samples,
                      bool last_was_rfc3389_cng);
  // Samples stretched away by comfort noise and by the last time-scale
  // operation, to take off the buffer level; restarts the countdown after
  // a time-scale operation.
  int StretchedSamplesForFilter();
  void EndFiltering() {
    prev_time_scale_ = false;
    time_stretched_cn_samples_ = 0;
  }
  // The packet buffer's rule: older than `limit` but within `horizon`
  // samples of it (any older one when the horizon is 0).
  static bool IsObsoleteTimestamp(uint32_t timestamp, uint32_t limit, uint32_t horizon);

  const TickTimer* const tick_timer_;
  int cng_state_ = kCngOff;
  size_t noise_fast_forward_ = 0;
  size_t packet_length_samples_ = 0;
  int sample_memory_ = 0;
  bool prev_time_scale_ = false;
  bool disallow_time_stretching_;
  bool countdown_active_ = false;
  uint64_t countdown_start_ = 0;
  uint64_t countdown_ticks_ = 0;
  int num_consecutive_expands_ = 0;
  int time_stretched_cn_samples_ = 0;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECISION_LOGIC_BASE_H
