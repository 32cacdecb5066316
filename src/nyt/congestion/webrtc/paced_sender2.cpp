/*
 * Paces sending with a byte budget that is refilled lazily, when the caller asks whether it may
 * send. Sent packets draw the budget down and add to the outstanding bytes, and the next query
 * weighs both. A new pacing rate is only stored at first and reaches the budget with the next
 * refill.
 */
#include "nyt/congestion/webrtc/paced_sender2.h"

#include <algorithm>

#include "nyt/base/logging.h"
#include "nyt/congestion/webrtc/gcc_types.h"

namespace zorva::nyt::webrtc {

namespace {
constexpr int64_t kPacerWindowMs = 500;
}  // namespace

IntervalBudget::IntervalBudget(int32_t initial_target_rate_kbps) { set_target_rate_kbps(initial_target_rate_kbps); }

void IntervalBudget::set_target_rate_kbps(int32_t target_rate_kbps) {
  target_rate_kbps_ = target_rate_kbps;
  // kbit/s times ms is bits, so 800 kbit/s gives 800 * 500 / 8 = 50000 bytes. A negative rate
  // counts as 0, which keeps the clamp bounds below in order.
  max_bytes_in_budget_ = SaturateInt32(std::max<int64_t>(0, target_rate_kbps) * kPacerWindowMs / 8);
  bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_in_budget_, max_bytes_in_budget_);
}

void IntervalBudget::IncreaseBudget(int64_t delta_time_ms) {
  const __int128 wide = static_cast<__int128>(target_rate_kbps_) * delta_time_ms / 8;
  const int64_t bytes = wide > kPlusInfinity ? kPlusInfinity : wide < kMinusInfinity ? kMinusInfinity
                                                                                     : static_cast<int64_t>(wide);
  // Debt is paid off first: at 800 kbit/s, 5 ms bring 500 bytes and turn -1200 into -700. Without
  // debt the refill replaces what was left, so idle time builds no burst.
  if (bytes_remaining_ < 0) {
    bytes_remaining_ = SaturateInt32(std::min<int64_t>(TimeAdd(bytes_remaining_, bytes), max_bytes_in_budget_));
  } else {
    bytes_remaining_ = SaturateInt32(std::min<int64_t>(bytes, max_bytes_in_budget_));
  }
}

void IntervalBudget::UseBudget(uint64_t bytes) {
  // The cap keeps the conversion to signed and the subtraction below within int64.
  const int64_t used = static_cast<int64_t>(std::min<uint64_t>(bytes, uint64_t{1} << 40));
  bytes_remaining_ = SaturateInt32(std::max<int64_t>(int64_t{bytes_remaining_} - used, -int64_t{max_bytes_in_budget_}));
}

int32_t IntervalBudget::bytes_remaining() const { return std::max(0, bytes_remaining_); }

// Starting 10 ms in the past lets a first query at the same time refill at once.
PacedSender2::PacedSender2(int64_t now_ms) : time_last_process_ms_(TimeDiff(now_ms, 10)) {}

void PacedSender2::SetPacingRates(uint32_t pacing_rate_bps, uint32_t /*padding_rate_bps*/) {
  pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
}

void PacedSender2::OnPacketSent(int64_t /*now_ms*/, uint64_t bytes) {
  outstanding_bytes_ = TimeAdd(outstanding_bytes_, static_cast<int64_t>(std::min<uint64_t>(bytes, 1u << 31)));
  media_budget_.UseBudget(bytes);
}

int32_t PacedSender2::TimeUntilNextProcess(int64_t now_ms) {
  int64_t elapsed_ms = TimeDiff(now_ms, time_last_process_ms_);
  if (elapsed_ms > kMaxIntervalMs) {
    NYT_LOG(0) << "Elapsed time (" << elapsed_ms << " ms) longer than expected, limiting to " << kMaxIntervalMs
               << " ms";
    elapsed_ms = kMaxIntervalMs;
  }
  // Below 5 ms the timestamp stays put, so the time of frequent short polls adds up instead of
  // being lost.
  if (elapsed_ms >= kMinProcessIntervalMs) {
    media_budget_.set_target_rate_kbps(static_cast<int32_t>(std::min<uint32_t>(pacing_bitrate_kbps_, 0x7FFFFFFF)));
    media_budget_.IncreaseBudget(elapsed_ms);
    time_last_process_ms_ = now_ms;
  }
  // Checked after the refill, so a full window does not stop the budget from recovering.
  if (congestion_window_bytes_ != -1 && outstanding_bytes_ >= congestion_window_bytes_) {
    return static_cast<int32_t>(kMinProcessIntervalMs);
  }
  // One remaining byte is enough to allow a whole packet; the excess becomes debt.
  return media_budget_.bytes_remaining() == 0 ? static_cast<int32_t>(kMinProcessIntervalMs) : 0;
}

}  // namespace zorva::nyt::webrtc
