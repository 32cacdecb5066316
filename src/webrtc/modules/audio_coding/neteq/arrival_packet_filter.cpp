#include "webrtc/modules/audio_coding/neteq/arrival_packet_filter.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq0 {

namespace {

constexpr int64_t kArrivalUnwrapStart = 1000000000000000000;  // 10^18

int arrivalSaturateInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

}  // namespace

ArrivalPacketFilter::ArrivalPacketFilter() : last_unwrapped_timestamp_(kArrivalUnwrapStart) {
  sorted_.reserve(64);
}

ArrivalPacketFilter::~ArrivalPacketFilter() = default;

void ArrivalPacketFilter::SetConfig(int filter_target_loss, int max_filter_window,
                                    int max_exceed_time_ms, int max_filter_dup_num) {
  filter_target_loss_ = filter_target_loss;
  max_filter_window_ = max_filter_window;
  max_exceed_time_ms_ = max_exceed_time_ms;
  max_filter_dup_num_ = max_filter_dup_num;
  if (max_filter_window > 0) sorted_.reserve(static_cast<size_t>(max_filter_window) + 1);
}

int64_t ArrivalPacketFilter::UnwrapTimestamp(uint32_t timestamp) {
  if (last_timestamp_value_) {
    const uint32_t forward = timestamp - *last_timestamp_value_;
    const int64_t step = forward <= 0x80000000u ? static_cast<int64_t>(forward)
                                                : static_cast<int64_t>(forward) - (int64_t{1} << 32);
    int64_t unwrapped;
    if (step >= 0) {
      RTC_CHECK(!__builtin_add_overflow(last_unwrapped_timestamp_, step, &unwrapped),
                "unwrapped >= last_unwrapped_");
    } else {
      RTC_CHECK(!__builtin_add_overflow(last_unwrapped_timestamp_, step, &unwrapped),
                "unwrapped < last_unwrapped_");
    }
    last_unwrapped_timestamp_ = unwrapped;
  }
  last_timestamp_value_ = timestamp;
  return last_unwrapped_timestamp_;
}

void ArrivalPacketFilter::ClearHistory() {
  history_.clear();
  sorted_.clear();
}

void ArrivalPacketFilter::RemoveEntry(int64_t index) {
  auto sorted_it = std::find_if(sorted_.begin(), sorted_.end(),
                                [index](const ArrivalEntry& e) { return e.index == index; });
  if (sorted_it != sorted_.end()) sorted_.erase(sorted_it);
  auto history_it = std::find_if(history_.begin(), history_.end(),
                                 [index](const ArrivalEntry& e) { return e.index == index; });
  if (history_it != history_.end()) history_.erase(history_it);
}

int ArrivalPacketFilter::Update(int packet_len_ms, int sample_rate_hz, uint16_t /*sequence_number*/,
                                int64_t now_ms, uint32_t timestamp) {
  if (max_filter_window_ <= 0) return -1;
  // The delay manager never passes these; a direct caller must not divide
  // by them either.
  if (packet_len_ms <= 0 || sample_rate_hz <= 0) return -1;
  const int64_t unwrapped = UnwrapTimestamp(timestamp);
  const int64_t index = packet_index_++;
  if (history_.empty()) {
    base_timestamp_ = unwrapped;
    base_arrival_ms_ = now_ms;
  }
  // Spans beyond about 2^53 ms are not reachable from 32-bit steps within
  // a call; the products are still taken in 64 bits.
  const int64_t relative_delay =
      (now_ms - base_arrival_ms_) - (unwrapped - base_timestamp_) * 1000 / sample_rate_hz;

  if (!history_.empty()) {
    const int64_t age = now_ms - history_.front().arrival_ms;
    const int64_t max_interval =
        std::max<int64_t>(max_exceed_time_ms_, int64_t{10} * packet_len_ms);
    if (age > max_interval) {
      RTC_LOG(Info, " reset history, max interval:", age);
      ClearHistory();
      return -1;
    }
  }
  if (!sorted_.empty()) {
    const int64_t below = sorted_.front().relative_delay_ms - relative_delay;
    const int64_t above = relative_delay - sorted_.back().relative_delay_ms;
    const int64_t spread = std::max(std::abs(below), std::abs(above));
    if (spread > max_jitter_ms_) {
      RTC_LOG(Info, " reset history, max jitter:", spread);
      ClearHistory();
      return -1;
    }
  }

  const ArrivalEntry entry{now_ms, index, unwrapped, relative_delay};
  history_.push_back(entry);
  auto position = std::lower_bound(
      sorted_.begin(), sorted_.end(), relative_delay,
      [](const ArrivalEntry& e, int64_t delay) { return e.relative_delay_ms < delay; });
  sorted_.insert(position, entry);
  while (history_.size() > static_cast<size_t>(max_filter_window_)) {
    RemoveEntry(history_.front().index);
  }

  const int64_t n = static_cast<int64_t>(history_.size());
  const int64_t k = static_cast<int64_t>(filter_target_loss_) * n / 200;
  if (k < 0 || k >= static_cast<int64_t>(sorted_.size()) || n - 1 - k < 0) return -1;
  const ArrivalEntry& low = sorted_[static_cast<size_t>(k)];
  const ArrivalEntry& high = sorted_[static_cast<size_t>(n - 1 - k)];
  const int result = arrivalSaturateInt(
      std::abs(packet_len_ms / 2 + (low.relative_delay_ms - high.relative_delay_ms)) /
      packet_len_ms);

  // The same pair chosen again and again means the window is dominated by
  // a few extremes; dropping one, alternately at either end, lets the
  // spread follow the network again.
  if (low.index == last_low_index_ && high.index == last_high_index_) {
    ++dup_count_;
  } else {
    dup_count_ = 0;
  }
  last_low_index_ = low.index;
  last_high_index_ = high.index;
  const int64_t alternate = alternate_counter_++;
  if (dup_count_ > max_filter_dup_num_) {
    RemoveEntry(alternate % 2 == 0 ? last_high_index_ : last_low_index_);
    last_low_index_ = -1;
    last_high_index_ = -1;
    dup_count_ = 0;
  }
  return result;
}

std::vector<int64_t> ArrivalPacketFilter::SortedDelaysForTest() const {
  std::vector<int64_t> delays;
  for (const ArrivalEntry& e : sorted_) delays.push_back(e.relative_delay_ms);
  return delays;
}

}  // namespace webrtc::neteq0
