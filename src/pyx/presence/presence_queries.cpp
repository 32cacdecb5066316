// Presence queries: who-now, where-now and get-state, answered from the
// local replica for subscribed channels and from the service otherwise.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/base64.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context.h"
#include "pyx/presence/presence_manager.h"
#include "sync/sync_client.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kQueriesTag[] = "[pyx-sync]";
constexpr int kQueriesNotConnected = -13001;
constexpr int kQueriesNoUser = -13011;
constexpr int kQueriesFailed = -13013;
constexpr char kQueriesKeepAliveCollection[] = "_keepalive_";
constexpr char kQueriesGlobalKey[] = "_global_";

std::string queriesText(const util::AString& held) {
  if (!held || held->c_str() == nullptr) return {};
  return held->c_str();
}

// Encloses a query answer (an array text) in an object with one member.
std::string queriesEnclose(const std::string& name, const char* json) {
  cJSON* named = cJSON_CreateString(name.c_str());
  char* quoted = cJSON_PrintUnformatted(named);
  std::string out = "{";
  out += quoted != nullptr ? quoted : "\"\"";
  out += ":";
  out += json != nullptr && json[0] != '\0' ? json : "[]";
  out += "}";
  cJSON_free(quoted);
  cJSON_Delete(named);
  return out;
}

}  // namespace

std::string presencePageStart(const std::string& token) {
  if (token.empty() || token.size() % 4 != 0) return {};
  const size_t body = token.find_last_not_of('=');
  if (body == std::string::npos || token.size() - body - 1 > 2) return {};
  for (size_t i = 0; i <= body; ++i) {
    const char c = token[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return {};
  }
  std::string last = commons::base64DecodeToString(token);
  if (last.empty()) return {};
  last.push_back('\x01');
  return last;
}

bool parsePresenceChannelKeys(std::string_view answer, std::vector<std::string>& keys) {
  std::string enclosed = "{\"QueryResult\":";
  enclosed.append(answer.empty() ? std::string_view("[]") : answer);
  enclosed += "}";
  cJSON* root = cJSON_ParseWithLength(enclosed.data(), enclosed.size());
  const cJSON* list =
      root != nullptr ? cJSON_GetObjectItemCaseSensitive(root, "QueryResult") : nullptr;
  if (list == nullptr || !cJSON_IsArray(list)) {
    cJSON_Delete(root);
    return false;
  }
  if (const cJSON* first = list->child; first != nullptr && cJSON_IsObject(first) &&
                                        first->child != nullptr && cJSON_IsObject(first->child)) {
    for (const cJSON* item = first->child->child; item != nullptr; item = item->next) {
      if (item->string == nullptr || item->string[0] == '\0') continue;
      if (std::string_view(item->string) == kQueriesGlobalKey) continue;
      keys.emplace_back(item->string);
    }
  }
  cJSON_Delete(root);
  return true;
}

bool parsePresenceSnapshot(std::string_view text, PresenceUserStates& result,
                           std::vector<std::string>& expired) {
  cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
  if (root == nullptr || !cJSON_IsObject(root) || root->child == nullptr ||
      !cJSON_IsArray(root->child)) {
    cJSON_Delete(root);
    return false;
  }
  // Elements that are not objects make the whole answer suspect.
  for (const cJSON* element = root->child->child; element != nullptr; element = element->next) {
    if (!cJSON_IsObject(element)) {
      cJSON_Delete(root);
      return false;
    }
  }
  for (const cJSON* element = root->child->child; element != nullptr; element = element->next) {
    const cJSON* user = element->child;
    if (user == nullptr || user->string == nullptr || user->string[0] == '\0') continue;
    // A member document that is not an object carries no states.
    if (!cJSON_IsObject(user)) continue;
    PresenceStates states;
    bool isExpired = false;
    for (const cJSON* item = user->child; item != nullptr; item = item->next) {
      if (item->string == nullptr) continue;
      if (std::string_view(item->string) == "_expired") {
        isExpired = true;
        break;
      }
      if (item->string[0] == '\0' || item->string[0] == '_' || !cJSON_IsString(item)) continue;
      states.emplace_hint(states.end(), item->string, item->valuestring);
    }
    if (isExpired) {
      expired.emplace_back(user->string);
      continue;
    }
    // Documents come in name order: the hint makes each insert constant.
    result.insert_or_assign(result.end(), user->string, std::move(states));
  }
  cJSON_Delete(root);
  return true;
}

void PyxPresenceManager::parseSnapshot(std::string_view text, const std::string* channelKey,
                                       PresenceUserStates& result) {
  std::vector<std::string> expired;
  PresenceUserStates parsed;
  if (!parsePresenceSnapshot(text, parsed, expired)) {
    base::log(base::kLogError, "%s parse snapshot json failed!!!", kQueriesTag);
    return;
  }
  const std::string own = ownUserId();
  for (const std::string& user : expired) {
    base::log(base::kLogInfo, "%s user %s in channel %s is timeout", kQueriesTag, user.c_str(),
              channelKey != nullptr ? channelKey->c_str() : "");
    if (user == own) continue;
    base::log(base::kLogInfo, "%s append to exprired user list.", kQueriesTag);
    if (channelKey != nullptr) expiredUsers_[*channelKey].insert(user);
  }
  for (auto& [user, states] : parsed) result[user] = std::move(states);
}

void PyxPresenceManager::finishOperation(uint64_t requestId, int32_t code) {
  auto it = pendingOperations_.find(requestId);
  if (it == pendingOperations_.end()) {
    base::log(base::kLogError, "%s can not find operate data with request id %lu.", kQueriesTag,
              static_cast<unsigned long>(requestId));
    return;
  }
  PresenceOpRecord record = std::move(it->second);
  pendingOperations_.erase(it);
  record.endMs = xpal_time_ms();
  record.requestId = requestId;
  record.errorCode = code;
  if (operationObserver_) operationObserver_(record);
}

// ---- who-now ----

int PyxPresenceManager::whoNow(const std::string& channelName, int32_t channelType,
                               const PresenceQueryOptions& options, uint64_t requestId,
                               bool onlineUsers) {
  if (syncState_ != 1 || syncClient_ == nullptr) {
    base::log(base::kLogError, "%s try to query presence data without login sync service",
              kQueriesTag);
    return kQueriesNotConnected;
  }
  base::log(base::kLogInfo,
            "%s try to query presence data, include user id = %d, include state = %d, paging = %d",
            kQueriesTag, options.includeUserId ? 1 : 0, options.includeState ? 1 : 0,
            options.page ? 1 : 0);
  const std::string key = makeChannelKey(channelName, channelType);
  const std::string collection = channelCollectionPath(key);
  if (subscribedChannels_.count(key) != 0) {
    return whoNowLocal(key, collection, options, requestId, onlineUsers);
  }
  base::log(base::kLogInfo, "%s query presence data by rpc call from remote", kQueriesTag);
  return whoNowRemote(key, collection, options, requestId, onlineUsers);
}

int PyxPresenceManager::whoNowLocal(const std::string& key, const std::string& collection,
                                    const PresenceQueryOptions& options, uint64_t requestId,
                                    bool onlineUsers) {
  base::log(base::kLogInfo, "%s try to get presence data by channel from local crdt data",
            kQueriesTag);
  uint32_t size = 0;
  const int count = syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), nullptr,
                                                 &size);
  if (count < 0) {
    base::log(base::kLogError, "%s get user count failed with error number %d", kQueriesTag,
              count);
    context_.notifier().onWhoNowFailed(requestId, {}, "", kQueriesFailed, onlineUsers);
    return 0;
  }
  if (!options.includeUserId && !options.includeState) {
    auto expired = expiredUsers_.find(key);
    const size_t known = expired != expiredUsers_.end() ? expired->second.size() : 0;
    base::log(base::kLogInfo, "%s query from local crdt data with user count %d, expired user count %zu",
              kQueriesTag, count, known);
    const int64_t present = std::max<int64_t>(0, int64_t{count} - static_cast<int64_t>(known));
    context_.notifier().onWhoNowResult(requestId, static_cast<uint64_t>(present), 0, onlineUsers);
    return 0;
  }
  std::vector<util::AString> names(static_cast<size_t>(count));
  size = static_cast<uint32_t>(count);
  syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), names.data(), &size);
  PresenceUserStates result;
  std::vector<std::string> users;
  for (uint32_t i = 0; i < size && i < names.size(); ++i) {
    std::string name = queriesText(names[i]);
    if (name.empty()) continue;
    result[name];
    users.push_back(std::move(name));
  }
  readUserStates(users, collection, key, result);
  if (options.includeUserId && !options.includeState) {
    for (auto& entry : result) entry.second.clear();
  }
  context_.notifier().onWhoNowFailed(requestId, std::move(result), "", 0, onlineUsers);
  return 0;
}

int PyxPresenceManager::whoNowRemote(const std::string& key, const std::string& collection,
                                     const PresenceQueryOptions& options, uint64_t requestId,
                                     bool onlineUsers) {
  base::log(base::kLogInfo, "%s try to query presence data by channel from remote", kQueriesTag);
  std::string start;
  if (options.page) {
    start = presencePageStart(*options.page);
    if (start.empty()) {
      base::log(base::kLogWarning, "%s page token is not valid, query from the beginning",
                kQueriesTag);
    }
  }
  pendingOperations_[requestId] = PresenceOpRecord{key, "", xpal_time_ms(), 0, "whoNow", 0, requestId};
  const bool countOnly = !options.includeUserId && !options.includeState;
  const bool keysOnly = options.includeUserId && !options.includeState;
  const Guard g = guard();
  base::SyncClient::QueryFn done;
  if (countOnly) {
    done = [g, requestId, onlineUsers](int32_t error, const char*, size_t count, bool more) {
      base::log(base::kLogInfo, "%s query presence data result error %d, with count %zu, more = %d",
                kQueriesTag, error, count, more ? 1 : 0);
      PyxPresenceManager* self = g.get();
      if (self == nullptr) return;
      const int32_t code = error != 0 ? kQueriesFailed : 0;
      self->finishOperation(requestId, code);
      self->context_.notifier().onWhoNowResult(requestId, count, code, onlineUsers);
    };
  } else {
    done = [g, requestId, onlineUsers, collection](int32_t error, const char* json, size_t count,
                                                   bool more) {
      if (PyxPresenceManager* self = g.get()) {
        self->onWhoNowList(requestId, onlineUsers, collection, error, json, count, more);
      }
    };
  }
  const int rc = syncClient_->queryDocInternal(
      kPresenceDatabase, collection.c_str(), countOnly ? "" : start.c_str(), "",
      countOnly ? -1 : int64_t{intervalOccupancy_}, keysOnly, countOnly, std::move(done));
  if (rc != 0) {
    pendingOperations_.erase(requestId);
    base::log(base::kLogError, "%s query failed with error number %d ", kQueriesTag, rc);
    return kQueriesNotConnected;
  }
  return 0;
}

void PyxPresenceManager::onWhoNowList(uint64_t requestId, bool onlineUsers,
                                      const std::string& collection, int32_t error,
                                      const char* json, size_t count, bool more) {
  base::log(base::kLogInfo, "%s query presence data result error %d, with count %zu, more = %d",
            kQueriesTag, error, count, more ? 1 : 0);
  if (error != 0) {
    finishOperation(requestId, kQueriesFailed);
    context_.notifier().onWhoNowFailed(requestId, {}, "", kQueriesFailed, onlineUsers);
    return;
  }
  finishOperation(requestId, 0);
  base::log(base::kLogInfo, "%s query response with result json = %s", kQueriesTag,
            json != nullptr ? json : "");
  const std::string enclosed = queriesEnclose(collection, json);
  PresenceUserStates result;
  std::vector<std::string> expired;
  if (!parsePresenceSnapshot(enclosed, result, expired)) {
    base::log(base::kLogError, "%s parse snapshot json failed!!!", kQueriesTag);
    result.clear();
    expired.clear();
  }
  std::string token;
  if (more) {
    // The greatest id among every returned document, expired ones
    // included, so that a page of expired members does not end the paging.
    std::string last;
    for (const auto& entry : result) last = std::max(last, entry.first);
    for (const std::string& user : expired) last = std::max(last, user);
    base::log(base::kLogInfo, "%s query with paging result, last uid = %s", kQueriesTag,
              last.c_str());
    if (!last.empty()) {
      token = commons::base64EncodeToString(reinterpret_cast<const uint8_t*>(last.data()),
                                            last.size());
    }
  }
  context_.notifier().onWhoNowFailed(requestId, std::move(result), token, 0, onlineUsers);
}

// ---- where-now ----

int PyxPresenceManager::whereNow(const std::string& userId, uint64_t requestId,
                                 bool userChannels) {
  if (syncState_ != 1 || syncClient_ == nullptr) {
    base::log(base::kLogError, "%s try to query channel data without login sync service",
              kQueriesTag);
    return kQueriesNotConnected;
  }
  base::log(base::kLogInfo, "%s try to query channel data by user", kQueriesTag);
  pendingOperations_[requestId] =
      PresenceOpRecord{"", userId, xpal_time_ms(), 0, "whereNow", 0, requestId};
  const std::string start = userPresencePath() + "/" + userId;
  const std::string end = start + '\x01';
  const Guard g = guard();
  const int rc = syncClient_->queryDocInternal(
      kPresenceDatabase, kQueriesKeepAliveCollection, start.c_str(), end.c_str(), 1, false, false,
      [g, requestId, userChannels](int32_t error, const char* json, size_t count, bool more) {
        if (PyxPresenceManager* self = g.get()) {
          self->onWhereNowAnswer(requestId, userChannels, error, json, count, more);
        }
      });
  if (rc != 0) {
    pendingOperations_.erase(requestId);
    base::log(base::kLogError, "%s query failed with error number %d ", kQueriesTag, rc);
    return kQueriesNotConnected;
  }
  return 0;
}

void PyxPresenceManager::onWhereNowAnswer(uint64_t requestId, bool userChannels, int32_t error,
                                          const char* json, size_t count, bool more) {
  base::log(base::kLogInfo,
            "%s query user's channel info result error %d, with count %zu, more = %d",
            kQueriesTag, error, count, more ? 1 : 0);
  if (error != 0) {
    finishOperation(requestId, kQueriesFailed);
    context_.notifier().onWhereNowResult(requestId, {}, kQueriesFailed, userChannels);
    return;
  }
  finishOperation(requestId, 0);
  base::log(base::kLogInfo, "%s query response with result json = %s", kQueriesTag,
            json != nullptr ? json : "");
  std::vector<std::string> keys;
  if (!parsePresenceChannelKeys(json != nullptr ? json : "", keys)) {
    base::log(base::kLogError, "%s parse channel json failed with json string: %s!!!", kQueriesTag,
              json != nullptr ? json : "");
    keys.clear();
  }
  context_.notifier().onWhereNowResult(requestId, keys, 0, userChannels);
}

// ---- get-state ----

int PyxPresenceManager::presenceGetStates(const std::string& channelName, int32_t channelType,
                                          const std::string& userId, uint64_t requestId) {
  base::log(base::kLogInfo, "%s try to query presence data by user %s", kQueriesTag,
            userId.c_str());
  const std::string key = makeChannelKey(channelName, channelType);
  const std::string collection = channelCollectionPath(key);
  if (userId == ownUserId()) {
    auto cached = stateCache_.find(key);
    context_.notifier().onPresenceGetStateResult(
        requestId, userId, cached != stateCache_.end() ? cached->second : PresenceStates{}, 0);
    return 0;
  }
  if (syncState_ != 1 || syncClient_ == nullptr) {
    base::log(base::kLogError, "%s try to query presence data without login sync service",
              kQueriesTag);
    return kQueriesNotConnected;
  }
  if (subscribedChannels_.count(key) == 0) {
    base::log(base::kLogInfo, "%s query presence data by rpc call from remote", kQueriesTag);
    pendingOperations_[requestId] =
        PresenceOpRecord{key, userId, xpal_time_ms(), 0, "presenceGetStates", 0, requestId};
    const std::string end = userId + '\x01';
    const Guard g = guard();
    const int rc = syncClient_->queryDocInternal(
        kPresenceDatabase, collection.c_str(), userId.c_str(), end.c_str(), -1, false, false,
        [g, requestId, userId](int32_t error, const char* json, size_t count, bool more) {
          if (PyxPresenceManager* self = g.get()) {
            self->onGetStatesAnswer(requestId, userId, error, json, count, more);
          }
        });
    if (rc != 0) {
      pendingOperations_.erase(requestId);
      base::log(base::kLogError, "%s query failed with error number %d ", kQueriesTag, rc);
      return kQueriesNotConnected;
    }
    return 0;
  }
  base::log(base::kLogInfo,
            "%s query presence data by local crdt data since we have subscribed this channel",
            kQueriesTag);
  uint32_t size = 0;
  const int count = syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), nullptr,
                                                 &size);
  bool present = false;
  if (count > 0) {
    std::vector<util::AString> names(static_cast<size_t>(count));
    size = static_cast<uint32_t>(count);
    syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), names.data(), &size);
    for (uint32_t i = 0; i < size && i < names.size() && !present; ++i) {
      present = queriesText(names[i]) == userId;
    }
  }
  if (!present) {
    base::log(base::kLogInfo, "%s query from local crdt data failed since user does not exist",
              kQueriesTag);
    return kQueriesNoUser;
  }
  PresenceUserStates result;
  readUserStates({userId}, collection, key, result);
  auto found = result.find(userId);
  context_.notifier().onPresenceGetStateResult(
      requestId, userId, found != result.end() ? found->second : PresenceStates{}, 0);
  return 0;
}

void PyxPresenceManager::onGetStatesAnswer(uint64_t requestId, const std::string& userId,
                                           int32_t error, const char* json, size_t count,
                                           bool more) {
  base::log(base::kLogInfo,
            "%s query user's presence info result error %d, with count %zu, more = %d",
            kQueriesTag, error, count, more ? 1 : 0);
  const std::string text = json != nullptr ? json : "";
  if (error == 0 && text != "[]" && !text.empty()) {
    base::log(base::kLogInfo, "%s query response with result json = %s", kQueriesTag,
              text.c_str());
    finishOperation(requestId, 0);
    PresenceUserStates result;
    parseSnapshot(queriesEnclose(userId, json), nullptr, result);
    auto found = result.find(userId);
    context_.notifier().onPresenceGetStateResult(
        requestId, userId, found != result.end() ? found->second : PresenceStates{}, 0);
    return;
  }
  const int32_t code = error != 0 ? kQueriesFailed : kQueriesNoUser;
  finishOperation(requestId, code);
  context_.notifier().onPresenceGetStateResult(requestId, userId, {}, code);
}

}  // namespace zorva::pyx
