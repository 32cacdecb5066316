/*
 * Answers the client's public calls: arguments are checked on the caller's thread, the work runs
 * as a task on the main queue, and results reach the application through the context's notifier.
 * Creation goes from the exported function through initialize and startService, which set up the
 * service binding and then the context; release undoes this through the destructor and
 * stopService. A login first moves the link state to CONNECTING and then makes or reuses the
 * session, and that order must stay. The context pointer is shared between threads, so tasks load
 * it again in case a release ran before them.
 */
#include "pyx/core/pyx_client_impl.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "pyx/core/error_reason.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/main_queue_lend.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "pyx/message/message_encryptor.h"
#include "service/globals/rtc_globals.h"
#include "tracer/api_logger.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

constexpr char kClientTag[] = "[pyx-client]";

// Link states and operations of the service as the facade drives them.
constexpr uint8_t kStateIdle = 0;
constexpr uint8_t kStateConnecting = 1;
constexpr uint8_t kStateConnected = 2;
constexpr uint8_t kStateFailed = 5;
constexpr uint8_t kOpLogin = 0;
constexpr uint8_t kOpLogout = 1;
constexpr uint8_t kReasonLogin = 1;
constexpr uint8_t kReasonRelogin = 6;
constexpr uint8_t kReasonLogout = 7;
constexpr uint8_t kReasonRateLimited = 24;
constexpr uint8_t kReasonServiceNotSupported = 33;

// The one client of the process. Atomic, because it is read and cleared from different threads.
std::atomic<PyxClientImpl*> g_client{nullptr};
// Counts the bytes of a message and its custom type together. At 32768, a message of 32767 bytes
// passes with a type of one byte and is refused with a type of two.
std::atomic<uint32_t> g_maxMessageLength{32768};

// Without a service environment there are no access points to ask: every
// login is answered with kPyxLoginNotReady and leaves the service FAILED, so
// that the next login is not taken for a duplicate; logout brings the
// service back to IDLE. It never attaches to the context: no login ever
// succeeds through it, so nothing may publish or subscribe on it.
class StandInSession final : public IPyxSession {
 public:
  StandInSession(PyxContext& context, uint64_t requestId)
      : context_(context), requestId_(requestId) {}

  // ---- IPyxSession ----
  void registerModule(IPyxModule*) override {}
  // login takes no id, so it answers under the one kept at construction, which belongs to the call
  // that made this session; a relogin brings its own.
  void login() override { answer(requestId_); }
  void relogin(uint64_t requestId) override { answer(requestId); }
  void renewToken(const std::string&) override {}
  // Sends no logout result itself: PyxClientImpl::logout does so once this has returned.
  void logout() override {
    if (context_.linkStateMachine().getServiceState() != kStateIdle) {
      context_.linkStateMachine().changeLinkState(kStateIdle, kOpLogout, kReasonLogout);
    }
  }
  int64_t getServerTime() override { return 0; }

 private:
  void answer(uint64_t requestId) {
    base::log(base::kLogWarning, "%s no session available, login not ready", kClientTag);
    // The state changes before the result goes out, so an application that reacts with another
    // login finds FAILED; CONNECTING would be answered as a duplicate.
    context_.linkStateMachine().changeLinkState(
        kStateFailed, kOpLogin, PyxLinkStateMachine::errorToLinkReason(kPyxLoginNotReady));
    context_.notifier().onLoginResult(kPyxLoginNotReady, requestId);
  }

  PyxContext& context_;
  const uint64_t requestId_;
};

// Callers take the id before they check anything, so that a refusal can be reported under it too.
// A null `out` just means the caller does not want the id.
uint64_t takeRequestId(uint64_t* out) {
  const uint64_t id = nextRequestId();
  if (out) *out = id;
  return id;
}

std::string clientTextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

// The message kind of a publish: see PyxOutgoingMessage::kind.
uint32_t messageKind(int32_t channelType, int32_t messageType) {
  // A text gives 1 for a message channel and 0 otherwise; binary data gives 4 and 3. An unlisted
  // message type gives 0 for both.
  const bool toChannel = channelType == kPyxChannelMessage;
  if (messageType == kPyxMessageBinary) return toChannel ? 4 : 3;
  if (messageType == kPyxMessageString) return toChannel ? 1 : 0;
  return 0;
}

}  // namespace

uint32_t pyxMaxMessageLength() { return g_maxMessageLength.load(); }
void setPyxMaxMessageLength(uint32_t bytes) { g_maxMessageLength.store(bytes); }

PyxClientImpl::PyxClientImpl() : ref_(new base::XpalRefObject()) {}

// The order matters. stopService posts its task under ref_, so ref_ has to outlive it; dropping
// ref_ next ends the tasks still queued under it, which capture this. The session holds a
// reference to the context and the context one to the service, so they go in that order.
PyxClientImpl::~PyxClientImpl() {
  base::log(base::kLogInfo, "%s destruct pyx client", kClientTag);
  stopService();
  ref_.reset();
  // Normally gone with the stop task; only a client whose main queue could
  // not be reached still holds them.
  session_.reset();
  // The pointer is null before the deletion begins, so a later load finds nothing and a second
  // pass deletes nothing.
  delete context_.exchange(nullptr);
  service_.reset();
}

PyxClientImpl* PyxClientImpl::current() { return g_client.load(); }
void PyxClientImpl::setCurrent(PyxClientImpl* client) { g_client.store(client); }

// Both are needed: startService publishes the context before its encryptor is set up and sets the
// flag after that, while stopService clears the flag first and deletes the context later.
bool PyxClientImpl::ready() const { return initialized_.load() && context_.load() != nullptr; }

// Runs the body on the main queue and waits for it, which is why callers may capture locals by
// reference. The return value tells whether the body ran; what the body answered is in `result`,
// which stays untouched on false.
bool PyxClientImpl::runOnMain(const char* name, const std::function<int()>& body, int& result) {
  // A call made from the main queue, such as one from inside a callback, runs in place instead of
  // waiting for the queue it occupies. The test for a positive id keeps an invalid main queue from
  // counting as a match.
  if (xpal_mpq_main() > 0 && xpal_mpq_this() == xpal_mpq_main()) {
    result = body();
    return true;
  }
  // The invoke call returns a failure of its own and the body's code through the same int; this
  // flag tells the two apart.
  bool ran = false;
  base::XpalAres ares;
  const int r = base::invokeOnMainQueue(
      [&](xpal_ref_t) {
        ran = true;
        return body();
      },
      name, ref_.get(), ares.id());
  if (!ran) {
    base::log(base::kLogError, "%s task %s could not run on the main queue", kClientTag, name);
    return false;
  }
  result = r;
  return true;
}

bool PyxClientImpl::runOnMainPreferInline(const char* name, const std::function<int()>& body,
                                          int& result) {
  // The body runs at most once: a busy queue gives -1 before anything ran, so runOnMain may still
  // take it. On 0 the owner is gone, and posting under the same reference would not help.
  switch (runOnIdleMainQueue(ref_.get(), body, result)) {
    case 1:
      return true;
    case 0:
      base::log(base::kLogError, "%s task %s could not run on the main queue", kClientTag, name);
      return false;
    default:
      return runOnMain(name, body, result);
  }
}

// Queues an answer and returns without waiting, so that the handler is normally called after the
// API call and not from within it. Without a context there is no notifier, and the answer is
// dropped.
void PyxClientImpl::postAnswer(const char* name, std::function<void(PyxContext&)> body) {
  PyxContext* context = context_.load();
  if (!context) return;
  // Shared because the queued task and the direct path below both need the body, and which of them
  // runs is known only after the post.
  auto shared = std::make_shared<std::function<void(PyxContext&)>>(std::move(body));
  const int rc =
      base::runOnQueue(xpal_mpq_main(), ref_->refId(), name, [this, shared](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        // A release queued before this answer may
        // have deleted the context: look again.
        if (PyxContext* current = context_.load()) {
          (*shared)(*current);
        }
      });
  if (rc != 0) {
    base::log(base::kLogError, "%s cannot post %s (%d), answering directly", kClientTag, name, rc);
    (*shared)(*context);
  }
}

// ---- lifecycle ----

int PyxClientImpl::initialize(const PyxConfig& config) {
  base::log(base::kLogInfo, "%s init pyx client", kClientTag);
  // Exactly 32 characters are required; the content is not checked here.
  if (config.appId == nullptr || std::strlen(config.appId) != 32) {
    base::log(base::kLogError, "%s invalid appId, empty or length is not correct", kClientTag);
    return kPyxErrInvalidAppId;
  }
  if (config.userId == nullptr || !isValidName(config.userId, kMaxNameLength)) {
    base::log(base::kLogError, "%s invalid userId", kClientTag);
    return kPyxErrInvalidUserId;
  }
  // The id is known to be non-empty by now, so isAllDigits' true for an empty text cannot let one
  // through. "12345" passes and "user1" does not.
  if (!config.useStringUserId && !isAllDigits(config.userId)) {
    base::log(base::kLogError, "%s invalid int userId when use string uid set false", kClientTag);
    return kPyxErrInvalidUserId;
  }
  if (config.eventHandler == nullptr) {
    base::log(base::kLogError, "%s initialize with empty event handler", kClientTag);
    return kPyxErrInvalidEventHandler;
  }
  // A count with no list behind it is as incomplete as no count; the list is
  // read later on the main queue.
  if (config.privateConfig.serviceType != 0 && (config.privateConfig.accessPointHostsCount == 0 ||
                                                config.privateConfig.accessPointHosts == nullptr)) {
    base::log(base::kLogError, "%s invalid access point hosts count", kClientTag);
    return kPyxErrIncompletePrivateConfig;
  }
  // Comes after the checks, so a bad configuration is refused even on a running client. A valid
  // one is then ignored: the service keeps running with its first configuration and the call
  // returns 0.
  if (initialized_.load()) {
    base::log(base::kLogWarning, "%s already initialized", kClientTag);
    return 0;
  }
  return startService(config);
}

int PyxClientImpl::startService(const PyxConfig& config) {
  base::log(base::kLogInfo, "%s pyx start service", kClientTag);
  base::log(base::kLogInfo, "%s init zorva service...", kClientTag);
  // The seams can supply another binding; the default one is used when none is set.
  const PyxClientSeams& seams = pyxClientSeams();
  service_ = seams.makeServiceBinding ? seams.makeServiceBinding() : makeDefaultPyxServiceBinding();
  if (!service_->acquire()) {
    base::log(base::kLogError, "%s Failed to initialize zorva service with return value %d",
              kClientTag, -1);
    // Nothing was acquired, so the binding is dropped without a release.
    service_.reset();
    return kPyxErrServiceInitFailed;
  }
  const int r = service_->initializeForPyx(config);
  if (r != 0) {
    base::log(base::kLogError, "%s Failed to initialize zorva service with return value %d",
              kClientTag, r);
    // From here on the service is acquired, so a failed start has to release it before the binding
    // goes.
    service_->setPyxClientActive(false);
    service_->release();
    service_.reset();
    // Of the service's codes only -3 keeps a meaning of its own; others become the general start
    // failure.
    return r == -3 ? kPyxErrNotInitialized : kPyxErrServiceInitFailed;
  }
  service_->setPyxClientActive(true);

  // This value stands when the task cannot run, so such a start is reported as failed.
  int result = kPyxErrServiceInitFailed;
  // Copies the struct but not the texts its pointers lead to; that is enough because runOnMain
  // returns only after the body has finished with them.
  const PyxConfig copy = config;
  runOnMain(
      "startService",
      [this, &copy] {
        delete context_.exchange(new PyxContext(*service_, copy));
        PyxContext* context = context_.load();
        if (!context->encryptor().initialize(copy.encryptionConfig)) {
          base::log(base::kLogError, "%s Failed to initialize pyx encryptor", kClientTag);
          // initialized_ is still false here and the service stays acquired. stopService gives it
          // back later, since it looks at the binding and not at the flag.
          delete context_.exchange(nullptr);
          return static_cast<int>(kPyxErrInvalidEncryptionParameter);
        }
        base::log(base::kLogInfo, "%s pyx client initialized with install id %s, user id %s",
                  kClientTag, service_->installId().c_str(), base::maskString(copy.userId).c_str());
        // Set last, so ready() turns true only when the context and its encryptor can be used.
        initialized_.store(true);
        return 0;
      },
      result);
  return result;
}

// Takes down whatever startService managed to build. It may run after a partial start or a second
// time, because each part is tested or already null.
void PyxClientImpl::stopService() {
  base::log(base::kLogInfo, "%s pyx stop service", kClientTag);
  // Cleared before the teardown is queued, so new calls are refused while it waits. A flag that
  // was already false does not end the function, as the service may be held after a failed start.
  if (!initialized_.exchange(false)) {
    base::log(base::kLogWarning, "%s initialize not completely done, will check zorva service",
              kClientTag);
  }
  int ignored = 0;
  runOnMain(
      "stopService",
      [this] {
        if (session_) {
          base::log(base::kLogInfo, "%s logout existing session before zorva service release",
                    kClientTag);
          // The session logs out while the context and the service it works with still exist.
          session_->logout();
          session_.reset();
        }
        delete context_.exchange(nullptr);
        if (service_) {
          base::log(base::kLogInfo, "%s begin to release zorva service", kClientTag);
          service_->setPyxClientActive(false);
          service_->release();
          service_.reset();
        }
        return 0;
      },
      ignored);
}

// Ends the client and frees the object; the caller must not use the pointer afterwards. On a
// client that was initialized the rate limiter goes too.
int PyxClientImpl::release() {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  base::log(base::kLogInfo, "%s release pyx client", kClientTag);
  // Read now because no member may be touched after `delete this`.
  const bool wasInitialized = initialized_.load();
  // Detached here, on the caller's thread: a release from inside one of the
  // handler's own callbacks must not wait for that callback to end.
  if (PyxContext* context = context_.load()) context->detachEventHandler();
  // The destructor runs stopService, which waits for the main queue, so session, context and
  // service are normally gone when this line is done.
  delete this;
  if (wasInitialized) {
    PyxQpsLimiter::destroyInstance();
    base::XpalAres ares;
    // Posted without an owner, since the client's own reference died with it.
    base::invokeOnMainQueue(
        [](xpal_ref_t) {
          setCurrent(nullptr);
          return 0;
        },
        "release", nullptr, ares.id());
    // The task is the normal way; a main queue that is gone cannot run it.
    setCurrent(nullptr);
  } else {
    setCurrent(nullptr);
  }
  // Pairs with the xpal_main_get in createZorvaPyxClient. It comes last because the task above
  // still needs the main queue.
  xpal_main_put();
  return 0;
}

// ---- login, logout, token ----

void PyxClientImpl::login(const char* token, uint64_t* requestId) {
  // Logs whether a token was given, not its text.
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "token:%s", token ? "****" : "(null)");
  base::log(base::kLogInfo, "%s pyx client login", kClientTag);
  const uint64_t id = takeRequestId(requestId);
  PyxContext* context = context_.load();
  if (!ready()) {
    base::log(base::kLogError, "%s pyx client is not initialized", kClientTag);
    if (context) context->notifier().onLoginResult(kPyxErrNotInitialized, id);
    return;
  }
  // The link state machine is read and changed on the main queue only.
  int answer = 1;  // 1: go on; otherwise the code answered at once
  if (!runOnMain(
          "loginState",
          [this] {
            // Looked up here: a release queued before this task may have
            // deleted the context the caller saw.
            PyxContext* context = context_.load();
            if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
            PyxLinkStateMachine& machine = context->linkStateMachine();
            const uint8_t state = machine.getServiceState();
            if (state == kStateIdle) {
              base::log(base::kLogInfo,
                        "%s first login operation after logout or initialize, change state to "
                        "CONNECTING",
                        kClientTag);
              // Moving to CONNECTING within the same task as the test makes a second login, even
              // from another thread, end up in the duplicate branch.
              machine.changeLinkState(kStateConnecting, kOpLogin, kReasonLogin);
              return 1;
            }
            if (state == kStateConnecting) {
              base::log(base::kLogError, "%s login when connecting, return duplicate operation",
                        kClientTag);
              return static_cast<int>(kPyxErrDuplicateRequest);
            }
            if (state == kStateConnected) {
              base::log(base::kLogInfo, "%s already login, directly return OK", kClientTag);
              // Answered as a success without looking at the token; a connected client changes its
              // token through renewToken.
              return 0;
            }
            base::log(base::kLogInfo, "%s login in state %d, change state to CONNECTING",
                      kClientTag, state);
            // Reached from the remaining states, FAILED among them, which differ from a first
            // login only in the reason reported.
            machine.changeLinkState(kStateConnecting, kOpLogin, kReasonRelogin);
            return 1;
          },
          answer)) {
    answer = kPyxErrInstanceReleased;
  }
  if (answer != 1) {
    context->notifier().onLoginResult(answer, id);
    return;
  }

  int refusal = 0;
  uint8_t reason = 0;
  const int32_t serviceType = context->privateServiceType();
  // Type 0 sets no restriction; any other type needs the messaging bit. This test comes before the
  // rate limiter, so a login the service cannot serve uses up none of its allowance.
  if (serviceType != 0 && (serviceType & kPyxPrivateServiceMessaging) == 0) {
    base::log(base::kLogError, "%s pyx client private type not support message channel",
              kClientTag);
    refusal = kPyxErrServiceNotSupported;
    reason = kReasonServiceNotSupported;
  } else if (!PyxQpsLimiter::instance()->tryAcquire(kQpsLogin)) {
    base::log(base::kLogError, "%s login operation rate exceed limitation", kClientTag);
    refusal = kPyxErrRateLimited;
    reason = kReasonRateLimited;
  }
  if (refusal != 0) {
    context->notifier().onLoginResult(refusal, id);
    int ignored = 0;
    // The state is already CONNECTING at this point. Without the change to FAILED, the next login
    // would be refused as a duplicate although none is under way.
    runOnMain(
        "loginRefused",
        [this, reason] {
          // Looked up here: a release queued before this task may have
          // deleted the context the caller saw.
          PyxContext* context = context_.load();
          if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
          context->linkStateMachine().changeLinkState(kStateFailed, kOpLogin, reason);
          return 0;
        },
        ignored);
    return;
  }

  const std::string tokenText = clientTextOrEmpty(token);
  // Kept apart because the copied text is empty both for null and for "", and updateToken is to
  // see which one was passed.
  const bool tokenNull = token == nullptr;
  int result = 0;
  const bool ran = runOnMain(
      "login",
      [this, &tokenText, tokenNull, id] {
        // Looked up here: a release queued before this task may have
        // deleted the context the caller saw.
        PyxContext* context = context_.load();
        if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
        // The token is stored before the session is touched, so that both a relogin and a new
        // session start after it was accepted.
        const int code = context->updateToken(tokenNull ? nullptr : tokenText.c_str());
        if (code != 0) {
          // Leaves CONNECTING, for the same reason as a refused login, with the reason derived
          // from the error code.
          context->linkStateMachine().changeLinkState(kStateFailed, kOpLogin,
                                                      PyxLinkStateMachine::errorToLinkReason(code));
          context->notifier().onLoginResult(code, id);
          return code;
        }
        if (session_) {
          // A session kept from an earlier login is used again, with its modules still registered;
          // it answers under the new id.
          session_->relogin(id);
          return 0;
        }
        const PyxClientSeams& seams = pyxClientSeams();
        // A session from the seams wins over the real one, which in turn needs a service
        // environment.
        if (seams.makeSession) {
          session_ = seams.makeSession(*context, id);
        } else if (ap::getServiceEnvironment()) {
          session_ = std::make_unique<PyxSession>(*context, id);
        } else {
          // No access points to ask: the login cannot proceed.
          session_ = std::make_unique<StandInSession>(*context, id);
        }
        // Module order: channel, metadata, lock, presence interface,
        // message, presence manager; those present in this build are the
        // context's metadata, lock and message modules.
        context->registerSessionModules(*session_);
        // Comes after the modules are registered, so they are in place when the login starts. The
        // return below only says that it was started; the result is reported through the notifier.
        session_->login();
        return 0;
      },
      result);
  if (!ran) {
    // Loaded again, as the context may have gone in the meantime; then there is no one left to
    // tell.
    if (PyxContext* current = context_.load())
      current->notifier().onLoginResult(kPyxErrInstanceReleased, id);
  }
}

void PyxClientImpl::logout(uint64_t* requestId) {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  base::log(base::kLogInfo, "%s pyx logout", kClientTag);
  const uint64_t id = takeRequestId(requestId);
  PyxContext* context = context_.load();
  if (!ready()) {
    if (context) context->notifier().onLogoutResult(kPyxErrNotInitialized, id);
    return;
  }
  int result = 0;
  const bool ran = runOnMain(
      "logout",
      [this, id] {
        // Looked up here: a release queued before this task may have
        // deleted the context the caller saw.
        PyxContext* context = context_.load();
        if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
        // Three cases follow. With a session, it logs out and is dropped. Without one, FAILED is
        // brought back to IDLE and counts as a success, as after a login refused by the rate
        // limiter. In any other state the answer is kPyxErrNotLoggedIn.
        if (session_) {
          session_->logout();
          session_.reset();
          // Renewed once the session is gone, so the next login runs under a new instance id.
          context->renewInstanceId();
        } else if (context->linkStateMachine().getServiceState() != kStateFailed) {
          context->notifier().onLogoutResult(kPyxErrNotLoggedIn, id);
          return static_cast<int>(kPyxErrNotLoggedIn);
        } else {
          context->linkStateMachine().changeLinkState(kStateIdle, kOpLogout, kReasonLogout);
        }
        context->notifier().onLogoutResult(0, id);
        return 0;
      },
      result);
  if (!ran) {
    if (PyxContext* current = context_.load())
      current->notifier().onLogoutResult(kPyxErrInstanceReleased, id);
  }
}

void PyxClientImpl::renewToken(const char* token, uint64_t* requestId) {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "token:%s", token ? "****" : "(null)");
  const uint64_t id = takeRequestId(requestId);
  PyxContext* context = context_.load();
  if (!ready()) {
    // Without a context nothing can answer; with one, the answer is given.
    base::log(base::kLogError, "%s pyx client is not initialized", kClientTag);
    if (context) context->notifier().onRenewTokenResult("", kPyxErrNotInitialized, id);
    return;
  }
  // Asked before the link state is looked at, so a renewal on a client that is not connected
  // counts against the limit as well.
  if (!PyxQpsLimiter::instance()->tryAcquire(kQpsRenewToken)) {
    base::log(base::kLogError, "%s renew token operation rate exceed limitation", kClientTag);
    context->notifier().onRenewTokenResult("", kPyxErrRateLimited, id);
    return;
  }
  const std::string tokenText = clientTextOrEmpty(token);
  int result = 0;
  const bool ran = runOnMain(
      "renewToken",
      [this, &tokenText, id] {
        // Looked up here: a release queued before this task may have
        // deleted the context the caller saw.
        PyxContext* context = context_.load();
        if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
        int code = 0;
        // Both are required: a session also exists while a login is under way or has failed.
        if (!session_ || context->linkStateMachine().getServiceState() != kStateConnected) {
          base::log(base::kLogError, "%s renew token when not login", kClientTag);
          code = kPyxErrNotConnected;
        } else if (tokenText == context->effectiveAppId()) {
          base::log(base::kLogInfo, "%s renew token with same token, directly return OK",
                    kClientTag);
        } else {
          code = context->updateToken(tokenText.c_str());
          // The session gets the token only when the context has accepted it, so the two do not
          // end up with different ones after an error.
          if (code == 0) session_->renewToken(tokenText);
        }
        // The task's outcomes with a live context meet here, so each of them gives one answer; 0
        // does not wait for a reply from the session.
        context->notifier().onRenewTokenResult("", code, id);
        return code;
      },
      result);
  if (!ran) {
    if (PyxContext* current = context_.load())
      current->notifier().onRenewTokenResult("", kPyxErrInstanceReleased, id);
  }
}

// ---- interfaces ----

// Loaded once: a second load could find the context gone after the first
// found it there.
PyxContext* PyxClientImpl::readyContext() const {
  PyxContext* context = context_.load();
  if (!initialized_.load() || context == nullptr) {
    base::log(base::kLogError, "%s pyx client is not initialized", kClientTag);
    return nullptr;
  }
  return context;
}

// The getters answer on the caller's thread without a main-queue task, and give null before
// initialization and once the service is stopped.
IPyxStorage* PyxClientImpl::getStorage() {
  PyxContext* context = readyContext();
  return context != nullptr ? context->getStorage() : nullptr;
}

IPyxLock* PyxClientImpl::getLock() {
  PyxContext* context = readyContext();
  return context != nullptr ? context->getLock() : nullptr;
}

IPyxPresence* PyxClientImpl::getPresence() {
  PyxContext* context = readyContext();
  return context != nullptr ? context->getPresence() : nullptr;
}

IPyxHistory* PyxClientImpl::getHistory() {
  PyxContext* context = readyContext();
  return context != nullptr ? context->getHistory() : nullptr;
}

// ---- messages and channels ----

void PyxClientImpl::publish(const char* channelName, const char* message, uint64_t length,
                            const PyxPublishOptions* options, uint64_t* requestId) {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "channel:%s, length:%llu",
                        channelName ? channelName : "(null)",
                        static_cast<unsigned long long>(length));
  const uint64_t id = takeRequestId(requestId);
  int code = 0;
  // Null options are refused only further down, so they have to be tolerated here.
  const char* customType = options ? options->customType : nullptr;
  const uint64_t customLength = customType ? std::strlen(customType) : 0;
  // The first failing check decides the code. The rate limiter is asked last, so a call with bad
  // arguments uses up none of its allowance.
  if (!ready()) {
    base::log(base::kLogError, "%s pyx client is not initialized", kClientTag);
    code = kPyxErrNotInitialized;
  } else if (!isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s invalid channel name", kClientTag);
    code = kPyxErrInvalidChannelName;
  } else if (message == nullptr || length == 0) {
    base::log(base::kLogError, "%s publish null message", kClientTag);
    code = kPyxErrInvalidMessage;
  } else if (length > pyxMaxMessageLength() || customLength + length > pyxMaxMessageLength()) {
    // The length is tested alone before the sum, so a huge length cannot wrap the sum round to a
    // small number.
    base::log(base::kLogError, "%s message length exceed limitation", kClientTag);
    code = kPyxErrMessageTooLong;
  } else if (customType && !isValidCustomTypeLength(customType)) {
    base::log(base::kLogError, "%s custom type length exceed limit", kClientTag);
    code = kPyxErrCustomTypeTooLong;
  } else if (customType && !isValidCustomTypeContent(customType)) {
    base::log(base::kLogError, "%s custom type content invalid", kClientTag);
    code = kPyxErrInvalidCustomType;
  } else if (options == nullptr || (options->channelType != kPyxChannelMessage &&
                                    options->channelType != kPyxChannelUser)) {
    // Null options end here too, which lets the code below read them without a test.
    base::log(base::kLogError, "%s invalid channel type", kClientTag);
    code = kPyxErrInvalidChannelType;
  } else if (!PyxQpsLimiter::instance()->tryAcquire(kQpsPublish)) {
    code = kPyxErrRateLimited;
  }
  if (code == 0) {
    PyxOutgoingMessage out;
    out.channel = channelName;
    out.kind = messageKind(options->channelType, options->messageType);
    out.requestId = id;
    // The one allocation of a publish: the bytes, with room for what
    // encryption adds (padding and the tag, under 32 bytes), so that the
    // sealed form takes their place without another.
    constexpr size_t kSealRoom = 32;
    if (options->messageType == kPyxMessageString) {
      out.text.reserve(length + kSealRoom);
      // Copied by length and not up to a terminator, so zero bytes inside the message are kept.
      out.text.assign(message, length);
    } else if (options->messageType == kPyxMessageBinary) {
      out.binary.reserve(length + kSealRoom);
      out.binary.assign(message, length);
    }
    if (customType) out.customType = customType;
    out.storeInHistory = options->storeInHistory;
    // Borrowing an idle main queue saves the thread switch. `out` can be captured by reference
    // because both ways return only after the body has ended.
    if (!runOnMainPreferInline(
            "publishInternal",
            // Two captures: the std::function holds them in place, with no
            // allocation per publish.
            [this, &out] {
              // Looked up here: a release queued before this task may have
              // deleted the context the caller saw.
              PyxContext* context = context_.load();
              if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
              // Read before the message is moved from; the log line below needs it.
              const uint64_t sentId = out.requestId;
              // The bytes copied from the caller move on into the message.
              const int r = context->messageSender().sendMessage(std::move(out));
              base::log(base::kLogInfo, "%s publish message ret: %d, reqId: %ld", kClientTag, r,
                        static_cast<long>(sentId));
              return r;
            },
            code)) {
      code = kPyxErrInstanceReleased;
    }
  }
  // Only a failure is answered here. When sendMessage returns 0, this function posts no result.
  if (code != 0) {
    postAnswer("onPublishFailed",
               [id, code](PyxContext& context) { context.notifier().onPublishResult(id, code); });
  }
}

void PyxClientImpl::subscribe(const char* channelName, const PyxSubscribeOptions* options,
                              uint64_t* requestId) {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "channel:%s",
                        channelName ? channelName : "(null)");
  const uint64_t id = takeRequestId(requestId);
  // Copied for the task and for the answer, which names the channel even when the name was
  // refused; null becomes "". The check below still looks at the caller's pointer.
  const std::string name = clientTextOrEmpty(channelName);
  // Null options are allowed here, unlike in publish, and mean the defaults.
  const PyxSubscribeOptions opts = options ? *options : PyxSubscribeOptions{};
  int code = 0;
  if (!isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s invalid channel name", kClientTag);
    code = kPyxErrInvalidChannelName;
  } else if (!ready()) {
    base::log(base::kLogError, "%s pyx client is not initialized", kClientTag);
    code = kPyxErrNotInitialized;
  } else {
    base::log(base::kLogInfo,
              "%s subscribe message channel: %s, with message: %d with presence: %d with "
              "metadata: %d with lock: %d, be quiet: %d",
              kClientTag, channelName, opts.withMessage, opts.withPresence, opts.withMetadata,
              opts.withLock, opts.beQuiet);
    // Reached with a valid name and a ready client, so refused calls do not count against the
    // limit.
    if (!PyxQpsLimiter::instance()->tryAcquire(kQpsSubscribe)) {
      code = kPyxErrRateLimited;
    } else {
      if (!runOnMain(
              "subscribeInternal",
              [this, &name, &opts, id] {
                // Looked up here: a release queued before this task may have
                // deleted the context the caller saw.
                PyxContext* context = context_.load();
                if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
                IPyxChannelManager* channels = context->channelManager();
                // The context may have no channel manager; the subscription is then answered as
                // not initialized.
                return channels ? channels->subscribe(name, opts, id)
                                : static_cast<int>(kPyxErrNotInitialized);
              },
              code)) {
        code = kPyxErrInstanceReleased;
      }
    }
  }
  // On 0 nothing is posted here. The channel manager was given the id together with the request.
  if (code != 0) {
    postAnswer("onSubscribeFailed", [name, code, id](PyxContext& context) {
      context.notifier().onSubscribeResult(name, code, id);
    });
  }
}

void PyxClientImpl::unsubscribe(const char* channelName, uint64_t* requestId) {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "channel:%s",
                        channelName ? channelName : "(null)");
  const uint64_t id = takeRequestId(requestId);
  const std::string name = clientTextOrEmpty(channelName);
  int code = 0;
  // Unsubscribing is not rate limited, so only the name and the client's state can refuse it
  // before the task.
  if (!isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s invalid channel name", kClientTag);
    code = kPyxErrInvalidChannelName;
  } else if (!ready()) {
    base::log(base::kLogError, "%s pyx client is not initialized", kClientTag);
    code = kPyxErrNotInitialized;
  } else {
    if (!runOnMain(
            "unsubscribeInternal",
            [this, &name] {
              // Looked up here: a release queued before this task may have
              // deleted the context the caller saw.
              PyxContext* context = context_.load();
              if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
              IPyxChannelManager* channels = context->channelManager();
              return channels ? channels->unsubscribe(name)
                              : static_cast<int>(kPyxErrNotInitialized);
            },
            code)) {
      code = kPyxErrInstanceReleased;
    }
  }
  // Posted for success and failure alike, unlike in subscribe, as the channel manager is not given
  // the id. Name, code and id are captured by value because the answer runs after this function
  // has returned.
  postAnswer("onUnsubscribe", [name, code, id](PyxContext& context) {
    context.notifier().onUnsubscribeResult(name, code, id);
  });
}

IStreamChannel* PyxClientImpl::createStreamChannel(const char* channelName, int* errorCode) {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "channel:%s",
                        channelName ? channelName : "(null)");
  int local = 0;
  // Lets the code below write the error without testing the pointer each time.
  int& code = errorCode ? *errorCode : local;
  code = 0;
  PyxContext* context = context_.load();
  if (!isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s invalid channel name", kClientTag);
    code = kPyxErrInvalidChannelName;
    return nullptr;
  }
  // ready() stands first because the channel manager can be asked for only when there is a
  // context.
  if (!ready() || context->channelManager() == nullptr) {
    base::log(base::kLogError, "%s pyx client is not initialized", kClientTag);
    code = kPyxErrNotInitialized;
    return nullptr;
  }
  const int32_t serviceType = context->privateServiceType();
  // The same rule as in login, with the stream channel bit: type 0 allows everything, any other
  // type must contain it.
  if (serviceType != 0 && (serviceType & kPyxPrivateServiceStreamChannel) == 0) {
    base::log(base::kLogError, "%s pyx client private type not support stream channel", kClientTag);
    code = kPyxErrServiceNotSupported;
    return nullptr;
  }
  const std::string name = channelName;
  IStreamChannel* channel = nullptr;
  int ignored = 0;
  // The channel manager is used on the main queue; the task writes the new channel into the local
  // variable while this thread waits.
  runOnMain(
      "createStreamChannel",
      [this, &name, &channel] {
        // Looked up here: a release queued before this task may have
        // deleted the context the caller saw.
        PyxContext* context = context_.load();
        if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
        channel = context->channelManager()->createStreamChannel(name);
        return 0;
      },
      ignored);
  return channel;
}

// The result comes back as the return value and not through the notifier, so the call waits for
// the main queue.
int PyxClientImpl::setParameters(const char* parameters) {
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  if (parameters == nullptr) return kPyxErrInvalidParameter;
  if (!ready()) return kPyxErrNotInitialized;
  const std::string text = parameters;
  int result = 0;
  if (!runOnMain(
          "setParameters",
          [this, &text] {
            // Looked up here: a release queued before this task may have
            // deleted the context the caller saw.
            PyxContext* context = context_.load();
            if (context == nullptr) return static_cast<int>(kPyxErrInstanceReleased);
            return context->setParameters(text);
          },
          result)) {
    return kPyxErrInstanceReleased;
  }
  return result;
}

}  // namespace zorva::pyx

// ---- exported functions ----

ZORVA_API zorva::pyx::IPyxClient* createZorvaPyxClient(const zorva::pyx::PyxConfig* config,
                                                       int* errorCode) {
  using namespace zorva;
  using namespace zorva::pyx;
  int local = 0;
  int& code = errorCode ? *errorCode : local;
  // Takes a hold on the main loop for the client. release gives it back at the end of the client's
  // life, and the early exits below give it back themselves.
  if (xpal_main_get() < 0) {
    base::log(base::kLogError, "failed to get xpal_main: %d", errno);
    xpal_main_put();
    code = kPyxErrServiceInitFailed;
    return nullptr;
  }
  if (config == nullptr) {
    // Nothing to validate against: the configuration is the first thing the
    // checks read.
    xpal_main_put();
    code = kPyxErrInvalidAppId;
    return nullptr;
  }
  rtc::RtcGlobals::instance();
  const PyxConfig copy = *config;
  PyxClientImpl* result = nullptr;
  base::XpalAres ares;
  bool ran = false;
  const int r = base::invokeOnMainQueue(
      [&](xpal_ref_t) {
        ran = true;
        // Test and creation run in one main-queue task, so two threads cannot both create a
        // client. When one exists already, it is returned as it is and the new configuration is
        // not read.
        if (PyxClientImpl::current() == nullptr) {
          auto* client = new PyxClientImpl();
          PyxClientImpl::setCurrent(client);
          const int init = client->initialize(copy);
          // On failure release deletes the client, so it must not be touched again; `result` stays
          // null and the code goes to the caller.
          if (init != 0) {
            // Gives back the main-loop hold taken above.
            client->release();
            PyxClientImpl::setCurrent(nullptr);
            return init;
          }
        }
        result = PyxClientImpl::current();
        return 0;
      },
      "createZorvaPyxClient", nullptr, ares.id());
  // The task did not run, so no client took over the hold and `r` is no code from initialize.
  if (!ran) {
    xpal_main_put();
    code = kPyxErrServiceInitFailed;
    return nullptr;
  }
  code = r;
  return result;
}

ZORVA_API const char* getVersion() {
  // Built on the first call and kept until the process ends, so the pointer stays valid and the
  // caller must not free it. The language makes this first construction thread-safe.
  static const std::string text = std::string("sdk version: ") + zorva::pyx::getSdkVersionString() +
                                  " | build number: " + zorva::pyx::getBuildNumberString();
  return text.c_str();
}

ZORVA_API const char* getErrorReason(int code) { return zorva::pyx::getErrorReason(code); }
