// The lock records the lock manager keeps and hands to the events notifier.
#ifndef ZP_PYX_LOCK_LOCK_RECORDS_H
#define ZP_PYX_LOCK_LOCK_RECORDS_H

#include <cstdint>
#include <map>
#include <string>

namespace zorva::pyx {

struct LockInfo {
  // "" when nobody holds the lock.
  std::string owner;
  // The time to live the service reports.
  int32_t ttl = 0;
  // A PyxLockEventType value.
  int32_t eventType = 0;
  int64_t revision = 0;
};

// Lock name -> lock, in name order.
using LockInfoMap = std::map<std::string, LockInfo>;

// The result of one request on one lock.
struct LockResult {
  std::string channelKey;
  std::string lockName;
  uint64_t requestId = 0;
  int32_t code = 0;
};

// The result of a request on the locks of one channel.
struct LockListResult {
  std::string channelKey;
  uint64_t requestId = 0;
  int32_t code = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LOCK_LOCK_RECORDS_H
