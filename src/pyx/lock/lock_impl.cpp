/*
 * Front end of the lock operations: checks the arguments on the calling thread, applies the rate
 * limit, then runs the matching lock manager call on the main queue. Each public method follows
 * the same path: take a request id, check, build a LockRequest, pass it to run, and on a non-zero
 * code hand over to fail. The methods return no error themselves; a failure reaches the
 * application as the operation's ordinary result event, posted to the main queue with the same
 * request id. A zero code means that no event is raised from here.
 */
#include "pyx/lock/lock_impl.h"

#include "base/log/log.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/lock/lock_manager.h"
#include "pyx/lock/lock_ports.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr const char* kLockImplTag = "[pyx-api]";

constexpr int32_t kErrInvalidUserId = -10006;
constexpr int32_t kErrInvalidChannelName = -10008;
constexpr int32_t kErrInvalidChannelType = -10019;
constexpr int32_t kErrRateLimited = -10021;
constexpr int32_t kErrLockInvalidName = -14005;

// Lets null arguments from the caller become empty strings, since building a std::string from null
// is undefined.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

bool validChannelType(int32_t type) { return type == 1 || type == 2; }

}  // namespace

PyxLockImpl::PyxLockImpl(IPyxLockHost& host, PyxLockManager& manager, PyxEventNotifier& notifier)
    : host_(host), manager_(manager), notifier_(notifier), ref_(new base::XpalRefObject()) {}

PyxLockImpl::~PyxLockImpl() = default;

// Brings a requested ttl into the range ttlMin_..kTtlMax instead of refusing it, so a ttl alone
// does not make setLock fail in this class.
uint32_t PyxLockImpl::adjustTtl(int32_t ttl) {
  // Only the low 16 bits of the parameter count: 65546 would be read as 10.
  const auto minimum =
      static_cast<uint16_t>(host_.readParamInt64("pyx.lock_ttl_minimum_value") & 0xffff);
  // 0 means no new minimum, so the last one taken stays in force.
  if (minimum != 0) {
    ttlMin_ = minimum;
    base::log(base::kLogInfo, "%s: lock ttl min value changed to %d", kLockImplTag, minimum);
  }
  // A negative ttl turns into a very large unsigned number and so ends up at kTtlMax: -1 becomes
  // 4294967295 first. The upper bound is applied last and therefore wins if the minimum were ever
  // above it.
  auto value = static_cast<uint32_t>(ttl);
  if (value < ttlMin_) value = ttlMin_;
  if (value > kTtlMax) value = kTtlMax;
  return value;
}

// Runs one manager call on the main queue and returns its code. The caller must have checked the
// arguments already, as nothing is validated here.
int32_t PyxLockImpl::run(Op op, const char* rateKey, const char* taskName,
                         const LockRequest& request, uint64_t requestId) {
  auto limiter = PyxQpsLimiter::instance();
  // Comes before the hop to the main queue, so a refused call costs the queue nothing. Each
  // operation has its own rate key, and without a limiter instance there is no limit.
  if (limiter && !limiter->tryAcquire(rateKey)) return kErrRateLimited;
  base::XpalAres ares;
  bool ran = false;
  // The block captures the request, the flag and the id by reference, and its return value is the
  // result. This relies on the call not returning while the block could still run.
  const int code = base::invokeOnMainQueue(
      [&](xpal_ref_t) -> int {
        // Tells a real 0 from the manager apart from a block that was never executed.
        ran = true;
        switch (op) {
          case Op::kSet:
            return manager_.setLock(request, requestId);
          case Op::kGet:
            return manager_.getLocks(request, requestId);
          case Op::kRemove:
            return manager_.removeLock(request, requestId);
          case Op::kAcquire:
            return manager_.acquireLock(request, requestId);
          case Op::kRelease:
            return manager_.releaseLock(request, requestId);
          case Op::kRevoke:
            return manager_.revokeLock(request, requestId);
        }
        // Reached only for a value that is not one of the listed operations.
        return 0;
      },
      taskName, ref_.get(), ares.id());
  // Not posted: nothing was sent and nobody can answer; as the marshaller
  // reports it, no callback follows either.
  return ran ? code : 0;
}

// Reports a failure as the operation's result event. Posting it, rather than calling the notifier
// directly, keeps the event on the main queue whatever thread the caller uses. The channel and
// lock names go back as the caller gave them, even when they are what was refused, with null shown
// as empty.
void PyxLockImpl::fail(Op op, const char* taskName, const char* channelName, int32_t channelType,
                       const char* lockName, uint64_t requestId, int32_t code) {
  // Copied into strings now, because the caller's pointers may no longer be valid when the task
  // runs.
  const std::string channelKey = makeChannelKey(orEmpty(channelName), channelType);
  const std::string lock = orEmpty(lockName);
  // The task captures the notifier's address rather than this, so the notifier must still exist
  // when the task runs.
  PyxEventNotifier* notifier = &notifier_;
  base::runOnQueue(
      xpal_mpq_main(), ref_->refId(), taskName,
      [notifier, op, channelKey, lock, requestId, code](uint64_t, void* robj) {
        // In this case the task is being called only to release it, so no event may be raised.
        if (base::isFreeOnly(robj)) return;
        const LockResult result{channelKey, lock, requestId, code};
        switch (op) {
          case Op::kSet:
            notifier->onSetLockResult(result);
            break;
          case Op::kRemove:
            notifier->onRemoveLockResult(result);
            break;
          case Op::kRelease:
            notifier->onReleaseLockResult(result);
            break;
          case Op::kRevoke:
            notifier->onRevokeLockResult(result);
            break;
          case Op::kAcquire:
            // Acquire and get do not take a plain LockResult: acquire gets an empty string as its
            // extra argument, and get an empty lock map, since a failed call has nothing to list.
            notifier->onAcquireLockResult(channelKey, lock, code, std::string(), requestId);
            break;
          case Op::kGet:
            notifier->onGetLocksResult(LockInfoMap{}, LockListResult{channelKey, requestId, code});
            break;
        }
      });
}

namespace {

// The argument checks shared by every operation; 0 when they pass.
int32_t checkNames(const char* channelName, int32_t channelType, const char* lockName,
                   bool needLock) {
  if (!isValidName(channelName, kMaxNameLength)) return kErrInvalidChannelName;
  if (!validChannelType(channelType)) return kErrInvalidChannelType;
  if (needLock && !isValidName(lockName, kMaxNameLength)) return kErrLockInvalidName;
  return 0;
}

// Fills only the fields common to all operations; ttl, retry and owner are set by the methods that
// need them.
LockRequest makeRequest(const char* channelName, int32_t channelType, const char* lockName) {
  LockRequest request;
  request.channelName = orEmpty(channelName);
  request.channelType = channelType;
  request.lockName = orEmpty(lockName);
  return request;
}

}  // namespace

void PyxLockImpl::setLock(const char* channelName, int32_t channelType, const char* lockName,
                          int32_t ttl, uint64_t& requestId) {
  // Assigned before any check, so a refused call also has an id that the caller can match with the
  // failure event.
  requestId = nextRequestId();
  int32_t code = checkNames(channelName, channelType, lockName, true);
  if (code == 0) {
    LockRequest request = makeRequest(channelName, channelType, lockName);
    // The adjusted ttl is what gets logged and sent, not the caller's number.
    request.ttl = adjustTtl(ttl);
    base::log(base::kLogInfo, "%s: set lock with lockName %s, ttl %d", kLockImplTag,
              request.lockName.c_str(), static_cast<int>(request.ttl));
    // Reached only with valid arguments, so a call refused by the checks does not use up any of
    // the rate allowance.
    code = run(Op::kSet, "pyx.qps.set_lock", "setLockInternal", request, requestId);
  }
  if (code != 0) {
    fail(Op::kSet, "onSetLockFailed", channelName, channelType, lockName, requestId, code);
  }
}

void PyxLockImpl::getLocks(const char* channelName, int32_t channelType, uint64_t& requestId) {
  requestId = nextRequestId();
  // This operation covers a whole channel, so there is no lock name: the check is switched off and
  // the null becomes an empty string in the request.
  int32_t code = checkNames(channelName, channelType, nullptr, false);
  if (code == 0) {
    code = run(Op::kGet, "pyx.qps.get_lock", "getLocksInternal",
               makeRequest(channelName, channelType, nullptr), requestId);
  }
  if (code != 0) {
    fail(Op::kGet, "onGetLockFailed", channelName, channelType, nullptr, requestId, code);
  }
}

void PyxLockImpl::removeLock(const char* channelName, int32_t channelType, const char* lockName,
                             uint64_t& requestId) {
  requestId = nextRequestId();
  int32_t code = checkNames(channelName, channelType, lockName, true);
  if (code == 0) {
    code = run(Op::kRemove, "pyx.qps.remove_lock", "removeLockInternal",
               makeRequest(channelName, channelType, lockName), requestId);
  }
  // Covers codes from the checks, the rate limit and the manager alike, so whichever stage
  // refuses, the caller gets one event from here.
  if (code != 0) {
    fail(Op::kRemove, "onRemoveLockFailed", channelName, channelType, lockName, requestId, code);
  }
}

void PyxLockImpl::acquireLock(const char* channelName, int32_t channelType, const char* lockName,
                              bool retry, uint64_t& requestId) {
  requestId = nextRequestId();
  int32_t code = checkNames(channelName, channelType, lockName, true);
  if (code == 0) {
    LockRequest request = makeRequest(channelName, channelType, lockName);
    // Only passed on; no retrying happens in this class.
    request.retry = retry;
    code = run(Op::kAcquire, "pyx.qps.acquire_lock", "acquireLockInternal", request, requestId);
  }
  if (code != 0) {
    fail(Op::kAcquire, "onAcquireLockFailed", channelName, channelType, lockName, requestId, code);
  }
}

void PyxLockImpl::releaseLock(const char* channelName, int32_t channelType, const char* lockName,
                              uint64_t& requestId) {
  requestId = nextRequestId();
  int32_t code = checkNames(channelName, channelType, lockName, true);
  if (code == 0) {
    code = run(Op::kRelease, "pyx.qps.release_lock", "releaseLockInternal",
               makeRequest(channelName, channelType, lockName), requestId);
  }
  // A zero code also covers the case where the main queue never ran the block; no event is posted
  // then.
  if (code != 0) {
    fail(Op::kRelease, "onReleaseLockFailed", channelName, channelType, lockName, requestId, code);
  }
}

void PyxLockImpl::revokeLock(const char* channelName, int32_t channelType, const char* lockName,
                             const char* owner, uint64_t& requestId) {
  requestId = nextRequestId();
  int32_t code = checkNames(channelName, channelType, lockName, true);
  // Checked last, so an owner error is reported only when the channel and lock are valid. The
  // owner follows the same name rule and length limit as they do, but has its own error code.
  if (code == 0 && !isValidName(owner, kMaxNameLength)) code = kErrInvalidUserId;
  if (code == 0) {
    LockRequest request = makeRequest(channelName, channelType, lockName);
    request.owner = owner;
    code = run(Op::kRevoke, "pyx.qps.revoke_lock", "revokeLockInternal", request, requestId);
  }
  if (code != 0) {
    // The failure event carries the channel and lock but not the owner; the request id ties it to
    // the call.
    fail(Op::kRevoke, "onRevokeLockFailed", channelName, channelType, lockName, requestId, code);
  }
}

}  // namespace zorva::pyx
