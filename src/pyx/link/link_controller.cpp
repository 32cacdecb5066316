/*
 * Keeps up to two messaging links, the envs, logged in and picks the one that carries sync
 * traffic, syncEnv_. Three retry cycles share one shape, a backoff timer that starts a login and a
 * check timer that judges it later: one for the first login, one for a single failed link, one for
 * when no link is left. onLinkEvent, onLinkFailure and onSyncAbort feed results back and start,
 * stop or switch these cycles. The timer members double as state: a non-null one means that step
 * is pending, so the moment each is reset matters. The timers run on the main queue.
 */
#include "pyx/link/link_controller.h"

#include <bit>
#include <iterator>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/session_config.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kLinkControllerTag[] = "[pyx-lc]";
// Of the failure codes that reach onLinkEvent, this one also disables the server the env was
// using.
constexpr int32_t kErrorLoginRejected = -10012;
// Link-state operations and reasons handed to the session.
constexpr uint8_t kOpDisconnected = 7;
constexpr uint8_t kOpLoginTimeout = 8;
constexpr uint8_t kReasonLoginTimeout = 3;
constexpr uint8_t kReasonKeepAliveTimeout = 29;
constexpr uint8_t kReasonLinkLost = 30;

// Built when the library is loaded: delay by backoff index.
const std::map<uint8_t, uint16_t> kBackoffTable = {{0, 2000},  {1, 4000},  {2, 8000}, {3, 16000},
                                                   {4, 32000}, {5, 32000}, {6, 30000}};
// Must stay below the table, since its initializer reads the table's size: 7 entries give 6.
const uint8_t kBackoffTop = static_cast<uint8_t>(kBackoffTable.size() - 1);

std::string addrText(const PyxLinkEnv& env) { return ip::addressToLogString(env.serverAddress()); }

// Moves one backoff step up and stays at the top step, so an index never wraps: 5 becomes 6, 6
// stays 6.
void raise(uint8_t& index) {
  if (index < kBackoffTop) ++index;
}

}  // namespace

IPyxLinkControllerHost::~IPyxLinkControllerHost() = default;

// Milliseconds to wait at a backoff step; an index past the table uses the last entry, so 9 gives
// 30000. The find result is used without a check for end, so the table's keys must run from 0
// without a gap.
uint32_t PyxLinkController::backoffDelay(uint8_t index) {
  auto it = kBackoffTable.find(index > kBackoffTop ? kBackoffTop : index);
  return it->second;
}

PyxLinkController::PyxLinkController(IPyxLinkControllerHost& host, IPyxLinkEnvHost& envHost,
                                     PyxSessionConfig& config, int64_t paramHandle)
    : host_(host), envHost_(envHost), config_(config) {
  const bool env0 = config_.isLinkEnv0Enabled();
  const bool env1 = config_.isLinkEnv1Enabled();
  // Number of bits set in the link mask, so a mask of 3 gives 2. onLinkFailure and onSyncAbort use
  // this count to decide whether there is another env to move sync to.
  envCount_ = static_cast<uint8_t>(std::popcount(static_cast<uint32_t>(config_.linkEnvs())));
  base::log(base::kLogInfo, "%s session start with env count %hhu", kLinkControllerTag, envCount_);
  const int interval = config::kLoginCheckInterval.read(paramHandle);
  // Zero and negative settings fall back to 5000 ms.
  loginCheckInterval_ = interval > 0 ? static_cast<uint32_t>(interval) : 5000;
  base::log(base::kLogInfo, "%s apply login check interval value %d", kLinkControllerTag,
            static_cast<int>(loginCheckInterval_));
  serverList_ = std::make_unique<PyxServerList>();
  // Only enabled envs get an entry, so env(index) may return null and callers check for it.
  if (env0) envs_[0] = std::make_unique<PyxLinkEnv>(envHost_, 0, config_.getProtocolType());
  if (env1) envs_[1] = std::make_unique<PyxLinkEnv>(envHost_, 1, config_.getTcpLinkKind());
  // Set before the timer starts, because the first inactivity check measures its gap from this
  // value.
  lastActiveTime_ = xpal_time_ms();
  inactivityTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { checkInactivity(); },
                                                       kInactivityPeriodMs, xpal_mpq_main(), true);
}

// The timer callbacks hold a plain this, so none of the timers may outlive the controller. The
// login timers go first, then the inactivity timer, and only then are the links reset and the envs
// destroyed.
PyxLinkController::~PyxLinkController() {
  stopLoginTimers(true);
  inactivityTimer_.reset();
  serverList_.reset();
  for (auto& [index, env] : envs_) env->resetLink();
  envs_.clear();
  loginCheckTimer_.reset();
  backoffLoginTimer_.reset();
}

// One-shot timer that runs a member function on the main queue after delayMs. The caller must
// store the result: the timer belongs to the returned pointer, and resetting that pointer is how
// this class cancels a pending step.
std::unique_ptr<base::XpalTimer> PyxLinkController::arm(uint32_t delayMs,
                                                        void (PyxLinkController::*body)()) {
  auto timer = std::make_unique<base::XpalTimer>();
  timer->initOneShot([this, body](uint64_t) { (this->*body)(); }, xpal_tick_now() + delayMs,
                     xpal_mpq_main());
  return timer;
}

// Same as arm, for steps that concern one env; the index is copied into the callback, so later
// changes to syncEnv_ or syncBackoffEnv_ don't redirect it.
std::unique_ptr<base::XpalTimer> PyxLinkController::armEnv(uint32_t delayMs,
                                                           void (PyxLinkController::*body)(uint8_t),
                                                           uint8_t env) {
  auto timer = std::make_unique<base::XpalTimer>();
  timer->initOneShot([this, body, env](uint64_t) { (this->*body)(env); }, xpal_tick_now() + delayMs,
                     xpal_mpq_main());
  return timer;
}

PyxLinkEnv* PyxLinkController::env(uint8_t index) const {
  auto it = envs_.find(index);
  return it == envs_.end() ? nullptr : it->second.get();
}

// The pointers are borrowed; envs_ keeps ownership and they end with it.
std::vector<PyxLinkEnv*> PyxLinkController::envs() const {
  std::vector<PyxLinkEnv*> out;
  for (auto& [index, env] : envs_) out.push_back(env.get());
  return out;
}

// Copies the env pointers into a fixed array, so the loops that log in or reset links don't walk
// envs_ itself while calling out. Entries beyond the array's size are left out.
PyxLinkController::EnvSnapshot PyxLinkController::envSnapshot() const {
  EnvSnapshot out;
  for (auto& [index, env] : envs_) {
    if (out.count < std::size(out.envs)) out.envs[out.count++] = env.get();
  }
  return out;
}

bool PyxLinkController::isAnyEnvLoggedIn() const {
  for (auto& [index, env] : envs_) {
    if (env->loggedIn()) return true;
  }
  return false;
}

// Sync data goes only through the env named by syncEnv_. Between a sync abort and the next
// reconnect or login there is none, and the call returns -11027 without sending.
int PyxLinkController::sendSync(const uint8_t* data, size_t length) {
  PyxLinkEnv* sync = syncEnv_ == kNoEnv ? nullptr : env(syncEnv_);
  if (!sync) {
    base::log(base::kLogError, "%s sync env not set", kLinkControllerTag);
    return -11027;
  }
  return sync->sendSyncData(data, length);
}

// Gets one env a step closer to being logged in. It does nothing if the env is logged in or its
// login is in progress, resends while the env has attempts left, and otherwise asks the server
// list for a server. Only when the list has none to offer does it consider fetching new edge
// addresses.
void PyxLinkController::loginEnv(uint8_t index) {
  PyxLinkEnv* e = env(index);
  if (!e) {
    base::log(base::kLogError, "%s the pyx env : %u hasn't activate", kLinkControllerTag, index);
    return;
  }
  if (e->loggedIn()) {
    base::log(base::kLogInfo,
              "%s env %u already logged in, login request will be ignored, addr: %s",
              kLinkControllerTag, index, addrText(*e).c_str());
    return;
  }
  if (serverList_->isLogging(index, e->serverAddress())) {
    base::log(base::kLogInfo, "%s env %d, addr: %s now is logging, will ignore login request.",
              kLinkControllerTag, index, addrText(*e).c_str());
    return;
  }
  // Attempts left belong to the login already started, so the request is repeated to the same
  // server instead of selecting another one.
  if (e->loginAttemptsLeft() > 0) {
    base::log(base::kLogInfo, "%s env %d, addr: %s retry login, retry times: %d",
              kLinkControllerTag, index, addrText(*e).c_str(), e->loginAttemptsLeft());
    e->sendLoginRequest();
    return;
  }
  ip::sockaddr_t address{};
  std::string ticket;
  switch (serverList_->selectServer(index, address, ticket)) {
    case PyxServerList::Selection::kSelected:
      base::log(base::kLogInfo, "%s env %d selected server %s from available, try to login...",
                kLinkControllerTag, index, ip::addressToLogString(address).c_str());
      e->startLogin(address, ticket);
      return;
    case PyxServerList::Selection::kInUse:
      return;
    case PyxServerList::Selection::kNone:
      break;
  }
  base::log(base::kLogError, "%s env %d, no available server, backoff fetch edge address...",
            kLinkControllerTag, index);
  const uint64_t now = xpal_tick_now();
  // Limits how often addresses are fetched, using the first-login backoff index whichever cycle
  // called. At index 0 more than 2000 ms must have passed since the last fetch; exactly 2000 is
  // not enough. If it is too early nothing is sent, and a later backoff round tries again.
  if (backoffDelay(loginBackoffIndex_) < now - lastEdgeFetchTick_) {
    base::log(base::kLogError,
              "%s out of available server, re-fetch edge addresses, backoff: %u, current tick: %lu",
              kLinkControllerTag, backoffDelay(loginBackoffIndex_),
              static_cast<unsigned long>(now));
    // singleBackoffLogin still holds its timer while it calls loginEnv, so a retry of a single
    // link ends here and never fetches.
    if (singleBackoffLoginTimer_ || singleLoginCheckTimer_) {
      base::log(base::kLogError, "%s re-fetch is not allowed when perform single backoff login.",
                kLinkControllerTag);
      return;
    }
    // Recorded before the host is called, so a login attempted from inside that call already sees
    // the new fetch time.
    lastEdgeFetchTick_ = now;
    host_.refetchEdgeAddresses();
  }
}

// Stores the servers from an access-point answer and logs in the envs that are not yet logged in,
// unless a retry cycle is under way.
void PyxLinkController::onApResponse(const std::vector<PyxEdgeServerRecord>& servers,
                                     const std::string& area) {
  if (host_.isLoginStrategyAborted()) {
    base::log(base::kLogInfo, "%s login strategy is aborted, will ignore ap response",
              kLinkControllerTag);
    return;
  }
  edgeResponseReceived_ = true;
  serverList_->updateServerList(servers, area);
  // While one of these timers is pending, its cycle makes the next login attempt and will find the
  // updated list. loginCheckTimer_ is deliberately not among them: it is already running during
  // the first login, when this answer is what starts the logins.
  if (backoffLoginTimer_ || singleBackoffLoginTimer_ || singleLoginCheckTimer_ ||
      dualBackoffLoginTimer_ || dualLoginCheckTimer_) {
    base::log(base::kLogInfo, "%s only update server list since login operation is performing",
              kLinkControllerTag);
    return;
  }
  for (PyxLinkEnv* e : envSnapshot()) {
    if (!e->loggedIn()) loginEnv(e->envIndex());
  }
}

// Starts the first-login cycle. It can be called repeatedly: a cycle in either phase, checking or
// backing off, is left running.
void PyxLinkController::startLoginCheck() {
  if (loginCheckTimer_ || backoffLoginTimer_) return;
  loginCheckTimer_ = arm(loginCheckInterval_, &PyxLinkController::checkLogin);
}

// Ends one round of the first-login cycle: gives up on each env that is still not logged in,
// reports the state if no env is in, and arms the next backoff. The successive waits are 2000,
// 4000, 8000, 16000, 32000, 32000 and then 30000 ms for each further round.
void PyxLinkController::checkLogin() {
  base::log(base::kLogInfo, "%s check login timer", kLinkControllerTag);
  const uint32_t delay = backoffDelay(loginBackoffIndex_);
  bool skipState = false;
  // Without an access-point answer no server is disabled and no link reset, but the timeout is
  // still reported and the backoff still runs.
  if (edgeResponseReceived_) {
    for (PyxLinkEnv* e : envSnapshot()) {
      if (e->loggedIn()) continue;
      base::log(base::kLogInfo, "%s env %d, addr: %s login timeout, will retry after %u ms",
                kLinkControllerTag, e->envIndex(), addrText(*e).c_str(), delay);
      // The address is read from the env before resetLink, so the server that was tried is the one
      // disabled, whatever the reset does to the env.
      serverList_->disableServer(e->envIndex(), e->serverAddress());
      e->resetLink();
      e->onLoginTimeout();
    }
    skipState = isAnyEnvLoggedIn();
  } else {
    base::log(base::kLogInfo, "%s ap response not received, will retry after %u ms",
              kLinkControllerTag, delay);
  }
  if (!skipState) {
    // With no sync env set, the next env to log in takes the role in onLinkEvent and restarts
    // sync.
    syncEnv_ = kNoEnv;
    base::log(base::kLogInfo, "%s login timeout, change connection state to NON-CONNECTING",
              kLinkControllerTag);
    // At the highest backoff step the host is told the links are suspended, at lower steps that
    // they are disconnected.
    if (loginBackoffIndex_ == kMaxBackoffIndex) {
      host_.onLinksSuspended();
    } else {
      host_.onLinksDisconnected(kOpLoginTimeout, host_.isServiceConnected()
                                                     ? kReasonKeepAliveTimeout
                                                     : kReasonLoginTimeout);
    }
  }
  loginCheckTimer_.reset();
  base::log(base::kLogInfo, "%s will perform backoff login operation after backoff timer %u",
            kLinkControllerTag, delay);
  backoffLoginTimer_ = arm(delay, &PyxLinkController::backoffLogin);
}

// Starts the next round. The index is raised first, so the first call, after 2000 ms, works with
// step 1: loginEnv then requires more than 4000 ms since the last address fetch, and a failed
// check waits 4000 ms.
void PyxLinkController::backoffLogin() {
  raise(loginBackoffIndex_);
  if (edgeResponseReceived_) {
    for (PyxLinkEnv* e : envSnapshot()) {
      if (!e->loggedIn()) loginEnv(e->envIndex());
    }
    if (!isAnyEnvLoggedIn()) {
      base::log(base::kLogInfo, "%s backoff login , change connection state to CONNECTING",
                kLinkControllerTag);
      host_.onLinksReconnecting();
    }
  } else {
    for (PyxLinkEnv* e : envSnapshot()) {
      if (!e->loggedIn()) loginEnv(e->envIndex());
    }
    base::log(base::kLogInfo, "%s backoff login , change connection state to CONNECTING",
              kLinkControllerTag);
    host_.onLinksReconnecting();
  }
  // Held until the logins and host calls above are done, so a startLoginCheck made from one of
  // them finds the cycle running and doesn't start a second one.
  backoffLoginTimer_.reset();
  base::log(base::kLogInfo, "%s will check login result after %d ms", kLinkControllerTag,
            static_cast<int>(loginCheckInterval_));
  loginCheckTimer_ = arm(loginCheckInterval_, &PyxLinkController::checkLogin);
}

// Takes the result of a login. On success the first env in becomes the sync env, and the retry
// timers stop once every env is logged in. A failure code ends all retries, is reported to the
// host and resets all links.
void PyxLinkController::onLinkEvent(const PyxLinkEvent& event) {
  if (event.code == 0) {
    if (syncEnv_ == kNoEnv) {
      if (PyxLinkEnv* e = env(event.envIndex)) {
        syncEnv_ = event.envIndex;
        e->setSyncEnv(true);
        base::log(base::kLogInfo,
                  "%s sync env is set to %d, will perform sync connect operation immediately",
                  kLinkControllerTag, syncEnv_);
        host_.startSync();
      }
    }
    host_.onLoginRegistrarSuccess();
    // Not forced: with two envs and only one logged in, the timers keep running for the other.
    stopLoginTimers(false);
    return;
  }
  if (event.code == kErrorLoginRejected) {
    if (PyxLinkEnv* e = env(event.envIndex)) {
      serverList_->disableServer(event.envIndex, e->serverAddress());
    }
  }
  stopLoginTimers(true);
  host_.onLoginRegistrarFailed(event.code);
  resetLinks(kNoEnv);
}

// Handles the loss of one link. If another env is still logged in, only this one is retried and
// sync moves to the other env; if none is, everything is reset and the dual cycle starts from step
// 0.
void PyxLinkController::onLinkFailure(uint8_t index, const ip::sockaddr_t& address,
                                      uint32_t reason) {
  if (index == syncBackoffEnv_) {
    base::log(base::kLogInfo,
              "%s env %d encountered error when performing sync connection backoff, will reset "
              "sync connection backoff timer",
              kLinkControllerTag, index);
    // The pending sync reconnect was meant for the link that has just failed, so it is dropped.
    // Timer and env index are cleared together.
    syncBackoffTimer_.reset();
    syncBackoffEnv_ = kNoEnv;
  }
  // A pending check will disable the server and reset the link of each env not logged in by then,
  // so the failure needs no retry of its own. Only the sync role has to be given up at once.
  if (loginCheckTimer_ || dualLoginCheckTimer_) {
    if (index == syncEnv_) {
      base::log(base::kLogInfo,
                "%s sync env error happens when login check timer is running, will reset sync env",
                kLinkControllerTag);
      syncEnv_ = kNoEnv;
      // The sync link is gone with it: the sync client resets and the
      // session stops counting the sync database as ready, so that the
      // link's next login restarts the modules.
      host_.notifySyncAbort();
    }
    base::log(base::kLogInfo, "%s login check timer is running, will ignore error event",
              kLinkControllerTag);
    return;
  }
  if (PyxLinkEnv* e = env(index)) e->resetLink();
  serverList_->disableServer(index, address);
  if (!isAnyEnvLoggedIn()) {
    base::log(base::kLogInfo, "%s dual link error %d, change connection state to DISCONNECTED",
              kLinkControllerTag, static_cast<int>(reason));
    resetLinks(kNoEnv);
    host_.onLinksDisconnected(
        kOpDisconnected, reason == kLinkFailureDown ? kReasonLinkLost : kReasonKeepAliveTimeout);
    // A fresh loss of all links starts over at the shortest wait, so the delay below is 2000 ms.
    // The timers of the other cycles are dropped so that only the dual one runs.
    singleBackoffIndex_ = 0;
    dualBackoffIndex_ = 0;
    loginBackoffIndex_ = 0;
    backoffLoginTimer_.reset();
    loginCheckTimer_.reset();
    singleBackoffLoginTimer_.reset();
    singleLoginCheckTimer_.reset();
    dualBackoffLoginTimer_.reset();
    dualLoginCheckTimer_.reset();
    const uint32_t delay = backoffDelay(dualBackoffIndex_);
    base::log(base::kLogInfo, "%s will perform dual link login operation after backoff time: %u",
              kLinkControllerTag, delay);
    dualBackoffLoginTimer_ = arm(delay, &PyxLinkController::dualBackoffLogin);
    return;
  }
  // The index is not reset here, so a link that fails again before all envs are logged in
  // continues with the longer wait it had reached. stopLoginTimers sets it back to 0.
  const uint32_t delay = backoffDelay(singleBackoffIndex_);
  base::log(base::kLogInfo, "%s will perform single link login operation after backoff time: %u",
            kLinkControllerTag, delay);
  if (index == syncEnv_ && envCount_ >= 2) {
    const uint8_t other = index == 0 ? 1 : 0;
    // Changed before startSync, because sendSync looks up syncEnv_ and must already find the
    // working link.
    syncEnv_ = other;
    base::log(base::kLogInfo,
              "%s sync env encountered error, will set sync env to %d, and perform reconnect sync "
              "operation.",
              kLinkControllerTag, other);
    if (PyxLinkEnv* o = env(other)) o->setSyncEnv(true);
    host_.startSync();
    if (PyxLinkEnv* e = env(index)) e->setSyncEnv(false);
  }
  singleBackoffLoginTimer_ = armEnv(delay, &PyxLinkController::singleBackoffLogin, index);
}

void PyxLinkController::singleBackoffLogin(uint8_t index) {
  raise(singleBackoffIndex_);
  // Must come before the timer is reset: the non-null timer is what stops loginEnv from fetching
  // new edge addresses during a single-link retry.
  loginEnv(index);
  singleBackoffLoginTimer_.reset();
  base::log(base::kLogInfo, "%s will check single login result after %d ms", kLinkControllerTag,
            static_cast<int>(loginCheckInterval_));
  singleLoginCheckTimer_ = armEnv(loginCheckInterval_, &PyxLinkController::checkSingleLogin, index);
}

// Judges the retry of one link. If it is still not logged in, its server is disabled, the link
// reset and the next try armed; the host is not told of a state change.
void PyxLinkController::checkSingleLogin(uint8_t index) {
  base::log(base::kLogInfo, "%s single link login check timer", kLinkControllerTag);
  PyxLinkEnv* e = env(index);
  if (!e) return;
  if (e->loggedIn()) {
    base::log(base::kLogInfo, "%s env %d, addr: %s single link backoff login success",
              kLinkControllerTag, index, addrText(*e).c_str());
    return;
  }
  serverList_->disableServer(index, e->serverAddress());
  // Copied before the reset, so the log line names the server that was tried.
  const std::string addr = addrText(*e);
  e->resetLink();
  singleLoginCheckTimer_.reset();
  const uint32_t delay = backoffDelay(singleBackoffIndex_);
  base::log(base::kLogInfo,
            "%s env %d, addr: %s single link backoff login timeout, will retry after backoff time "
            "%u",
            kLinkControllerTag, index, addr.c_str(), delay);
  singleBackoffLoginTimer_ = armEnv(delay, &PyxLinkController::singleBackoffLogin, index);
}

// Login round for when all links were lost. With the default 5000 ms check interval, a failure at
// time 0 leads to a try at 2000, a check at 7000, a try at 11000, a check at 16000 and a try at
// 24000 ms.
void PyxLinkController::dualBackoffLogin() {
  raise(dualBackoffIndex_);
  for (PyxLinkEnv* e : envSnapshot()) {
    if (!e->loggedIn()) loginEnv(e->envIndex());
  }
  // The host hears of reconnecting only while no env is logged in; with one link up the connection
  // counts as present.
  if (!isAnyEnvLoggedIn()) host_.onLinksReconnecting();
  dualBackoffLoginTimer_.reset();
  base::log(base::kLogInfo, "%s will check dual login result after %d ms", kLinkControllerTag,
            static_cast<int>(loginCheckInterval_));
  dualLoginCheckTimer_ = arm(loginCheckInterval_, &PyxLinkController::checkDualLogin);
}

// Arms another round even if one env got in, since the other may still be missing. When the last
// missing env logs in, onLinkEvent cancels this timer through stopLoginTimers.
void PyxLinkController::checkDualLogin() {
  base::log(base::kLogInfo, "%s dual link login check timer", kLinkControllerTag);
  const uint32_t delay = backoffDelay(dualBackoffIndex_);
  for (PyxLinkEnv* e : envSnapshot()) {
    if (e->loggedIn()) continue;
    serverList_->disableServer(e->envIndex(), e->serverAddress());
    const std::string addr = addrText(*e);
    e->resetLink();
    base::log(base::kLogInfo,
              "%s env %d, addr: %s dual link backoff login timeout, will retry after backoff time "
              "%u",
              kLinkControllerTag, e->envIndex(), addr.c_str(), delay);
  }
  if (!isAnyEnvLoggedIn()) {
    base::log(base::kLogInfo,
              "%s dual link backoff login timeout, change connection state to NON-CONNECTING",
              kLinkControllerTag);
    syncEnv_ = kNoEnv;
    if (dualBackoffIndex_ == kMaxBackoffIndex) {
      host_.onLinksSuspended();
    } else {
      host_.onLinksDisconnected(kOpLoginTimeout, kReasonKeepAliveTimeout);
    }
  }
  dualLoginCheckTimer_.reset();
  base::log(base::kLogInfo, "%s will perform dual link login operation after backoff time: %u",
            kLinkControllerTag, delay);
  dualBackoffLoginTimer_ = arm(delay, &PyxLinkController::dualBackoffLogin);
}

// One code stands for a plain link failure and is retried as such. Any other code is final: the
// login strategy is aborted, the host informed, and links and retry timers are dropped, so no
// cycle is left to log in again.
void PyxLinkController::onKickedOut(uint8_t index, uint32_t code, const ip::sockaddr_t& address) {
  if (code == kKickedOutLinkFailure) {
    onLinkFailure(index, address, kLinkFailureKeepAlive);
    return;
  }
  host_.abortLoginStrategy();
  host_.onLinkAbort(code);
  resetLinks(kNoEnv);
  stopLoginTimers(true);
}

// Index and timer are set together, so onLinkFailure can tell whether the waiting reconnect
// belongs to the link that failed.
void PyxLinkController::armSyncBackoff(uint8_t index) {
  syncBackoffEnv_ = index;
  syncBackoffTimer_ = armEnv(kSyncBackoffMs, &PyxLinkController::reconnectSync, index);
}

// Handles the loss of sync on a link. If sync is not decoupled from the link, this counts as a
// failure of the whole link. Otherwise the link stays up and only sync is started again, on the
// other env if that one is logged in, else on the same env after a wait.
void PyxLinkController::onSyncAbort(uint8_t index, const ip::sockaddr_t& address) {
  if (!config_.isSyncDecoupled()) {
    onLinkFailure(index, address, kLinkFailureSync);
    return;
  }
  host_.notifySyncAbort();
  if (PyxLinkEnv* e = env(index)) e->setSyncEnv(false);
  syncEnv_ = kNoEnv;
  if (envCount_ == 1) {
    base::log(base::kLogInfo,
              "%s sync env encountered error in single env mode, will perform single link sync "
              "connection backoff",
              kLinkControllerTag);
    armSyncBackoff(index);
    return;
  }
  const uint8_t other = index == 0 ? 1 : 0;
  PyxLinkEnv* o = env(other);
  if (o && o->loggedIn()) {
    base::log(base::kLogInfo,
              "%s env %d is logged in, will perform single link sync connection backoff",
              kLinkControllerTag, other);
    // An env that has not carried sync before takes over at once. One that has waits first, so two
    // envs with failing sync don't hand the role back and forth without a pause.
    if (o->syncConnectedBefore()) {
      base::log(base::kLogInfo,
                "%s env %d has connected sync before, will perform reconnect sync operation in 5s",
                kLinkControllerTag, other);
      armSyncBackoff(other);
    } else {
      reconnectSync(other);
    }
    return;
  }
  base::log(base::kLogInfo,
            "%s env %d is not logged in, will still perform single link sync connection backoff in "
            "previous env",
            kLinkControllerTag, other);
  armSyncBackoff(index);
}

void PyxLinkController::reconnectSync(uint8_t index) {
  syncEnv_ = index;
  base::log(base::kLogInfo, "%s will perform reconnect sync operation in env %d.",
            kLinkControllerTag, index);
  if (PyxLinkEnv* e = env(index)) e->setSyncEnv(true);
  host_.startSync();
}

// Detects that the process was not running for a while. Each check stores the current time, so a
// gap above the limit means the periodic timer itself did not fire, or the clock jumped forward,
// and the links are rebuilt.
void PyxLinkController::checkInactivity() {
  const int64_t now = xpal_time_ms();
  // Tested first because the gap is later cast to unsigned: a step back of 1 ms would become a
  // huge number and force a reconnect. Here only the stored time is corrected.
  if (now < lastActiveTime_) {
    base::log(base::kLogWarning,
              "%s clock backward detected, last active: %lu, now: %lu, reset last active time.",
              kLinkControllerTag, static_cast<unsigned long>(lastActiveTime_),
              static_cast<unsigned long>(now));
  } else if (host_.isLoginStrategyAborted()) {
    base::log(base::kLogInfo, "%s login strategy is aborted, will ignore inactive check",
              kLinkControllerTag);
    return;
  } else if (static_cast<uint64_t>(now - lastActiveTime_) > kInactivityLimitMs) {
    base::log(base::kLogInfo, "%s sdk detected inactive for %lu ms, will perform reconnect",
              kLinkControllerTag, static_cast<unsigned long>(now - lastActiveTime_));
    lastActiveTime_ = now;
    // Links are reset before dualBackoffLogin, and the old timers stopped before it arms its own
    // check, which they would otherwise take with them. The direct call skips the first 2000 ms
    // wait; since it raises the index to 1, a failed check waits 4000 ms.
    resetLinks(kNoEnv);
    stopLoginTimers(true);
    dualBackoffIndex_ = 0;
    dualBackoffLogin();
    return;
  }
  lastActiveTime_ = now;
}

// With an index it resets that link and leaves the sync role alone; with kNoEnv it resets all
// links and clears the sync role, so the next login selects a sync env again.
void PyxLinkController::resetLinks(uint8_t index) {
  if (index != kNoEnv) {
    base::log(base::kLogInfo, "%s env %d link will be reset", kLinkControllerTag, index);
    if (PyxLinkEnv* e = env(index)) e->resetLink();
    return;
  }
  base::log(base::kLogInfo, "%s all links will be reset", kLinkControllerTag);
  for (PyxLinkEnv* e : envSnapshot()) {
    e->resetLink();
    e->setSyncEnv(false);
  }
  syncEnv_ = kNoEnv;
}

// Ends all three cycles and the sync backoff and puts every index back to 0. Unless forced, it
// changes nothing while any env is still not logged in.
void PyxLinkController::stopLoginTimers(bool force) {
  if (!force) {
    for (PyxLinkEnv* e : envSnapshot()) {
      if (!e->loggedIn()) return;
    }
  }
  loginBackoffIndex_ = 0;
  singleBackoffIndex_ = 0;
  dualBackoffIndex_ = 0;
  backoffLoginTimer_.reset();
  loginCheckTimer_.reset();
  singleBackoffLoginTimer_.reset();
  singleLoginCheckTimer_.reset();
  dualBackoffLoginTimer_.reset();
  dualLoginCheckTimer_.reset();
  syncBackoffTimer_.reset();
  syncBackoffEnv_ = kNoEnv;
}

// An empty ticket is ignored, so the stored one is kept. Envs that are not logged in are sent
// nothing here.
void PyxLinkController::renewTicket(const std::string& ticket) {
  if (ticket.empty()) return;
  serverList_->setTicket(ticket);
  for (PyxLinkEnv* e : envSnapshot()) {
    if (e->loggedIn()) e->SendNewTicket(ticket);
  }
}

// Sends the logout on logged-in envs only and cancels pending retries; the links themselves are
// not reset here, unlike in shutdown.
void PyxLinkController::logout(uint64_t flag) {
  for (PyxLinkEnv* e : envSnapshot()) {
    if (e->loggedIn()) e->sendLogout(flag);
  }
  stopLoginTimers(true);
}

void PyxLinkController::stop() { stopLoginTimers(true); }

// Resets links and server list before cancelling the retries. inactivityTimer_ is not touched
// here; it lasts until the destructor.
void PyxLinkController::shutdown() {
  resetLinks(kNoEnv);
  serverList_->resetAll();
  stop();
}

}  // namespace zorva::pyx
