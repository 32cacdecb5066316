// The engine's reader-writer lock: a small interface so that the holders
// (the timestamp extrapolator, the call) do not depend on the platform's
// lock, and its one implementation over the xpal read-write lock.
#ifndef ZP_WEBRTC_SYSTEM_WRAPPERS_RW_LOCK_H
#define ZP_WEBRTC_SYSTEM_WRAPPERS_RW_LOCK_H

#include <memory>

namespace webrtc {

class RwLockObject {
 public:
  // A new lock over the xpal read-write lock, owned by the caller. A lock
  // the platform cannot create stops the process.
  static std::unique_ptr<RwLockObject> Create();

  virtual ~RwLockObject() = default;
  virtual void AcquireLockExclusive() = 0;
  virtual void ReleaseLockExclusive() = 0;
  virtual void AcquireLockShared() = 0;
  virtual void ReleaseLockShared() = 0;
};

// Holds `lock` exclusively for the scope; the lock must outlive it.
class WriteLockScoped {
 public:
  explicit WriteLockScoped(RwLockObject& lock) : lock_(lock) { lock_.AcquireLockExclusive(); }
  ~WriteLockScoped() { lock_.ReleaseLockExclusive(); }
  WriteLockScoped(const WriteLockScoped&) = delete;
  WriteLockScoped& operator=(const WriteLockScoped&) = delete;

 private:
  RwLockObject& lock_;
};

// Holds `lock` shared for the scope; the lock must outlive it.
class ReadLockScoped {
 public:
  explicit ReadLockScoped(RwLockObject& lock) : lock_(lock) { lock_.AcquireLockShared(); }
  ~ReadLockScoped() { lock_.ReleaseLockShared(); }
  ReadLockScoped(const ReadLockScoped&) = delete;
  ReadLockScoped& operator=(const ReadLockScoped&) = delete;

 private:
  RwLockObject& lock_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_SYSTEM_WRAPPERS_RW_LOCK_H
