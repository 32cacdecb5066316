// Sliding windows of loss samples (percentages) for the network tactics: at
// most the 16 newest samples of the last 10 s are seen by any query.
//
// Threading: one owner on the main queue; nothing here locks.
#ifndef ZP_RTC_NETWORK_QUALITY_LOSS_WINDOW_H
#define ZP_RTC_NETWORK_QUALITY_LOSS_WINDOW_H

#include <cstdint>
#include <deque>
#include <utility>

namespace zorva::rtc {

class LossWindow {
 public:
  // Query kinds.
  static constexpr int kAverage = 0;
  static constexpr int kMaximum = 1;
  static constexpr int kNewest = 2;

  // Times are monotonic ms; 0 or less means now (tickNowMs).
  void add(int32_t value, int64_t timeMs = 0);
  // kNewest: the newest value; kMaximum: the largest, not below 0;
  // kAverage: sum / count. 0 when the window is empty; another kind logs an
  // error and gives 0. Expires old samples first.
  int32_t query(int kind, int64_t timeMs = 0);
  // Drops samples older than the window, all of them when the newest lies
  // after `timeMs` (the clock went back), then all but the newest 16.
  void expire(int64_t timeMs);

  size_t sizeForTest() const { return samples_.size(); }

  int32_t maxSamples = 16;
  int64_t windowMs = 10000;

 private:
  std::deque<std::pair<int32_t, int64_t>> samples_;  // (value, time), oldest first
};

// The downlink and uplink windows of one link.
struct LossWindowPair {
  LossWindow down;
  LossWindow up;
  // Adds both values at `timeMs` (0: now); a value above 100 on either side
  // is refused with a warning and nothing is added. False when refused.
  bool update(uint32_t upLoss, uint32_t downLoss, int64_t timeMs = 0);
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_LOSS_WINDOW_H
