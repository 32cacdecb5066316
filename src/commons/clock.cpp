#include "commons/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "xpal/xpal.h"

namespace zorva::commons {

uint64_t currentTimeMs() { return static_cast<uint64_t>(xpal_time_ms()); }

uint64_t tickNowMs() { return xpal_tick_now(); }

uint64_t monotonicRawMs() {
  const uint64_t ns = xpal_tick_ns();
  const uint64_t seconds = ns / 1000000000ull;
  const uint64_t micros = (ns % 1000000000ull) / 1000ull;
  return seconds * 1000ull + static_cast<uint64_t>(static_cast<double>(micros) / 1000.0 + 0.5);
}

uint64_t wallClockMs() { return static_cast<uint64_t>(xpal_time_ms()); }

int localtimeSafe(time_t seconds, struct tm* out) {
  if (out == nullptr) return -1;
  errno = 0;
  if (localtime_r(&seconds, out) == nullptr) {
    // A failed conversion must never read as success.
    return errno != 0 ? errno : EOVERFLOW;
  }
  return 0;
}

std::string formatLogTimestamp(int64_t unixMicros) {
  // Floor division, so that time points before 1970 keep a positive
  // millisecond part.
  int64_t seconds = unixMicros / 1000000;
  int64_t subMicros = unixMicros % 1000000;
  if (subMicros < 0) {
    subMicros += 1000000;
    seconds -= 1;
  }
  struct tm parts {};
  if (localtimeSafe(static_cast<time_t>(seconds), &parts) != 0) return {};
  char text[64];
  const size_t n = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  if (n == 0) return {};
  char millis[8];
  snprintf(millis, sizeof(millis), ".%03d", static_cast<int>(subMicros / 1000));
  return std::string(text, n) + millis;
}

std::string_view shortFunctionNameView(std::string_view signature) {
  const size_t paren = signature.find('(');
  if (paren == std::string_view::npos) return signature;
  const std::string_view head = signature.substr(0, paren);
  const size_t last = head.rfind("::");
  if (last == std::string_view::npos || last < 2) return head;
  const size_t secondLast = head.rfind("::", last - 1);
  // "::" overlapping the last one (":::") is not a second separator.
  if (secondLast == std::string_view::npos || secondLast + 2 > last) return head;
  return head.substr(secondLast + 2);
}

std::string shortFunctionName(std::string_view signature) {
  return std::string(shortFunctionNameView(signature));
}

// ---- ClockRegistry ----

namespace {

struct ClockTable {
  std::mutex mu;
  std::shared_ptr<const int64_t> slots[ClockRegistry::kSlots];  // guarded by mu
};

// Creation and destruction of the table are guarded by this spin flag; the
// table's contents by its own mutex.
std::atomic_flag g_tableSpin = ATOMIC_FLAG_INIT;
ClockTable* g_table = nullptr;  // guarded by g_tableSpin
int g_tableUsers = 0;           // guarded by g_tableSpin

class SpinGuard {
 public:
  SpinGuard() {
    while (g_tableSpin.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinGuard() { g_tableSpin.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

}  // namespace

void ClockRegistry::acquire() {
  SpinGuard guard;
  if (g_tableUsers++ == 0) g_table = new ClockTable();
}

void ClockRegistry::release() {
  ClockTable* doomed = nullptr;
  {
    SpinGuard guard;
    if (g_tableUsers == 0) return;
    if (--g_tableUsers == 0) {
      doomed = g_table;
      g_table = nullptr;
    }
  }
  if (doomed != nullptr) {
    {
      std::lock_guard<std::mutex> lock(doomed->mu);
      for (auto& slot : doomed->slots) slot.reset();
    }
    delete doomed;
  }
}

bool ClockRegistry::setOffset(size_t index, std::shared_ptr<const int64_t> offset) {
  if (index >= kSlots) return false;
  SpinGuard guard;
  if (g_table == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_table->mu);
  g_table->slots[index] = std::move(offset);
  return true;
}

uint64_t ClockRegistry::timeMs(size_t index) {
  const uint64_t now = tickNowMs();
  if (index >= kSlots) return now;
  SpinGuard guard;
  if (g_table == nullptr) return now;
  std::lock_guard<std::mutex> lock(g_table->mu);
  const auto& slot = g_table->slots[index];
  if (!slot) return now;
  return now + static_cast<uint64_t>(*slot);
}

int64_t currentTickMs() { return static_cast<int64_t>(ClockRegistry::timeMs(0)); }

}  // namespace zorva::commons
