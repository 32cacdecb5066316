#include "service/legacy_event_proxy.h"

#include "base/string_impl.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/diag_svr.h"
#include "commons/diag/trace_event.h"
#include "service/engine_call_context.h"
#include "service/engine_environment.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr int kApiTraceCategory = 0x80000;
constexpr int kJoinTraceCategory = 0x100000;

// Reasons the proxy reports or reacts to.
constexpr int kReasonJoinSuccess = 1;
constexpr int kReasonRejoinSuccess = 15;
constexpr int kReasonLeaveChannel = 5;
constexpr int kReasonLost = 16;
constexpr int kReasonJoinFailed = 3;

constexpr const char* kSigJoin =
    "virtual void zorva::rtc::LegacyEventProxy::onJoinChannelSuccess(const char *, "
    "zorva::rtc::uid_t, int)";
constexpr const char* kSigRejoin =
    "virtual void zorva::rtc::LegacyEventProxy::onRejoinChannelSuccess(const char *, "
    "zorva::rtc::uid_t, int)";
constexpr const char* kSigProbe =
    "virtual void zorva::rtc::LegacyEventProxy::onLastmileProbeResult(const "
    "zorva::rtc::LastmileProbeResult &)";
constexpr const char* kSigLastmile =
    "virtual void zorva::rtc::LegacyEventProxy::onLastmileQuality(int)";
constexpr const char* kSigUserJoined =
    "virtual void zorva::rtc::LegacyEventProxy::onUserJoined(zorva::rtc::uid_t, int)";
constexpr const char* kSigUserOffline =
    "virtual void zorva::rtc::LegacyEventProxy::onUserOffline(zorva::rtc::uid_t, "
    "zorva::rtc::USER_OFFLINE_REASON_TYPE)";
constexpr const char* kSigConnectionLost =
    "virtual void zorva::rtc::LegacyEventProxy::onConnectionLost()";
constexpr const char* kSigRequestToken =
    "virtual void zorva::rtc::LegacyEventProxy::onRequestToken()";
constexpr const char* kSigTokenWillExpire =
    "virtual void zorva::rtc::LegacyEventProxy::onTokenPrivilegeWillExpire(const char *)";
constexpr const char* kSigContentInspect =
    "virtual void zorva::rtc::LegacyEventProxy::onContentInspectResult(media::"
    "CONTENT_INSPECT_RESULT)";
constexpr const char* kSigRoleChanged =
    "virtual void zorva::rtc::LegacyEventProxy::onClientRoleChanged(zorva::rtc::CLIENT_ROLE_TYPE, "
    "zorva::rtc::CLIENT_ROLE_TYPE, const zorva::rtc::ClientRoleOptions &)";
constexpr const char* kSigRoleChangeFailed =
    "virtual void "
    "zorva::rtc::LegacyEventProxy::onClientRoleChangeFailed(zorva::rtc::CLIENT_ROLE_CHANGE_"
    "FAILED_REASON, zorva::rtc::CLIENT_ROLE_TYPE)";
constexpr const char* kSigRelayState =
    "virtual void zorva::rtc::LegacyEventProxy::onChannelMediaRelayStateChanged(int, int)";
constexpr const char* kSigStateChanged =
    "virtual void "
    "zorva::rtc::LegacyEventProxy::onConnectionStateChanged(zorva::rtc::CONNECTION_STATE_TYPE, "
    "zorva::rtc::CONNECTION_CHANGED_REASON_TYPE)";

constexpr const char* kStateFormat = "channel:\"%s\", userId:\"%s\", reason:%d";

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

ConnectionInfo toConnectionInfo(const ConnectionInfoData& data) {
  ConnectionInfo info;
  info.id = data.id;
  info.channelId.reset(new base::StringImpl(data.channelId));
  info.state = data.state;
  info.localUserId.reset(new base::StringImpl(data.localUserId));
  info.localUid = data.localUid;
  info.proxyType = data.proxyType;
  info.joinedVos.reset(new base::StringImpl(data.joinedVos));
  return info;
}

LegacyEventProxy::LegacyEventProxy(IEventProxyConnection* connection)
    : connection_(connection), observers_(std::make_shared<ConnectionObserverSet>()) {}

LegacyEventProxy::~LegacyEventProxy() { *alive_ = false; }

template <typename F>
void LegacyEventProxy::notify(F&& call) {
  // The local hold keeps the set (and its lock) alive when an observer ends
  // this proxy from inside its callback.
  const std::shared_ptr<ConnectionObserverSet> set = observers_;
  set->notify(call);
}

bool LegacyEventProxy::userIdOf(uid_t uid, std::string& out) {
  IEngineCallContext* call = connection_ ? connection_->getCallContext() : nullptr;
  if (call == nullptr) return false;
  out = call->getUserAccountByUid(uid);
  return true;
}

void LegacyEventProxy::onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  commons::ScopedTraceEvent joinTrace(kJoinTraceCategory, kSigJoin);
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onConnected");
  tracer::ApiLogger api(kSigJoin, "onConnected", this, "channel:\"%s\", uid:\"%u\", elapsed:%d",
                        orEmpty(channel), uid, elapsed);
  std::string userId;
  if (!connection_ || !userIdOf(uid, userId)) return;
  connection_->setLocalUserId(userId.c_str());
  if (IEngineEnvironment* env = getEngineEnvironment()) {
    if (commons::IDiagSvr* diag = env->diagService()) {
      diag->addConnection(connection_->diagConnection());
    }
  }
  const ConnectionInfoData data = connection_->getConnectionInfoInternal();
  const ConnectionInfo info = toConnectionInfo(data);
  notify([&](IRtcConnectionObserver* o) { o->onConnected(info, kReasonJoinSuccess); });
}

void LegacyEventProxy::onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onReconnected");
  tracer::ApiLogger api(kSigRejoin, "onReconnected", this, "channel:\"%s\", uid:\"%u\", elapsed:%d",
                        orEmpty(channel), uid, elapsed);
  if (!connection_) return;
  const ConnectionInfoData data = connection_->getConnectionInfoInternal();
  const ConnectionInfo info = toConnectionInfo(data);
  notify([&](IRtcConnectionObserver* o) { o->onReconnected(info, kReasonRejoinSuccess); });
}

void LegacyEventProxy::onError(int code, const char* message) {
  const std::string text = orEmpty(message);
  notify([&](IRtcConnectionObserver* o) { o->onError(code, text.c_str()); });
}

void LegacyEventProxy::onLastmileProbeResult(const LastmileProbeResult& result) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onLastmileProbeResult");
  tracer::ApiLogger api(
      kSigProbe, "onLastmileProbeResult", this,
      "state:%u, rtt:%u, uplink:{lossRatePercent:%u, jitter:%u, bandwidthBps:%u},"
      "downlink:{lossRatePercent:%u, jitter:%u, bandwidthBps:%u}",
      result.state, result.rttMs, result.uplink.lossRatePercent, result.uplink.jitterMs,
      result.uplink.bandwidthBps, result.downlink.lossRatePercent,
      result.downlink.jitterMs, result.downlink.bandwidthBps);
  const LastmileProbeResult copy = result;
  notify([&](IRtcConnectionObserver* o) { o->onLastmileProbeResult(copy); });
}

void LegacyEventProxy::onAudioVolumeIndication(const AudioVolumeInfo* speakers,
                                               uint32_t speakerNumber, int totalVolume) {
  if (connection_) connection_->onAudioVolumeIndication(speakers, speakerNumber, totalVolume);
}

void LegacyEventProxy::onCallStatistics(const RtcStats& stats) {
  if (connection_) connection_->setTransportStats(stats);
  const RtcStats copy = stats;
  notify([&](IRtcConnectionObserver* o) { o->onCallStatistics(copy); });
}

void LegacyEventProxy::onQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink) {
  std::string userId;
  if (!userIdOf(uid, userId)) return;
  notify([&](IRtcConnectionObserver* o) { o->onQosUpdated(userId.c_str(), uplink, downlink); });
}

void LegacyEventProxy::onLastmileQuality(int quality) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onLastmileQuality");
  tracer::ApiLogger api(kSigLastmile, "onLastmileQuality", this, "quality:%d", quality);
  notify([&](IRtcConnectionObserver* o) { o->onLastmileQuality(quality); });
}

void LegacyEventProxy::onUserJoined(uid_t uid, int elapsed) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onUserJoined");
  tracer::ApiLogger api(kSigUserJoined, "onUserJoined", this, "uid:\"%u\", elapsed:%d", uid,
                        elapsed);
  std::string userId;
  if (!userIdOf(uid, userId)) return;
  notify([&](IRtcConnectionObserver* o) { o->onUserJoined(userId.c_str()); });
}

void LegacyEventProxy::onUserOffline(uid_t uid, int reason) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onUserLeft");
  tracer::ApiLogger api(kSigUserOffline, "onUserLeft", this, "uid:\"%u\", reason:%d", uid, reason);
  std::string userId;
  if (!userIdOf(uid, userId)) return;
  notify([&](IRtcConnectionObserver* o) { o->onUserLeft(userId.c_str(), reason); });
}

void LegacyEventProxy::notifyConnectionLost() {
  if (!connection_) return;
  const ConnectionInfoData data = connection_->getConnectionInfoInternal();
  const ConnectionInfo info = toConnectionInfo(data);
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onConnectionLost");
  tracer::ApiLogger api(kSigConnectionLost, "onConnectionLost", this,
                        "channel:\"%s\", userId:\"%s\"", data.channelId.c_str(),
                        data.localUserId.c_str());
  notify([&](IRtcConnectionObserver* o) { o->onConnectionLost(info); });
}

void LegacyEventProxy::onConnectionLost() { notifyConnectionLost(); }

void LegacyEventProxy::onDataStreamMessage(uid_t uid, uint16_t streamId, const char* data,
                                           size_t length, uint64_t sentTs) {
  if (connection_) connection_->didStreamMessageSync(uid, streamId, data, length, sentTs);
}

void LegacyEventProxy::onDataStreamReport(uid_t uid, uint16_t streamId, uint32_t a, uint32_t b,
                                          uint32_t c) {
  std::string userId;
  if (!userIdOf(uid, userId)) return;
  notify(
      [&](IRtcConnectionObserver* o) { o->onDataStreamReport(userId.c_str(), streamId, a, b, c); });
}

void LegacyEventProxy::onRequestToken() {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onTokenPrivilegeDidExpire");
  tracer::ApiLogger api(kSigRequestToken, "onTokenPrivilegeDidExpire", this, nullptr);
  notify([](IRtcConnectionObserver* o) { o->onTokenPrivilegeDidExpire(); });
}

void LegacyEventProxy::onTokenPrivilegeWillExpire(const char* token) {
  const std::string copy = orEmpty(token);
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onTokenPrivilegeWillExpire");
  tracer::ApiLogger api(kSigTokenWillExpire, "onTokenPrivilegeWillExpire", this, "token:\"%s\"",
                        base::maskString(copy).c_str());
  notify([&](IRtcConnectionObserver* o) { o->onTokenPrivilegeWillExpire(copy.c_str()); });
}

void LegacyEventProxy::onContentInspectResult(int result) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onContentInspectResult");
  tracer::ApiLogger api(kSigContentInspect, "onContentInspectResult", this, "contentinspectRet:%d",
                        result);
  notify([&](IRtcConnectionObserver* o) { o->onContentInspectResult(result); });
}

void LegacyEventProxy::onEngineEvent14062(uint32_t uid, const char* text, uint32_t a, uint32_t b,
                                          uint32_t c) {
  std::string userId;
  if (!userIdOf(uid, userId)) return;
  const std::string copy = orEmpty(text);
  notify([&](IRtcConnectionObserver* o) {
    o->onEngineEvent14062(userId.c_str(), copy.c_str(), a, b, c);
  });
}

void LegacyEventProxy::onClientRoleChanged(int oldRole, int newRole,
                                           const ClientRoleOptions& options) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onChangeRoleSuccess");
  tracer::ApiLogger api(kSigRoleChanged, "onChangeRoleSuccess", this,
                        "oldRole:%d, newRole:%d, newRoleLatencyLevel:%d", oldRole, newRole,
                        options.audienceLatencyLevel);
  const ClientRoleOptions copy = options;
  notify([&](IRtcConnectionObserver* o) { o->onChangeRoleSuccess(oldRole, newRole, copy); });
}

void LegacyEventProxy::onClientRoleChangeFailed(int reason, int currentRole) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onChangeRoleFailure");
  tracer::ApiLogger api(kSigRoleChangeFailed, "onChangeRoleFailure", this,
                        "reason:%d, currentRole:%d", reason, currentRole);
  notify([&](IRtcConnectionObserver* o) { o->onChangeRoleFailure(reason, currentRole); });
}

void LegacyEventProxy::onChannelMediaRelayStateChanged(int state, int code) {
  commons::ScopedTraceEvent trace(kApiTraceCategory, "onChannelMediaRelayStateChanged");
  tracer::ApiLogger api(kSigRelayState, "onChannelMediaRelayStateChanged", this,
                        "state:%d, code:%d", state, code);
  notify([&](IRtcConnectionObserver* o) { o->onChannelMediaRelayStateChanged(state, code); });
}

void LegacyEventProxy::onConnectionStateChanged(CONNECTION_STATE_TYPE state, int reason) {
  if (!connection_) return;
  connection_->setConnectionState(state);
  const ConnectionInfoData data = connection_->getConnectionInfoInternal();
  const ConnectionInfo info = toConnectionInfo(data);
  const std::shared_ptr<bool> alive = alive_;

  switch (state) {
    case kConnectionStateDisconnected: {
      RtcStats stats;
      if (reason == kReasonLeaveChannel) {
        IEngineCallContext* call = connection_->getCallContext();
        if (call != nullptr && call->fillCallStatistics(stats) >= 0) {
          // The local user has left: it no longer counts. A record that was
          // not filled stays at zero rather than wrapping.
          if (stats.userCount > 0) --stats.userCount;
        }
        stats.txKBitRate = stats.rxKBitRate = stats.rxAudioKBitRate = stats.txAudioKBitRate =
            stats.rxVideoKBitRate = stats.txVideoKBitRate = 0;
        stats.cpuAppUsage = stats.cpuTotalUsage = 0;
      }
      connection_->setTransportStats(stats);
      commons::ScopedTraceEvent trace(kApiTraceCategory, "onDisconnected");
      tracer::ApiLogger api(kSigStateChanged, "onDisconnected", this, kStateFormat,
                            data.channelId.c_str(), data.localUserId.c_str(), reason);
      notify([&](IRtcConnectionObserver* o) { o->onDisconnected(info, reason); });
      return;
    }
    case kConnectionStateConnecting: {
      commons::ScopedTraceEvent trace(kApiTraceCategory, "onConnecting");
      tracer::ApiLogger api(kSigStateChanged, "onConnecting", this, kStateFormat,
                            data.channelId.c_str(), data.localUserId.c_str(), reason);
      notify([&](IRtcConnectionObserver* o) { o->onConnecting(info, reason); });
      return;
    }
    case kConnectionStateReconnecting: {
      commons::ScopedTraceEvent trace(kApiTraceCategory, "onReconnecting");
      tracer::ApiLogger api(kSigStateChanged, "onReconnecting", this, kStateFormat,
                            data.channelId.c_str(), data.localUserId.c_str(), reason);
      if (reason == kReasonLost) {
        notifyConnectionLost();
        if (!*alive) return;
      }
      notify([&](IRtcConnectionObserver* o) { o->onReconnecting(info, reason); });
      return;
    }
    case kConnectionStateFailed: {
      commons::ScopedTraceEvent trace(kApiTraceCategory, "onConnectionFailure");
      tracer::ApiLogger api(kSigStateChanged, "onConnectionFailure", this, kStateFormat,
                            data.channelId.c_str(), data.localUserId.c_str(), reason);
      if (reason == kReasonJoinFailed) connection_->setLastFailureTick(xpal_tick_now());
      notify([&](IRtcConnectionObserver* o) { o->onConnectionFailure(info, reason); });
      return;
    }
    default:
      // Connected: observers learn of it through onConnected and onReconnected.
      return;
  }
}

void LegacyEventProxy::onEngineEvent14060(uint32_t a, uint32_t b, const char* text) {
  const std::string copy = orEmpty(text);
  notify([&](IRtcConnectionObserver* o) { o->onEngineEvent14060(a, b, copy.c_str()); });
}

void LegacyEventProxy::onEngineEvent14061(const EngineEvent14061Info& first,
                                          const EngineEvent14061Info& second) {
  const EngineEvent14061Info a = first;
  const EngineEvent14061Info b = second;
  notify([&](IRtcConnectionObserver* o) { o->onEngineEvent14061(a, b); });
}

void LegacyEventProxy::onNetworkTypeChanged(int type) {
  notify([&](IRtcConnectionObserver* o) { o->onNetworkTypeChanged(type); });
}

void LegacyEventProxy::onEncryptionError(int type) {
  notify([&](IRtcConnectionObserver* o) { o->onEncryptionError(type); });
}

void LegacyEventProxy::onLocalUserRegistered(uid_t uid, const char* userAccount) {
  const std::string copy = orEmpty(userAccount);
  notify([&](IRtcConnectionObserver* o) { o->onLocalUserRegistered(uid, copy.c_str()); });
}

void LegacyEventProxy::onEngineEvent14035(uint32_t value, const char* text) {
  const std::string copy = orEmpty(text);
  notify([&](IRtcConnectionObserver* o) { o->onEngineEvent14035(value, copy.c_str()); });
}

void LegacyEventProxy::onEngineEvent14055(const char* text, bool flag, uint32_t value) {
  const std::string copy = orEmpty(text);
  notify([&](IRtcConnectionObserver* o) { o->onEngineEvent14055(copy.c_str(), flag, value); });
}

void LegacyEventProxy::onEngineEvent14068(uint32_t value) {
  notify([&](IRtcConnectionObserver* o) { o->onEngineEvent14068(value); });
}

}  // namespace zorva::rtc
