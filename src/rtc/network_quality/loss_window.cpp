/*
 * Answers questions about recent loss from a deque of timestamped samples that needs no timer:
 * both add and query resolve the time through nowOr, then expire old entries before touching the
 * deque. LossWindowPair feeds two such windows with one range check and one timestamp.
 */
#include "rtc/network_quality/loss_window.h"

#include <algorithm>

#include "base/log/log.h"
#include "commons/clock.h"

namespace zorva::rtc {

namespace {

int64_t nowOr(int64_t timeMs) {
  return timeMs > 0 ? timeMs : static_cast<int64_t>(commons::tickNowMs());
}

}  // namespace

void LossWindow::expire(int64_t timeMs) {
  if (samples_.empty()) return;
  if (samples_.back().second > timeMs) {
    samples_.clear();
    return;
  }
  const int64_t oldest = timeMs - windowMs;
  // A sample exactly windowMs old stays: at 25000 with a 10000 window, 15000 is kept and 14999
  // dropped.
  if (oldest > 0) {
    while (!samples_.empty() && samples_.front().second < oldest) samples_.pop_front();
  }
  const size_t keep = maxSamples > 0 ? static_cast<size_t>(maxSamples) : 0;
  while (samples_.size() > keep) samples_.pop_front();
}

void LossWindow::add(int32_t value, int64_t timeMs) {
  const int64_t t = nowOr(timeMs);
  expire(t);
  // Appended after the trim, so the deque can hold maxSamples + 1 entries until the next expire;
  // query trims before it reads.
  samples_.emplace_back(value, t);
}

int32_t LossWindow::query(int kind, int64_t timeMs) {
  expire(nowOr(timeMs));
  switch (kind) {
    case kNewest:
      return samples_.empty() ? 0 : samples_.back().first;
    case kMaximum: {
      int32_t best = 0;
      for (const auto& s : samples_) best = std::max(best, s.first);
      return best;
    }
    case kAverage: {
      if (samples_.empty()) return 0;
      int64_t sum = 0;
      for (const auto& s : samples_) sum += s.first;
      return static_cast<int32_t>(sum / static_cast<int64_t>(samples_.size()));
    }
    default:
      base::log(base::kLogError, "[FILTER] invalid filter type.");
      return 0;
  }
}

bool LossWindowPair::update(uint32_t upLoss, uint32_t downLoss, int64_t timeMs) {
  if (upLoss > 100 || downLoss > 100) {
    base::log(base::kLogWarning, "[tactics] invalid lost rate found, up(%u), down(%u)", upLoss,
              downLoss);
    return false;
  }
  // Resolved once, so both directions carry the same time and age together.
  const int64_t t = nowOr(timeMs);
  down.add(static_cast<int32_t>(downLoss), t);
  up.add(static_cast<int32_t>(upLoss), t);
  return true;
}

}  // namespace zorva::rtc
