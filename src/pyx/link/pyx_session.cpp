/*
 * Runs one login session, joining the access-point exchange, the link controller, the sync client
 * and the registered modules. login() or relogin() builds a new link controller and asks the
 * exchange for edge addresses, which come back through onApServers(). A registrar success then
 * waits for the sync database, or for a timer, before onLoginSuccess() announces the connected
 * state; failures arrive through the onLinks... methods and onLinkAbort(). syncReady_,
 * watchSyncFired_ and pendingLoginRequestId_ are shared by these paths and decide who is told
 * what, and how often. Before login() there is no link controller, so packets handed to the
 * session are dropped.
 */
#include "pyx/link/pyx_session.h"

#include <cinttypes>
#include <cstdio>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ap_records.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/local_ap_manager.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/cache_manager.h"
#include "commons/config/config_service.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_signals.h"
#include "pyx/core/request_tracker.h"
#include "pyx/link/session_config.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

constexpr char kSessionTag[] = "[pyx-session]";
// These six values are what getServiceState() is compared with, and serviceLinkState() casts the
// same number straight to PyxLinkState, so the two numberings have to stay equal.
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
// Codes as the server sends them, read in onLinkAbort(). The negative code below is the registrar
// error tested in onLoginRegistrarFailed(); the two sets are not interchangeable.
constexpr uint32_t kServerTokenExpired = 2;
constexpr uint32_t kServerSameUid = 11;
constexpr uint32_t kServerKicked = 10019;
constexpr int32_t kErrTokenExpired = -10009;
constexpr int kApLinkTypeStream = 2;
constexpr int kApLinkTypeTls = 3;
constexpr uint8_t kApTlsOption = 3;

uint64_t nowMs() { return xpal_tick_now(); }

}  // namespace

// The collaborators come from the caller when useGiven is set, otherwise from the service
// environment. With neither, the pointers may stay null, which is why later methods test
// environment_, apManager_ and apClient_ before use.
PyxSession::PyxSession(PyxContext& context, uint64_t requestId, PyxSessionServices services)
    : context_(context), createdAtMs_(nowMs()) {
  // Must precede CreateClient() below, which is passed sessionId_.
  rebuildSessionId();
  connectionStateChangedMs_ = createdAtMs_;
  // Zero means that no caller waits for an answer; any other id is answered once through
  // answerPendingLogin().
  pendingLoginRequestId_ = requestId;
  if (services.useGiven) {
    environment_ = services.environment;
    facility_ = services.facility;
    apManager_ = services.apManager;
    apClient_ = std::move(services.apClient);
  } else if ((environment_ = ap::getServiceEnvironment()) != nullptr) {
    facility_ = environment_->transportFacility();
    apManager_ = context_.apManager();
    if (apManager_) {
      apClient_ = apManager_->CreateClient(nullptr, environment_->ipstackSelector(),
                                           context_.appId(), sessionId_, 0);
      if (apClient_) apClient_->SetLinkType(kApLinkTypeStream);
    }
  }
  if (apManager_ && environment_) {
    const ap::ApPortConfig ports;
    apBase_ = std::make_unique<ap::ApBase>(*apManager_, &ports, environment_->apBaseEnvironment());
  }
  // The exchange borrows the client as a raw pointer, null when no client was made. The session
  // owns both and the destructor drops the exchange first.
  apExchange_ = std::make_unique<PyxSessionApExchange>(*this, apClient_.get());
  apExchange_->initializeApList(false);
  apExchange_->applyRegApAddress();
  // Comes after the exchange is built, because an already enabled local access point makes this
  // call reach into apExchange_ at once.
  connectEnvironmentSignals();
}

PyxSession::~PyxSession() {
  // A session dropped without logout must not stay the context's: the
  // modules would send through a deleted session.
  if (context_.session() == this) context_.attachSession(nullptr);
  // No network or local access-point notice may reach a half-torn session,
  // and the links' resets below tell the sync client nothing from it.
  disconnectAllSignals();
  syncObserver_ = nullptr;
  // The controller may still call into the exchange while it resets its
  // links; the exchange is the client's visitor until it goes.
  linkController_.reset();
  apExchange_.reset();
  apClient_.reset();
  // A login still waiting when the session goes gets its one answer here; if it was answered
  // earlier the id is zero and nothing is sent.
  answerPendingLogin(kLoginSuperseded);
  watchSyncTimer_.reset();
  apBase_.reset();
}

// Subscribes to network and local access-point changes, with the session as the receiver so that
// disconnectAllSignals() in the destructor ends both subscriptions.
void PyxSession::connectEnvironmentSignals() {
  if (!environment_) return;
  if (const auto& monitor = environment_->networkMonitor()) {
    monitor->networkTypeChanged.connect(
        this, [this](bool ipLayerChanged, int oldType, int newType) {
          apExchange_->onNetworkChanged(ipLayerChanged, oldType, newType);
        });
  }
  ap::ILocalApManager* local = environment_->localApManager();
  if (!local) return;
  // The signal below reports later changes only, so a configuration already in force is applied by
  // hand first, with an empty JSON value for the advanced part.
  if (local->isLocalApEnabled()) {
    onLocalApConfigChanged(local->getApServerConfig(), commons::JsonValue());
  }
  local->localApConfigChanged.connect(
      this, [this](ap::ApServerConfig config, commons::JsonValue advanced) {
        onLocalApConfigChanged(config, advanced);
      });
}

void PyxSession::onLocalApConfigChanged(const ap::ApServerConfig& config,
                                        const commons::JsonValue& advanced) {
  ap::LocalApConfig local;
  local.ipList = config.entryList;
  local.serverConfig = config;
  local.advancedConfig = advanced;
  apExchange_->onLocalApConfig(local);
}

// Writes the instance id as 32 decimal digits padded with zeros: 12345 becomes 27 zeros followed
// by 12345. A 64-bit value has at most 20 digits, so the text with its terminator takes 33 of the
// 40 bytes. It has to run again whenever the instance id is renewed.
void PyxSession::rebuildSessionId() {
  char text[40];
  std::snprintf(text, sizeof(text), "%032" PRIu64, context_.instanceId());
  sessionId_ = text;
}

// Gives the waiting login its result at most once, whichever of success, failure, timeout, relogin
// or destruction comes first.
void PyxSession::answerPendingLogin(int32_t code) {
  if (pendingLoginRequestId_ == 0) return;
  const uint64_t id = pendingLoginRequestId_;
  // Cleared before the notifier runs, so that a callback which re-enters the session finds no
  // login pending and cannot cause a second answer.
  pendingLoginRequestId_ = 0;
  context_.notifier().onLoginResult(code, id);
}

void PyxSession::newLinkController() {
  // The old controller is destroyed before the new one is constructed. Assigning alone would build
  // the new one first, and for a moment two controllers would report to this session.
  linkController_.reset();
  linkController_ = std::make_unique<PyxLinkController>(*this, *this, context_.sessionConfig(),
                                                        context_.configHandle());
  linkController_->startLoginCheck();
}

// ---- for the modules ----

void PyxSession::sendPacket(const ::commons::packet& packet) {
  // The packet goes out on every link that is logged in, not just one. With no controller or no
  // logged-in link it is dropped without an error, so callers that care ask isLinkReady() first.
  if (!linkController_) return;
  // On the publishing caller's thread: the snapshot costs no allocation.
  for (PyxLinkEnv* env : linkController_->envSnapshot()) {
    if (env->loggedIn()) env->send(packet);
  }
}

bool PyxSession::isLinkReady() const {
  return linkController_ && linkController_->isAnyEnvLoggedIn();
}

uint64_t PyxSession::elapsedMs() { return nowMs() - createdAtMs_; }

// Extends the last server stamp by the local ticks since it arrived: a stamp of 5000 stored at
// tick 200 and read at tick 350 gives 5150. Zero means no stamp has been received yet.
uint64_t PyxSession::serverTime() const {
  if (serverTs_ == 0) return 0;
  return serverTs_ + (nowMs() - serverTsTickMs_);
}

void PyxSession::updateServerTime(uint64_t serverTs) {
  // Keeps the newest stamp, so one that arrives late or twice changes nothing, and a zero never
  // passes. The comparison is with the last stored stamp, not with the running estimate of
  // serverTime().
  if (serverTs <= serverTs_) return;
  serverTs_ = serverTs;
  serverTsTickMs_ = nowMs();
}

int PyxSession::sendSync(const uint8_t* data, size_t length) {
  if (!linkController_) return PyxLinkTransport::kErrorNotConnected;
  return linkController_->sendSync(data, length);
}

// Second half of a login: the registrar has accepted it and the sync database now reports in.
// Depending on whether the watch timer has already run, this either completes the login or only
// records the readiness.
void PyxSession::onSyncDatabaseStatus(bool ready) {
  base::log(base::kLogInfo, "%s sync database status %d", kSessionTag, ready ? 1 : 0);
  if (ready == syncReady_) {
    base::log(base::kLogInfo, "%s sync database status not changed, ignore", kSessionTag);
    return;
  }
  if (ready && (!linkController_ || !linkController_->isAnyEnvLoggedIn())) {
    // A readiness that arrived over a link already lost: the loss follows,
    // and the next registrar success must still find the database not ready.
    base::log(base::kLogWarning, "%s sync database ready without a logged-in link, ignore.",
              kSessionTag);
    return;
  }
  syncReady_ = ready;
  if (!ready) {
    base::log(base::kLogInfo, "%s sync database not ready.", kSessionTag);
    return;
  }
  base::log(base::kLogInfo, "%s sync database ready, login completely.", kSessionTag);
  // The flag is copied before it is cleared, since the decision below needs the old value.
  // Dropping the timer keeps a pending timeout from announcing the same login again.
  const bool fired = watchSyncFired_;
  watchSyncFired_ = false;
  watchSyncTimer_.reset();
  if (fired) {
    base::log(base::kLogInfo, "%s sync result watcher already executed login success, ignore.",
              kSessionTag);
    return;
  }
  base::log(base::kLogInfo, "%s sync result watcher has not executed, notify login success.",
            kSessionTag);
  // Reached when the database becomes ready while the service already counts as connected, as when
  // the sync is not decoupled and the registrar success completed the login by itself.
  if (context_.linkStateMachine().getServiceState() == kConnected) {
    base::log(base::kLogInfo, "%s sync reconnect succeed in connected state, ignore.", kSessionTag);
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
  context_.signals().sessionStart.emit(this);
  // Created after sessionStart is emitted, so listeners of that signal run before any link of this
  // login exists, and before the address fetch, whose result onApServers() would discard without a
  // controller.
  newLinkController();
  const int32_t n = static_cast<int32_t>(config::kLogFilter.read(context_.configHandle()));
  // A value of -1 leaves the context's filter as it is; cast to unsigned it would have been set as
  // 4294967295.
  if (n != -1) {
    base::log(base::kLogInfo, "%s log filter changed to %d", kSessionTag, n);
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
  // The earlier caller is answered as superseded before the new id overwrites the old one; in the
  // other order that caller would never hear back and the new one would be answered too early.
  answerPendingLogin(kLoginSuperseded);
  pendingLoginRequestId_ = requestId;
  newLinkController();
  setConnectionState(kPyxConnConnecting, 0);
  // Ends the address request still running for the previous attempt before a new one starts.
  if (apClient_) apClient_->StopRequest();
  refetchEdgeAddresses();
}

void PyxSession::renewToken(const std::string& token) { apExchange_->renewToken(token); }

// Modules are told first, while the session is still attached and its links exist; only then is
// the session detached and the links logged out. The module list is emptied, so a later login on
// this object would need the modules registered again.
void PyxSession::logout() {
  base::log(base::kLogInfo, "%s pyx logout", kSessionTag);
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
  context_.signals().logout.emit();
  apExchange_->cancelNetworkChangeTimer();
  watchSyncFired_ = false;
  watchSyncTimer_.reset();
  // Blocks the calling thread for the length of the pause.
  base::sleepForMs(kLogoutPauseMs);
}

// ---- login completion ----

void PyxSession::onLoginRegistrarSuccess() {
  base::log(base::kLogInfo, "%s login registrar success, waiting for sync database ready.",
            kSessionTag);
  // With the database already ready, a further registrar success, for example from another link,
  // has nothing left to complete.
  if (syncReady_) return;
  for (IPyxModule* module : modules_) module->onRegistrarSuccess(*this);
  // When the sync is not decoupled, the registrar's success alone completes the login and no timer
  // is started.
  if (!context_.sessionConfig().isSyncDecoupled()) {
    onLoginSuccess();
    return;
  }
  // A timer that exists and has not fired is still counting. It is kept, because restarting it on
  // each registrar success would push the deadline back.
  if (watchSyncTimer_ && !watchSyncFired_) return;
  base::log(base::kLogInfo,
            "%s start to watch sync result timer, previous timer executed status is %d.",
            kSessionTag, watchSyncFired_ ? 1 : 0);
  watchSyncFired_ = false;
  watchSyncTimer_ = std::make_unique<base::XpalTimer>();
  watchSyncTimer_->initOneShot([this](uint64_t) { onWatchSyncTimeout(); }, nowMs() + kWatchSyncMs,
                               xpal_mpq_main());
}

// Limits the wait for the sync database. If a link is still logged in when time runs out, the
// login counts as successful without it, and the flag set here makes a later readiness skip its
// own announcement.
void PyxSession::onWatchSyncTimeout() {
  watchSyncFired_ = true;
  if (!linkController_ || !linkController_->isAnyEnvLoggedIn()) {
    base::log(base::kLogError, "%s watch sync result timeout, not connected, ignore.", kSessionTag);
  } else if (syncReady_) {
    base::log(base::kLogError, "%s watch sync result timeout, sync already connected, ignore.",
              kSessionTag);
  } else {
    base::log(base::kLogWarning, "%s watch sync result timeout, anyway, notify login success.",
              kSessionTag);
    onLoginSuccess();
  }
}

void PyxSession::onLoginSuccess() {
  // Runs before the connected test, so the modules get this call even when the service state does
  // not change.
  for (IPyxModule* module : modules_) module->onSessionStart();
  PyxLinkStateMachine& machine = context_.linkStateMachine();
  if (machine.getServiceState() == kConnected) return;
  base::log(base::kLogInfo, "%s login success", kSessionTag);
  // Attached before the caller is answered, so a result handler already finds this session in the
  // context.
  context_.attachSession(this);
  uint8_t operation = kOpReconnected;
  uint8_t reason = kReasonReconnectSuccess;
  // Tells a first login from a reconnect: only a connecting state with a request still waiting is
  // a login. Otherwise the change is reported as a reconnect and nobody is answered.
  if (machine.getServiceState() == kConnecting && pendingLoginRequestId_ != 0) {
    // The signal shows whether the database was ready, while the waiting caller is answered with 0
    // either way.
    context_.signals().loginResult.emit(syncReady_ ? 0 : kSyncNotReady);
    answerPendingLogin(0);
    operation = kOpLogin;
    reason = kReasonLoginSuccess;
    if (context_.sessionConfig().isFetchTdsWhenLogin()) {
      base::log(base::kLogInfo, "%s fetch tds when login is enalbed, will perform tds request.",
                kSessionTag);
      fetchRemoteConfig();
    }
  }
  machine.changeLinkState(kConnected, operation, reason);
  setConnectionState(kPyxConnConnected, 10001);
}

void PyxSession::onLoginRegistrarFailed(int32_t error) {
  base::log(base::kLogError, "%s login registrar failed, error: %d", kSessionTag, error);
  syncReady_ = false;
  uint8_t operation = kOpLinkFailure;
  PyxLinkStateMachine& machine = context_.linkStateMachine();
  // The same test as in onLoginSuccess(): without a waiting request the failure is reported as a
  // link failure, not as a login result.
  if (machine.getServiceState() == kConnecting && pendingLoginRequestId_ != 0) {
    context_.signals().loginResult.emit(error);
    answerPendingLogin(error);
    operation = kOpLogin;
  }
  machine.changeLinkState(kFailed, operation, PyxLinkStateMachine::errorToLinkReason(error));
  if (syncObserver_) syncObserver_->onDisconnected();
  // An expired token is reported with reason 9, so error -10009 gives 9 and every other error
  // gives 10.
  setConnectionState(kPyxConnFailed, error == kErrTokenExpired ? 9 : 10);
}

// ---- link failures ----

void PyxSession::onLinksReconnecting() {
  base::log(base::kLogInfo, "%s links connection failure, try to reconnect", kSessionTag);
  // Only the link state machine changes here; the connection state shown to the application stays
  // as it was until onLinksDisconnected() reports reconnecting.
  context_.linkStateMachine().changeLinkState(kConnecting, kOpLinkFailure, kReasonReconnecting);
}

void PyxSession::onLinksDisconnected(uint8_t operation, uint8_t reason) {
  base::log(base::kLogInfo, "%s links connection failure, change to DISCONNECTED", kSessionTag);
  context_.linkStateMachine().changeLinkState(kDisconnected, operation, reason);
  // Must be cleared, or the next registrar success would return early and the reconnect would
  // never be completed.
  syncReady_ = false;
  setConnectionState(kPyxConnReconnecting, 2);
}

void PyxSession::onLinksSuspended() {
  base::log(base::kLogInfo, "%s links connection failure, change to SUSPENDED", kSessionTag);
  // The login backoff has reached its longest delay: the retries go on, but
  // a login still waiting is answered now, as timed out, rather than never.
  if (pendingLoginRequestId_ != 0) {
    base::log(base::kLogError, "%s login not completed when the retries reached their limit",
              kSessionTag);
    context_.signals().loginResult.emit(kPyxErrLoginTimeout);
    answerPendingLogin(kPyxErrLoginTimeout);
  }
  context_.linkStateMachine().changeLinkState(kSuspended, kOpLinkFailure, kReasonSuspended);
  syncReady_ = false;
}

// Ends the session's links for a reason given by the server. Code 10019 maps to link reason 28,
// code 11 to 27, code 2 to 17 and any other to 0; the connection state is failed with reason 9 for
// code 2 and 19 for the rest.
void PyxSession::onLinkAbort(uint32_t serverCode) {
  base::log(base::kLogError, "%s link connection abort, server code: %u", kSessionTag, serverCode);
  uint8_t reason = 0;
  if (serverCode == kServerKicked || serverCode == kServerSameUid) {
    reason = serverCode == kServerKicked ? 28 : 27;
    // The session id is derived from the instance id, so both are renewed together.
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

void PyxSession::startSync() {
  if (syncObserver_) syncObserver_->onConnectResult(true);
}

void PyxSession::notifySyncAbort() {
  if (syncObserver_) syncObserver_->onDisconnected();
}

// Lets the sync client send through the session; the result of sendSync() is not passed on.
void PyxSession::SyncLink::send(const void* data, size_t len) {
  session_.sendSync(static_cast<const uint8_t*>(data), len);
}

void PyxSession::SyncLink::setObserver(base::ISyncTransportObserver* observer) {
  // A single slot: a new observer replaces the old one, and null stops the notices.
  session_.syncObserver_ = observer;
}

void PyxSession::refetchEdgeAddresses() { apExchange_->refetchEdgeAddresses(); }

bool PyxSession::isServiceConnected() {
  return context_.linkStateMachine().getServiceState() == kConnected;
}

void PyxSession::setConnectionState(int32_t state, int32_t reason) {
  // A repeated state is dropped even if its reason differs, so the reason reported is that of the
  // first change into the state.
  if (state == connectionState_) return;
  const uint64_t now = nowMs();
  base::log(base::kLogInfo, "%s connection state changed from %d to %d, take %d ms", kSessionTag,
            connectionState_, state, static_cast<int>(now - connectionStateChangedMs_));
  connectionStateChangedMs_ = now;
  const int32_t previous = connectionState_;
  context_.notifier().onConnectionStateChanged(state, reason, std::string());
  context_.signals().connectionState.emit(previous, state, 0, reason);
  // Stored last, so while the notifier and the signal's listeners run, connectionState_ still
  // holds the previous state.
  connectionState_ = state;
}

// ---- tickets ----

void PyxSession::onTicketWillExpire(const std::string& ticket) {
  // The application is told once per ticket, however often the same one is reported; a different
  // ticket counts as new.
  if (ticket == expiringTicket_) return;
  expiringTicket_ = ticket;
  context_.notifier().onTokenPrivilegeWillExpire(std::string());
}

void PyxSession::onRenewTicketResult(int32_t code, uint64_t seq) {
  // Only a repeat of the most recent sequence number is ignored; older numbers are not remembered.
  if (seq == lastRenewTicketSeq_) return;
  lastRenewTicketSeq_ = seq;
  if (code == 0) {
    base::log(base::kLogInfo, "%s renew ticket success", kSessionTag);
  } else {
    base::log(base::kLogError, "%s renew ticket failed with error code: %d", kSessionTag, code);
  }
  // The result goes in the third argument here, whereas emitRenewTicket() puts its code in the
  // second and leaves the third 0.
  context_.signals().renewTicket.emit(context_.effectiveAppId(), 0, code);
}

// ---- IPyxLinkEnvHost ----

PyxSessionConfig& PyxSession::sessionConfig() { return context_.sessionConfig(); }
int64_t PyxSession::parameterHandle() { return context_.configHandle(); }
uint64_t PyxSession::instanceId() { return context_.instanceId(); }
std::string PyxSession::userId() { return context_.userId(); }
void PyxSession::setLoginWithConfig(bool value) { context_.setLoginWithConfig(value); }

void PyxSession::applyConsoleConfig(uint32_t occupancy, uint32_t interval, bool storage,
                                    bool channelSubscribe, bool userSubscribe, bool lock,
                                    bool history) {
  for (IPyxModule* module : modules_) module->onConsoleConfig(occupancy, interval);
  context_.setStorageSwitches(storage, channelSubscribe, userSubscribe);
  context_.setLockSwitch(lock);
  context_.setHistorySwitch(history);
}

bool PyxSession::dispatchPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                                uint8_t envIndex, const std::string& source) {
  // Modules are asked in the order of registration and the first to return true ends the search;
  // false means that none took the packet.
  for (IPyxModule* module : modules_) {
    if (module->onPacket(up, service, uri, envIndex, source)) return true;
  }
  return false;
}

void PyxSession::onRawData(const uint8_t* data, size_t length, uint8_t, const ip::sockaddr_t&) {
  // The observer copies the frame before it queues it.
  if (syncObserver_ && data != nullptr && length != 0) syncObserver_->onDataReceived(data, length);
}

// Each report goes to the context's signal first (the reporter listens
// there), then to the link controller, which may reset the reporting env.
void PyxSession::onLinkEvent(const PyxLinkEvent& event) {
  context_.signals().linkEvent.emit(event);
  if (linkController_) linkController_->onLinkEvent(event);
}
void PyxSession::onLoginTimeoutEvent(const PyxLinkEvent& event) {
  // Goes to the signal only; the link controller is not told of this event.
  context_.signals().loginTimeout.emit(event);
}
void PyxSession::onLinkDown(uint8_t envIndex, const ip::sockaddr_t& address) {
  context_.signals().linkDown.emit(envIndex, address);
  // A closed link and a missed keep-alive reach the same controller method and differ only in the
  // kind passed last.
  if (linkController_) linkController_->onLinkFailure(envIndex, address, kLinkFailureDown);
}
void PyxSession::onKeepAliveTimeout(uint8_t envIndex, const ip::sockaddr_t& address) {
  context_.signals().keepAliveTimeout.emit(envIndex, address);
  if (linkController_) linkController_->onLinkFailure(envIndex, address, kLinkFailureKeepAlive);
}
void PyxSession::onKickedOut(uint8_t envIndex, uint32_t code, const ip::sockaddr_t& address) {
  context_.signals().kickedOut.emit(envIndex, code, address);
  if (linkController_) linkController_->onKickedOut(envIndex, code, address);
}
void PyxSession::onSyncAbort(uint8_t envIndex, const ip::sockaddr_t& source) {
  context_.signals().syncAbort.emit(envIndex, source);
  if (linkController_) linkController_->onSyncAbort(envIndex, source);
}
void PyxSession::onSyncKeepAlive() {
  for (IPyxModule* module : modules_) module->onSyncKeepAlive();
}
void PyxSession::onLinkReport(const PyxLinkReport& report) {
  context_.signals().linkReport.emit(report);
}
void PyxSession::onLoginRequest(const std::string& destination, uint64_t seq, uint8_t envIndex) {
  context_.signals().loginRequest.emit(destination, seq, envIndex);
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
void PyxSession::storeTicket(const std::string& ticket) {
  context_.setTicket(ticket);
  for (IPyxModule* module : modules_) module->onLoginTicket(ticket);
}

std::string PyxSession::apAreaName() {
  return environment_ ? environment_->getAreaName() : std::string();
}

bool PyxSession::isLocalApConfigInUse() {
  ap::ILocalApManager* local = environment_ ? environment_->localApManager() : nullptr;
  return local && local->isLocalApEnabled();
}

uint32_t PyxSession::contextVid() { return context_.vid(); }

// Keeps the copies in step: the context always gets the id, and with an environment the id cache
// is written and flushed and the transport is updated as well.
void PyxSession::storeVid(uint32_t vid) {
  context_.setVid(vid);
  if (!environment_) return;
  if (commons::IdCache* ids = environment_->idCache()) {
    ids->setVid(static_cast<int32_t>(vid));
    ids->flush();
  }
  if (::transport::TransportFacility* facility = environment_->transportFacility()) {
    facility->SetVid(vid);
  }
}

void PyxSession::initializeApList(bool force) {
  if (apBase_) apBase_->initializeApList(force);
}

// Differs from the session's own client in carrying an empty session id and in having no link type
// set here. Without an access-point manager the result is null.
ap::ApClientPtr PyxSession::createLocalApClient() {
  if (!apManager_) return nullptr;
  return apManager_->CreateClient(nullptr, environment_ ? environment_->ipstackSelector() : nullptr,
                                  context_.appId(), std::string(), 0);
}

void PyxSession::applyLocalApEncryption(ap::IAccessPointClient& client,
                                        const std::string& verifyDomain) {
  // TLS on the stream family only: link type 3 with its TLS option, stream
  // attempts only. The certificate is checked against the local access
  // point's configured name rather than left unchecked.
  client.SetLinkType(kApLinkTypeTls);
  client.SetTlsOption(kApTlsOption);
  client.SetTcpOnly(true);
  client.SetVerifyDomain(verifyDomain);
}

void PyxSession::emitEdgeRequest(int32_t tick) {
  PyxEdgeRequestRecord record;
  record.tick = tick;
  context_.signals().edgeRequest.emit(record);
}
void PyxSession::emitApResponse(const PyxApResponseRecord& record) {
  context_.signals().apResponse.emit(record);
}
void PyxSession::emitRenewToken(const std::string& appId) {
  context_.signals().renewToken.emit(appId);
}
void PyxSession::emitRenewTicket(const std::string& appId, int32_t code) {
  context_.signals().renewTicket.emit(appId, code, 0);
}

// Called after a first login if the configuration asks for it. Without an environment or a
// configuration service it does nothing; the install id is left unset when there is no id cache.
void PyxSession::fetchRemoteConfig() {
  commons::ConfigService* service = environment_ ? environment_->configService() : nullptr;
  if (!service) return;
  commons::ApRequestDetail detail;
  detail.device = environment_->deviceType();
  detail.system = environment_->osVersion();
  detail.version = getSdkVersionString();
  detail.vendor = environment_->appId();
  detail.detail = environment_->osDescription();
  if (commons::IdCache* ids = environment_->idCache()) detail.install_id = ids->installId();
  detail.session_id = environment_->sessionId();
  detail.arguments_supported = true;
  service->sendRequest(detail);
}

PyxLinkState PyxSession::serviceLinkState() {
  return static_cast<PyxLinkState>(context_.linkStateMachine().getServiceState());
}
// Where fetched addresses enter the link controller; a response that arrives before login() has
// created one is ignored.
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
