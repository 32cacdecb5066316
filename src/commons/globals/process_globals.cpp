#include "commons/globals/process_globals.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/log/log.h"
#include "xpal/xpal.h"

namespace zorva::commons {

namespace {

int readNoFileLimit(uint64_t* soft, uint64_t* hard) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  *soft = static_cast<uint64_t>(rl.rlim_cur);
  *hard = static_cast<uint64_t>(rl.rlim_max);
  return 0;
}

int writeNoFileLimit(uint64_t soft, uint64_t hard) {
  rlimit rl{};
  rl.rlim_cur = static_cast<rlim_t>(soft);
  rl.rlim_max = static_cast<rlim_t>(hard);
  return ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int getEventQueueId() {
  // Every application callback reads the id: the handle stays open, since
  // each open registers a handle (an allocation). A handle whose node was
  // removed (and maybe made again) reads nothing, and is then replaced.
  static std::atomic<int64_t> cachedHandle{0};
  int64_t handle = cachedHandle.load(std::memory_order_acquire);
  void* value = nullptr;
  if (handle > 0 && xpal_value_get_pointer(handle, kEventQueueValue, &value) == 0) {
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
  }
  const int64_t fresh = xpal_kobj_open(0, kEventQueuePath, XPAL_KOBJ_OPEN);
  if (fresh <= 0) return 0;
  if (xpal_value_get_pointer(fresh, kEventQueueValue, &value) != 0) value = nullptr;
  // Another thread may have replaced the handle meanwhile: one of the two
  // is kept, the other closed.
  if (cachedHandle.compare_exchange_strong(handle, fresh, std::memory_order_acq_rel)) {
    if (handle > 0) xpal_kobj_close(handle);
  } else {
    xpal_kobj_close(fresh);
  }
  return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

std::optional<uint64_t> openFileSoftLimitTarget(uint64_t soft, uint64_t hard) {
  if (soft >= kWantedOpenFiles) return std::nullopt;
  return std::min(hard, kWantedOpenFiles);
}

std::optional<uint64_t> raiseOpenFileLimit(const OpenFileLimitOps& ops) {
  uint64_t soft = 0;
  uint64_t hard = 0;
  const int got = ops.get ? ops.get(&soft, &hard) : readNoFileLimit(&soft, &hard);
  if (got != 0) return std::nullopt;
  const std::optional<uint64_t> target = openFileSoftLimitTarget(soft, hard);
  if (!target) return std::nullopt;
  const int ret = ops.set ? ops.set(*target, hard) : writeNoFileLimit(*target, hard);
  base::log(base::kLogInfo, "Trying to increase max fd number into %lu, ret = %d",
            static_cast<unsigned long>(*target), ret);
  if (ret != 0) return std::nullopt;
  return target;
}

}  // namespace zorva::commons
