/*
 * Tracks each lock by channel key and lock name through the states acquiring, listening, acquired,
 * expiring and released, and turns application requests into packets for the current session. A
 * request checks the session, builds a packet and hands the tracker a send and a timeout function;
 * the timeout builds a response by hand and feeds it to the handler that also serves the network.
 * Responses, notices and events enter through onPacket, change the lock table or the per-channel
 * cache and leave through the notifier and the host. A session start sends held and waiting locks
 * and the subscriptions again. A session stop has to answer open requests before it clears the
 * tables.
 */
#include "pyx/lock/lock_manager.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/packer.h"
#include "commons/clock.h"
#include "commons/json_value.h"
#include "pyx/core/event_notifier.h"
#include "pyx/link/pyx_packet.h"
#include "pyx/core/names.h"
#include "pyx/core/request_tracker.h"
#include "pyx/lock/lock_packets.h"
#include "pyx/lock/lock_ports.h"

namespace zorva::pyx {
namespace {

using base::kLogDebug;
using base::kLogInfo;
using base::kLogWarning;

constexpr const char* kLockManagerTag = "[pyx-lock]";

constexpr int32_t kLockManagerErrNotLoggedIn = -10002;
constexpr int32_t kErrSameRequest = -10017;
constexpr int32_t kErrLockFailed = -14001;
constexpr int32_t kErrLockTimeout = -14002;
constexpr int32_t kErrLockBusy = -14003;
constexpr int32_t kErrLockExists = -14004;
constexpr int32_t kManagerErrLockInvalidName = -14005;
constexpr int32_t kErrLockNotAcquired = -14006;
constexpr int32_t kErrLockAcquireFailed = -14007;
constexpr int32_t kErrLockNotExist = -14008;
constexpr int32_t kErrLockDisabled = -14009;

// Report kinds of reportLockChange.
constexpr int kReportAcquire = 2;
constexpr int kReportRelease = 3;
constexpr int kReportRevoke = 4;
constexpr int kReportExpire = 5;
constexpr int kReportListen = 6;

// The request id at the start of a request uuid ("<id>_<instance>"); 0
// without leading digits.
uint64_t requestIdOfUuid(const std::string& uuid) {
  // Reads up to the first character that is not a digit, so "57_3" gives 57, the id under which
  // the tracker knows the request.
  uint64_t id = 0;
  for (char c : uuid) {
    if (c < '0' || c > '9') break;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  return id;
}

// Says which request a service code answers, because some codes get a more precise error for one
// kind of request than for the others.
enum class CodeTable { kSet, kAcquire, kOther };

// Turns a service code into the application's error. For instance kLockCodeAlreadyExists becomes
// -14004 for a set but the general -14001 for an acquire or a release; codes not listed also
// become -14001.
int32_t mapCode(CodeTable table, uint32_t code) {
  switch (code) {
    case kLockCodeSuccess:
    case kLockCodeAlsoSuccess:
      return 0;
    // The timeout handlers put this code into the responses they build, which is how an unanswered
    // request ends as -14002.
    case kLockCodeNoAnswer:
      return kErrLockTimeout;
    case kLockCodeAlreadyExists:
      return table == CodeTable::kSet ? kErrLockExists : kErrLockFailed;
    case kLockCodeAcquireFailed:
      return table == CodeTable::kAcquire ? kErrLockAcquireFailed : kErrLockFailed;
    case kLockCodeDoesNotExist:
      return table == CodeTable::kAcquire ? kErrLockNotExist : kErrLockFailed;
    default:
      return kErrLockFailed;
  }
}

// Refusal details for the application: the service's own members ("_..."
// and "lease") are dropped from an object; text that is not JSON gives "".
std::string filterErrorDetails(const std::string& text) {
  if (text == "null") return text;
  commons::JsonValue value;
  if (!value.parseText(text)) return std::string();
  cJSON* node = value.node();
  if (cJSON_IsObject(node)) {
    cJSON* child = node->child;
    while (child != nullptr) {
      // Read before the deletion, which frees child together with its links.
      cJSON* next = child->next;
      const char* name = child->string != nullptr ? child->string : "";
      // Looks at top-level members, not nested ones: {"_rev":5,"lease":9,"reason":"x"} comes out
      // as {"reason":"x"}.
      if (name[0] == '_' || std::string(name) == "lease") {
        cJSON_Delete(cJSON_DetachItemViaPointer(node, child));
      }
      child = next;
    }
  }
  // The printed text is a separate allocation, copied into the string and then freed; a failed
  // print gives "".
  char* printed = cJSON_PrintUnformatted(node);
  std::string out = printed != nullptr ? printed : "";
  cJSON_free(printed);
  return out;
}

// Casting a double that does not fit to an integer is undefined in C++, so NaN becomes 0 and
// values out of range are clamped first. What remains is cut toward zero: -2.7 gives -2.
int64_t truncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // As a double this literal rounds up to 2^63, one more than INT64_MAX, so the test has to be >=
  // for that value to be clamped instead of cast.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Builds one entry per lock name from the JSON detail of each element. An element whose detail
// does not parse or is not an object still gets an entry, with its fields at their defaults, so
// expiry events made here with an empty detail work too.
LockInfoMap toLockInfoMap(const PyxLockList& list, uint8_t eventType) {
  LockInfoMap map;
  for (const PyxLockListElement& element : list) {
    LockInfo info;
    commons::JsonValue detail;
    if (detail.parseText(element.detail) && cJSON_IsObject(detail.node())) {
      bool revisionTaken = false;
      for (cJSON* m = detail.node()->child; m != nullptr; m = m->next) {
        const std::string name = m->string != nullptr ? m->string : "";
        // The first numeric "_rev" counts and later ones are ignored, whereas for "create_ttl" and
        // "user" the last member of that name wins.
        if (name == "_rev" && cJSON_IsNumber(m) && !revisionTaken) {
          info.revision = truncateToInt64(m->valuedouble);
          revisionTaken = true;
        } else if (name == "create_ttl") {
          // Keeps the low 32 bits of the number, so 4294967306 would give 10; a value that is not
          // a number gives 0.
          info.ttl = cJSON_IsNumber(m)
                         ? static_cast<int32_t>(static_cast<uint32_t>(
                               static_cast<uint64_t>(truncateToInt64(m->valuedouble))))
                         : 0;
        } else if (name == "user") {
          // Anything but a string leaves the owner empty, which the event type below reads as a
          // released lock.
          info.owner = cJSON_IsString(m) && m->valuestring != nullptr ? m->valuestring : "";
        }
      }
    }
    switch (eventType) {
      case kLockEventSet:
        info.eventType = 2;
        break;
      case kLockEventAcquiredOrReleased:
        // One service event covers both cases and the owner tells them apart: owner "u1" gives 4,
        // an empty owner gives 5. The members must therefore be parsed before this switch.
        info.eventType = info.owner.empty() ? 5 : 4;
        break;
      case kLockEventRemoved:
        info.eventType = 3;
        // A removed lock has no ttl or owner, whatever its detail said. The revision is kept
        // because onLockEvent compares it with the cached one.
        info.ttl = 0;
        info.owner.clear();
        break;
      case kLockEventSnapshot:
        info.eventType = 1;
        break;
      case kLockEventExpired:
        info.eventType = 6;
        break;
      default:
        break;
    }
    // With a repeated lock name emplace keeps the first element.
    map.emplace(element.lockName, std::move(info));
  }
  return map;
}

}  // namespace

PyxLockManager::PyxLockManager(IPyxLockHost& host, PyxEventNotifier& notifier,
                               PyxRequestTracker& tracker)
    : host_(host), notifier_(notifier), tracker_(tracker) {}

PyxLockManager::~PyxLockManager() = default;

// Returns 0 when a request may go out. The session is tested first, so without one the caller gets
// -10002 even if locks are disabled as well.
int32_t PyxLockManager::checkSession() const {
  if (session_ == nullptr) return kLockManagerErrNotLoggedIn;
  if (!host_.isLockEnabled()) return kErrLockDisabled;
  return 0;
}

// The request id comes first so that requestIdOfUuid can read it back from the response: id 57 on
// instance 3 gives "57_3".
std::string PyxLockManager::makeUuid(uint64_t requestId) const {
  return joinNumbers(static_cast<int64_t>(requestId), host_.instanceId());
}

// Registers a request with the tracker for sending, retries and timeout. A non-empty answer is
// kept by request id so that answerPending can finish the request when the session stops.
void PyxLockManager::track(uint64_t requestId, std::function<void()> send,
                           std::function<void()> onTimeout, std::function<void(int32_t)> answer) {
  // Drops the answers of requests that have finished, which keeps the map from growing. It must
  // run before the new answer is stored: that request is not pending until tracker_.add below, so
  // the sweep would remove it.
  std::erase_if(answers_, [this](const auto& entry) { return !awaitsAnswer(entry.first); });
  if (answer) answers_[requestId] = std::move(answer);
  // Read for each request, so a changed parameter applies from the next request on.
  const auto timeoutMs = static_cast<int32_t>(host_.readParamInt64("pyx.lock.api_timeout"));
  const auto retries = static_cast<uint8_t>(host_.readParamInt64("pyx.lock.api_max_retries"));
  tracker_.add(requestId, timeoutMs, retries, std::move(send), std::move(onTimeout));
}

// Tells whether the application is still owed a result for this id, either because the tracker has
// it pending or because an acquire is queued behind another holder.
bool PyxLockManager::awaitsAnswer(uint64_t requestId) const {
  if (tracker_.isPending(requestId)) return true;
  // A queued acquire waits for its grant without a timeout.
  for (const auto& [key, record] : locks_) {
    // onLockNotice clears the tracker's timeout when an acquire starts to wait, so from then on
    // the record's state is the sign that the request is open.
    if (record.state == LockState::LISTENING && record.requestId == requestId) return true;
  }
  return false;
}

std::function<void(int32_t)> PyxLockManager::answerWith(
    void (PyxEventNotifier::*report)(const LockResult&), LockResult result) {
  // The lambda owns a copy of the result and writes the code into it when called, hence mutable.
  return [this, report, result](int32_t code) mutable {
    result.code = code;
    (notifier_.*report)(result);
  };
}

// Returns an error for a refusal; 0 means the request was taken up and its outcome follows through
// onSetLockResult.
int32_t PyxLockManager::setLock(const LockRequest& request, uint64_t requestId) {
  if (const int32_t code = checkSession()) return code;
  const LockKey key{makeChannelKey(request.channelName, request.channelType), request.lockName};
  // One set at a time per channel and lock: a second one gets -14003 until the first is answered,
  // times out or the session stops.
  if (setInFlight_.count(key) != 0) return kErrLockBusy;
  setInFlight_.insert(key);
  // Shared by the send and timeout functions, which outlive this call. A repeated send carries the
  // same uuid, so a response to either attempt maps to the same request.
  auto packet = std::make_shared<PyxLockSetRequestPacket>();
  packet->channel = key.first;
  packet->lockName = key.second;
  packet->ttl = request.ttl;
  packet->reqUuid = makeUuid(requestId);
  packet->flags = kLockRequestFlags;
  track(
      requestId,
      [this, packet] {
        base::log(kLogDebug, "%s sending set lock request with req uuid: %s", kLockManagerTag,
                  packet->reqUuid.c_str());
        // The tracker can call this after the session has gone, so the pointer is tested at each
        // send.
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, packet] {
        PyxLockSetResponsePacket timeout;
        timeout.channel = packet->channel;
        timeout.lockName = packet->lockName;
        timeout.reqUuid = packet->reqUuid;
        timeout.code = kLockCodeNoAnswer;
        // Passing true gets the response past the pending check, since it stands for this very
        // request.
        onSetLockResponse(timeout, true);
      },
      [this, key, requestId](int32_t code) {
        // Frees the key before the notifier runs, so the lock no longer counts as busy when the
        // application hears of the result.
        setInFlight_.erase(key);
        notifier_.onSetLockResult(LockResult{key.first, key.second, requestId, code});
      });
  base::log(kLogInfo,
            "%s set lock with lock: %s, channel: %s, channel type: %d, request id: %" PRIu64,
            kLockManagerTag, request.lockName.c_str(), request.channelName.c_str(),
            request.channelType, requestId);
  return 0;
}

// Creates or replaces the lock's record and sends the request. The later response is matched
// against the request id in that record, not against the tracker.
int32_t PyxLockManager::acquireLock(const LockRequest& request, uint64_t requestId) {
  if (const int32_t code = checkSession()) return code;
  const LockKey key{makeChannelKey(request.channelName, request.channelType), request.lockName};
  auto it = locks_.find(key);
  // A record being acquired, waiting, held or expiring refuses a second acquire with -14003. One
  // left in RELEASED, for example because its release is not confirmed yet, may be replaced.
  if (it != locks_.end() && it->second.state != LockState::RELEASED) return kErrLockBusy;
  // The record must exist before the response arrives, because a grant for an unknown lock is
  // handed back. Reacquire time 0 makes the first session restart while the lock is held use a new
  // request id.
  locks_[key] = LockRecord{0, LockState::ACQUIRING, requestId, 0};
  auto packet = std::make_shared<PyxLockAcquireRequestPacket>();
  packet->channel = key.first;
  packet->lockName = key.second;
  packet->reqUuid = makeUuid(requestId);
  // With retry set the service is asked to queue the request; its waiting notice then moves the
  // record from ACQUIRING to LISTENING.
  packet->flags = request.retry ? (kLockRequestFlags | kLockFlagWaitForLock) : kLockRequestFlags;
  track(
      requestId,
      [this, packet] {
        base::log(kLogDebug, "%s sending acquire lock request with req uuid: %s", kLockManagerTag,
                  packet->reqUuid.c_str());
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, packet] {
        PyxLockAcquireResponsePacket timeout;
        timeout.channel = packet->channel;
        timeout.lockName = packet->lockName;
        timeout.reqUuid = packet->reqUuid;
        timeout.code = kLockCodeNoAnswer;
        // Needs no timedOut argument, because the handler goes by the record's state and request
        // id.
        onAcquireLockResponse(timeout);
      },
      [this, key, requestId](int32_t code) {
        // An acquire given up by a release, or superseded, has no result.
        auto it = locks_.find(key);
        if (it == locks_.end() || it->second.requestId != requestId ||
            (it->second.state != LockState::ACQUIRING &&
             it->second.state != LockState::LISTENING)) {
          return;
        }
        // Given up: a grant arriving later is released, not reported.
        it->second.state = LockState::RELEASED;
        notifier_.onAcquireLockResult(key.first, key.second, code, std::string(), requestId);
      });
  base::log(kLogInfo,
            "%s acquire lock with lock: %s, channel: %s, channel type: %d, request id: %" PRIu64
            ", retry: %d",
            kLockManagerTag, request.lockName.c_str(), request.channelName.c_str(),
            request.channelType, requestId, request.retry ? 1 : 0);
  return 0;
}

namespace {

// Release, revoke and remove share the uuid response shape of their timeout.
template <class Response, class Request>
Response timeoutResponseOf(const Request& request) {
  // Copying the uuid lets the handler recover the id of the request that timed out.
  Response response;
  response.channel = request.channel;
  response.lockName = request.lockName;
  response.reqUuid = request.reqUuid;
  response.code = kLockCodeNoAnswer;
  return response;
}

}  // namespace

// Gives up the lock locally at once and asks the service to release it. Without a record for the
// lock the result is -14006.
int32_t PyxLockManager::releaseLock(const LockRequest& request, uint64_t requestId) {
  if (const int32_t code = checkSession()) return code;
  const LockKey key{makeChannelKey(request.channelName, request.channelType), request.lockName};
  auto it = locks_.find(key);
  if (it == locks_.end()) return kErrLockNotAcquired;
  // Accepted from whatever state the record is in, so it also cancels an acquire still under way.
  // The record stays until the service confirms: a grant that arrives meanwhile finds RELEASED and
  // is given back instead of reported.
  it->second.state = LockState::RELEASED;
  auto packet = std::make_shared<PyxLockReleaseRequestPacket>();
  packet->channel = key.first;
  packet->lockName = key.second;
  packet->reqUuid = makeUuid(requestId);
  packet->flags = kLockRequestFlags;
  track(
      requestId,
      [this, packet] {
        base::log(kLogDebug, "%s sending release lock request with req uuid: %s", kLockManagerTag,
                  packet->reqUuid.c_str());
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, packet] {
        auto timeout = timeoutResponseOf<PyxLockReleaseResponsePacket>(*packet);
        // The code is then -14002, so the handler keeps the RELEASED record and a later
        // releaseReleasedLocks sends the release again.
        onReleaseLockResponse(timeout, true);
      },
      answerWith(&PyxEventNotifier::onReleaseLockResult,
                 LockResult{key.first, key.second, requestId}));
  base::log(kLogInfo,
            "%s release lock with lock: %s, channel: %s, channel type: %d, request id: %" PRIu64,
            kLockManagerTag, request.lockName.c_str(), request.channelName.c_str(),
            request.channelType, requestId);
  return 0;
}

// Asks the service to take the lock from the given owner. The local lock table is neither
// consulted nor changed, unlike in releaseLock.
int32_t PyxLockManager::revokeLock(const LockRequest& request, uint64_t requestId) {
  if (const int32_t code = checkSession()) return code;
  auto packet = std::make_shared<PyxLockRevokeRequestPacket>();
  packet->channel = makeChannelKey(request.channelName, request.channelType);
  packet->lockName = request.lockName;
  packet->owner = request.owner;
  packet->reqUuid = makeUuid(requestId);
  packet->flags = kLockRequestFlags;
  track(
      requestId,
      [this, packet] {
        base::log(kLogDebug, "%s sending disable lock request with req uuid: %s", kLockManagerTag,
                  packet->reqUuid.c_str());
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, packet] {
        auto timeout = timeoutResponseOf<PyxLockRevokeResponsePacket>(*packet);
        onRevokeLockResponse(timeout, true);
      },
      answerWith(&PyxEventNotifier::onRevokeLockResult,
                 LockResult{packet->channel, packet->lockName, requestId}));
  base::log(kLogInfo,
            "%s revoke lock with lock: %s, channel: %s, channel type: %d, request id: %" PRIu64,
            kLockManagerTag, request.lockName.c_str(), request.channelName.c_str(),
            request.channelType, requestId);
  return 0;
}

// Needs no local record and leaves the lock table alone; the channel's cache changes when the
// removal event arrives.
int32_t PyxLockManager::removeLock(const LockRequest& request, uint64_t requestId) {
  if (const int32_t code = checkSession()) return code;
  auto packet = std::make_shared<PyxLockRemoveRequestPacket>();
  packet->channel = makeChannelKey(request.channelName, request.channelType);
  packet->lockName = request.lockName;
  packet->reqUuid = makeUuid(requestId);
  packet->flags = kLockRequestFlags;
  track(
      requestId,
      [this, packet] {
        base::log(kLogDebug, "%s sending delete lock request with req uuid: %s", kLockManagerTag,
                  packet->reqUuid.c_str());
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, packet] {
        PyxLockRemoveResponsePacket timeout;
        timeout.channel = packet->channel;
        timeout.lockName = packet->lockName;
        timeout.reqUuid = packet->reqUuid;
        timeout.code = kLockCodeNoAnswer;
        onRemoveLockResponse(timeout, true);
      },
      answerWith(&PyxEventNotifier::onRemoveLockResult,
                 LockResult{packet->channel, packet->lockName, requestId}));
  base::log(kLogInfo,
            "%s remove lock with lock: %s, channel: %s, channel type: %d, request id: %" PRIu64,
            kLockManagerTag, request.lockName.c_str(), request.channelName.c_str(),
            request.channelType, requestId);
  return 0;
}

int32_t PyxLockManager::getLocks(const LockRequest& request, uint64_t requestId) {
  if (const int32_t code = checkSession()) return code;
  auto packet = std::make_shared<PyxGetLocksRequestPacket>();
  packet->channel = makeChannelKey(request.channelName, request.channelType);
  // List requests are matched by the plain number, not by a uuid as in the other requests of the
  // application.
  packet->requestId = requestId;
  packet->flags = kLockRequestFlags;
  track(
      requestId,
      [this, packet] {
        base::log(kLogDebug, "%s sending list lock request", kLockManagerTag);
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, packet] {
        PyxGetLocksResponsePacket timeout;
        timeout.channel = packet->channel;
        timeout.requestId = packet->requestId;
        timeout.code = kLockCodeNoAnswer;
        onGetLocksResponse(timeout, true);
      },
      [this, channel = packet->channel, requestId](int32_t code) {
        // A request cut short by the end of the session still gets its callback, with an empty map
        // and the error code.
        notifier_.onGetLocksResult(LockInfoMap{}, LockListResult{channel, requestId, code});
      });
  base::log(kLogInfo, "%s get locks with channel: %s, channel type: %d, request id: %" PRIu64,
            kLockManagerTag, request.channelName.c_str(), request.channelType, requestId);
  return 0;
}

// Starts caching lock events of a channel. It tests the session alone, not whether locks are
// enabled. The outcome of the service call is logged and not sent to the notifier.
int32_t PyxLockManager::subscribeLocks(const std::string& channelName, int32_t channelType) {
  base::log(kLogInfo, "%s subscribe lock with channel: %s, channel type: %d", kLockManagerTag,
            channelName.c_str(), channelType);
  if (session_ == nullptr) return kLockManagerErrNotLoggedIn;
  const std::string channelKey = makeChannelKey(channelName, channelType);
  // Also holds while the first subscription is still unanswered, so a repeated call gets -10017
  // and sends nothing.
  if (channels_.count(channelKey) != 0) return kErrSameRequest;
  // Entered before the request goes out, because onLockEvent answers events for an unknown channel
  // with an unsubscribe. onSubscribeLocksResponse takes the entry out again on an error code.
  channels_.emplace(channelKey, ChannelLockCache{});
  const uint64_t requestId = nextRequestId();
  auto packet = std::make_shared<PyxLockSubscribeRequestPacket>();
  packet->channel = channelKey;
  packet->requestId = requestId;
  packet->flags = kLockRequestFlags;
  track(
      requestId,
      [this, packet] {
        base::log(kLogDebug, "%s sending subscribe lock request", kLockManagerTag);
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, packet] {
        PyxLockSubscribeResponsePacket timeout;
        timeout.channel = packet->channel;
        timeout.requestId = packet->requestId;
        timeout.code = kLockCodeNoAnswer;
        onSubscribeLocksResponse(timeout, true);
      },
      nullptr);
  return 0;
}

// Forgets the channel locally even without a session, so that the next session start does not
// subscribe to it again. A channel that was not subscribed gives -14005.
int32_t PyxLockManager::unsubscribeLocks(const std::string& channelName, int32_t channelType) {
  base::log(kLogInfo, "%s unsubscribe lock with channel: %s, channel type: %d", kLockManagerTag,
            channelName.c_str(), channelType);
  const std::string channelKey = makeChannelKey(channelName, channelType);
  auto it = channels_.find(channelKey);
  if (it == channels_.end()) return kManagerErrLockInvalidName;
  if (session_ != nullptr) sendUnsubscribe(channelKey);
  channels_.erase(it);
  return 0;
}

// Sent once, without tracking or retry. If the service goes on sending events for the channel,
// onLockEvent calls this again.
void PyxLockManager::sendUnsubscribe(const std::string& channelKey) {
  if (session_ == nullptr) return;
  PyxLockUnsubscribeRequestPacket packet;
  packet.channel = channelKey;
  packet.requestId = nextRequestId();
  packet.flags = kLockRequestFlags;
  session_->sendPacket(packet);
}

// Writes revision just when it returns true. The lock name comes before the channel key here, the
// reverse of LockKey and lockStateForTest.
bool PyxLockManager::isLockAcquired(const std::string& lockName, const std::string& channelKey,
                                    int64_t& revision) const {
  auto it = locks_.find(LockKey{channelKey, lockName});
  if (it == locks_.end() || it->second.state != LockState::ACQUIRED) return false;
  revision = it->second.revision;
  return true;
}

// Unlike isLockAcquired it also finds records that are not held, such as a RELEASED one awaiting
// confirmation.
bool PyxLockManager::lockStateForTest(const std::string& channelKey, const std::string& lockName,
                                      LockState& state) const {
  auto it = locks_.find(LockKey{channelKey, lockName});
  if (it == locks_.end()) return false;
  state = it->second.state;
  return true;
}

// Passes a change to the host, apart from the application callbacks that the notifier makes. An
// unknown kind is ignored.
void PyxLockManager::reportLockChange(uint64_t requestId, const LockKey& key, int kind,
                                      int32_t code) {
  switch (kind) {
    case kReportAcquire:
    case kReportRelease: {
      LockOperationReport report{key.first, key.second, code, requestId, 0};
      if (kind == kReportAcquire) {
        host_.onLockAcquireReport(report);
      } else {
        host_.onLockReleaseReport(report);
      }
      break;
    }
    case kReportRevoke:
      host_.onLockRevokeReport(LockRevokeReport{key.first, key.second, code, requestId, ""});
      break;
    case kReportExpire:
    case kReportListen:
      // Update reports carry no request id; the text tells an expiry from the start of waiting.
      host_.onLockUpdateReport(LockUpdateReport{key.first, key.second, code, 0,
                                                kind == kReportExpire ? "EXPIRE" : "LISTEN"});
      break;
    default:
      break;
  }
}

// Sends a release for each RELEASED record on all channels, not just for the lock that led to the
// call. The records stay until onReleaseLockResponse sees success, so a lock can be released more
// than once.
void PyxLockManager::releaseReleasedLocks() {
  if (session_ == nullptr) return;
  // Collected first: sending may run handlers that change the table.
  std::vector<LockKey> keys;
  for (const auto& [key, record] : locks_) {
    if (record.state == LockState::RELEASED) keys.push_back(key);
  }
  for (const LockKey& key : keys) {
    // Tested again in each round, as sending may also end the session.
    if (session_ == nullptr) return;
    PyxLockReleaseRequestPacket packet;
    packet.channel = key.first;
    packet.lockName = key.second;
    // This fresh id is not given to the tracker, so the response changes the table without a
    // callback to the application.
    packet.reqUuid = makeUuid(nextRequestId());
    packet.flags = kLockRequestFlags;
    session_->sendPacket(packet);
  }
}

// ---- responses ----

void PyxLockManager::onSetLockResponse(PyxLockSetResponsePacket& response, bool timedOut) {
  if (session_ == nullptr) return;
  const uint64_t id = requestIdOfUuid(response.reqUuid);
  // Reports a request once: after the first answer the id is no longer pending, so a repeated
  // response gets no second callback.
  if (timedOut || tracker_.isPending(id)) {
    LockResult result{response.channel, response.lockName, id,
                      mapCode(CodeTable::kSet, response.code)};
    notifier_.onSetLockResult(result);
    tracker_.clearTimeout(id);
  }
  // Frees the key taken in setLock, after which the next set of this lock is accepted.
  setInFlight_.erase(LockKey{response.channel, response.lockName});
}

void PyxLockManager::onRemoveLockResponse(PyxLockRemoveResponsePacket& response, bool timedOut) {
  if (session_ == nullptr) return;
  const uint64_t id = requestIdOfUuid(response.reqUuid);
  // Drops late and repeated responses, whose request has already been reported.
  if (!timedOut && !tracker_.isPending(id)) return;
  notifier_.onRemoveLockResult(LockResult{response.channel, response.lockName, id,
                                          mapCode(CodeTable::kOther, response.code)});
  tracker_.clearTimeout(id);
}

void PyxLockManager::onReleaseLockResponse(PyxLockReleaseResponsePacket& response, bool timedOut) {
  if (session_ == nullptr) return;
  const uint64_t id = requestIdOfUuid(response.reqUuid);
  const LockKey key{response.channel, response.lockName};
  // The raw service code stays in use for releases sent by releaseReleasedLocks, which the tracker
  // does not know; tracked ones get the mapped code below.
  int32_t code = static_cast<int32_t>(response.code);
  if (timedOut || tracker_.isPending(id)) {
    code = mapCode(CodeTable::kOther, response.code);
    reportLockChange(id, key, kReportRelease, code);
    notifier_.onReleaseLockResult(LockResult{key.first, key.second, id, code});
    tracker_.clearTimeout(id);
  }
  auto it = locks_.find(key);
  // The state is tested as well because the application may have called acquireLock again since
  // the release. The record then belongs to the new request and must survive.
  if (code == 0 && it != locks_.end() && it->second.state == LockState::RELEASED) locks_.erase(it);
}

void PyxLockManager::onRevokeLockResponse(PyxLockRevokeResponsePacket& response, bool timedOut) {
  if (session_ == nullptr) return;
  const uint64_t id = requestIdOfUuid(response.reqUuid);
  // The timeout handler's response passes by its flag; one from the network has to belong to a
  // request still pending.
  if (!timedOut && !tracker_.isPending(id)) return;
  const LockKey key{response.channel, response.lockName};
  const int32_t code = mapCode(CodeTable::kOther, response.code);
  notifier_.onRevokeLockResult(LockResult{key.first, key.second, id, code});
  tracker_.clearTimeout(id);
  reportLockChange(id, key, kReportRevoke, code);
}

void PyxLockManager::onGetLocksResponse(PyxGetLocksResponsePacket& response, bool timedOut) {
  if (session_ == nullptr) return;
  const uint64_t id = response.requestId;
  if (!timedOut && !tracker_.isPending(id)) return;
  // The 0 stands in for an event type, as a listing is not an event.
  const LockInfoMap map = toLockInfoMap(response.locks, 0);
  const LockListResult result{response.channel, id, mapCode(CodeTable::kOther, response.code)};
  // Cleared before the callback, so the request counts as finished while the application's handler
  // runs.
  tracker_.clearTimeout(id);
  notifier_.onGetLocksResult(map, result);
}

void PyxLockManager::onSubscribeLocksResponse(PyxLockSubscribeResponsePacket& response,
                                              bool timedOut) {
  if (session_ == nullptr) return;
  const uint64_t id = response.requestId;
  // Subscriptions repeated by onSessionStart are not tracked, so their responses end here and
  // leave the channel's cache in place.
  if (!timedOut && !tracker_.isPending(id)) return;
  // Undoes the entry made by subscribeLocks, so the application can subscribe again without
  // getting -10017.
  if (response.code != 0) channels_.erase(response.channel);
  base::log(kLogInfo, "%s subscribe lock result channel: %s error code: %d", kLockManagerTag,
            response.channel.c_str(), static_cast<int>(response.code));
  tracker_.clearTimeout(id);
}

// Handles first answers, grants after waiting, answers to the acquires repeated on a new session,
// and timeouts. It does not ask the tracker, which no longer knows a waiting request and was not
// told of a repeated one.
void PyxLockManager::onAcquireLockResponse(PyxLockAcquireResponsePacket& response) {
  const uint64_t id = requestIdOfUuid(response.reqUuid);
  if (session_ == nullptr) return;
  const LockKey key{response.channel, response.lockName};
  auto it = locks_.find(key);
  if (it == locks_.end()) {
    // Can happen when a grant arrives after the release was confirmed and the record erased. The
    // placeholder makes releaseReleasedLocks send a release for the lock.
    it = locks_.emplace(key, LockRecord{0, LockState::RELEASED, 0, 0}).first;
  }
  if (it->second.state == LockState::RELEASED) {
    // Nobody waits for this grant any more: give it back.
    releaseReleasedLocks();
    return;
  }
  LockRecord& record = it->second;
  // Answers to an earlier acquire of the same lock must not change the state of the current one.
  if (record.requestId != id) {
    base::log(kLogInfo,
              "%s get outdate acquire lock result, now should be  %" PRId64 ", get  %" PRId64,
              kLockManagerTag, static_cast<int64_t>(record.requestId), static_cast<int64_t>(id));
    return;
  }
  // True for a lock already held, as when onSessionStart has asked for it again.
  const bool wasHeld = record.state == LockState::ACQUIRED;
  // A held lock that is refused has been lost, which the application learns as an expiry and not
  // as a failed acquire. With code 5, a held lock gives expire and no report, while a lock being
  // acquired gives a report and no expire.
  bool expire = wasHeld && response.code > 1;
  bool report = !wasHeld || response.code <= 1;
  base::log(kLogInfo, "%s onAcquiredLockResult, server error code: %d", kLockManagerTag,
            static_cast<int>(response.code));
  int32_t code = 0;
  switch (response.code) {
    case kLockCodeSuccess:
    case kLockCodeAlsoSuccess:
      code = 0;
      if (record.state == LockState::ACQUIRING || record.state == LockState::LISTENING) {
        record.state = LockState::ACQUIRED;
        record.revision = response.revision;
      } else if (record.state == LockState::ACQUIRED) {
        // Compares grants of a lock already held. Held at revision 7 and answered with 9, the old
        // hold has ended, so it is reported as expired and the new grant is released below.
        // Answered with 7, it is the same hold and nothing is reported.
        if (record.revision < response.revision) {
          base::log(kLogWarning, "%s lock expired lock old rev:%" PRId64 ", new rev:%" PRId64,
                    kLockManagerTag, record.revision, response.revision);
          report = false;
          expire = true;
        } else if (record.revision == response.revision) {
          report = false;
        }
      }
      break;
    case kLockCodeAcquireFailed:
      record.state = LockState::RELEASED;
      code = kErrLockAcquireFailed;
      break;
    case kLockCodeDoesNotExist:
      record.state = LockState::RELEASED;
      code = kErrLockNotExist;
      break;
    case kLockCodeNoAnswer:
      code = kErrLockTimeout;
      // RELEASED makes the step below send a release, which covers a grant whose answer did not
      // get through. A record in LISTENING keeps its state here.
      if (record.state == LockState::ACQUIRING) record.state = LockState::RELEASED;
      break;
    default:
      record.state = LockState::RELEASED;
      code = kErrLockFailed;
      break;
  }
  if (expire) {
    // Must be set before onLockEvent, which ignores an expiry for a RELEASED record. It also makes
    // isLockAcquired return false while the application handles the event.
    record.state = LockState::EXPIRING;
    PyxLockEventPacket event;
    event.channel = key.first;
    event.locks.push_back(PyxLockListElement{key.second, ""});
    event.type = kLockEventExpired;
    onLockEvent(event);
    // The event handler does not touch the table; the record is still ours.
    auto again = locks_.find(key);
    if (again != locks_.end()) again->second.state = LockState::RELEASED;
  }
  // Looked up anew after the event. Failed, timed out and expired locks all end up here and are
  // released at the service.
  auto now = locks_.find(key);
  if (now != locks_.end() && now->second.state == LockState::RELEASED) releaseReleasedLocks();
  if (report) {
    // Details go to the application just for an error and after filtering; a success carries an
    // empty text.
    response.errorDetails = (!response.errorDetails.empty() && code != 0)
                                ? filterErrorDetails(response.errorDetails)
                                : std::string();
    notifier_.onAcquireLockResult(response.channel, response.lockName, code, response.errorDetails,
                                  id);
    reportLockChange(id, key, kReportAcquire, code);
    tracker_.clearTimeout(id);
  }
}

// Handles two notices about a lock in the table: its hold has expired, or the acquire has been
// queued. Notices for other locks are ignored.
void PyxLockManager::onLockNotice(PyxLockNoticePacket& notice) {
  const LockKey key{notice.channel, notice.lockName};
  auto it = locks_.find(key);
  if (it == locks_.end()) return;
  if (notice.code == kLockNoticeExpired) {
    // An expiry matters just for a held lock; in other states the record is left to the request
    // that is using it.
    if (it->second.state != LockState::ACQUIRED) {
      base::log(kLogInfo, "%s get lock %s not acquired, expired, ignore", kLockManagerTag,
                notice.lockName.c_str());
      return;
    }
    base::log(kLogInfo, "%s get lock %s, expired caused by received expire event", kLockManagerTag,
              notice.lockName.c_str());
    // The record must not be RELEASED when onLockEvent runs, or the expiry would not reach the
    // application.
    it->second.state = LockState::EXPIRING;
    reportLockChange(it->second.requestId, key, kReportExpire, 0);
    PyxLockEventPacket event;
    event.channel = key.first;
    event.locks.push_back(PyxLockListElement{key.second, ""});
    event.type = kLockEventExpired;
    onLockEvent(event);
    // Erased by key, which holds whatever the handlers did to the table meanwhile. No release is
    // sent, since the service itself announced the end of the hold.
    locks_.erase(key);
  } else if (notice.code == kLockNoticeWaiting) {
    // A record already RELEASED stays so, and a grant that follows is given back. LISTENING is
    // also what keeps the request open for awaitsAnswer once its timeout is cleared.
    if (it->second.state == LockState::ACQUIRING) it->second.state = LockState::LISTENING;
    const uint64_t id = it->second.requestId;
    // Pending until the first notice clears it, so a repeated notice does not report the waiting
    // twice.
    if (tracker_.isPending(id)) {
      // The grant may take as long as the holder keeps the lock.
      tracker_.clearTimeout(id);
      base::log(kLogInfo, "%s lock turn %s to listening state", kLockManagerTag,
                notice.lockName.c_str());
      reportLockChange(id, key, kReportListen, 0);
    }
  }
}

// Merges an event into the channel's cache and tells the application if something changed. Expiry
// events are also built by the acquire and notice handlers and passed in directly.
void PyxLockManager::onLockEvent(PyxLockEventPacket& event) {
  auto channel = channels_.find(event.channel);
  // An event for a channel not subscribed is answered with an unsubscribe. Expiry is let through
  // because a lock can be held without subscribing; channel may then be the end iterator, so the
  // expiry case below must not use it.
  if (channel == channels_.end() && event.type != kLockEventExpired) {
    sendUnsubscribe(event.channel);
    return;
  }
  const LockInfoMap map = toLockInfoMap(event.locks, event.type);
  const auto now = static_cast<int64_t>(commons::currentTimeMs());
  bool changed = false;
  switch (event.type) {
    case kLockEventSet:
    case kLockEventAcquiredOrReleased:
      for (const auto& [name, info] : map) {
        auto cached = channel->second.locks.find(name);
        // Takes an entry that is new, has a higher revision, or has the same revision but has lost
        // its owner. With revision 7 and owner "u1" cached, revision 7 without owner is taken as a
        // release, while a repeat with "u1" is dropped.
        if (cached == channel->second.locks.end() || cached->second.revision < info.revision ||
            (cached->second.revision == info.revision && info.owner.empty() &&
             !cached->second.owner.empty())) {
          channel->second.locks[name] = info;
          changed = true;
        }
      }
      break;
    case kLockEventRemoved:
      for (const auto& [name, info] : map) {
        auto cached = channel->second.locks.find(name);
        if (cached == channel->second.locks.end()) {
          // A removal of a lock that was not cached is stored but does not count as a change.
          channel->second.locks.emplace(name, info);
        } else if (cached->second.revision < info.revision) {
          // The removed lock stays in the cache with its revision, so older events arriving late
          // are dropped: after a removal at 9, a set event with revision 8 changes nothing.
          cached->second = info;
          changed = true;
        }
      }
      break;
    case kLockEventSnapshot: {
      const auto window =
          static_cast<uint32_t>(host_.readParamInt64("pyx.link_keep_alive_timeout"));
      // Ignores a snapshot that comes within the window after the last one taken. The unsigned
      // cast turns a negative difference, from a clock set back, into a huge one, so that snapshot
      // is taken and not blocked.
      if (static_cast<uint64_t>(now - channel->second.lastSnapshotMs) <= window) return;
      // Replaces the whole cache, so locks missing from the snapshot disappear from it.
      channel->second.locks = map;
      channel->second.lastSnapshotMs = now;
      changed = true;
      break;
    }
    case kLockEventExpired:
      for (const auto& [name, info] : map) {
        auto held = locks_.find(LockKey{event.channel, name});
        // Reports the expiry just when the table has a record for the lock that is not RELEASED.
        // The callers therefore set EXPIRING first and drop or release the record afterwards.
        if (held != locks_.end() && held->second.state != LockState::RELEASED) changed = true;
      }
      break;
    default:
      break;
  }
  // The whole map is passed on if at least one entry changed, including entries that were already
  // known.
  if (changed)
    notifier_.onLockEvent(map, LockListResult{event.channel, 0, 0}, host_.getServerTime());
}

// ---- module ----

void PyxLockManager::onSessionStart(IPyxPacketSender* session) {
  session_ = session;
  const auto window = static_cast<uint32_t>(host_.readParamInt64("pyx.link_keep_alive_timeout"));
  const auto now = static_cast<int64_t>(commons::currentTimeMs());
  // Packets are collected first and sent after the loops, so handlers run by a send cannot disturb
  // the iteration over the tables.
  std::vector<PyxLockAcquireRequestPacket> acquires;
  for (auto& [key, record] : locks_) {
    // A record in ACQUIRING is left to the tracker's retries, and expiring or released locks are
    // not asked for again.
    if (record.state != LockState::LISTENING && record.state != LockState::ACQUIRED) continue;
    // A held lock gets a new request id if its last reacquire is more than the window ago. With a
    // window of 10000 and a reacquire at 50000, the old id is still used at 60000 and a new one at
    // 60001. A waiting lock keeps its id, under which the application expects the result.
    if (record.state == LockState::ACQUIRED &&
        record.reacquireTimeMs + static_cast<int64_t>(window) < now) {
      record.requestId = nextRequestId();
      record.reacquireTimeMs = now;
    }
    PyxLockAcquireRequestPacket packet;
    packet.channel = key.first;
    packet.lockName = key.second;
    packet.reqUuid = makeUuid(record.requestId);
    // A waiting lock has to queue again, while a held one expects an immediate answer.
    packet.flags = record.state == LockState::LISTENING ? (kLockRequestFlags | kLockFlagWaitForLock)
                                                        : kLockRequestFlags;
    acquires.push_back(std::move(packet));
  }
  std::vector<PyxLockSubscribeRequestPacket> subscribes;
  for (const auto& [channelKey, cache] : channels_) {
    PyxLockSubscribeRequestPacket packet;
    packet.channel = channelKey;
    packet.requestId = nextRequestId();
    packet.flags = kLockRequestFlags;
    subscribes.push_back(std::move(packet));
  }
  for (const auto& packet : acquires) {
    if (session_ != nullptr) session_->sendPacket(packet);
  }
  for (const auto& packet : subscribes) {
    if (session_ != nullptr) session_->sendPacket(packet);
  }
}

// Finishes the requests still open with the given code, so that the application gets a result for
// each of them.
void PyxLockManager::answerPending(int32_t code) {
  std::map<uint64_t, std::function<void(int32_t)>> answers;
  // The map is emptied before the answers run, because an application handler may start a request,
  // and track would change answers_ during the loop.
  answers.swap(answers_);
  for (auto& [requestId, answer] : answers) {
    if (!awaitsAnswer(requestId)) continue;
    // Stops the timeout first, so that the request cannot be reported a second time by its timeout
    // handler.
    tracker_.clearTimeout(requestId);
    answer(code);
  }
}

void PyxLockManager::onSessionStop(uint8_t& flags) {
  if (!locks_.empty()) {
    base::log(kLogInfo, "%s set lock release flag to release all locks on logout.",
              kLockManagerTag);
    // Sets the lowest bit for the caller and leaves the others as they are. This has to be read
    // from the table before it is cleared below.
    flags |= 1;
  }
  // Must come before the tables are cleared: the answer of an acquire looks up its record and
  // reports nothing without it, and awaitsAnswer finds queued acquires there.
  answerPending(kLockManagerErrNotLoggedIn);
  session_ = nullptr;
  locks_.clear();
  setInFlight_.clear();
  channels_.clear();
}

// Unpacks a packet by its uri and hands it to the matching handler. False for an unknown uri tells
// the caller that the packet was not handled here.
bool PyxLockManager::onPacket(::commons::unpacker& packet, uint16_t uri) {
  switch (uri) {
    case kUriGetLocksResponse:
      return unpackAndHandle<PyxGetLocksResponsePacket>(packet,
                                                 [this](auto& p) { onGetLocksResponse(p); });
    case kUriLockEvent:
      return unpackAndHandle<PyxLockEventPacket>(packet, [this](auto& p) { onLockEvent(p); });
    case kUriLockSetResponse:
      return unpackAndHandle<PyxLockSetResponsePacket>(packet, [this](auto& p) { onSetLockResponse(p); });
    case kUriLockRemoveResponse:
      return unpackAndHandle<PyxLockRemoveResponsePacket>(packet,
                                                   [this](auto& p) { onRemoveLockResponse(p); });
    case kUriLockAcquireResponse:
      return unpackAndHandle<PyxLockAcquireResponsePacket>(packet,
                                                    [this](auto& p) { onAcquireLockResponse(p); });
    case kUriLockReleaseResponse:
      return unpackAndHandle<PyxLockReleaseResponsePacket>(packet,
                                                    [this](auto& p) { onReleaseLockResponse(p); });
    case kUriLockSubscribeResponse:
      return unpackAndHandle<PyxLockSubscribeResponsePacket>(
          packet, [this](auto& p) { onSubscribeLocksResponse(p); });
    case kUriLockRevokeResponse:
      return unpackAndHandle<PyxLockRevokeResponsePacket>(packet,
                                                   [this](auto& p) { onRevokeLockResponse(p); });
    case kUriLockNotice:
      return unpackAndHandle<PyxLockNoticePacket>(packet, [this](auto& p) { onLockNotice(p); });
    default:
      return false;
  }
}

}  // namespace zorva::pyx
