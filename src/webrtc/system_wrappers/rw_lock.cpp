/*
 * Implements the lock interface by forwarding each call to an xpal read-write lock, which the
 * object creates and destroys.
 */
#include "webrtc/system_wrappers/rw_lock.h"

#include "webrtc/rtc_base/checks.h"
#include "xpal/xpal.h"

namespace webrtc {
namespace {

class XpalRwLockObject final : public RwLockObject {
 public:
  XpalRwLockObject() : lock_(xpal_rwlock_create()) { RTC_CHECK(lock_ != nullptr); }
  ~XpalRwLockObject() override { xpal_rwlock_destroy(lock_); }
  // A copy would destroy the same handle twice.
  XpalRwLockObject(const XpalRwLockObject&) = delete;
  XpalRwLockObject& operator=(const XpalRwLockObject&) = delete;

  // RwLockObject
  void AcquireLockExclusive() override { xpal_rwlock_wrlock(lock_); }
  // Exclusive and shared holds have separate unlock calls, so a holder must release in the mode it
  // acquired.
  void ReleaseLockExclusive() override { xpal_rwlock_wrunlock(lock_); }
  void AcquireLockShared() override { xpal_rwlock_rdlock(lock_); }
  void ReleaseLockShared() override { xpal_rwlock_rdunlock(lock_); }

 private:
  xpal_rwlock_t* const lock_;
};

}  // namespace

std::unique_ptr<RwLockObject> RwLockObject::Create() { return std::make_unique<XpalRwLockObject>(); }

}  // namespace webrtc
