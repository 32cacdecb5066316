/*
 * Builds a call's subscription manager and audio uplink state and turns what they report into that
 * call's signals. The peer limit and device switches are read from the call's parameter store when
 * the manager is made; later the enable and pause functions work out the audio switch again. The
 * callbacks hold plain pointers to the call and its signals, so both have to outlive the objects
 * built here.
 */
#include "rtc/call/call_media_wiring.h"

#include <algorithm>

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "rtc/params/call_param_keys.h"

namespace zorva::rtc {

size_t maxSubscribedPeersSetting(int64_t store) {
  commons::JsonValue value;
  if (!commons::readParamJson(kRtcMaxSubPeers.key(), store, value) || !value.isNumber()) {
    return kDefaultMaxSubscribedPeers;
  }
  const double n = value.asDouble(-1);
  // The negated test also catches NaN, which compares false with everything. With a 64-bit size_t
  // the cap below keeps the cast in range: -1 gives 50, 0 stays 0, 17.9 becomes 17.
  if (!(n >= 0)) return kDefaultMaxSubscribedPeers;
  return static_cast<size_t>(std::min(n, 1e15));
}

std::unique_ptr<SubscriptionManager> createCallSubscriptionManager(CallContextView& call,
                                                                   int32_t default_stream_type) {
  const int64_t store = call.parameterStore();
  auto manager = std::make_unique<SubscriptionManager>(maxSubscribedPeersSetting(store));
  manager->setDefaultVideoStreamType(default_stream_type);
  manager->setAudioDeviceEnabled(kCheAudioEnabled.read(store) && !kCheAudioPaused.read(store));
  manager->setVideoDeviceEnabled(kRtcVideoEnabled.read(store));
  CallContextView* view = &call;
  manager->setCallbacks(
      [view](int32_t kind, bool subscribe) {
        // The manager speaks of subscribing and the signal of muting, so the flag is inverted:
        // subscribe = false emits mute = true. Kind 0 is audio; other kinds are handled as video.
        if (kind == 0) {
          view->mediaSignals().muteAllRemoteAudio.emit(!subscribe);
        } else {
          view->mediaSignals().muteAllRemoteVideo.emit(!subscribe);
        }
      },
      [view](int32_t kind, bool enabled) {
        if (kind == 0) {
          view->mediaSignals().localAudioDevice.emit(enabled);
        } else {
          view->mediaSignals().localVideoDevice.emit(enabled);
        }
      },
      [view](const std::string& user_id, int32_t stream_type, int32_t level) {
        const uint32_t uid = view->getUidByUserAccount(user_id);
        // A uid of 0 counts as no match for the account, and the change is then not passed on.
        if (uid != 0) view->notifyStreamTypeListeners(uid, stream_type, level);
      });
  return manager;
}

void setCallMaxSubscribedPeers(SubscriptionManager& manager, int64_t n) {
  if (n >= 0) manager.setMaxSubscribedPeers(static_cast<size_t>(n));
}

void enableLocalAudio(CallContextView& call, bool enabled) {
  base::log(base::kLogInfo, "API call to %s audio", enabled ? "enable" : "disable");
  if (SubscriptionManager* manager = call.getSubscriptionManager()) {
    // With a stored pause, enabling leaves the device off; the later resume turns it on if the
    // stored enabled flag is set.
    manager->setAudioDeviceEnabled(enabled && !kCheAudioPaused.read(call.parameterStore()));
  }
}

void pauseAudio(CallContextView& call, bool paused) {
  base::log(base::kLogInfo, "API call to %s audio", paused ? "pause" : "resume");
  if (SubscriptionManager* manager = call.getSubscriptionManager()) {
    manager->setAudioDeviceEnabled(kCheAudioEnabled.read(call.parameterStore()) && !paused);
  }
}

std::unique_ptr<AudioUplinkState> createCallAudioUplinkState(CallMediaSignals& signals) {
  CallMediaSignals* s = &signals;
  return std::make_unique<AudioUplinkState>(false, false, [s](uint8_t old_code, uint8_t new_code) {
    s->audioUplinkChanged.emit(old_code, new_code);
  });
}

bool isAudioUplinkDisabled(const AudioUplinkState* uplink) {
  return uplink == nullptr || !uplink->isActive();
}

}  // namespace zorva::rtc
