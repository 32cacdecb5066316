// The count behind methods that log only the process's first calls.
#ifndef ZP_TRACER_CALL_LOG_WINDOW_H
#define ZP_TRACER_CALL_LOG_WINDOW_H

#include <atomic>
#include <cstdint>

namespace zorva::tracer {

// The number of this call among those `counter` counts: exact below
// `window`, `window` or more past it. Past the window the counter is only
// read, so that calls on several threads stop taking its line from each
// other at every call.
inline uint32_t callInLogWindow(std::atomic<uint32_t>& counter, uint32_t window) {
  if (counter.load(std::memory_order_relaxed) >= window) return window;
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zorva::tracer

#endif  // ZP_TRACER_CALL_LOG_WINDOW_H
