// Cross-channel media relay: forwards the media of the channel a connection
// has joined into other channels through a relay worker in the cloud.
#ifndef ZORVA_MEDIA_RELAY_SERVICE_H
#define ZORVA_MEDIA_RELAY_SERVICE_H

#include <cstdint>

#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

// One channel of a relay. `channelName` must be set for every destination;
// for the source it may be null (the connection's channel is used). `uid` 0
// means "not given". `token` may be null.
struct RelayChannelInfo {
  uint32_t uid = 0;
  const char* channelName = nullptr;
  const char* token = nullptr;
};

// `srcInfo` must not be null; `destChannelInfos` holds `destCount` entries.
// The texts are read during the call only.
struct ChannelMediaRelayConfiguration {
  const RelayChannelInfo* srcInfo = nullptr;
  const RelayChannelInfo* destChannelInfos = nullptr;
  int destCount = 0;
};

// Relay states: 0 idle, 1 connecting, 2 running, 3 failure. Codes with state
// 3: 1 the worker reported an error, 2 the link failed, 8 the stop was never
// answered, 10 the source token expired, 11 a destination token expired.
class IMediaRelayObserver {
 public:
  virtual ~IMediaRelayObserver() = default;
  // Called on the engine's main queue, or on the caller's thread from
  // inside an API call that changed the state.
  virtual void onChannelMediaRelayStateChanged(int state, int code) = 0;
};

// Removes an observer that the service no longer uses; may be null.
using MediaRelayObserverDeleter = void (*)(IMediaRelayObserver* observer);

// Every method may be called from any thread; each runs on the engine's main
// queue and returns when it is done. Results: 0 success, -1 the service is
// not usable, -2 a bad argument, -5 the relay is not in a state for it.
class IMediaRelayService : public RefCountInterface {
 public:
  // Starts a relay or, while one runs, changes its destinations (the source
  // of a later call is ignored). 0 even when an unchanged update is refused
  // (the refusal shows as relay event 9). -2 for a null source, a
  // destination without a name, a negative count or a null array with a
  // positive count.
  virtual int startOrUpdateChannelMediaRelay(const ChannelMediaRelayConfiguration& config) = 0;
  // 0 when something was under way, else -5.
  virtual int stopChannelMediaRelay() = 0;
  // 0 while running, else -5.
  virtual int pauseAllChannelMediaRelay() = 0;
  virtual int resumeAllChannelMediaRelay() = 0;
  // A null observer is ignored; a second registration keeps the first
  // deleter. The deleter (may be null) runs when the observer is removed.
  virtual void registerEventHandler(IMediaRelayObserver* observer,
                                    MediaRelayObserverDeleter deleter) = 0;
  // Null removes every observer. Deleters run after the observers are
  // removed, outside the service's lock.
  virtual void unregisterEventHandler(IMediaRelayObserver* observer) = 0;

 protected:
  ~IMediaRelayService() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_MEDIA_RELAY_SERVICE_H
