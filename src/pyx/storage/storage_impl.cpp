/*
 * Checks metadata calls locally and hands the accepted ones to the metadata manager on the main
 * queue. The public calls with a requestId parameter first take a new id, then run one of the
 * shared workers for modify, get or subscribe, and pass its code to the matching failure method.
 * That method does nothing for 0 and otherwise posts a result event carrying the same id. The two
 * channel subscription calls return the code to their caller instead. The workers ask the rate
 * limiter only after their own argument checks, so a malformed call is refused before the limiter
 * counts it.
 */
#include "pyx/storage/storage_impl.h"

#include <cinttypes>
#include <cstring>
#include <set>
#include <string_view>

#include "base/log/log.h"
#include "commons/clock.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/storage/metadata_manager.h"
#include "pyx/storage/metadata_packets.h"
#include "pyx/storage/metadata_record.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

using base::kLogError;

constexpr const char* kStorageTag = "[pyx-storage]";
// Passed as the channel type of user metadata. It lies outside the 1 and 2 accepted for channel
// metadata, and the workers test the channel type only for channels.
constexpr int32_t kUserChannelType = 3;

// Codes this class returns by itself before the manager is called. They are all negative, and 0
// means that a check passed.
constexpr int32_t kErrNotInitialized = -10001;
constexpr int32_t kStorageErrNotLoggedIn = -10002;
constexpr int32_t kErrInvalidUserId = -10006;
constexpr int32_t kErrInvalidChannelName = -10008;
constexpr int32_t kStorageErrInvalidChannelType = -10019;
constexpr int32_t kStorageErrRateLimited = -10021;
constexpr int32_t kErrTooManyItems = -12002;
constexpr int32_t kErrNoItems = -12003;
constexpr int32_t kErrBadRevision = -12005;
constexpr int32_t kErrDocumentTooLong = -12006;
constexpr int32_t kErrBadLockName = -12007;
constexpr int32_t kErrBadKey = -12009;
constexpr int32_t kErrNullValue = -12010;
constexpr int32_t kErrKeyTooLong = -12011;
constexpr int32_t kErrValueTooLong = -12012;
constexpr int32_t kErrDuplicateKey = -12013;
constexpr int32_t kErrStorageOff = -12019;

// Building a std::string from a null pointer is undefined, so optional or unchecked C strings pass
// through here first.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Each key is limited on its own. Without a limiter instance every call is allowed.
bool storageRateAllows(const char* key) {
  auto limiter = PyxQpsLimiter::instance();
  return !limiter || limiter->tryAcquire(key);
}

// The same bad name is reported as -10008 for channel metadata and as -10006 for user metadata.
int32_t invalidName(int32_t metadataType) {
  return metadataType == kPyxMetadataChannel ? kErrInvalidChannelName : kErrInvalidUserId;
}

}  // namespace

// The manager may be null, in which case checkState() refuses every call. The host and notifier
// are held by reference and must outlive this object. The id of ref_ goes with each task put on
// the main queue.
PyxStorageImpl::PyxStorageImpl(IPyxStorageHost& host, PyxMetadataManager* manager,
                               PyxEventNotifier& notifier)
    : host_(host), manager_(manager), notifier_(notifier), ref_(new base::XpalRefObject()) {}

PyxStorageImpl::~PyxStorageImpl() = default;

// Every worker runs this first, because the later steps use manager_ without testing it again. The
// result is 0 when the call may go on, which suits the "if (code) return code" form of the
// callers.
int32_t PyxStorageImpl::checkState() const {
  if (manager_ == nullptr) return kErrNotInitialized;
  if (!host_.isLoggedIn()) return kStorageErrNotLoggedIn;
  return 0;
}

// Checks the items in order, and the first fault found decides the code. The limit applies here to
// each value alone; modifyMetadata() compares the finished document with the same limit
// afterwards.
int32_t PyxStorageImpl::validateMetadata(const PyxMetadata& metadata, int32_t operation,
                                         int64_t limit) const {
  // The count is tested before the pointer, so a null item array with too large a count gives
  // kErrTooManyItems and not kErrNoItems.
  if (metadata.itemCount > kMaxItems) {
    base::log(kLogError, "%s invalid metadata item numbers %d", kStorageTag,
              static_cast<int>(metadata.itemCount));
    return kErrTooManyItems;
  }
  const bool none = metadata.items == nullptr || metadata.itemCount == 0;
  if (none) {
    // A set or update must name at least one item. A remove without items is valid, and
    // modifyMetadata() turns it into a clear.
    if (operation == kMetadataOpSet || operation == kMetadataOpUpdate) {
      base::log(kLogError, "%s metadata item is null", kStorageTag);
      return kErrNoItems;
    }
    return 0;
  }
  // The views point into the caller's key strings and copy nothing, so the set must not outlive
  // this call.
  std::set<std::string_view> keys;
  for (size_t i = 0; i < metadata.itemCount; ++i) {
    const PyxMetadataItem& item = metadata.items[i];
    if (item.key == nullptr) {
      base::log(kLogError, "%s metadataItem key is null", kStorageTag);
      return kErrBadKey;
    }
    // This holds for a remove too, although its document carries null in place of the value.
    if (item.value == nullptr) {
      base::log(kLogError, "%s metadataItem value is null", kStorageTag);
      return kErrNullValue;
    }
    const std::string_view key(item.key);
    if (key.size() > kMaxKeyLength) {
      base::log(kLogError, "%s invalid metadataItem key", kStorageTag);
      return kErrKeyTooLong;
    }
    // Names starting with an underscore are kept for the document's own "_rev" and "_rev_<key>"
    // members, which a user key could otherwise collide with. The empty test comes first because
    // key[0] must not be read from an empty view.
    if (key.empty() || key[0] == '_') {
      base::log(kLogError, "%s invalid metadataItem key content", kStorageTag);
      return kErrBadKey;
    }
    // The length is cast to a signed type so that the comparison with the signed limit stays
    // signed. A value exactly at the limit passes here but fails later as a document: with a limit
    // of 10, key "a" and a 10-byte value, {"a":"..."} takes 18 bytes.
    if (static_cast<int64_t>(std::strlen(item.value)) > limit) {
      base::log(kLogError, "%s invalid metadataItem value", kStorageTag);
      return kErrValueTooLong;
    }
    // The document builder keeps only the first value of a repeated name, so a duplicate let
    // through would silently lose data.
    if (!keys.insert(key).second) {
      base::log(kLogError, "%s duplicate metadataItem key %s", kStorageTag, item.key);
      return kErrDuplicateKey;
    }
    // A revision of -1 or above 0 is accepted for every operation, and 0 only for a set. So 0
    // passes in a set but gives kErrBadRevision in an update or remove, and -2 fails in all of
    // them.
    if (item.revision <= -2 || (item.revision == 0 && operation != kMetadataOpSet)) {
      base::log(kLogError, "%s invalid revision", kStorageTag);
      return kErrBadRevision;
    }
  }
  return 0;
}

// Returns a local error code, or else what the manager returned for the request. The checks run
// from cheap to costly: state, name and revision, then the items, then the built document, and
// last the rate limiter.
int32_t PyxStorageImpl::modifyMetadata(const char* name, int32_t channelType, int32_t operation,
                                       int32_t metadataType, const PyxMetadata& metadata,
                                       const PyxMetadataOptions& options, const char* lockName,
                                       uint64_t requestId) {
  if (const int32_t code = checkState()) return code;
  if (!host_.isStorageEnabled()) return kErrStorageOff;
  if (!isValidName(name, kMaxNameLength)) {
    base::log(kLogError, "%s modify metadata with invalid user id or channel name", kStorageTag);
    return invalidName(metadataType);
  }
  if (metadataType == kPyxMetadataChannel && channelType != 1 && channelType != 2) {
    return kStorageErrInvalidChannelType;
  }
  // The major revision follows the rule of the item revisions: -1 names none, and 0 is accepted
  // only for a set. The test runs while the operation is still a remove, so a remove of everything
  // with major revision 0 is refused as well.
  if (metadata.majorRevision <= -2 ||
      (metadata.majorRevision == 0 &&
       (operation == kMetadataOpUpdate || operation == kMetadataOpRemove))) {
    base::log(kLogError, "%s invalid revision: %" PRId64, kStorageTag, metadata.majorRevision);
    return kErrBadRevision;
  }
  const int64_t limit = host_.metadataLengthLimit();
  if (const int32_t code = validateMetadata(metadata, operation, limit)) return code;
  // Only this local copy of the operation changes. The manager is told of a clear, while a failure
  // is still reported by the public method as a remove.
  if (operation == kMetadataOpRemove && (metadata.items == nullptr || metadata.itemCount == 0)) {
    operation = kMetadataOpClear;
  }
  // The member names, quotes and revision members count toward the limit too, so values that each
  // passed can still add up to a document that is too long.
  const std::string json = buildMetadataJson(metadata, operation);
  if (static_cast<int64_t>(json.size()) > limit) return kErrDocumentTooLong;
  // Locks apply to channel metadata only; a user write goes out with an empty lock name whatever
  // was passed. A null lock name becomes empty, which means that no lock is needed.
  const std::string lock = metadataType == kPyxMetadataChannel ? orEmpty(lockName) : "";
  if (metadataType == kPyxMetadataChannel) {
    if (!lock.empty() && !isValidName(lock.c_str(), kMaxNameLength)) return kErrBadLockName;
    // Channel and user writes use separate limiter keys, so neither uses up the other's allowance.
    if (!storageRateAllows("pyx.qps.channel_meta_modify")) return kStorageErrRateLimited;
  } else if (!storageRateAllows("pyx.qps.user_meta_modify")) {
    return kStorageErrRateLimited;
  }
  const std::string target = metadataTargetKey(name, channelType, metadataType);
  const int64_t major = metadata.majorRevision;
  base::XpalAres ares;
  bool ran = false;
  // The lambda captures locals by reference, so it must finish before this function returns; do
  // not replace this with a plain queued task.
  const int code = base::invokeOnMainQueue(
      [&](xpal_ref_t) -> int {
        ran = true;
        return manager_->sendModifyRequest(requestId, target, json, lock, metadataType, channelType,
                                           major, operation, options.addTimestamp,
                                           options.addUserId);
      },
      "modifyMetadata", ref_.get(), ares.id());
  // If the lambda did not run, the code is not the manager's answer. The result is then 0, and no
  // failure event is posted.
  return ran ? code : 0;
}

// Unlike a modify, this only queues the request and does not wait. A result of 0 means that the
// task was queued, not that the manager has sent it.
int32_t PyxStorageImpl::getMetadata(const char* name, int32_t channelType, int32_t metadataType,
                                    uint64_t requestId) {
  if (const int32_t code = checkState()) return code;
  if (!host_.isStorageEnabled()) return kErrStorageOff;
  if (!isValidName(name, kMaxNameLength)) {
    base::log(kLogError, "%s get metadata with invalid user id or channel name", kStorageTag);
    return invalidName(metadataType);
  }
  if (metadataType == kPyxMetadataChannel && channelType != 1 && channelType != 2) {
    return kStorageErrInvalidChannelType;
  }
  if (!storageRateAllows(metadataType == kPyxMetadataChannel ? "pyx.qps.channel_meta_get"
                                                      : "pyx.qps.user_meta_get")) {
    return kStorageErrRateLimited;
  }
  const std::string target = metadataTargetKey(name, channelType, metadataType);
  // The task captures this copied pointer and its own copies of the arguments, so it does not
  // reach through the storage object when it runs later.
  PyxMetadataManager* manager = manager_;
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "getMetadata",
                   [manager, requestId, target, channelType, metadataType](uint64_t, void* robj) {
                     // A free-only call exists just to release the task, so the manager must not
                     // be touched in it.
                     if (base::isFreeOnly(robj)) return;
                     manager->sendGetRequest(requestId, target, channelType, metadataType);
                   });
  return 0;
}

// Runs the manager's send on the main queue and returns its code, as modifyMetadata() does. One
// worker serves both directions, with the flag telling subscribe from unsubscribe.
int32_t PyxStorageImpl::subscribeMetadata(const char* name, int32_t channelType,
                                          int32_t metadataType, bool subscribe,
                                          uint64_t requestId) {
  if (const int32_t code = checkState()) return code;
  // User subscriptions need a second switch besides the general one, and this covers unsubscribing
  // as well.
  if (!host_.isStorageEnabled() ||
      (metadataType == kPyxMetadataUser && !host_.isStorageUserSubscribeEnabled())) {
    return kErrStorageOff;
  }
  if (!isValidName(name, kMaxNameLength)) {
    base::log(kLogError, "%s subscribe metadata with invalid user id or channel name", kStorageTag);
    return invalidName(metadataType);
  }
  // Only new user subscriptions are limited. The limiter is the last operand, so unsubscribing and
  // channel subscriptions neither ask it nor use its allowance.
  if (subscribe && metadataType == kPyxMetadataUser && !storageRateAllows("pyx.qps.user_meta_subscribe")) {
    return kStorageErrRateLimited;
  }
  PyxMetadataSubscribeRequest request;
  request.requestId = requestId;
  request.target = metadataTargetKey(name, channelType, metadataType);
  request.metadataType = metadataType;
  request.subscribe = subscribe;
  request.timestamp = commons::currentTimeMs();
  base::XpalAres ares;
  bool ran = false;
  const int code = base::invokeOnMainQueue(
      [&](xpal_ref_t) -> int {
        ran = true;
        return manager_->sendSubscribeRequest(request);
      },
      "subscribeMetadata", ref_.get(), ares.id());
  return ran ? code : 0;
}

// Called after every modify, whatever its result. The event is posted, so the notifier is called
// on the main queue whichever thread made the request.
void PyxStorageImpl::onModifyMetadataFailed(const char* name, int32_t channelType,
                                            int32_t operation, int32_t metadataType,
                                            uint64_t requestId, int32_t code) {
  if (code == 0) return;
  // The name may be the very argument that was refused, so it can be null here.
  const std::string target = metadataTargetKey(orEmpty(name), channelType, metadataType);
  // Taken as a local so that the copying capture below holds a plain pointer; naming notifier_ in
  // the lambda would capture this.
  PyxEventNotifier* notifier = &notifier_;
  base::runOnQueue(
      xpal_mpq_main(), ref_->refId(), "onModifyMetadataFailed", [=](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        notifier->onModifyMetadataResult(requestId, target, metadataType, operation, code);
      });
}

// The event carries a record with only the target and type filled in: no entries and major
// revision 0. Readers must look at the code before the contents.
void PyxStorageImpl::onGetMetadataFailed(const char* name, int32_t channelType,
                                         int32_t metadataType, uint64_t requestId, int32_t code) {
  if (code == 0) return;
  PyxMetadataRecord record;
  record.target = metadataTargetKey(orEmpty(name), channelType, metadataType);
  record.metadataType = metadataType;
  PyxEventNotifier* notifier = &notifier_;
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "onGetMetadataFailed",
                   [=](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     notifier->onGetMetadataResult(requestId, record, code);
                   });
}

// Serves user subscriptions only; the channel ones return their code directly. The target is the
// user id as given, or empty for null, and the code travels inside the result as errorCode.
void PyxStorageImpl::onSubscribeUserMetaFailed(const char* userId, bool subscribe,
                                               uint64_t requestId, int32_t code) {
  if (code == 0) return;
  PyxMetadataSubscribeRequest result;
  result.requestId = requestId;
  result.target = orEmpty(userId);
  result.metadataType = kPyxMetadataUser;
  result.subscribe = subscribe;
  result.errorCode = code;
  PyxEventNotifier* notifier = &notifier_;
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "onSubscribeUserMetaFailed",
                   [=](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     notifier->onSubscribeUserMetadataResult(result);
                   });
}

// ---- IPyxStorage ----

void PyxStorageImpl::setChannelMetadata(const char* channelName, int32_t channelType,
                                        const PyxMetadata& metadata,
                                        const PyxMetadataOptions& options, const char* lockName,
                                        uint64_t& requestId) {
  // The id is assigned before any check can fail, so the failure event always has one that the
  // caller can match.
  requestId = nextRequestId();
  const int32_t code = modifyMetadata(channelName, channelType, kMetadataOpSet, kPyxMetadataChannel,
                                      metadata, options, lockName, requestId);
  onModifyMetadataFailed(channelName, channelType, kMetadataOpSet, kPyxMetadataChannel, requestId,
                         code);
}

void PyxStorageImpl::updateChannelMetadata(const char* channelName, int32_t channelType,
                                           const PyxMetadata& metadata,
                                           const PyxMetadataOptions& options, const char* lockName,
                                           uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code = modifyMetadata(channelName, channelType, kMetadataOpUpdate,
                                      kPyxMetadataChannel, metadata, options, lockName, requestId);
  onModifyMetadataFailed(channelName, channelType, kMetadataOpUpdate, kPyxMetadataChannel,
                         requestId, code);
}

// Without items this clears the whole document instead of removing single keys, so callers must
// not pass an empty list to mean "nothing to do".
void PyxStorageImpl::removeChannelMetadata(const char* channelName, int32_t channelType,
                                           const PyxMetadata& metadata,
                                           const PyxMetadataOptions& options, const char* lockName,
                                           uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code = modifyMetadata(channelName, channelType, kMetadataOpRemove,
                                      kPyxMetadataChannel, metadata, options, lockName, requestId);
  onModifyMetadataFailed(channelName, channelType, kMetadataOpRemove, kPyxMetadataChannel,
                         requestId, code);
}

void PyxStorageImpl::getChannelMetadata(const char* channelName, int32_t channelType,
                                        uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code = getMetadata(channelName, channelType, kPyxMetadataChannel, requestId);
  onGetMetadataFailed(channelName, channelType, kPyxMetadataChannel, requestId, code);
}

// The user variants fix the channel type and pass no lock name, then share the path of the channel
// calls.
void PyxStorageImpl::setUserMetadata(const char* userId, const PyxMetadata& metadata,
                                     const PyxMetadataOptions& options, uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code = modifyMetadata(userId, kUserChannelType, kMetadataOpSet, kPyxMetadataUser,
                                      metadata, options, nullptr, requestId);
  onModifyMetadataFailed(userId, kUserChannelType, kMetadataOpSet, kPyxMetadataUser, requestId,
                         code);
}

void PyxStorageImpl::updateUserMetadata(const char* userId, const PyxMetadata& metadata,
                                        const PyxMetadataOptions& options, uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code = modifyMetadata(userId, kUserChannelType, kMetadataOpUpdate, kPyxMetadataUser,
                                      metadata, options, nullptr, requestId);
  onModifyMetadataFailed(userId, kUserChannelType, kMetadataOpUpdate, kPyxMetadataUser, requestId,
                         code);
}

// As with channels, an empty item list asks for all of the user's metadata to be cleared.
void PyxStorageImpl::removeUserMetadata(const char* userId, const PyxMetadata& metadata,
                                        const PyxMetadataOptions& options, uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code = modifyMetadata(userId, kUserChannelType, kMetadataOpRemove, kPyxMetadataUser,
                                      metadata, options, nullptr, requestId);
  onModifyMetadataFailed(userId, kUserChannelType, kMetadataOpRemove, kPyxMetadataUser, requestId,
                         code);
}

void PyxStorageImpl::getUserMetadata(const char* userId, uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code = getMetadata(userId, kUserChannelType, kPyxMetadataUser, requestId);
  onGetMetadataFailed(userId, kUserChannelType, kPyxMetadataUser, requestId, code);
}

void PyxStorageImpl::subscribeUserMetadata(const char* userId, uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code =
      subscribeMetadata(userId, kUserChannelType, kPyxMetadataUser, true, requestId);
  onSubscribeUserMetaFailed(userId, true, requestId, code);
}

void PyxStorageImpl::unsubscribeUserMetadata(const char* userId, uint64_t& requestId) {
  requestId = nextRequestId();
  const int32_t code =
      subscribeMetadata(userId, kUserChannelType, kPyxMetadataUser, false, requestId);
  onSubscribeUserMetaFailed(userId, false, requestId, code);
}

// Gives the result to the caller as a return value and posts no event from here. The new request
// id goes only to the manager and is not handed back.
int32_t PyxStorageImpl::subscribeChannelMetadata(const std::string& channelName,
                                                 int32_t channelType) {
  return subscribeMetadata(channelName.c_str(), channelType, kPyxMetadataChannel, true,
                           nextRequestId());
}

int32_t PyxStorageImpl::unsubscribeChannelMetadata(const std::string& channelName,
                                                   int32_t channelType) {
  return subscribeMetadata(channelName.c_str(), channelType, kPyxMetadataChannel, false,
                           nextRequestId());
}

}  // namespace zorva::pyx
