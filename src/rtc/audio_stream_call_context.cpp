/*
 * Relays the audio stream manager's reports to the current call's signals and error observers, and
 * reads the call's join times back. The context asks call_ for the call at each use and does
 * nothing, or answers 0, when the function is empty or returns null, so no call pointer outlives a
 * method. Report fields are copied into the records the signals take, with 64-bit times clamped
 * before they are narrowed. Delay lookups go to the peer book instead and need no call.
 */
#include "rtc/audio_stream_call_context.h"

#include <algorithm>
#include <limits>

#include "rtc/call/call_context.h"
#include "rtc/call/call_signals.h"
#include "rtc/local_user/peer_manager.h"

namespace zorva::rtc {

int64_t CallAudioStreamContext::joinTick() {
  CallContext* call = call_ ? call_() : nullptr;
  return call != nullptr ? static_cast<int64_t>(call->joinSuccessTick()) : 0;
}

int64_t CallAudioStreamContext::elapsedSinceJoin() {
  CallContext* call = call_ ? call_() : nullptr;
  return call != nullptr ? call->elapsedSinceJoin() : 0;
}

void CallAudioStreamContext::emitPublishTimeout(int64_t elapsedMs) {
  CallContext* call = call_ ? call_() : nullptr;
  if (call == nullptr) return;
  // Clamping comes before the cast: 3,000,000,000 ms is sent as 2,147,483,647 and not as a wrapped
  // negative number.
  const int64_t clamped = std::clamp<int64_t>(elapsedMs, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max());
  call->callSignals().localAudioPublishTimeout(static_cast<int>(clamped));
}

void CallAudioStreamContext::reportFirstDecoded(const FirstDecodedReport& report, bool timeout) {
  CallContext* call = call_ ? call_() : nullptr;
  if (call == nullptr) return;
  FirstFrameInfo info;
  info.uid = report.uid;
  info.peerPublishDuration = report.peerPublishElapse;
  info.joinChannelSuccessElapse = report.joinSuccessElapse;
  info.decodedElapse = report.drawnElapse;
  info.valid = report.publishAvailable ? 1 : 0;
  info.playoutLatency = report.devicePlayoutDelay;
  if (timeout) {
    // The lower bound here is 0, so a negative elapsed time is reported as 0. The field is filled
    // on the time-out path alone.
    info.timeoutMs = static_cast<int32_t>(
        std::clamp<int64_t>(report.joinElapseAtTimeout, 0, std::numeric_limits<int32_t>::max()));
    call->callSignals().firstRemoteAudioFrameTimeout(info);
  } else {
    call->callSignals().firstRemoteAudioFrame(info);
  }
}

void CallAudioStreamContext::reportEngineError(int code) {
  if (CallContext* call = call_ ? call_() : nullptr)
    call->notifyErrorObservers(code, std::string());
}

void CallAudioStreamContext::emitDeviceState(const std::string& deviceId,
                                             const std::string& deviceName, int deviceType,
                                             int deviceState) {
  CallContext* call = call_ ? call_() : nullptr;
  if (call == nullptr) return;
  DeviceStateRecord record;
  record.deviceType = deviceType;
  record.state = deviceState;
  record.deviceId = deviceId;
  record.deviceName = deviceName;
  call->callSignals().deviceStateChanged(record);
}

std::optional<uint16_t> PeerBookAudioStreamPeers::delay(uint32_t uid) {
  uint16_t out = 0;
  // A known peer with delay 0 yields 0, an unknown one nullopt, so callers can tell them apart.
  if (!peers_.getPeerTransportDelay(uid, out)) return std::nullopt;
  return out;
}

}  // namespace zorva::rtc
