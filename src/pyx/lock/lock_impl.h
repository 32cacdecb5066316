// IPyxLock: checks arguments and the rate limit on the caller's thread, runs
// the operation on the lock manager on the main queue and waits for its
// verdict; any refusal is answered through the operation's result callback
// from a task posted to the main queue.
//
// Thread: the IPyxLock operations on any application thread; everything else
// on the main queue. Destroy on the main queue or after it stopped: tasks
// still queued then run free-only.
#ifndef ZP_PYX_LOCK_LOCK_IMPL_H
#define ZP_PYX_LOCK_LOCK_IMPL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "base/xpal_wrappers.h"
#include "zorva/pyx_lock.h"

namespace zorva::pyx {

class IPyxLockHost;
class PyxEventNotifier;
class PyxLockManager;
struct LockRequest;

class PyxLockImpl final : public IPyxLock {
 public:
  static constexpr uint16_t kTtlMin = 10;
  static constexpr uint16_t kTtlMax = 300;

  // Borrows all three; they must outlive this object.
  PyxLockImpl(IPyxLockHost& host, PyxLockManager& manager, PyxEventNotifier& notifier);
  ~PyxLockImpl() override;

  // ---- IPyxLock ----
  void setLock(const char* channelName, int32_t channelType, const char* lockName, int32_t ttl,
               uint64_t& requestId) override;
  void getLocks(const char* channelName, int32_t channelType, uint64_t& requestId) override;
  void removeLock(const char* channelName, int32_t channelType, const char* lockName,
                  uint64_t& requestId) override;
  void acquireLock(const char* channelName, int32_t channelType, const char* lockName, bool retry,
                   uint64_t& requestId) override;
  void releaseLock(const char* channelName, int32_t channelType, const char* lockName,
                   uint64_t& requestId) override;
  void revokeLock(const char* channelName, int32_t channelType, const char* lockName,
                  const char* owner, uint64_t& requestId) override;

  // The ttl sent for `ttl`; may raise the minimum for good (see setLock).
  uint32_t adjustTtl(int32_t ttl);

 private:
  enum class Op { kSet, kGet, kRemove, kAcquire, kRelease, kRevoke };
  // Checks, rate limit, then the manager on the main queue; the code.
  int32_t run(Op op, const char* rateKey, const char* taskName, const LockRequest& request,
              uint64_t requestId);
  // Posts the refusal's result callback.
  void fail(Op op, const char* taskName, const char* channelName, int32_t channelType,
            const char* lockName, uint64_t requestId, int32_t code);

  // Fixed after construction.
  IPyxLockHost& host_;
  PyxLockManager& manager_;
  PyxEventNotifier& notifier_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
  // Written and read on application threads.
  std::atomic<uint16_t> ttlMin_{kTtlMin};
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LOCK_LOCK_IMPL_H
