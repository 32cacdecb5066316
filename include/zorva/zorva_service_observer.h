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

// The observer the application places in the service configuration: the
// engine's process-wide notices and the remote-configuration fetches. Called
// on the engine's main queue, one call per event, under the service's
// observer lock (the same rule as above).
class IServiceEventObserver {
 public:
  virtual ~IServiceEventObserver() = default;
  // The engine entered state 0, 1 or 2.
  virtual void onEngineStateChanged(int state) = 0;
  // A notice with a value and a text (valid for the call only).
  virtual void onEngineNotice(uint32_t value, const char* text) = 0;
  // A remote-configuration fetch ended: `code` 0 success or 10 timeout,
  // `source` 1 the engine's own request or 2 a document that arrived another
  // way, `config` the document (empty on timeout; valid for the call only).
  virtual void onFetchConfig(uint32_t code, uint32_t source, const char* config) = 0;
};

}  // namespace zorva

#endif  // ZORVA_ZORVA_SERVICE_OBSERVER_H
