/*
 * Turns packet arrivals into a target delay in ms. Update measures each packet's relative delay,
 * feeds it to the underrun optimizer and, if configured, the reorder optimizer, takes the larger
 * proposal and then applies the limits. The setters only store limits and refresh the effective
 * minimum, so a new limit reaches the target at the next Update that yields a delay.
 */
#include "webrtc/modules/audio_coding/neteq-new/delay_manager.h"

#include <algorithm>

#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq1 {

namespace {

// Drops the fraction, 2.5 becoming 2, and keeps an absent weight absent.
std::optional<int> delayStartWeight(const std::optional<double>& weight) {
  if (!weight) return std::nullopt;
  return static_cast<int>(*weight);
}

}  // namespace

DelayManager::Config::Config() = default;

void DelayManager::Config::Log() const {
  RTC_LOG(Info, "Delay manager config: quantile=", quantile, " forget_factor=", forget_factor,
          " start_forget_weight=", start_forget_weight.value_or(0),
          " resample_interval_ms=", resample_interval_ms.value_or(0), " max_history_ms=", max_history_ms,
          " use_reorder_optimizer=", use_reorder_optimizer, " reorder_forget_factor=", reorder_forget_factor,
          " ms_per_loss_percent=", ms_per_loss_percent);
}

// Fractions become fixed point, with 30 bits for the quantile and 15 for the forget factors: a
// quantile of 0.5 is passed as 536870912. Without a reorder optimizer the pointer stays null,
// which Update and Reset check for.
DelayManager::DelayManager(const Config& config, const TickTimer* tick_timer)
    : max_packets_in_buffer_(config.max_packets_in_buffer),
      underrun_optimizer_(tick_timer, static_cast<int>((1 << 30) * config.quantile),
                          static_cast<int>((1 << 15) * config.forget_factor),
                          delayStartWeight(config.start_forget_weight), config.resample_interval_ms),
      reorder_optimizer_(config.use_reorder_optimizer
                             ? std::make_unique<ReorderOptimizer>(
                                   static_cast<int>((1 << 15) * config.reorder_forget_factor),
                                   config.ms_per_loss_percent, delayStartWeight(config.start_forget_weight))
                             : nullptr),
      relative_arrival_delay_tracker_(tick_timer, config.max_history_ms),
      base_minimum_delay_ms_(config.base_minimum_delay_ms),
      effective_minimum_delay_ms_(config.base_minimum_delay_ms) {
  Reset();
}

DelayManager::~DelayManager() = default;

std::optional<int> DelayManager::Update(uint32_t timestamp, int sample_rate, bool reset) {
  if (reset) relative_arrival_delay_tracker_.Reset();
  const std::optional<int> relative_delay = relative_arrival_delay_tracker_.Update(timestamp, sample_rate);
  // Without a measurement the target level stays as it was; only the underrun target is cleared.
  if (!relative_delay) {
    underrun_target_ms_ = 0;
    return std::nullopt;
  }
  const auto newest = relative_arrival_delay_tracker_.newest_timestamp();
  const bool reordered = !newest || *newest != timestamp;
  // With a reorder optimizer, late packets are left to it and do not raise the underrun estimate;
  // without one, every measured delay counts here.
  if (!reorder_optimizer_ || !reordered) underrun_optimizer_.Update(*relative_delay);
  int target = underrun_optimizer_.GetOptimalDelayMs().value_or(kStartDelayMs);
  target_level_ms_ = target;
  underrun_target_ms_ = target;
  if (reorder_optimizer_) {
    reorder_optimizer_->Update(*relative_delay, reordered, target);
    target = std::max(target, reorder_optimizer_->GetOptimalDelayMs().value_or(0));
  }
  // Stored before the limits, so it shows what the network alone would ask for.
  unlimited_target_level_ms_ = target;
  // The order sets the priority, later limits winning: minimum, maximum, at least one packet, then
  // three quarters of the buffer's capacity. With 50 packets of 20 ms that last cap is 750 ms.
  target = std::max(target, effective_minimum_delay_ms_);
  if (maximum_delay_ms_ > 0) target = std::min(target, maximum_delay_ms_);
  if (packet_len_ms_ > 0) {
    target = std::max(target, packet_len_ms_);
    const int64_t capacity_ms = int64_t{3} * max_packets_in_buffer_ * packet_len_ms_ / 4;
    target = static_cast<int>(std::min<int64_t>(target, capacity_ms));
  }
  target_level_ms_ = target;
  return relative_delay;
}

// The configured minimum, maximum and base delays survive. The packet length does not, so the
// packet-based limits are off until it is set again.
void DelayManager::Reset() {
  packet_len_ms_ = 0;
  underrun_optimizer_.Reset();
  relative_arrival_delay_tracker_.Reset();
  target_level_ms_ = kStartDelayMs;
  if (reorder_optimizer_) reorder_optimizer_->Reset();
}

int DelayManager::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) {
    RTC_LOG(Error, "length_ms = ", length_ms);
    return -1;
  }
  packet_len_ms_ = length_ms;
  return 0;
}

// A packet length or maximum of 0 means unknown or unlimited, and the fixed bound takes its place.
// Otherwise the smaller of the two applies.
int DelayManager::MinimumDelayUpperBound() const {
  const int64_t q75 = int64_t{3} * max_packets_in_buffer_ * packet_len_ms_ / 4;
  const int64_t buffer_bound = q75 > 0 ? q75 : kMaxBaseMinimumDelayMs;
  const int64_t maximum = maximum_delay_ms_ > 0 ? maximum_delay_ms_ : kMaxBaseMinimumDelayMs;
  return static_cast<int>(std::min(buffer_bound, maximum));
}

bool DelayManager::IsValidMinimumDelay(int delay_ms) const {
  return delay_ms >= 0 && delay_ms <= MinimumDelayUpperBound();
}

bool DelayManager::SetMinimumDelay(int delay_ms) {
  if (!IsValidMinimumDelay(delay_ms)) return false;
  minimum_delay_ms_ = delay_ms;
  UpdateEffectiveMinimumDelay();
  return true;
}

bool DelayManager::SetMaximumDelay(int delay_ms) {
  // 0 removes the maximum. Any other value must not undercut the requested minimum or a single
  // packet.
  if (delay_ms != 0 && (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_)) return false;
  maximum_delay_ms_ = delay_ms;
  UpdateEffectiveMinimumDelay();
  return true;
}

bool DelayManager::SetBaseMinimumDelay(int delay_ms) {
  if (delay_ms < 0 || delay_ms > kMaxBaseMinimumDelayMs) return false;
  base_minimum_delay_ms_ = delay_ms;
  UpdateEffectiveMinimumDelay();
  return true;
}

void DelayManager::UpdateEffectiveMinimumDelay() {
  // The base is clamped here and not when stored, so the requested value is kept and can apply in
  // full once the bound rises.
  const int base = base_minimum_delay_ms_ == 0
                       ? 0
                       : std::clamp(base_minimum_delay_ms_, 0, MinimumDelayUpperBound());
  effective_minimum_delay_ms_ = std::max(minimum_delay_ms_, base);
}

}  // namespace webrtc::neteq1
