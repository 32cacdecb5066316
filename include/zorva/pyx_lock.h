// The distributed locks of a channel, as the application sees them. Get the
// one instance from IPyxClient::getLock; it belongs to the client and has no
// reference count.
//
// Every operation writes a new request id into `requestId` before anything
// else, returns nothing, and is answered exactly once, with that id, through
// the matching result callback of IPyxEventHandler: also when it is refused.
// Arguments: channelName and lockName are NUL-terminated names of 1 to 64
// bytes that do not start with "_"; channelType is kPyxChannelMessage or
// kPyxChannelStream. Refusals: -10008 invalid channel name, -10019 invalid
// channel type, -14005 invalid lock name, -10006 invalid owner, -10021 rate
// limit, -10002 not logged in, -14009 lock service off, -14003 the same
// operation on the lock is still running, -14006 the lock is not held.
// Thread: any application thread. The order of the virtual operations is
// part of the binary interface and must not change.
#ifndef ZORVA_PYX_LOCK_H
#define ZORVA_PYX_LOCK_H

#include <cstdint>

namespace zorva::pyx {

class IPyxLock {
 public:
  // Creates the lock with a time to live in seconds, kept within 10..300
  // (the minimum may be raised by a setting). onSetLockResult.
  virtual void setLock(const char* channelName, int32_t channelType, const char* lockName,
                       int32_t ttl, uint64_t& requestId) = 0;
  // Lists the channel's locks. onGetLocksResult.
  virtual void getLocks(const char* channelName, int32_t channelType, uint64_t& requestId) = 0;
  // onRemoveLockResult.
  virtual void removeLock(const char* channelName, int32_t channelType, const char* lockName,
                          uint64_t& requestId) = 0;
  // With `retry` the call waits while another user holds the lock; without,
  // it fails at once. onAcquireLockResult.
  virtual void acquireLock(const char* channelName, int32_t channelType, const char* lockName,
                           bool retry, uint64_t& requestId) = 0;
  // Gives the lock up, also while it is still being acquired.
  // onReleaseLockResult.
  virtual void releaseLock(const char* channelName, int32_t channelType, const char* lockName,
                           uint64_t& requestId) = 0;
  // Takes the lock from `owner`. onRevokeLockResult.
  virtual void revokeLock(const char* channelName, int32_t channelType, const char* lockName,
                          const char* owner, uint64_t& requestId) = 0;

 protected:
  virtual ~IPyxLock() = default;
};

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_LOCK_H
