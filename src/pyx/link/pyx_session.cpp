#include "pyx/link/pyx_session.h"

#include <cinttypes>
#include <cstdio>

#include "ap/access_point_manager.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/request_tracker.h"
#include "pyx/link/session_config.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kTag[] = "[pyx-session]";
constexpr uint8_t kIdle = 0;
constexpr uint8_t kConnecting = 1;
constexpr uint8_t kConnected = 2;
constexpr uint8_t kDisconnected = 3;
constexpr uint8_t kSuspended = 4;
constexpr uint8_t kFailed = 5;
constexpr uint8_t kOpLogin = 0;
constexpr uint8_t kOpLogout = 1;
constexpr uint8_t kOpKicked = 4;
constexpr uint8_t kOpLinkFailure = 5;
constexpr uint8_t kOpReconnected = 6;
constexpr uint8_t kReasonLoginSuccess = 2;
constexpr uint8_t kReasonLogoutSuccess = 7;
constexpr uint8_t kReasonReconnecting = 8;
constexpr uint8_t kReasonSuspended = 9;
constexpr uint8_t kReasonReconnectSuccess = 10;
constexpr uint32_t kServerTokenExpired = 2;
constexpr uint32_t kServerSameUid = 11;
constexpr uint32_t kServerKicked = 10019;
constexpr int32_t kErrTokenExpired = -10009;
constexpr int kApLinkTypeStream = 2;

uint64_t nowMs() { return xpal_tick_now(); }

}  // namespace

PyxSession::PyxSession(PyxContext& context, uint64_t requestId, PyxSessionServices services)
    : context_(context), createdAtMs_(nowMs()) {
  rebuildSessionId();
  connectionStateChangedMs_ = createdAtMs_;
  pendingLoginRequestId_ = requestId;
  if (services.useGiven) {
    facility_ = services.facility;
    apClient_ = std::move(services.apClient);
  } else if (auto* env = ap::getServiceEnvironment()) {
    facility_ = env->transportFacility();
    if (env->apManager()) {
      apClient_ = env->apManager()->CreateClient(nullptr, env->ipstackSelector(), context_.appId(),
                                                 sessionId_, 0);
      if (apClient_) apClient_->SetLinkType(kApLinkTypeStream);
    }
  }
  apExchange_ = std::make_unique<PyxSessionApExchange>(*this, apClient_.get());
  apExchange_->initializeApList(false);
  apExchange_->applyRegApAddress();
}

PyxSession::~PyxSession() {
  linkController_.reset();
  apExchange_.reset();
  apClient_.reset();
  answerPendingLogin(kLoginSuperseded);
  watchSyncTimer_.reset();
}

void PyxSession::rebuildSessionId() {
  char text[40];
  std::snprintf(text, sizeof(text), "%032" PRIu64, context_.instanceId());
  sessionId_ = text;
}

void PyxSession::answerPendingLogin(int32_t code) {
  if (pendingLoginRequestId_ == 0) return;
  const uint64_t id = pendingLoginRequestId_;
  pendingLoginRequestId_ = 0;
  context_.notifier().onLoginResult(code, id);
}

void PyxSession::newLinkController() {
  linkController_.reset();
  linkController_ = std::make_unique<PyxLinkController>(*this, *this, context_.sessionConfig(),
                                                        context_.configHandle());
  linkController_->startLoginCheck();
}

// ---- for the modules ----

void PyxSession::sendPacket(const ::commons::packet& packet) {
  if (!linkController_) return;
  for (PyxLinkEnv* env : linkController_->envs()) {
    if (env->loggedIn()) env->send(packet);
  }
}

bool PyxSession::isLinkReady() const {
  return linkController_ && linkController_->isAnyEnvLoggedIn();
}

uint64_t PyxSession::elapsedMs() { return nowMs() - createdAtMs_; }

uint64_t PyxSession::serverTime() const {
  if (serverTs_ == 0) return 0;
  return serverTs_ + (nowMs() - serverTsTickMs_);
}

void PyxSession::updateServerTime(uint64_t serverTs) {
  if (serverTs <= serverTs_) return;
  serverTs_ = serverTs;
  serverTsTickMs_ = nowMs();
}

int PyxSession::sendSync(const uint8_t* data, size_t length) {
  if (!linkController_) return PyxLinkTransport::kErrorNotConnected;
  return linkController_->sendSync(data, length);
}

void PyxSession::onSyncDatabaseStatus(bool ready) {
  base::log(base::kLogInfo, "%s sync database status %d", kTag, ready ? 1 : 0);
  if (ready == syncReady_) {
    base::log(base::kLogInfo, "%s sync database status not changed, ignore", kTag);
    return;
  }
  syncReady_ = ready;
  if (!ready) {
    base::log(base::kLogInfo, "%s sync database not ready.", kTag);
    return;
  }
  base::log(base::kLogInfo, "%s sync database ready, login completely.", kTag);
  const bool fired = watchSyncFired_;
  watchSyncFired_ = false;
  watchSyncTimer_.reset();
  if (fired) {
    base::log(base::kLogInfo, "%s sync result watcher already executed login success, ignore.",
              kTag);
    return;
  }
  base::log(base::kLogInfo, "%s sync result watcher has not executed, notify login success.", kTag);
  if (context_.linkStateMachine().getServiceState() == kConnected) {
    base::log(base::kLogInfo, "%s sync reconnect succeed in connected state, ignore.", kTag);
    return;
  }
  onLoginSuccess();
}

// ---- IPyxSession ----

void PyxSession::registerModule(IPyxModule* module) {
  if (module) modules_.push_back(module);
}

void PyxSession::login() {
  base::log(base::kLogInfo,
            "***PYX SESSION BEGIN: appid:'%s' userId:'%s' session id:'%s' platform:'%s'",
            base::maskString(context_.appId()).c_str(), base::maskString(context_.userId()).c_str(),
            sessionId_.c_str(), "Linux");
  loginStrategyState_ = 2;
  newLinkController();
  const int32_t n = static_cast<int32_t>(config::kLogFilter.read(context_.configHandle()));
  if (n != -1) {
    base::log(base::kLogInfo, "%s log filter changed to %d", kTag, n);
    context_.setLogFilter(static_cast<uint32_t>(n));
  }
  setConnectionState(kPyxConnConnecting, 0);
  refetchEdgeAddresses();
}

void PyxSession::relogin(uint64_t requestId) {
  base::log(base::kLogInfo,
            "***RELOGIN PYX SESSION BEGIN: appid:'%s' userId:'%s' session id:'%s' platform:'%s'",
            base::maskString(context_.appId()).c_str(), base::maskString(context_.userId()).c_str(),
            sessionId_.c_str(), "Linux");
  loginStrategyState_ = 2;
  answerPendingLogin(kLoginSuperseded);
  pendingLoginRequestId_ = requestId;
  newLinkController();
  setConnectionState(kPyxConnConnecting, 0);
  if (apClient_) apClient_->StopRequest();
  refetchEdgeAddresses();
}

void PyxSession::renewToken(const std::string& token) { apExchange_->renewToken(token); }

void PyxSession::logout() {
  base::log(base::kLogInfo, "%s pyx logout", kTag);
  uint8_t flags = 0;
  for (IPyxModule* module : modules_) module->onSessionStop(flags);
  context_.attachSession(nullptr);
  modules_.clear();
  if (linkController_) linkController_->logout(flags);
  if (apClient_) apClient_->StopRequest();
  context_.requestTracker().stopAllTimeouts();
  syncReady_ = false;
  setConnectionState(kPyxConnDisconnected, 10002);
  context_.linkStateMachine().changeLinkState(kIdle, kOpLogout, kReasonLogoutSuccess);
  watchSyncFired_ = false;
  watchSyncTimer_.reset();
  base::sleepForMs(kLogoutPauseMs);
}

// ---- login completion ----

void PyxSession::onLoginRegistrarSuccess() {
  base::log(base::kLogInfo, "%s login registrar success, waiting for sync database ready.", kTag);
  if (syncReady_) return;
  for (IPyxModule* module : modules_) module->onRegistrarSuccess();
  if (!context_.sessionConfig().isSyncDecoupled()) {
    onLoginSuccess();
    return;
  }
  if (watchSyncTimer_ && !watchSyncFired_) return;
  base::log(base::kLogInfo,
            "%s start to watch sync result timer, previous timer executed status is %d.", kTag,
            watchSyncFired_ ? 1 : 0);
  watchSyncFired_ = false;
  watchSyncTimer_ = std::make_unique<base::XpalTimer>();
  watchSyncTimer_->initOneShot([this](uint64_t) { onWatchSyncTimeout(); }, nowMs() + kWatchSyncMs,
                               xpal_mpq_main());
}

void PyxSession::onWatchSyncTimeout() {
  watchSyncFired_ = true;
  if (!linkController_ || !linkController_->isAnyEnvLoggedIn()) {
    base::log(base::kLogError, "%s watch sync result timeout, not connected, ignore.", kTag);
  } else if (syncReady_) {
    base::log(base::kLogError, "%s watch sync result timeout, sync already connected, ignore.",
              kTag);
  } else {
    base::log(base::kLogWarning, "%s watch sync result timeout, anyway, notify login success.",
              kTag);
    onLoginSuccess();
  }
}

void PyxSession::onLoginSuccess() {
  for (IPyxModule* module : modules_) module->onSessionStart();
  PyxLinkStateMachine& machine = context_.linkStateMachine();
  if (machine.getServiceState() == kConnected) return;
  base::log(base::kLogInfo, "%s login success", kTag);
  context_.attachSession(this);
  uint8_t operation = kOpReconnected;
  uint8_t reason = kReasonReconnectSuccess;
  if (machine.getServiceState() == kConnecting && pendingLoginRequestId_ != 0) {
    answerPendingLogin(0);
    operation = kOpLogin;
    reason = kReasonLoginSuccess;
    if (!syncReady_) {
      base::log(base::kLogInfo, "%s login completed without a ready sync database: %d", kTag,
                kSyncNotReady);
    }
  }
  machine.changeLinkState(kConnected, operation, reason);
  setConnectionState(kPyxConnConnected, 10001);
}

void PyxSession::onLoginRegistrarFailed(int32_t error) {
  base::log(base::kLogError, "%s login registrar failed, error: %d", kTag, error);
  syncReady_ = false;
  uint8_t operation = kOpLinkFailure;
  PyxLinkStateMachine& machine = context_.linkStateMachine();
  if (machine.getServiceState() == kConnecting && pendingLoginRequestId_ != 0) {
    answerPendingLogin(error);
    operation = kOpLogin;
  }
  machine.changeLinkState(kFailed, operation, PyxLinkStateMachine::errorToLinkReason(error));
  setConnectionState(kPyxConnFailed, error == kErrTokenExpired ? 9 : 10);
}

// ---- link failures ----

void PyxSession::onLinksReconnecting() {
  base::log(base::kLogInfo, "%s links connection failure, try to reconnect", kTag);
  context_.linkStateMachine().changeLinkState(kConnecting, kOpLinkFailure, kReasonReconnecting);
}

void PyxSession::onLinksDisconnected(uint8_t operation, uint8_t reason) {
  base::log(base::kLogInfo, "%s links connection failure, change to DISCONNECTED", kTag);
  context_.linkStateMachine().changeLinkState(kDisconnected, operation, reason);
  syncReady_ = false;
  setConnectionState(kPyxConnReconnecting, 2);
}

void PyxSession::onLinksSuspended() {
  base::log(base::kLogInfo, "%s links connection failure, change to SUSPENDED", kTag);
  context_.linkStateMachine().changeLinkState(kSuspended, kOpLinkFailure, kReasonSuspended);
  syncReady_ = false;
}

void PyxSession::onLinkAbort(uint32_t serverCode) {
  base::log(base::kLogError, "%s link connection abort, server code: %u", kTag, serverCode);
  uint8_t reason = 0;
  if (serverCode == kServerKicked || serverCode == kServerSameUid) {
    reason = serverCode == kServerKicked ? 28 : 27;
    context_.renewInstanceId();
    rebuildSessionId();
  } else if (serverCode == kServerTokenExpired) {
    reason = 17;
  }
  context_.linkStateMachine().changeLinkState(kFailed, kOpKicked, reason);
  syncReady_ = false;
  context_.requestTracker().stopAllTimeouts();
  setConnectionState(kPyxConnFailed, serverCode == kServerTokenExpired ? 9 : 19);
}

void PyxSession::startSync() {}
void PyxSession::notifySyncAbort() {}

void PyxSession::refetchEdgeAddresses() { apExchange_->refetchEdgeAddresses(); }

bool PyxSession::isServiceConnected() {
  return context_.linkStateMachine().getServiceState() == kConnected;
}

void PyxSession::setConnectionState(int32_t state, int32_t reason) {
  if (state == connectionState_) return;
  const uint64_t now = nowMs();
  base::log(base::kLogInfo, "%s connection state changed from %d to %d, take %d ms", kTag,
            connectionState_, state, static_cast<int>(now - connectionStateChangedMs_));
  connectionStateChangedMs_ = now;
  const int32_t previous = connectionState_;
  connectionState_ = state;
  context_.notifier().onConnectionStateChanged(state, reason, std::string());
  context_.onConnectionStateChanged(previous, state, reason);
}

// ---- tickets ----

void PyxSession::onTicketWillExpire(const std::string& ticket) {
  if (ticket == expiringTicket_) return;
  expiringTicket_ = ticket;
  context_.notifier().onTokenPrivilegeWillExpire(std::string());
}

void PyxSession::onRenewTicketResult(int32_t code, uint64_t seq) {
  if (seq == lastRenewTicketSeq_) return;
  lastRenewTicketSeq_ = seq;
  if (code == 0) {
    base::log(base::kLogInfo, "%s renew ticket success", kTag);
  } else {
    base::log(base::kLogError, "%s renew ticket failed with error code: %d", kTag, code);
  }
}

// ---- IPyxLinkEnvHost ----

PyxSessionConfig& PyxSession::sessionConfig() { return context_.sessionConfig(); }
int64_t PyxSession::parameterHandle() { return context_.configHandle(); }
uint64_t PyxSession::instanceId() { return context_.instanceId(); }
std::string PyxSession::userId() { return context_.userId(); }
void PyxSession::setLoginWithConfig(bool value) { context_.setLoginWithConfig(value); }

void PyxSession::applyConsoleConfig(uint32_t, uint32_t, bool storage, bool channelSubscribe,
                                    bool userSubscribe, bool lock, bool history) {
  context_.setStorageSwitches(storage, channelSubscribe, userSubscribe);
  context_.setLockSwitch(lock);
  context_.setHistorySwitch(history);
}

bool PyxSession::dispatchPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                                uint8_t envIndex, const std::string& source) {
  for (IPyxModule* module : modules_) {
    if (module->onPacket(up, service, uri, envIndex, source)) return true;
  }
  return false;
}

void PyxSession::onRawData(const uint8_t*, size_t, uint8_t, const ip::sockaddr_t&) {}

void PyxSession::onLinkEvent(const PyxLinkEvent& event) {
  if (linkController_) linkController_->onLinkEvent(event);
}
void PyxSession::onLinkDown(uint8_t envIndex, const ip::sockaddr_t& address) {
  if (linkController_) linkController_->onLinkFailure(envIndex, address, kLinkFailureDown);
}
void PyxSession::onKeepAliveTimeout(uint8_t envIndex, const ip::sockaddr_t& address) {
  if (linkController_) linkController_->onLinkFailure(envIndex, address, kLinkFailureKeepAlive);
}
void PyxSession::onKickedOut(uint8_t envIndex, uint32_t code, const ip::sockaddr_t& address) {
  if (linkController_) linkController_->onKickedOut(envIndex, code, address);
}
void PyxSession::onSyncAbort(uint8_t envIndex, const ip::sockaddr_t& source) {
  if (linkController_) linkController_->onSyncAbort(envIndex, source);
}

uint32_t PyxSession::linkHeartbeatInterval() {
  return context_.sessionConfig().getHeartbeatInterval();
}

// ---- IPyxSessionApHost ----

std::string PyxSession::apUserId() { return context_.userId(); }
std::string PyxSession::apConfiguredAppId() { return context_.appId(); }
std::string PyxSession::apEffectiveAppId() { return context_.effectiveAppId(); }
int PyxSession::applyContextParameters(const std::string& json) {
  return context_.setParameters(json);
}
bool PyxSession::isLinkEncryption() { return context_.sessionConfig().isLinkEncryption(); }
void PyxSession::storeTicket(const std::string& ticket) { context_.setTicket(ticket); }

PyxLinkState PyxSession::serviceLinkState() {
  return static_cast<PyxLinkState>(context_.linkStateMachine().getServiceState());
}
void PyxSession::onApServers(const PyxApResponseRecord& record) {
  if (linkController_) linkController_->onApResponse(record.servers, record.area);
}
void PyxSession::renewLinkTicket(const std::string& ticket) {
  if (linkController_) linkController_->renewTicket(ticket);
}
void PyxSession::stopLoginTimers() {
  if (linkController_) linkController_->stopLoginTimers(true);
}
void PyxSession::shutdownLinks() {
  if (linkController_) linkController_->shutdown();
}
void PyxSession::changeLinkState(PyxLinkState state, uint8_t operation, uint8_t reason) {
  context_.linkStateMachine().changeLinkState(static_cast<uint8_t>(state), operation, reason);
}
void PyxSession::startLoginCheck() {
  if (linkController_) linkController_->startLoginCheck();
}

}  // namespace zorva::pyx
