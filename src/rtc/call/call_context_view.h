// What the subscription, uplink and local-audio objects need of their call
// context. The call context implements this beside the engine event path's
// view of it; tests implement it with a double.
//
// Threading: the call's queue (the main queue).
#ifndef ZP_RTC_CALL_CALL_CONTEXT_VIEW_H
#define ZP_RTC_CALL_CALL_CONTEXT_VIEW_H

#include <cstdint>
#include <string>

#include "base/signal.h"

namespace zorva::rtc {

class SubscriptionManager;

// The call's signals these objects emit or follow.
struct CallMediaSignals {
  base::Signal<bool> muteAllRemoteAudio;  // (mute)
  base::Signal<bool> muteAllRemoteVideo;
  base::Signal<bool> localAudioDevice;  // (enabled)
  base::Signal<bool> localVideoDevice;
  // (uplink disabled): the application muted the local audio or the uplink
  // switch moved.
  base::Signal<bool> localAudioMute;
  // The audio uplink code changed (old, new).
  base::Signal<int32_t, int32_t> audioUplinkChanged;
  // Text naming why the local audio went silent.
  base::Signal<const std::string&> localAudioProblem;
  base::Signal<> localAudioEnabled;
  base::Signal<> localAudioDisabled;
  base::Signal<uint32_t> defaultStreamFlags;
};

class CallContextView {
 public:
  virtual ~CallContextView() = default;

  virtual CallMediaSignals& mediaSignals() = 0;
  // The call's parameter store (an xpal object-store handle).
  virtual int64_t parameterStore() const = 0;
  // True unless the audio uplink is enabled and the local user broadcasts.
  virtual bool isAudioUplinkDisabled() const = 0;
  // Null before the call context built it.
  virtual SubscriptionManager* getSubscriptionManager() = 0;
  // The uid registered for an account; 0 when none is.
  virtual uint32_t getUidByUserAccount(const std::string& account) const = 0;
  // Calls every registered stream-type listener.
  virtual void notifyStreamTypeListeners(uint32_t uid, int32_t stream_type, int32_t level) = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_CONTEXT_VIEW_H
