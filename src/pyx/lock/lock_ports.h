// What the lock manager uses of the messaging context and of the session,
// each as a small interface so that the context and the session implement
// them and tests hold doubles.
//
// Thread: every member is called on the main queue.
#ifndef ZP_PYX_LOCK_LOCK_PORTS_H
#define ZP_PYX_LOCK_LOCK_PORTS_H

#include <cstdint>
#include <string>

namespace zorva::pyx {

class PyxPacket;

// The ready links of one session: one packet out. The packet is only read
// during the call.
class IPyxPacketSender {
 public:
  virtual ~IPyxPacketSender() = default;
  virtual void sendPacket(const PyxPacket& packet) = 0;
};

// Report records the lock manager emits for the context's signals.
struct LockOperationReport {
  std::string channelKey;
  std::string lockName;
  int32_t code = 0;
  uint64_t requestId = 0;
  uint64_t reserved = 0;
};

struct LockUpdateReport {
  std::string channelKey;
  std::string lockName;
  int32_t code = 0;
  uint64_t requestId = 0;
  // "EXPIRE" or "LISTEN".
  std::string state;
};

struct LockRevokeReport {
  std::string channelKey;
  std::string lockName;
  int32_t code = 0;
  uint64_t requestId = 0;
  std::string text;
};

// The context as the lock manager sees it.
class IPyxLockHost {
 public:
  virtual ~IPyxLockHost() = default;
  // False when the console configuration switched the lock service off.
  virtual bool isLockEnabled() const = 0;
  // Estimate of the service's time, ms since 1970.
  virtual uint64_t getServerTime() = 0;
  virtual uint64_t instanceId() const = 0;
  // The "pyx." configuration value of `key` (its registered default when
  // unset).
  virtual int64_t readParamInt64(const char* key) = 0;
  // Signals 25 (release), 26 (acquire), 27 (state update), 28 (revoke).
  virtual void onLockReleaseReport(const LockOperationReport&) {}
  virtual void onLockAcquireReport(const LockOperationReport&) {}
  virtual void onLockUpdateReport(const LockUpdateReport&) {}
  virtual void onLockRevokeReport(const LockRevokeReport&) {}
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LOCK_LOCK_PORTS_H
