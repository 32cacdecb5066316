// The layer's log hook: one atomic function pointer, read on every line.
#include <atomic>

#include "xpal/xpal_log.h"

namespace {

std::atomic<xpal_vlog_fn> g_vlog{nullptr};

}  // namespace

extern "C" {

void xpal_set_vlog_func(xpal_vlog_fn fn) { g_vlog.store(fn, std::memory_order_release); }

xpal_vlog_fn xpal_get_vlog_func(void) { return g_vlog.load(std::memory_order_acquire); }

void xpal_vlog(int level, const char* format, va_list ap) {
  xpal_vlog_fn fn = g_vlog.load(std::memory_order_acquire);
  if (fn == nullptr || format == nullptr) return;
  fn(level, format, ap);
}

void xpal_log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  xpal_vlog(level, format, ap);
  va_end(ap);
}

}  // extern "C"
