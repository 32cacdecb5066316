// A connection's parameters and forwards, its encryption settings with
// their state rules, the last-mile probe, the transport statistics built
// from the join milestones, and the remapping of remote ssrcs.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/network_monitor.h"
#include "commons/access_token.h"
#include "commons/config/config_store.h"
#include "commons/json_value.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/connection_process_services.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/params/call_param_keys.h"
#include "service/engine_call_context.h"
#include "service/engine_environment.h"
#include "service/event_handler_internal.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "service/rtc_context.h"

namespace zorva::rtc {

namespace {

constexpr const char* kParamsTag = "[CON]";

// The application's text event (event 118).
class ConnectionTextEvent final : public IEvent {
 public:
  static constexpr int32_t kEventId = 118;
  ConnectionTextEvent(std::string appId, std::string name, int value, std::string detail)
      : appId_(std::move(appId)),
        name_(std::move(name)),
        value_(value),
        detail_(std::move(detail)) {}
  int32_t eventId() const override { return kEventId; }
  const char* eventName() const override { return "TextEvent"; }
  void visitFields(IEventFieldVisitor& visitor) const override {
    visitor.onText("appId", appId_);
    visitor.onText("name", name_);
    visitor.onInt("value", value_);
    visitor.onText("detail", detail_);
  }

 private:
  std::string appId_;
  std::string name_;
  int value_;
  std::string detail_;
};

// A span between two ticks in ms; 0 while either is unknown.
uint32_t milestoneSpan(uint64_t from, uint64_t to) {
  if (from == 0 || to == 0) return 0;
  return static_cast<uint32_t>(to - from);
}

bool inActiveState(int state) {
  return state == kConnectionStateConnecting || state == kConnectionStateConnected ||
         state == kConnectionStateReconnecting;
}

}  // namespace

// ---- parameters and forwards ----------------------------------------------------------

commons::ParameterAccessor* RtcConnectionImpl::getZorvaParameter() {
  commons::ParameterAccessor* parameters = nullptr;
  runSyncTask("getZorvaParameter", [this, &parameters] {
    ICallContextOperations* ops = callOperations();
    parameters = ops != nullptr ? ops->publicParameters() : nullptr;
    return 0;
  });
  return parameters;
}

int RtcConnectionImpl::setParametersByTds(const char* json, int) {
  if (!context_ || json == nullptr) return -2;
  return context_->setParametersByTds(json, 0, false);
}

int RtcConnectionImpl::getParameters(const char* keys, commons::JsonValue& out) {
  if (keys == nullptr) return -2;
  if (!vfsId_) return -7;
  return commons::ConfigUtil::getParameters(vfsId_->id, keys, out);
}

int RtcConnectionImpl::reportTextEvent(const char* name, int value, const char* detail) {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  if (env == nullptr || env->appId().empty()) return -101;
  if (name == nullptr || *name == '\0') return -2;
  if (RtcEventReportDispatcher* dispatcher = RtcGlobals::instance().eventReportDispatcher()) {
    const ConnectionTextEvent event(env->appId(), name, value, detail != nullptr ? detail : "");
    dispatcher->report(&event);
  }
  return 0;
}

void RtcConnectionImpl::setLocalAccessPoint(const ap::ApServerConfig& config) {
  if (ICallContextOperations* ops = callOperations()) ops->setLocalAccessPoint(config);
}

void RtcConnectionImpl::setAudioScenario(int scenario) {
  if (ICallContextOperations* ops = callOperations()) ops->setAudioScenario(scenario);
}

std::string RtcConnectionImpl::extractAppId(const char* token) {
  return token != nullptr ? commons::extractAppId(token) : std::string();
}

int RtcConnectionImpl::setCallUserData(void* data) {
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return -7;
  ops->setCallUserData(data);
  return 0;
}

int RtcConnectionImpl::forwardEngineEvent(uint32_t id, uint32_t length, const void* data) {
  if (data == nullptr && length != 0) return -2;
  if (!context_) return -7;
  // The caller's bytes may be gone before the main queue runs.
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> payload(bytes, bytes + length);
  return postCallerTask("forwardEngineEvent", 0, [this, id, payload = std::move(payload)] {
    EngineEventHandler* forwarder = context_ ? context_->getEngineEventHandler() : nullptr;
    EventHandlerInternal* handlers = forwarder ? forwarder->eventHandlerInternal() : nullptr;
    if (handlers == nullptr) return -7;
    return handlers->dispatchEvent(static_cast<int>(id), payload) ? 0 : -1;
  });
}

int RtcConnectionImpl::setContextValue(int64_t value) {
  if (!context_) return -7;
  context_->setContextValue(value);
  return 0;
}

int RtcConnectionImpl::updateNetworkInfo(const base::NetworkInfo& info) {
  IEngineEnvironment* environment = getEngineEnvironment();
  std::shared_ptr<base::NetworkMonitor> monitor =
      environment != nullptr ? environment->networkMonitor() : nullptr;
  if (!monitor) return -7;
  // The monitor is used on the main queue only; the task keeps it alive.
  return postCallerTask("updateNetworkInfo", 0, [monitor, info] {
    monitor->setNetworkInfo(info);
    return 0;
  });
}

int RtcConnectionImpl::sendReportMessage(const void* data, size_t length, int first, int second,
                                         int64_t* id) {
  if (data == nullptr || length == 0) return -2;
  // Waited for: the payload and `id` stay the caller's until it returns.
  return runSyncTask("sendReportMessage", [=] {
    return connectionProcessServices().sendReportMessage(data, length, first, second, id, -1);
  });
}

// ---- encryption ------------------------------------------------------------------------

int RtcConnectionImpl::enableEncryption(bool enabled, const EncryptionConfig& config,
                                        xpal_ref_t ref) {
  // The key and the salt are secrets: only the switch and the mode are logged.
  base::log(base::kLogInfo, "this: %p, %s: enabled:%d encryptionMode:%d", static_cast<void*>(this),
            kParamsTag, enabled, config.encryptionMode);
  return postCallerTask("enableEncryption", ref, [this, enabled, copy = EncryptionSettings(config)] {
    return enableEncryptionInternal(enabled, copy);
  });
}

int RtcConnectionImpl::enableEncryptionInternal(bool enabled, const EncryptionSettings& config) {
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return -7;
  if (state_.load() != kConnectionStateDisconnected) return -8;
  return ops->setEncryption(enabled, config);
}

bool RtcConnectionImpl::isEncryptionEnabled() {
  if (state_.load() != kConnectionStateConnected || !context_) return false;
  ICallContextOperations* ops = callOperations();
  return ops != nullptr && ops->encryptionEnabled();
}

int RtcConnectionImpl::setEncryptionMasterKey(const char* key) {
  if (getCallContext() == nullptr) return -7;
  if (inActiveState(state_.load())) return -8;
  if (!vfsId_) return -7;
  kRtcEncryptionMasterKey.write(vfsId_->id, key != nullptr ? std::string(key) : std::string());
  return 0;
}

int RtcConnectionImpl::setEncryptionMode(const char* mode) {
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return -7;
  if (inActiveState(state_.load())) return -8;
  return ops->setEncryptionMode(mode != nullptr ? mode : "");
}

int RtcConnectionImpl::setUserInfoHidden(bool hidden) {
  if (getCallContext() == nullptr) return -7;
  if (inActiveState(state_.load())) return -8;
  if (!vfsId_) return -7;
  kRtcEnableUserinfoHidden.write(vfsId_->id, hidden);
  return 0;
}

int RtcConnectionImpl::setNytCryptoForVosLink(bool on) {
  if (!vfsId_) return -7;
  kRtcNytCryptoForVosLink.write(vfsId_->id, on);
  return 0;
}

// ---- last-mile probe ---------------------------------------------------------------------

int RtcConnectionImpl::startLastmileProbeTest(const LastmileProbeConfig& config, xpal_ref_t ref) {
  base::log(base::kLogInfo,
            "this: %p, %s: startLastmileProbeTest uplink:%d, downlink:%d, up bitrate:%u, down "
            "bitrate:%u",
            static_cast<void*>(this), kParamsTag, config.probeUplink, config.probeDownlink,
            config.expectedUplinkBitrate, config.expectedDownlinkBitrate);
  return postCallerTask("startLastmileProbeTest", ref,
                        [this, config] { return startLastmileProbeTestInternal(config); });
}

int RtcConnectionImpl::startLastmileProbeTestInternal(const LastmileProbeConfig& config) {
  const int state = state_.load();
  if (state != kConnectionStateDisconnected) {
    base::log(base::kLogError,
              "this: %p, %s: Can't start lastmile probe test while connection is in state %u",
              static_cast<void*>(this), kParamsTag, static_cast<unsigned>(state));
    return -8;
  }
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return 0;
  // The call parameters' own refusal (a configuration they cannot probe
  // with) reaches the caller instead of a success that starts nothing.
  const int rc = ops->startLastmileProbe(config);
  return rc < 0 ? rc : 0;
}

// ---- statistics ---------------------------------------------------------------------------

ExtendedTransportStats RtcConnectionImpl::buildTransportStats() {
  TransportStatsRecord& r = statsRecord_;
  r.joinToConnectedMs = milestoneSpan(joinStartTick_, firstConnectedTick_);
  r.joinToFirstRemoteMediaMs = milestoneSpan(joinStartTick_, firstRemoteMediaTick_);
  r.joinToRemoteVideoAMs = milestoneSpan(joinStartTick_, milestoneTicks_[0]);
  r.joinToRemoteVideoBMs = milestoneSpan(joinStartTick_, milestoneTicks_[1]);
  r.statsValue = static_cast<uint32_t>(statsValue_);
  r.unmuteToFirstRemoteMediaMs = milestoneSpan(unmuteTick_, firstRemoteMediaTick_);
  r.videoUnmuteToRemoteVideoAMs = milestoneSpan(videoUnmuteTick_, milestoneTicks_[0]);
  r.videoUnmuteToRemoteVideoBMs = milestoneSpan(videoUnmuteTick_, milestoneTicks_[1]);
  r.reserved1 = 0;
  r.reserved2 = 0;
  ExtendedTransportStats stats;
  stats.record = r;
  stats.joinToFailureMs =
      failureTick_ == 0 ? 0
                        : static_cast<int64_t>(failureTick_) - static_cast<int64_t>(joinStartTick_);
  IEngineCallContext* call = getCallContext();
  stats.callContextHandle =
      call != nullptr ? static_cast<int64_t>(reinterpret_cast<intptr_t>(call)) : -1;
  return stats;
}

namespace {
int32_t connectionMilestone(uint64_t from, uint64_t to) {
  if (from == 0 || to == 0) return -1;
  return static_cast<int32_t>(std::min<uint64_t>(to - from, INT32_MAX));
}
}  // namespace

report::ConnectionReading RtcConnectionImpl::readConnectionStats() {
  const RtcStats& c = statsRecord_.counters;
  report::ConnectionReading r;
  r.duration = c.duration;
  r.txBytes = c.txBytes;
  r.rxBytes = c.rxBytes;
  r.txKBitRate = c.txKBitRate;
  r.rxKBitRate = c.rxKBitRate;
  r.mediaKBitRates = {c.txVideoKBitRate, c.rxVideoKBitRate, c.rxAudioKBitRate,
                      c.txAudioKBitRate};
  r.lastmileDelay = c.lastmileDelay;
  r.userCount = static_cast<int32_t>(std::min<uint32_t>(c.userCount, INT32_MAX));
  r.connect_duration = connectionMilestone(joinStartTick_, firstConnectedTick_);
  r.first_audio_duration = connectionMilestone(joinStartTick_, firstRemoteMediaTick_);
  r.first_video_duration = connectionMilestone(joinStartTick_, milestoneTicks_[0]);
  r.first_video_key_frame = connectionMilestone(joinStartTick_, milestoneTicks_[1]);
  // The call context's address is its report context's space id.
  r.space_id = static_cast<uint64_t>(
      reinterpret_cast<uintptr_t>(dynamic_cast<CallContext*>(getCallContext())));
  return r;
}

TransportStats RtcConnectionImpl::getTransportStats() {
  // The milestones belong to the main queue; read them there.
  TransportStats stats;
  runSyncTask("getTransportStats", [this, &stats] {
    const ExtendedTransportStats extended = buildTransportStats();
    stats.record = extended.record;
    stats.reserved = extended.reserved;
    return 0;
  });
  return stats;
}

// ---- remote ssrc remapping ------------------------------------------------------------------

uint32_t RtcConnectionImpl::mapRemoteSsrc(uint32_t uid, uint32_t ssrc) {
  return adjustRemoteSsrc_ ? ssrcMap_.map(uid, ssrc) : ssrc;
}

uint32_t RtcConnectionImpl::lookupRemoteSsrc(uint32_t uid, uint32_t ssrc) {
  return adjustRemoteSsrc_ ? ssrcMap_.lookup(uid, ssrc) : ssrc;
}

void RtcConnectionImpl::removeRemoteSsrcs(uint32_t uid) {
  if (adjustRemoteSsrc_) ssrcMap_.remove(uid);
}

}  // namespace zorva::rtc
