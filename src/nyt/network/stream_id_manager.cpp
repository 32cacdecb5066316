/*
 * Hands out one side's stream ids from a deque. Allocate takes the front and, when that is a
 * retired id still within its delay, first has Expand put a batch of unused ids before it.
 */
#include "nyt/network/stream_id_manager.h"

#include <algorithm>

#include "nyt/base/logging.h"

namespace zorva::nyt {

StreamIdManager::StreamIdManager(int perspective) : largest_id_(perspective == 1 ? 1 : 2) {
  available_.emplace_back(largest_id_, 0);
}

void StreamIdManager::Expand(uint32_t n) {
  if (largest_id_ >= 59999) {
    NYT_LOG(2) << "Fail to expand because created stream too much: max stream id: " << largest_id_
               << " available stream id count: " << available_.size();
    return;
  }
  // (largest + 1) >> 1 is the count of ids made so far, for either parity: 1 or 2 gives 1, 101 or
  // 102 gives 51. The batch is cut so that the count stops at 30000.
  const uint32_t k = std::min<uint32_t>(n, kMaxIdsPerSide - ((static_cast<uint32_t>(largest_id_) + 1) >> 1));
  // The smallest new id ends up in front.
  for (uint32_t i = k; i >= 1; --i) {
    available_.emplace_front(static_cast<uint16_t>(largest_id_ + 2 * i), 0);
  }
  largest_id_ = static_cast<uint16_t>(largest_id_ + 2 * k);
}

std::pair<bool, uint16_t> StreamIdManager::Allocate(int64_t now) {
  const bool front_ready =
      !available_.empty() && (available_.front().second <= 0 || now - available_.front().second >= kReuseDelay);
  if (!front_ready) Expand(kExpandStep);
  if (available_.empty()) {
    NYT_LOG(2) << "no available outgoing stream to create, max stream id: " << largest_id_
               << " available stream id count: " << 0;
    return {false, 0};
  }
  const uint16_t id = available_.front().first;
  available_.pop_front();
  return {true, id};
}

}  // namespace zorva::nyt
