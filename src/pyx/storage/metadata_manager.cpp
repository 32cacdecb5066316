/*
 * Carries metadata writes, reads and subscriptions to the service and hands their outcomes and
 * update events to the notifier. A write or read joins pendingRequests_, then goes to the tracker
 * with a send callback and a timeout callback; its reply enters through onPacket, is matched by
 * request id, mapped to a client code, notified and removed. Subscriptions take a similar path
 * through pendingSubscribes_ and fill two target caches, which decide what update events are
 * accepted and what onSessionStart subscribes again. Until onSessionStart sets session_, the send
 * callbacks and result handlers do nothing.
 */
#include "pyx/storage/metadata_manager.h"

#include <cinttypes>
#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "commons/clock.h"
#include "pyx/core/event_notifier.h"
#include "pyx/link/pyx_packet.h"
#include "pyx/core/names.h"
#include "pyx/core/request_tracker.h"
#include "pyx/lock/lock_manager.h"
#include "pyx/lock/lock_ports.h"
#include "pyx/storage/metadata_packets.h"

namespace zorva::pyx {
namespace {

using base::kLogInfo;
using base::kLogWarning;

constexpr const char* kMetadataTag = "[pyx-metadata]";

// Bits of the flags word in requests and events. The lowest bit doubles as the metadata type:
// onPacket masks it out and passes the resulting 0 or 1 on as the type, so the type constants have
// to keep matching it.
constexpr uint64_t kFlagChannel = 1;
constexpr uint64_t kFlagMajorRevision = 0x20000;
constexpr uint64_t kFlagTimestamp = 0x80000;
constexpr uint64_t kFlagAlways = 0x100000;
constexpr uint64_t kEventFlagDeleted = 1ull << 33;

// The client's own code for a request the service never answered.
constexpr uint32_t kCodeTimeout = 100;

constexpr int32_t kMetadataErrNotLoggedIn = -10002;
constexpr int32_t kErrSameRequest = -10017;
constexpr int32_t kErrLockNotHeld = -12008;
constexpr int32_t kErrNotSubscribed = -12015;
constexpr int32_t kErrTooManySubscriptions = -12017;

// Maps the service code of a write or read. Success is 0 alone, because onPacket has already
// turned the service's 1 into 0; an unchanged 1 would come out as -12001, like other codes without
// a case.
int32_t mapStorageServerError(uint32_t code) {
  switch (code) {
    case 0:
      return 0;
    case 3:
      return -12004;
    case 6:
      return -12014;
    case kCodeTimeout:
      return -12018;
    default:
      return -12001;
  }
}

// Subscribe answers get here with their code unchanged, so 1 is accepted as success in this
// switch. Code 6 has no case here and gives -12001.
int32_t mapSubscribeError(uint32_t code) {
  switch (code) {
    case 0:
    case 1:
      return 0;
    case 3:
      return -12004;
    case kCodeTimeout:
      return -12018;
    default:
      return -12001;
  }
}

// The default branch covers clear, so an unknown operation is also named metadataClear; a new
// operation needs its own case.
const char* operationName(int32_t operation) {
  switch (operation) {
    case kMetadataOpSet:
      return "metadataSet";
    case kMetadataOpUpdate:
      return "metadataUpdate";
    case kMetadataOpRemove:
      return "metadataRemove";
    case kMetadataOpGet:
      return "metadataGet";
    default:
      return "metadataClear";
  }
}

uint64_t baseFlags(int32_t metadataType) {
  return (metadataType == kPyxMetadataChannel ? kFlagChannel : 0) | kFlagAlways;
}

}  // namespace

// One write or read, kept from sending to result. The timeout callback carries just the id and the
// operation, so what the notification and the report need later, such as target, start time and
// flags, is stored here.
struct PyxMetadataManager::Request {
  int32_t operation = 0;
  int32_t metadataType = 0;
  int32_t channelType = 0;
  uint64_t requestId = 0;
  int64_t majorRevision = -1;
  int64_t createTime = 0;
  uint64_t flags = 0;
  uint64_t lockRevision = 0;
  std::string target;
  std::string author;
  std::string requestKey;
  std::string json;
  std::string lockName;
};

// User metadata keeps the plain name even if channelType is 2. The subscription caches compare
// target strings exactly, so subscribe, unsubscribe and isSubscribed have to be given the same
// form of a name.
std::string metadataTargetKey(const std::string& name, int32_t channelType, int32_t metadataType) {
  if (metadataType == kPyxMetadataChannel && channelType == 2) return makeChannelKey(name, 2);
  return name;
}

PyxMetadataManager::PyxMetadataManager(IPyxMetadataHost& host, PyxEventNotifier& notifier,
                                       PyxRequestTracker& tracker, PyxLockManager& locks)
    : host_(host), notifier_(notifier), tracker_(tracker), locks_(locks) {}

PyxMetadataManager::~PyxMetadataManager() = default;

// Hands both callbacks over to the tracker. The two settings are read for each request, so a
// changed value applies from the next one. The retry count is narrowed to eight bits and has to
// lie in 0 to 255; 256 would become 0.
void PyxMetadataManager::track(uint64_t requestId, std::function<void()> send,
                               std::function<void()> onTimeout) {
  const auto timeoutMs = static_cast<int32_t>(host_.readParamInt64("pyx.metadata.api_timeout"));
  const auto retries = static_cast<uint8_t>(host_.readParamInt64("pyx.metadata.api_max_retries"));
  tracker_.add(requestId, timeoutMs, retries, std::move(send), std::move(onTimeout));
}

// The lock test comes before anything is stored, so a refusal leaves no pending request and brings
// no later callback. Without a lock name the lock revision sent is 0.
int32_t PyxMetadataManager::sendModifyRequest(uint64_t requestId, const std::string& target,
                                              const std::string& json, const std::string& lockName,
                                              int32_t metadataType, int32_t channelType,
                                              int64_t majorRevision, int32_t operation,
                                              bool addTimestamp, bool addUserId) {
  int64_t lockRevision = 0;
  if (!lockName.empty() && !locks_.isLockAcquired(lockName, target, lockRevision)) {
    base::log(kLogWarning, "modify metadata with lock didn't own");
    return kErrLockNotHeld;
  }
  base::log(kLogInfo,
            "%s send operate metadata request, target: %s metadata type: %d operation type: %d "
            "metadata: %s",
            kMetadataTag, base::maskString(target).c_str(), metadataType, operation,
            metadataJsonForLog(json).c_str());
  auto request = std::make_shared<Request>();
  request->operation = operation;
  request->metadataType = metadataType;
  request->channelType = channelType;
  request->requestId = requestId;
  request->majorRevision = majorRevision;
  request->createTime = static_cast<int64_t>(commons::currentTimeMs());
  // Example: channel metadata with majorRevision 7 and addTimestamp gives 0x100001 | 0x20000 |
  // 0x80000 = 0x1A0001. Revision 0 is a real condition, hence the test for >= 0.
  request->flags = baseFlags(metadataType) | (majorRevision >= 0 ? kFlagMajorRevision : 0) |
                   (addTimestamp ? kFlagTimestamp : 0);
  request->lockRevision = static_cast<uint64_t>(lockRevision);
  request->target = target;
  if (addUserId) request->author = host_.localUserId();
  request->requestKey = joinNumbers(static_cast<int64_t>(requestId), host_.instanceId());
  request->json = json;
  request->lockName = lockName;
  sendMetadataRequest(request);
  return 0;
}

int32_t PyxMetadataManager::sendGetRequest(uint64_t requestId, const std::string& target,
                                           int32_t channelType, int32_t metadataType) {
  base::log(kLogInfo, "%s send get metadata request, target: %s metadata type: %d", kMetadataTag,
            base::maskString(target).c_str(), metadataType);
  auto request = std::make_shared<Request>();
  request->operation = kMetadataOpGet;
  request->metadataType = metadataType;
  request->channelType = channelType;
  request->requestId = requestId;
  request->createTime = static_cast<int64_t>(commons::currentTimeMs());
  request->flags = baseFlags(metadataType);
  request->target = target;
  request->requestKey = joinNumbers(static_cast<int64_t>(requestId), host_.instanceId());
  sendMetadataRequest(request);
  return 0;
}

// The packet is built once and shared with the send callback, so a repeated send carries the same
// fields, including the request key.
void PyxMetadataManager::sendMetadataRequest(const std::shared_ptr<Request>& request) {
  base::log(kLogInfo,
            "%s sendMetadataRequest, target: %s, operation: %d, flag: %" PRIu64 ", reqId: %" PRIu64,
            kMetadataTag, base::maskString(request->target).c_str(), request->operation,
            request->flags, request->requestId);
  // Stored before track(), because the result handlers look the request up here and drop a result
  // whose id they cannot find.
  pendingRequests_.push_back(request);
  std::shared_ptr<PyxPacket> packet;
  if (request->operation == kMetadataOpGet) {
    auto get = std::make_shared<PyxMetadataGetRequestPacket>();
    get->target = request->target;
    get->requestId = request->requestId;
    get->flags = request->flags;
    packet = get;
  } else {
    std::shared_ptr<PyxMetadataWriteBody> write;
    if (request->operation == kMetadataOpClear) {
      write = std::make_shared<PyxMetadataClearRequestPacket>();
    } else {
      write = std::make_shared<PyxMetadataModifyRequestPacket>();
    }
    write->target = request->target;
    write->author = request->author;
    write->json = request->json;
    write->lockName = request->lockName;
    write->requestKey = request->requestKey;
    write->requestId = request->requestId;
    write->flags = request->flags;
    write->majorRevision = request->majorRevision;
    write->lockRevision = request->lockRevision;
    packet = write;
  }
  const uint64_t id = request->requestId;
  const int32_t operation = request->operation;
  track(
      id,
      [this, packet] {
        if (session_ != nullptr) session_->sendPacket(*packet);
      },
      [this, id, operation] {
        base::log(kLogInfo,
                  "%s onSendMetadataRequestTimeout, request id: %" PRIu64 ", operation: %d",
                  kMetadataTag, id, operation);
        // A timeout goes through the same handlers as an answer, with code 100, which becomes
        // -12018. The request is looked up again by id, so one that has been removed meanwhile is
        // simply not found.
        if (operation == kMetadataOpGet) {
          handleGetResult(id, std::string(), kCodeTimeout, true);
        } else {
          handleModifyResult(id, kCodeTimeout, true);
        }
      });
}

// Returns a shared pointer, so the caller's copy keeps the Request alive even if its list entry is
// erased during a callback. Null when the id is unknown.
std::shared_ptr<PyxMetadataManager::Request> PyxMetadataManager::findPending(
    uint64_t requestId) const {
  for (const auto& request : pendingRequests_) {
    if (request->requestId == requestId) return request;
  }
  return nullptr;
}

void PyxMetadataManager::removePending(uint64_t requestId) {
  for (auto it = pendingRequests_.begin(); it != pendingRequests_.end(); ++it) {
    if ((*it)->requestId == requestId) {
      pendingRequests_.erase(it);
      return;
    }
  }
}

void PyxMetadataManager::reportOperation(const Request& request, int64_t revision) {
  PyxStorageOperationReport report;
  report.target = request.target;
  report.startTime = request.createTime;
  report.endTime = static_cast<int64_t>(commons::currentTimeMs());
  if (request.operation != kMetadataOpGet) report.lockName = request.lockName;
  // Keeps the low 32 bits: 5 stays 5, -1 stays -1, and the INT64_MIN that parseMetadataJson gives
  // for a document without a revision becomes 0.
  report.revision = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(revision)));
  report.requestKey = request.requestKey;
  report.flags = request.flags;
  report.operation = operationName(request.operation);
  host_.onStorageOperationReport(report);
}

// Finishes a write for both the answer and the timeout. A result without a matching request is
// dropped, so a second answer with the same id has no effect. Notification and report come before
// the removal from the list.
void PyxMetadataManager::handleModifyResult(uint64_t requestId, uint32_t code, bool timedOut) {
  base::log(kLogInfo,
            "%s handleModifyMetadataResult, request id: %" PRIu64 ", server error code: %d",
            kMetadataTag, requestId, static_cast<int>(code));
  if (session_ == nullptr) return;
  const auto request = findPending(requestId);
  if (request == nullptr) return;
  // An answer from the network counts only while the tracker still holds its id; the timeout path
  // skips this test, as the tracker itself started it.
  if (!timedOut && !tracker_.isPending(requestId)) return;
  const int32_t errorCode = mapStorageServerError(code);
  notifier_.onModifyMetadataResult(requestId, request->target, request->metadataType,
                                   request->operation, errorCode);
  reportOperation(*request, request->majorRevision);
  tracker_.clearTimeout(requestId);
  removePending(requestId);
}

// The document is parsed even when the code is an error. On timeout it is empty, so the record has
// no entries and majorRevision INT64_MIN; the error code, not the record, tells whether the read
// worked.
void PyxMetadataManager::handleGetResult(uint64_t requestId, const std::string& json, uint32_t code,
                                         bool timedOut) {
  if (session_ == nullptr) return;
  const auto request = findPending(requestId);
  if (request == nullptr) return;
  if (!timedOut && !tracker_.isPending(requestId)) return;
  base::log(kLogInfo,
            "%s handleGetMetadataResult, request id: %" PRIu64
            ", server error code: %d, metadata: %s",
            kMetadataTag, requestId, static_cast<int>(code), metadataJsonForLog(json).c_str());
  const int32_t errorCode = mapStorageServerError(code);
  PyxMetadataRecord record;
  record.target = request->target;
  record.metadataType = request->metadataType;
  const int64_t major = parseMetadataJson(json, record);
  record.majorRevision = major;
  notifier_.onGetMetadataResult(requestId, record, errorCode);
  reportOperation(*request, major);
  tracker_.clearTimeout(requestId);
  removePending(requestId);
}

// A subscribe still waiting for its answer does not count yet. Types other than user and channel
// give false.
bool PyxMetadataManager::isSubscribed(const std::string& target, int32_t metadataType) const {
  if (metadataType == kPyxMetadataUser) return userSubscribeCache_.count(target) != 0;
  if (metadataType == kPyxMetadataChannel) return channelSubscribeCache_.count(target) != 0;
  return false;
}

// Id 0 marks an untracked request: it skips the duplicate and limit tests, has no timeout and
// brings no result callback. With another id the request goes through track() and ends in
// handleSubscribeResult. At the limit, 49 cached user targets let a subscribe pass and 50 do not.
int32_t PyxMetadataManager::sendSubscribeRequest(const PyxMetadataSubscribeRequest& request) {
  const bool subscribed = isSubscribed(request.target, request.metadataType);
  if (!request.subscribe && !subscribed) {
    base::log(kLogInfo, "%s unsubscribe failed, because not have subscribed target %s",
              kMetadataTag, base::maskString(request.target).c_str());
    return kErrNotSubscribed;
  }
  if (request.subscribe && request.requestId != 0 && subscribed) {
    base::log(kLogInfo, "%s already subscribed target %s", kMetadataTag,
              base::maskString(request.target).c_str());
    return kErrSameRequest;
  }
  if (request.subscribe && request.requestId != 0 &&
      userSubscribeCache_.size() >= kMaxUserMetadataSubscriptions) {
    return kErrTooManySubscriptions;
  }
  const char* kind = request.subscribe ? "subscribe" : "unsubscribe";
  base::log(kLogInfo, "%s send %s metadata request, target: %s metadata type: %d", kMetadataTag,
            kind, base::maskString(request.target).c_str(), request.metadataType);
  // Stored before sending, because an unsubscribe finishes inside its own send callback, where
  // handleSubscribeResult looks for this entry.
  pendingSubscribes_[request.requestId] = request;
  std::function<void()> send;
  if (request.subscribe) {
    auto packet = std::make_shared<PyxMetadataSubscribeRequestPacket>();
    packet->target = request.target;
    packet->requestId = request.requestId;
    packet->flags = baseFlags(request.metadataType);
    send = [this, packet] {
      if (session_ != nullptr) session_->sendPacket(*packet);
    };
  } else {
    auto packet = std::make_shared<PyxMetadataUnsubscribeRequestPacket>();
    packet->target = request.target;
    packet->requestId = request.requestId;
    packet->flags = baseFlags(request.metadataType);
    const SubscribeResult done{request.requestId, request.target, request.metadataType, false, 0};
    send = [this, packet, done] {
      if (session_ != nullptr) session_->sendPacket(*packet);
      // The service does not answer an unsubscribe: it is complete once sent.
      handleSubscribeResult(done);
    };
  }
  if (request.requestId != 0) {
    const uint64_t id = request.requestId;
    track(id, std::move(send), [this, id] {
      // Code 100 makes updateSubscribeCache return before it uses the target, so the empty target
      // leaves both caches as they were.
      handleSubscribeResult(SubscribeResult{id, std::string(), 0, false, kCodeTimeout});
    });
  } else {
    send();
  }
  return 0;
}

// Common end of a subscribe answer, a sent unsubscribe and a timeout. The cache changes before the
// notification, so isSubscribed already gives the new state when the callback runs. A result
// without a pending entry stops after the cache update.
void PyxMetadataManager::handleSubscribeResult(const SubscribeResult& result) {
  if (session_ == nullptr) return;
  const char* kind = result.subscribe ? "subscribe" : "unsubscribe";
  base::log(kLogInfo,
            "%s receive %s result, target: %s, type %d, reqid: %" PRIu64 " server error code: %d",
            kMetadataTag, kind, base::maskString(result.target).c_str(), result.metadataType,
            result.requestId, static_cast<int>(result.code));
  updateSubscribeCache(result);
  if (result.requestId == 0) return;
  auto pending = pendingSubscribes_.find(result.requestId);
  if (pending == pendingSubscribes_.end()) return;
  host_.onStorageSubscribeReport(PyxStorageSubscribeReport{static_cast<int32_t>(result.code),
                                                           result.requestId, result.target, kind,
                                                           result.metadataType});
  if (result.metadataType != kPyxMetadataChannel) {
    pending->second.errorCode = mapSubscribeError(result.code);
    notifier_.onSubscribeUserMetadataResult(pending->second);
  }
  pendingSubscribes_.erase(pending);
  tracker_.clearTimeout(result.requestId);
}

// Changes the cache on code 0 alone. An unsubscribe also drops the target's ordering state, so
// after a new subscription the first update is again delivered with event type 1, whatever its
// revision.
void PyxMetadataManager::updateSubscribeCache(const SubscribeResult& result) {
  if (result.code != 0) return;
  const bool channel = result.metadataType == kPyxMetadataChannel;
  auto& cache = channel ? channelSubscribeCache_ : userSubscribeCache_;
  if (result.subscribe) {
    cache.insert(result.target);
    base::log(kLogInfo,
              "%s add target: %s into subscribe cache, metadata type: %d, current subscribed "
              "target count: %zu",
              kMetadataTag, base::maskString(result.target).c_str(), result.metadataType,
              cache.size());
    return;
  }
  if (cache.erase(result.target) != 0) {
    base::log(kLogInfo, "%s remove target: %s from subscribe cache, metadata type: %d",
              kMetadataTag, base::maskString(result.target).c_str(), result.metadataType);
  }
  (channel ? channelTargetStates_ : userTargetStates_).erase(result.target);
}

// Orders one target's updates by major revision. The first is delivered with type 1 and makes its
// link the followed one; later ones need a higher revision than the last delivered and go out with
// type 3. A document without a revision parses to INT64_MIN, so it passes only as the first
// update. Deletions take the same tests.
void PyxMetadataManager::handleMetadataUpdated(const std::string& target, int32_t metadataType,
                                               const std::string& json, bool deleted) {
  if (!isSubscribed(target, metadataType)) {
    base::log(kLogWarning, "%s receive unsubscribed target(%s) type %d update event notify",
              kMetadataTag, base::maskString(target).c_str(), metadataType);
    return;
  }
  int32_t eventType = 3;
  PyxMetadataRecord record;
  record.target = target;
  record.metadataType = metadataType;
  const int64_t major = parseMetadataJson(json, record);
  record.majorRevision = major;
  record.deleted = deleted;
  if (major == 0) base::log(kLogInfo, "%s receive null metadata", kMetadataTag);
  auto& states = metadataType == kPyxMetadataChannel ? channelTargetStates_ : userTargetStates_;
  std::vector<PyxMetadataRecord> deliver;
  auto it = states.find(target);
  if (it == states.end()) {
    eventType = 1;
    TargetState state;
    state.linkIndex = linkIndex_;
    state.lastMajorRevision = major;
    states.emplace(target, std::move(state));
    deliver.push_back(std::move(record));
  } else if (it->second.linkIndex == linkIndex_) {
    if (major <= it->second.lastMajorRevision) return;
    it->second.lastMajorRevision = major;
    deliver.push_back(std::move(record));
  } else {
    TargetState& state = it->second;
    if (major <= state.lastMajorRevision) return;
    // Updates from another link wait until two have gathered. Example: link 0 is followed and
    // stands at 5; link 1 brings 6, which is buffered, then 7, and both go out with link 1 now
    // followed. If link 0 delivers 6 in between, the 7 still completes the pair, but the buffered
    // 6 is skipped and 7 alone goes out.
    state.buffer.emplace_back(major, std::move(record));
    if (state.buffer.size() < 2) return;
    for (auto& [revision, buffered] : state.buffer) {
      // Tested again because lastMajorRevision can move after a record is buffered and moves
      // within this loop: of 8 followed by 7, the 7 is dropped.
      if (revision <= state.lastMajorRevision) continue;
      state.lastMajorRevision = revision;
      state.linkIndex = linkIndex_;
      deliver.push_back(std::move(buffered));
    }
    state.buffer.clear();
  }
  // Delivery comes last and works on local records, so a callback that unsubscribes the target and
  // erases its state does not disturb the loop.
  for (const PyxMetadataRecord& r : deliver) {
    base::log(kLogInfo, "%s handleMetadataUpdated, major_rev: %" PRId64, kMetadataTag,
              r.majorRevision);
    notifier_.onStorageEvent(eventType, r, host_.getServerTime());
  }
}

// The packets use request id 0, so they have no timeout, and an answer stops in
// handleSubscribeResult after the cache update. Ordering states are kept, so revisions seen before
// a reconnection still filter the updates after it.
void PyxMetadataManager::onSessionStart(IPyxPacketSender* session) {
  session_ = session;
  std::vector<PyxMetadataSubscribeRequestPacket> packets;
  for (int32_t type : {kPyxMetadataUser, kPyxMetadataChannel}) {
    for (const std::string& key :
         type == kPyxMetadataUser ? userSubscribeCache_ : channelSubscribeCache_) {
      PyxMetadataSubscribeRequestPacket packet;
      packet.target = key;
      packet.requestId = 0;
      packet.flags = baseFlags(type);
      packets.push_back(std::move(packet));
    }
  }
  for (const auto& packet : packets) {
    if (session_ != nullptr) session_->sendPacket(packet);
  }
}

void PyxMetadataManager::answerPending(int32_t code) {
  std::list<std::shared_ptr<Request>> requests;
  // The swap empties the member list before the first callback, so a request sent from a callback
  // does not join the list being walked.
  requests.swap(pendingRequests_);
  for (const auto& request : requests) {
    if (!tracker_.isPending(request->requestId)) continue;
    tracker_.clearTimeout(request->requestId);
    if (request->operation == kMetadataOpGet) {
      PyxMetadataRecord record;
      record.target = request->target;
      record.metadataType = request->metadataType;
      record.majorRevision = 0;
      notifier_.onGetMetadataResult(request->requestId, record, code);
    } else {
      notifier_.onModifyMetadataResult(request->requestId, request->target, request->metadataType,
                                       request->operation, code);
    }
  }
  for (auto it = pendingSubscribes_.begin(); it != pendingSubscribes_.end();) {
    const uint64_t requestId = it->first;
    if (requestId == 0 || !tracker_.isPending(requestId)) {
      ++it;
      continue;
    }
    tracker_.clearTimeout(requestId);
    PyxMetadataSubscribeRequest pending = it->second;
    it = pendingSubscribes_.erase(it);
    pending.errorCode = code;
    // The notifier delivers user subscriptions only, as for every result.
    notifier_.onSubscribeUserMetadataResult(pending);
  }
}

void PyxMetadataManager::onSessionStop() {
  // Comes before the clears below, which would otherwise drop the pending requests without a
  // result for the application.
  answerPending(kMetadataErrNotLoggedIn);
  session_ = nullptr;
  pendingSubscribes_.clear();
  userSubscribeCache_.clear();
  channelSubscribeCache_.clear();
  pendingRequests_.clear();
  channelTargetStates_.clear();
  userTargetStates_.clear();
}

bool PyxMetadataManager::onPacket(::commons::unpacker& packet, uint16_t uri, int linkIndex) {
  // Cut to 16 bits, so the value lies in 0 to 65535 and cannot equal the -1 used outside a
  // dispatch; a linkIndex of -1 becomes 65535.
  linkIndex_ = static_cast<int32_t>(static_cast<uint16_t>(linkIndex));
  bool taken = false;
  switch (uri) {
    case kUriMetadataModifyResponse:
      taken = unpackAndHandle<PyxMetadataModifyResponsePacket>(packet, [this](auto& p) {
        base::log(kLogInfo, "%s on modify metadata response", kMetadataTag);
        // Code 1 also means success for writes and reads; it becomes 0 here because
        // mapStorageServerError accepts 0 alone.
        handleModifyResult(p.requestId, p.code == 1 ? 0 : p.code, false);
      });
      break;
    case kUriMetadataGetResponse:
      taken = unpackAndHandle<PyxMetadataGetResponsePacket>(packet, [this](auto& p) {
        base::log(kLogInfo, "%s on get metadata response, target: %s request id: %" PRIu64,
                  kMetadataTag, base::maskString(p.target).c_str(), p.requestId);
        handleGetResult(p.requestId, p.json, p.code == 1 ? 0 : p.code, false);
      });
      break;
    case kUriMetadataSubscribeResponse:
      taken = unpackAndHandle<PyxMetadataSubscribeResponsePacket>(packet, [this](auto& p) {
        handleSubscribeResult(SubscribeResult{
            p.requestId, p.target, static_cast<int32_t>(p.flags & kFlagChannel), true, p.code});
      });
      break;
    case kUriMetadataEvent:
      taken = unpackAndHandle<PyxMetadataEventPacket>(packet, [this](auto& p) {
        // Tested here because handleMetadataUpdated does not look at session_ itself, unlike the
        // result handlers.
        if (session_ == nullptr) return;
        handleMetadataUpdated(p.target, static_cast<int32_t>(p.flags & kFlagChannel), p.json,
                              (p.flags & kEventFlagDeleted) != 0);
      });
      break;
    default:
      taken = false;
      break;
  }
  linkIndex_ = -1;
  return taken;
}

}  // namespace zorva::pyx
