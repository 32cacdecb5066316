/*
 * Delivers call signals, network changes and direct engine calls to the dispatcher that target()
 * returns, and drops them when it returns null. Connection states also drive a small join state
 * machine, whose connected step leads to a join or rejoin success and then a proxy notice. Errors
 * take a detour through a posted task, so they arrive after the code that raised them has moved
 * on. Application code runs inside these callbacks and may destroy the forwarder, so code that
 * continues after one first checks a copy of the shared alive flag.
 */
#include "service/engine_event_forwarder.h"

#include <cinttypes>
#include <utility>

#include "base/log/log.h"
#include "base/network_monitor.h"
#include "commons/config/param_config.h"
#include "service/engine_call_context.h"
#include "service/engine_environment.h"
#include "service/event_handler_internal.h"
#include "service/rtc_context.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// The media-server client's own proxy, as the public proxy type.
constexpr int kLocalApProxyType = 3;

// Edge-service error codes handed on as errors; others are only logged.
bool isReportedVocsError(uint32_t code) {
  return code == 101 || code == 102 || code == 103 || code == 109 || code == 110;
}
bool isReportedVosError(uint32_t code) { return code == 109 || code == 119 || code == 123; }

// Loss value -> audio quality 1 (best) to 5.
int qualityOfLoss(uint16_t lost) {
  // The bounds are inclusive: a loss of 10 still gives 2, while 11 gives 3.
  if (lost == 0) return 1;
  if (lost <= 10) return 2;
  if (lost <= 30) return 3;
  if (lost <= 50) return 4;
  return 5;
}

}  // namespace

EngineEventHandler::EngineEventHandler(RtcContext& context,
                                       const EventHandlerConfiguration& configuration)
    : context_(context), vfsId_(context.vfsIdRecord()), ref_(new base::XpalRefObject()) {
  // Without a handler internal_ stays null and target() drops the forwards, yet the join state is
  // still tracked and errors are still counted.
  if (configuration.eventHandler != nullptr) {
    internal_ = std::make_unique<EventHandlerInternal>(configuration.eventHandler,
                                                       configuration.rawForward);
  }
  IEngineEnvironment* env = getEngineEnvironment();
  std::shared_ptr<base::NetworkMonitor> monitor = env ? env->networkMonitor() : nullptr;
  if (monitor) {
    // This connection belongs to the forwarder, not to a call: disconnectCallSignals leaves it in
    // place and the destructor ends it.
    monitor->networkTypeChanged.connect(
        this, [this](bool /*stackChanged*/, int /*oldType*/, int newType) {
          forwardNetworkTypeChanged(newType);
        });
  }
}

// The alive flag is cleared before any member goes, so a forward further up the stack that resumes
// afterwards sees false in its own copy and returns without touching this object.
EngineEventHandler::~EngineEventHandler() {
  *alive_ = false;
  ref_.reset();
  internal_.reset();
  vfsId_.reset();
  disconnectAllSignals();
}

// Gives 0, which is not a valid store id, when the connection has no parameter store.
int64_t EngineEventHandler::vfsId() const { return vfsId_ ? vfsId_->id : 0; }

// ---- call context signals ------------------------------------------------------------

void EngineEventHandler::connectCallSignals() {
  IEngineCallContext* call = context_.getCallContext();
  if (call == nullptr) return;
  CallContextSignals& s = call->signals();
  s.lastmileQuality.connect(this, [this](int quality) { forwardLastmileQuality(quality); });
  s.vocsEvent.connect(this, [this](const VocsEventInfo& e) { onVocsEvent(e); });
  s.vosEvent.connect(this, [this](const VosEventInfo& e) { onVosEvent(e); });
}

void EngineEventHandler::connectCallManagerSignals() {
  IEngineCallContext* call = context_.getCallContext();
  if (call == nullptr) return;
  CallContextSignals& s = call->signals();
  // Disconnecting first makes a repeated call harmless. The three signals from connectCallSignals
  // are left alone here.
  s.audioQuality.disconnect(this);
  s.userJoined.disconnect(this);
  s.userOffline.disconnect(this);
  s.dataStreamReport.disconnect(this);
  s.audioQuality.connect(this, [this](const AudioQualityInfo& info) { onAudioQuality(info); });
  s.userJoined.connect(this, [this](uid_t uid, int elapsed) { onUserJoined(uid, elapsed); });
  s.userOffline.connect(this, [this](uid_t uid, int reason) { onUserOffline(uid, reason); });
  s.dataStreamReport.connect(
      this, [this](const DataStreamReportInfo& report) { onDataStreamReport(report); });
}

void EngineEventHandler::disconnectCallSignals() {
  IEngineCallContext* call = context_.getCallContext();
  if (call == nullptr) return;
  CallContextSignals& s = call->signals();
  s.lastmileQuality.disconnect(this);
  s.vocsEvent.disconnect(this);
  s.vosEvent.disconnect(this);
  s.audioQuality.disconnect(this);
  s.userJoined.disconnect(this);
  s.userOffline.disconnect(this);
  s.dataStreamReport.disconnect(this);
}

void EngineEventHandler::forwardLastmileQuality(int quality) {
  if (target()) target()->onLastmileQuality(quality);
}

void EngineEventHandler::forwardNetworkTypeChanged(int type) {
  if (target()) target()->onNetworkTypeChanged(type);
}

void EngineEventHandler::onAudioQuality(const AudioQualityInfo& info) {
  if (!target()) return;
  // Read for each report, so the indication follows the connection's current parameter value.
  if (!commons::readParamBool("che.audio.quality_indication", vfsId())) return;
  // Parts of 40 and 25 ms are reported as a delay of 65; a loss of 12 alongside them gives quality
  // 3.
  const auto delay = static_cast<uint16_t>(info.delayA + info.delayB);
  target()->onAudioQualityIndication(info.uid, qualityOfLoss(info.lost), delay, info.lost);
}

void EngineEventHandler::onUserJoined(uid_t uid, int elapsed) {
  if (target()) target()->onUserJoined(uid, elapsed);
}

void EngineEventHandler::onUserOffline(uid_t uid, int reason) {
  IEngineCallContext* call = context_.getCallContext();
  // Unlike a join, an offline report is dropped while the media-server connection is down.
  if (!target() || call == nullptr || !call->connected()) return;
  target()->onUserOffline(uid, reason);
}

void EngineEventHandler::onDataStreamReport(const DataStreamReportInfo& report) {
  if (target()) {
    target()->onDataStreamReport(report.uid, report.streamId, report.a, report.b, report.c);
  }
}

void EngineEventHandler::onVocsEvent(const VocsEventInfo& event) {
  const uint32_t code = event.errorCode;
  // A listed code goes through onError and so reaches the handler from a later task, not from
  // inside this signal. For example, 109 ends in onError followed by onRequestToken, 104 is just
  // logged, and 0 passes silently.
  if (isReportedVocsError(code)) {
    onError(static_cast<int>(code), nullptr);
  } else if (code != 0) {
    base::log(base::kLogWarning, "onVocsEvent err_code: %d", static_cast<int>(code));
  }
}

void EngineEventHandler::onVosEvent(const VosEventInfo& event) {
  const uint32_t code = event.errorCode;
  // Same path as onVocsEvent with a different list: 110 is reported there but just logged here.
  if (isReportedVosError(code)) {
    onError(static_cast<int>(code), nullptr);
  } else if (code != 0) {
    base::log(base::kLogWarning, "onVosEvent err_code: %d", static_cast<int>(code));
  }
}

// ---- join state -------------------------------------------------------------------------

void EngineEventHandler::onConnectionStateChanged(CONNECTION_STATE_TYPE state, int reason) {
  // The state before a connect decides its kind: from kNotJoined it gives kJoined, then a
  // reconnecting step and another connect give kRejoined. States not listed leave joinState_ as it
  // is and are still forwarded.
  switch (state) {
    case kConnectionStateDisconnected:
      joinState_ = kNotJoined;
      break;
    case kConnectionStateReconnecting:
      joinState_ = kReconnecting;
      break;
    case kConnectionStateConnected:
      if (joinState_ == kJoined || joinState_ == kRejoined) return;  // one success per episode
      // Set before the callbacks, so a handler that causes joinState() to be read already sees the
      // new value.
      joinState_ = joinState_ == kReconnecting ? kRejoined : kJoined;
      if (target()) {
        // The copy keeps the flag itself alive; reading the member after the callback would touch
        // freed memory if the handler had ended the connection.
        const std::shared_ptr<bool> alive = alive_;
        target()->onConnectionStateChanged(state, reason);
        if (!*alive) return;
      }
      notifyJoinSuccess();
      return;
    default:
      break;
  }
  if (target()) target()->onConnectionStateChanged(state, reason);
}

void EngineEventHandler::notifyJoinSuccess() {
  IEngineCallContext* call = context_.getCallContext();
  if (!target() || call == nullptr) return;
  // Elapsed time, channel and account are taken before the callback, so the values logged and
  // those delivered agree.
  const int elapsed = call->elapsedSinceJoin();
  const std::string channel = call->channelName();
  const std::string account = call->getLocalUserAccount();
  const std::shared_ptr<bool> alive = alive_;
  if (joinState_ == kRejoined) {
    base::log(base::kLogInfo, "rejoin channel success: cname '%s' uid %s", channel.c_str(),
              account.c_str());
    target()->onRejoinChannelSuccess(channel.c_str(), call->getLocalUid(), elapsed);
  } else if (joinState_ == kJoined) {
    base::log(base::kLogInfo, "join channel success: cname '%s' uid %s elapsed %d now = %" PRIu64,
              channel.c_str(), account.c_str(), elapsed, xpal_tick_now());
    target()->onJoinChannelSuccess(channel.c_str(), call->getLocalUid(), elapsed);
  }
  // The success callback may have destroyed this object, and the proxy notice below uses its
  // members.
  if (!*alive) return;
  notifyProxyConnected();
}

void EngineEventHandler::notifyProxyConnected() {
  // Looked up again because the success callback that ran just before may have ended the call.
  IEngineCallContext* call = context_.getCallContext();
  if (!target() || call == nullptr) return;
  int type = 0;
  // The local access point's proxy takes precedence over the environment's type; with neither, the
  // type stays 0 and no notice is sent.
  if (call->usesLocalApProxy()) {
    type = kLocalApProxyType;
  } else if (IEngineEnvironment* env = getEngineEnvironment()) {
    type = env->publicProxyType();
  }
  if (type == 0) return;
  // The address is read for type 3 alone; other proxy types are reported with an empty one.
  const std::string ip =
      type == kLocalApProxyType ? commons::readParamString("rtc.joined.vos", vfsId()) : "";
  const std::string channel = call->channelName();
  const int elapsed = call->elapsedSinceJoin();
  base::log(base::kLogInfo, "on proxy connected: cname '%s' uid %s proxytype %d ip %s elapsed %d",
            channel.c_str(), call->getLocalUserAccount().c_str(), type, ip.c_str(), elapsed);
  target()->onProxyConnected(channel.c_str(), call->getLocalUid(), type, ip.c_str(), elapsed);
}

// ---- direct forwarders -----------------------------------------------------------------------

void EngineEventHandler::forwardQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink) {
  if (target()) target()->onQosUpdated(uid, uplink, downlink);
}

// The speaker array is handed on without a copy, so it must stay valid for the duration of the
// call.
void EngineEventHandler::forwardAudioVolumeIndication(const AudioVolumeInfo* speakers,
                                                      uint32_t speakerNumber, int totalVolume) {
  if (target()) target()->onAudioVolumeIndication(speakers, speakerNumber, totalVolume);
}

void EngineEventHandler::forwardClientRoleChanged(int oldRole, int newRole,
                                                  const ClientRoleOptions& options) {
  if (target()) target()->onClientRoleChanged(oldRole, newRole, options);
}

void EngineEventHandler::forwardCallStatistics(const RtcStats& stats) {
  if (target()) target()->onCallStatistics(stats);
}

void EngineEventHandler::forwardDataStreamMessage(uid_t uid, uint16_t streamId, const char* data,
                                                  size_t length, uint64_t sentTs) {
  if (target()) target()->onDataStreamMessage(uid, streamId, data, length, sentTs);
}

void EngineEventHandler::onTokenPrivilegeWillExpire(const char* token) {
  if (target()) target()->onTokenPrivilegeWillExpire(token);
}

void EngineEventHandler::onTokenPrivilegeWillExpire(const std::string& token) {
  onTokenPrivilegeWillExpire(token.c_str());
}

void EngineEventHandler::forwardLocalUserRegistered(uid_t uid, const char* userAccount) {
  if (target()) target()->onLocalUserRegistered(uid, userAccount);
}

void EngineEventHandler::forwardAudioUplinkStopped(bool stopped) {
  if (target()) target()->onEngineEvent14022(stopped);
}

void EngineEventHandler::notifyStopping(bool flag) {
  // The flag goes to internal_ directly, because target() is already null once stopped_ is true
  // and the dispatcher would miss the stop.
  stopped_ = flag;
  if (internal_) internal_->notifyStopping(flag);
}

int EngineEventHandler::unregisterEventHandler(IEngineEventHandler* handler) {
  // Uses internal_ and not target(), so a handler can be removed while the forwarder is muted.
  if (!internal_) return 0;
  return internal_->unregisterEventHandler(handler) ? 1 : 0;
}

// ---- errors, always on the main queue ------------------------------------------------------

void EngineEventHandler::onError(int code, const char* message) {
  // The text is copied because the task runs after this call returns, when the caller's buffer may
  // be gone; null becomes an empty text.
  std::string text = message != nullptr ? message : "";
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "onError",
                   [this, code, text = std::move(text)](uint64_t, void* robj) {
                     // A free-only run means the reference is gone, and probably the forwarder
                     // with it, so the captured this must not be used.
                     if (base::isFreeOnly(robj)) return;
                     handleError(code, text);
                   });
}

void EngineEventHandler::onEncryptionError(int type) {
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "onEncryptionError",
                   [this, type](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     // The target is looked up when the task runs, so a stop that comes after
                     // posting still silences the event.
                     if (target()) target()->onEncryptionError(type);
                   });
}

// Runs as the posted task: counts the error, tells the call's observers, then the handler, and
// finally asks for a token where the code calls for one. Counting and observers are skipped
// without a call or a collector, but the handler still hears the error.
void EngineEventHandler::handleError(int code, const std::string& message) {
  // A stop also silences the errors still queued from before it.
  if (stopped_) return;
  const std::shared_ptr<bool> alive = alive_;
  if (IEngineCallContext* call = context_.getCallContext()) {
    if (ICallStats* stats = call->getCallStats()) {
      stats->countError(code);
      IEngineEnvironment* env = getEngineEnvironment();
      // Observers get the environment's text for the code, whereas the handler below gets the
      // message passed to onError.
      call->notifyErrorObservers(code, env ? env->errorDescription(code) : std::string());
      // An observer may have ended the connection, so the flag is checked before any member is
      // read again.
      if (!*alive) return;
    }
  }
  if (!target()) return;
  target()->onError(code, message.c_str());
  // Besides destroying the forwarder, the handler may have stopped it from inside onError, in
  // which case no token request follows.
  if (!*alive || !target()) return;
  // The request comes second: for 109 the handler sees onError(109) and then onRequestToken, for
  // 101 just onError.
  if (code == 109 || code == 110) target()->onRequestToken();
}

}  // namespace zorva::rtc
