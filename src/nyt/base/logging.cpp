/*
 * Decides whether a log statement runs, and keeps the per-statement counters on a lock-free linked
 * list so that one call can reset them.
 */
#include "nyt/base/logging.h"

#include "base/log/log.h"

namespace zorva::nyt {

std::atomic<int> NytLogEnabled{1};

namespace {
std::atomic<NytLogCounter*> g_nyt_log_counters{nullptr};
}  // namespace

bool isLibraryLogEnabled(int) { return true; }

bool NytShouldLog(int level) {
  return NytLogEnabled.load(std::memory_order_relaxed) == 1 && isLibraryLogEnabled(level) &&
         ::zorva::base::LibraryLogHook::isLevelEnabled(level);
}

// Counters are never unlinked, so each must outlive every later reset.
NytLogCounter::NytLogCounter() {
  NytLogCounter* head = g_nyt_log_counters.load(std::memory_order_acquire);
  // A failed exchange reloads head, so next_ is set again on each pass before the counter becomes
  // reachable.
  do {
    next_ = head;
  } while (!g_nyt_log_counters.compare_exchange_weak(head, this, std::memory_order_acq_rel));
}

bool NytLogCounter::Take() {
  int seen = count_.load(std::memory_order_relaxed);
  // Exchanging, not adding blindly, stops count_ at kLimit, so it cannot overflow however often
  // the statement runs.
  while (seen < kLimit) {
    if (count_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void ResetNytLogCountersForTest() {
  for (NytLogCounter* c = g_nyt_log_counters.load(std::memory_order_acquire); c != nullptr;
       c = c->next_) {
    c->count_.store(0, std::memory_order_relaxed);
  }
}

bool NytCheck(bool ok, const char* condition_text, const char* file, int line) {
  if (!ok && NytShouldLog(4)) {
    ::zorva::base::LogMessage(file, line, 4).stream() << "[NYT]Check failed: " << condition_text;
  }
  return ok;
}

}  // namespace zorva::nyt
