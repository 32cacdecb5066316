#include "pyx/core/request_tracker.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

namespace {

int64_t wallNowUs() { return static_cast<int64_t>(commons::wallClockMs()) * 1000; }

// Timeouts come from configuration; sums saturate instead of overflowing.
int32_t saturatingAdd(int32_t a, int32_t b) {
  const int64_t sum = int64_t{a} + int64_t{b};
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

PyxRequestTracker::PyxRequestTracker()
    : timer_(std::make_unique<base::XpalTimer>(
          [this](uint64_t) { tick(); }, static_cast<uint32_t>(kTickMs), xpal_mpq_main(), true)),
      alive_(std::make_shared<bool>(true)) {}

PyxRequestTracker::~PyxRequestTracker() {
  *alive_ = false;
  pending_.clear();
  timer_.reset();
}

void PyxRequestTracker::add(uint64_t requestId, int32_t timeoutMs, uint8_t retries,
                            std::function<void()> onRetry, std::function<void()> onTimeout) {
  auto it = pending_.find(requestId);
  // A live entry stays as it is. One that already ended (answered, stopped or
  // timed out) and only waits for removal is replaced: the new registration
  // is a request of its own and must get its own outcome.
  if (it == pending_.end() || !it->second.isLive()) {
    PendingRequest r;
    r.attemptTimeoutMs = timeoutMs;
    r.remainingMs = timeoutMs;
    r.retriesLeft = retries;
    r.onRetry = onRetry;
    r.onTimeout = std::move(onTimeout);
    r.active = true;
    r.deadlineUs = wallNowUs() + int64_t{timeoutMs} * std::max<int64_t>(retries, 1) * 1000;
    pending_.insert_or_assign(requestId, std::move(r));
  }
  // Last: the send may add, clear or destroy anything here.
  if (retries != 0 && onRetry) onRetry();
}

void PyxRequestTracker::clearTimeout(uint64_t requestId) {
  auto it = pending_.find(requestId);
  if (it != pending_.end()) it->second.active = false;
}

bool PyxRequestTracker::isPending(uint64_t requestId) const {
  auto it = pending_.find(requestId);
  return it != pending_.end() && it->second.isLive();
}

void PyxRequestTracker::stopAllTimeouts() {
  for (auto& [id, request] : pending_) request.active = false;
}

void PyxRequestTracker::tick() {
  // Decide every request's step first and call out afterwards: a callable
  // may change the map or destroy the tracker.
  struct Due {
    uint64_t id;
    bool isRetry;
    std::function<void()> fn;
  };
  std::vector<Due> due;
  const int64_t nowUs = wallNowUs();
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingRequest& r = it->second;
    if (!r.isLive()) {
      it = pending_.erase(it);
      continue;
    }
    if (r.deadlineUs < nowUs) {
      r.active = false;
      due.push_back({it->first, false, r.onTimeout});
    } else {
      r.remainingMs = saturatingAdd(r.remainingMs, -kTickMs);
      if (r.remainingMs > 0) {
        // Attempt still running.
      } else if (r.retriesLeft <= 0) {
        r.active = false;
        due.push_back({it->first, false, r.onTimeout});
      } else {
        r.remainingMs = saturatingAdd(r.remainingMs, r.attemptTimeoutMs);
        --r.retriesLeft;
        due.push_back({it->first, true, r.onRetry});
      }
    }
    ++it;
  }

  const std::shared_ptr<bool> alive = alive_;
  for (Due& d : due) {
    if (!*alive) return;
    // A resend is skipped when an earlier callable of this tick already
    // answered or stopped the request.
    if (d.isRetry && !isPending(d.id)) continue;
    if (d.fn) d.fn();
  }
}

}  // namespace zorva::pyx
