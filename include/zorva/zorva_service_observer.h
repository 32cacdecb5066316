// What the application hears from the service object itself.
//
// Thread: callbacks run on the thread that delivers them, under the
// service's observer lock: an observer must not register or unregister
// observers from inside a callback.
#ifndef ZORVA_ZORVA_SERVICE_OBSERVER_H
#define ZORVA_ZORVA_SERVICE_OBSERVER_H

#include <cstdint>

namespace zorva {

class IZorvaServiceObserver {
 public:
  virtual ~IZorvaServiceObserver() = default;
  // The local user account `userAccount` is known by `uid`. `userAccount` is
  // valid for the call only.
  virtual void onUserAccountRegistered(uint32_t uid, const char* userAccount) = 0;
};

}  // namespace zorva

#endif  // ZORVA_ZORVA_SERVICE_OBSERVER_H
