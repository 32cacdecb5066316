// What a connection tells the application about users, and the statistics
// of its transport.
#ifndef ZORVA_RTC_USER_INFO_H
#define ZORVA_RTC_USER_INFO_H

#include <cstddef>
#include <cstdint>

#include "zorva/rtc_connection_observer.h"
#include "zorva/zorva_string.h"

namespace zorva {

// A remote user of a connection's channel: the user id and the two flags
// the connection keeps for that user, copied unchanged.
struct UserInfo {
  util::AString userId;
  bool present = false;
  bool secondFlag = false;
};

// A list of users the library made; the holder releases it.
class IUserInfoIterator {
 public:
  // The entry at the iterator, null at the end.
  virtual UserInfo* current() = 0;
  virtual const UserInfo* const_current() const = 0;
  virtual void next() = 0;
  virtual void release() = 0;

 protected:
  virtual ~IUserInfoIterator() = default;
};

class IUserInfoList {
 public:
  // A new iterator at the first entry; the caller releases it.
  virtual IUserInfoIterator* createIterator() = 0;
  virtual size_t size() const = 0;
  virtual void release() = 0;

 protected:
  virtual ~IUserInfoList() = default;
};

// The caller's holder of a user list: it takes the list handed to it and
// releases the one it held before.
class UserList {
 public:
  UserList() = default;
  ~UserList() { reset(); }
  UserList(const UserList&) = delete;
  UserList& operator=(const UserList&) = delete;
  void reset(IUserInfoList* list = nullptr) {
    if (list_ != nullptr && list_ != list) list_->release();
    list_ = list;
  }
  IUserInfoList* get() const { return list_; }
  IUserInfoList* operator->() const { return list_; }
  explicit operator bool() const { return list_ != nullptr; }

 private:
  IUserInfoList* list_ = nullptr;
};

namespace rtc {

// A user's uid and account (at most 255 characters, NUL-terminated).
struct UserInfo {
  static constexpr size_t kMaxUserAccountLength = 255;
  uint32_t uid = 0;
  char userAccount[kMaxUserAccountLength + 1] = {};
};

// The transport statistics of a connection: the call's counters, then
// durations in ms measured from the join start (0 while either end of a
// span is unknown).
struct TransportStatsRecord {
  RtcStats counters;
  uint32_t joinToConnectedMs = 0;
  uint32_t joinToFirstRemoteMediaMs = 0;
  uint32_t joinToRemoteVideoAMs = 0;
  uint32_t joinToRemoteVideoBMs = 0;
  uint32_t statsValue = 0;
  uint32_t unmuteToFirstRemoteMediaMs = 0;
  uint32_t videoUnmuteToRemoteVideoAMs = 0;
  uint32_t videoUnmuteToRemoteVideoBMs = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
};

struct TransportStats {
  TransportStatsRecord record;
  uint32_t reserved = 0;
};

// What the engine reads of a connection's transport: the statistics, the
// time from the join start to a failure (0 without one) and the call's
// handle (-1 without a call).
struct ExtendedTransportStats {
  TransportStatsRecord record;
  uint32_t reserved = 0;
  int64_t joinToFailureMs = 0;
  int64_t callContextHandle = -1;
};

}  // namespace rtc
}  // namespace zorva

#endif  // ZORVA_RTC_USER_INFO_H
