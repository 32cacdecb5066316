#include "pyx/presence/presence_impl.h"

#include <cstring>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/main_queue_lend.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/presence/presence_manager.h"
#include "xpal/xpal.h"
#include "zorva/pyx_config.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

constexpr char kPresenceApiTag[] = "[pyx-presence]";
// The private service bit that carries presence.
constexpr int32_t kPresenceServiceBit = 1;

bool presenceChannelType(int32_t type) { return type == 1 || type == 2; }

bool rateAllows(const char* key) {
  auto limiter = PyxQpsLimiter::instance();
  return !limiter || limiter->tryAcquire(key);
}

// A state key of 1 to 32 bytes that does not begin with "_": 0, else the
// code of the first rule it breaks (a null key is the caller's to judge).
int32_t stateKeyCode(const char* key) {
  if (std::strlen(key) > PyxPresenceImpl::kMaxStateKeyLength) {
    base::log(base::kLogError, "%s invalid state key", kPresenceApiTag);
    return kPyxErrPresenceStateKeyTooLong;
  }
  if (key[0] == '\0' || key[0] == '_') {
    base::log(base::kLogError, "%s invalid state key content", kPresenceApiTag);
    return kPyxErrInvalidPresenceStateKey;
  }
  return 0;
}

}  // namespace

PyxPresenceImpl::PyxPresenceImpl(PyxContext& context)
    : context_(context), ref_(new base::XpalRefObject()) {}

PyxPresenceImpl::~PyxPresenceImpl() = default;

void PyxPresenceImpl::onSessionStop(uint8_t&) { stateCache_.clear(); }

int32_t PyxPresenceImpl::checkService() const {
  const int32_t type = context_.privateServiceType();
  if (type != 0 && (type & kPresenceServiceBit) == 0) {
    base::log(base::kLogError, "%s pyx client private type not support presence",
              kPresenceApiTag);
    return kPyxErrServiceNotSupported;
  }
  return 0;
}

int32_t PyxPresenceImpl::runBody(const char* taskName, const std::function<int32_t()>& body,
                                 bool preferInline) {
  if (preferInline) {
    int result = 0;
    const int lent = runOnIdleMainQueue(ref_.get(), body, result);
    if (lent >= 0) return lent == 1 ? result : 0;
  }
  base::XpalAres ares;
  bool ran = false;
  const int code = base::invokeOnMainQueue(
      [&](xpal_ref_t) -> int {
        ran = true;
        return body();
      },
      taskName, ref_.get(), ares.id());
  return ran ? code : 0;
}

void PyxPresenceImpl::fail(const char* taskName, Report report) {
  PyxEventNotifier* notifier = &context_.notifier();
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), taskName,
                   [notifier, report = std::move(report)](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     report(*notifier);
                   });
}

// ---- who-now, where-now ----

void PyxPresenceImpl::queryMembers(const char* channelName, int32_t channelType,
                                   const PresenceOptions* options, uint64_t& requestId,
                                   bool onlineUsers) {
  requestId = nextRequestId();
  const uint64_t id = requestId;
  const PresenceOptions given = options != nullptr ? *options : PresenceOptions{};
  int32_t code = checkService();
  if (code == 0 && !context_.modules().isLoggedIn()) {
    base::log(base::kLogError, "%s not login", kPresenceApiTag);
    code = kPyxErrNotLoggedIn;
  }
  if (code == 0 && !isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s get channel members with invalid channel name",
              kPresenceApiTag);
    code = kPyxErrInvalidChannelName;
  }
  if (code == 0 && !presenceChannelType(channelType)) code = kPyxErrInvalidChannelType;
  if (code == 0 && given.includeState && !given.includeUserId) {
    base::log(base::kLogError, "%s get channel members with invalid options", kPresenceApiTag);
    code = kPyxErrPresenceInvalidArgument;
  }
  if (code == 0 && !rateAllows(kQpsWhoNow)) code = kPyxErrRateLimited;
  if (code == 0) {
    PresenceQueryOptions query;
    query.includeUserId = given.includeUserId;
    query.includeState = given.includeState;
    if (given.page != nullptr) query.page = std::string(given.page);
    const std::string name = channelName;
    code = runBody(onlineUsers ? "getOnlineUsersInternal" : "whoNowInternal", [&] {
      return context_.modules().presenceManager().whoNow(name, channelType, query, id,
                                                         onlineUsers);
    });
  }
  if (code != 0) {
    fail("whoNowFailed", [id, code, onlineUsers](PyxEventNotifier& notifier) {
      notifier.onWhoNowFailed(id, {}, "", code, onlineUsers);
    });
  }
}

void PyxPresenceImpl::queryChannels(const char* userId, uint64_t& requestId, bool userChannels) {
  requestId = nextRequestId();
  const uint64_t id = requestId;
  int32_t code = checkService();
  if (code == 0 && !context_.modules().isLoggedIn()) {
    base::log(base::kLogError, "%s not login", kPresenceApiTag);
    code = kPyxErrNotLoggedIn;
  }
  if (code == 0 && !isValidName(userId, kMaxNameLength)) {
    base::log(base::kLogError, "%s get user joined channel list with invalid user id",
              kPresenceApiTag);
    code = kPyxErrInvalidUserId;
  }
  if (code == 0 && !rateAllows(kQpsWhereNow)) code = kPyxErrRateLimited;
  if (code == 0) {
    const std::string user = userId;
    code = runBody(userChannels ? "getUserChannelsInternal" : "whereNowInternal", [&] {
      return context_.modules().presenceManager().whereNow(user, id, userChannels);
    });
  }
  if (code != 0) {
    fail("whereNowFailed", [id, code, userChannels](PyxEventNotifier& notifier) {
      notifier.onWhereNowResult(id, {}, code, userChannels);
    });
  }
}

void PyxPresenceImpl::whoNow(const char* channelName, int32_t channelType,
                             const PresenceOptions* options, uint64_t& requestId) {
  queryMembers(channelName, channelType, options, requestId, false);
}

void PyxPresenceImpl::getOnlineUsers(const char* channelName, int32_t channelType,
                                     const PresenceOptions* options, uint64_t& requestId) {
  queryMembers(channelName, channelType, options, requestId, true);
}

void PyxPresenceImpl::whereNow(const char* userId, uint64_t& requestId) {
  queryChannels(userId, requestId, false);
}

void PyxPresenceImpl::getUserChannels(const char* userId, uint64_t& requestId) {
  queryChannels(userId, requestId, true);
}

// ---- own states ----

void PyxPresenceImpl::setState(const char* channelName, int32_t channelType,
                               const StateItem* items, size_t count, uint64_t& requestId) {
  requestId = nextRequestId();
  const uint64_t id = requestId;
  int32_t code = checkService();
  if (code == 0 && !isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s set state with invalid channel name", kPresenceApiTag);
    code = kPyxErrInvalidChannelName;
  }
  if (code == 0 && !presenceChannelType(channelType)) code = kPyxErrInvalidChannelType;
  if (code == 0 && (items == nullptr || count == 0)) {
    base::log(base::kLogError, "%s states is null", kPresenceApiTag);
    code = kPyxErrPresenceInvalidArgument;
  }
  if (code == 0 && !rateAllows(kQpsModifyState)) code = kPyxErrRateLimited;
  if (code == 0) {
    const std::string name = channelName;
    // The caller waits for the body, so its items stay readable there.
    // The body only records the states and sends them: it may borrow an
    // idle main queue.
    code = runBody(
        "setStateInternal", [&] { return applyStates(name, channelType, items, count, id); },
        true);
  }
  if (code != 0) {
    fail("setStateFailed", [id, code](PyxEventNotifier& notifier) {
      notifier.onPresenceSetStateResult(id, code);
    });
  }
}

int32_t PyxPresenceImpl::applyStates(const std::string& channelName, int32_t channelType,
                                     const StateItem* items, size_t count, uint64_t requestId) {
  const int64_t max = commons::readParamInt64("pyx.presence.max_state_count",
                                              context_.configHandle());
  if (static_cast<int64_t>(count) > max) return kPyxErrPresenceStateCountExceeded;
  if (stateCache_.size() > kMaxCachedChannels) return kPyxErrPresenceCacheLimitExceeded;
  const int64_t valueLimit = commons::readParamInt64("pyx.presence.state_length_limit",
                                                     context_.configHandle());
  const size_t valueMax = valueLimit > 0 ? static_cast<size_t>(valueLimit) : 0;
  PresenceStates newStates;
  for (size_t i = 0; i < count; ++i) {
    const StateItem& item = items[i];
    if (item.key == nullptr) {
      base::log(base::kLogError, "%s state key is null", kPresenceApiTag);
      return kPyxErrInvalidPresenceStateKey;
    }
    if (item.value == nullptr) {
      base::log(base::kLogError, "%s state value is null", kPresenceApiTag);
      return kPyxErrInvalidPresenceStateValue;
    }
    if (const int32_t keyCode = stateKeyCode(item.key); keyCode != 0) return keyCode;
    // Bounded: a value far past the limit is not walked to its end.
    if (strnlen(item.value, valueMax + 1) > valueMax) {
      base::log(base::kLogError, "%s invalid state value", kPresenceApiTag);
      return kPyxErrPresenceStateValueTooLong;
    }
    if (!newStates.emplace(item.key, item.value).second) {
      base::log(base::kLogError, "%s duplicate state key", kPresenceApiTag);
      return kPyxErrPresenceDuplicateKey;
    }
  }
  const std::string key = makeChannelKey(channelName, channelType);
  auto existing = stateCache_.find(key);
  PresenceStates merged = newStates;
  if (existing != stateCache_.end()) merged.insert(existing->second.begin(), existing->second.end());
  if (static_cast<int64_t>(merged.size()) > max) return kPyxErrPresenceStateCountExceeded;
  std::optional<PresenceStates> earlier;
  if (existing != stateCache_.end()) earlier = existing->second;
  stateCache_[key] = std::move(merged);
  const int32_t code = context_.modules().presenceManager().setStates(
      channelName, channelType, context_.userId(), newStates, requestId);
  if (code != 0) {
    if (earlier) {
      stateCache_[key] = std::move(*earlier);
    } else {
      stateCache_.erase(key);
    }
  }
  return code;
}

void PyxPresenceImpl::removeState(const char* channelName, int32_t channelType, const char** keys,
                                  size_t count, uint64_t& requestId) {
  requestId = nextRequestId();
  const uint64_t id = requestId;
  int32_t code = checkService();
  if (code == 0 && !isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s remove state with invalid channel name", kPresenceApiTag);
    code = kPyxErrInvalidChannelName;
  }
  if (code == 0 && !presenceChannelType(channelType)) code = kPyxErrInvalidChannelType;
  if (code == 0 && ((keys == nullptr && count != 0) || (keys != nullptr && count == 0))) {
    code = kPyxErrPresenceInvalidArgument;
  }
  if (code == 0 && !rateAllows(kQpsModifyState)) code = kPyxErrRateLimited;
  if (code == 0) {
    const std::string name = channelName;
    code = runBody("removeStateInternal",
                   [&] { return applyRemoval(name, channelType, keys, count, id); });
  }
  if (code != 0) {
    fail("removeStateFailed", [id, code](PyxEventNotifier& notifier) {
      notifier.onPresenceRemoveStateResult(id, code);
    });
  }
}

int32_t PyxPresenceImpl::applyRemoval(const std::string& channelName, int32_t channelType,
                                      const char** keys, size_t count, uint64_t requestId) {
  const int64_t max = commons::readParamInt64("pyx.presence.max_state_count",
                                              context_.configHandle());
  if (static_cast<int64_t>(count) > max) return kPyxErrPresenceStateCountExceeded;
  std::vector<std::string> removeKeys;
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == nullptr) {
      base::log(base::kLogError, "%s state key is null", kPresenceApiTag);
      return kPyxErrPresenceInvalidArgument;
    }
    if (const int32_t keyCode = stateKeyCode(keys[i]); keyCode != 0) return keyCode;
    if (!seen.insert(keys[i]).second) {
      base::log(base::kLogError, "%s duplicate state key", kPresenceApiTag);
      return kPyxErrPresenceDuplicateKey;
    }
    removeKeys.emplace_back(keys[i]);
  }
  const int32_t code = context_.modules().presenceManager().removeStates(
      channelName, channelType, context_.userId(), removeKeys, requestId);
  if (code == 0) {
    const std::string key = makeChannelKey(channelName, channelType);
    if (removeKeys.empty()) {
      stateCache_.erase(key);
    } else if (auto it = stateCache_.find(key); it != stateCache_.end()) {
      for (const std::string& k : removeKeys) it->second.erase(k);
    }
  }
  return code;
}

// ---- get-state ----

void PyxPresenceImpl::getState(const char* channelName, int32_t channelType, const char* userId,
                               uint64_t& requestId) {
  requestId = nextRequestId();
  const uint64_t id = requestId;
  int32_t code = checkService();
  if (code == 0 && !isValidName(channelName, kMaxNameLength)) {
    base::log(base::kLogError, "%s get state with invalid channel name", kPresenceApiTag);
    code = kPyxErrInvalidChannelName;
  }
  // The type is looked at before the user id.
  if (code == 0 && !presenceChannelType(channelType)) code = kPyxErrInvalidChannelType;
  if (code == 0 && !isValidName(userId, kMaxNameLength)) {
    base::log(base::kLogError, "%s get state with invalid user id", kPresenceApiTag);
    code = kPyxErrInvalidUserId;
  }
  if (code == 0 && !rateAllows(kQpsGetState)) code = kPyxErrRateLimited;
  if (code == 0) {
    const std::string name = channelName;
    const std::string user = userId;
    code = runBody("getStateInternal", [&] {
      return context_.modules().presenceManager().presenceGetStates(name, channelType, user, id);
    });
  }
  if (code != 0) {
    std::string user = userId != nullptr ? userId : "";
    fail("getStateFailed", [id, code, user = std::move(user)](PyxEventNotifier& notifier) {
      notifier.onPresenceGetStateResult(id, user, {}, code);
    });
  }
}

}  // namespace zorva::pyx
