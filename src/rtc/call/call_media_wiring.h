// How a call context builds and drives its subscription manager, audio
// uplink state and local-audio switches. The call context calls these; so
// does the test double, so both wire the objects the same way.
#ifndef ZP_RTC_CALL_CALL_MEDIA_WIRING_H
#define ZP_RTC_CALL_CALL_MEDIA_WIRING_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtc/call/audio_uplink_state.h"
#include "rtc/call/call_context_view.h"
#include "rtc/call/subscription_manager.h"

namespace zorva::rtc {

inline constexpr size_t kDefaultMaxSubscribedPeers = 50;

// "rtc.max_sub_peers" of the store when it holds a non-negative number, else
// 50. Every store holds the key's default -1, which means "not set".
size_t maxSubscribedPeersSetting(int64_t store);

// The call's manager: limit from the store, the call's default stream type,
// the device switches from the parameters, and callbacks that emit the call's
// signals and reach its stream-type listeners.
std::unique_ptr<SubscriptionManager> createCallSubscriptionManager(CallContextView& call,
                                                                   int32_t default_stream_type);

// The application's max-peers setting; negative values are ignored.
void setCallMaxSubscribedPeers(SubscriptionManager& manager, int64_t n);

// The application's enable / pause of the local audio: the audio device is
// on while enabled and not paused (the other half read from the parameters).
void enableLocalAudio(CallContextView& call, bool enabled);
void pauseAudio(CallContextView& call, bool paused);

// The call's uplink state, both flags off, its changes emitted on the call's
// uplink signal.
std::unique_ptr<AudioUplinkState> createCallAudioUplinkState(CallMediaSignals& signals);

// True unless `uplink` exists and is active.
bool isAudioUplinkDisabled(const AudioUplinkState* uplink);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_MEDIA_WIRING_H
