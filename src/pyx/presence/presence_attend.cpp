// Own presence states and channel attendance: the own member document of
// each attended channel is created, kept alive and filled from the state
// cache; in decoupled mode attends wait for the sync service and are retried.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context.h"
#include "pyx/link/session_config.h"
#include "pyx/presence/presence_manager.h"
#include "sync/sync_client.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kAttendTag[] = "[pyx-sync]";
// Returned by the attend, absent, subscribe and unsubscribe calls outside decoupled mode when
// there is no usable sync login. In decoupled mode the same calls return 0.
constexpr int kAttendNotConnected = -13001;
// Waits before a pending attend is tried again, indexed by PendingAttendRequest's backoffIndex.
// retryPendingAttends stops raising the index at 2, so every retry from the third on waits 30 s; a
// shorter table would need that limit lowered too.
constexpr int64_t kAttendBackoffMs[] = {10000, 20000, 30000};

// Plain states of a document value: non-empty keys not starting with "_",
// string values only. Sets `expired` when "_expired" is met (the walk ends).
// False for a text that is not a JSON object.
bool attendParseStates(const std::string& text, PresenceStates& states, bool& expired) {
  expired = false;
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr || !cJSON_IsObject(root)) {
    // cJSON_Delete accepts null, so this one call covers both a failed parse and a parsed value
    // that is no object, such as an array.
    cJSON_Delete(root);
    return false;
  }
  for (const cJSON* item = root->child; item != nullptr; item = item->next) {
    const std::string key = item->string != nullptr ? item->string : "";
    if (key == "_expired") {
      expired = true;
      break;
    }
    if (key.empty() || key[0] == '_' || !cJSON_IsString(item)) continue;
    states[key] = item->valuestring;
  }
  cJSON_Delete(root);
  return true;
}

// Copies the text out, so the result does not depend on the lifetime of `held`. A missing value
// becomes an empty string, which attendParseStates then refuses because it is not a JSON object.
std::string attendText(const util::AString& held) {
  if (!held || held->c_str() == nullptr) return {};
  return held->c_str();
}

}  // namespace

// Builds one flat object of string members, for example {"a":"1","b":"2"}. An empty map gives
// "{}", and so does a failed print, so callers always hand on a JSON object.
std::string statesToJson(const PresenceStates& states) {
  cJSON* root = cJSON_CreateObject();
  for (const auto& [key, value] : states) cJSON_AddStringToObject(root, key.c_str(), value.c_str());
  char* printed = cJSON_PrintUnformatted(root);
  std::string text = printed != nullptr ? printed : "{}";
  // cJSON_PrintUnformatted returns a buffer the caller owns. It is released only after `text` has
  // copied it, and separately from the tree.
  cJSON_free(printed);
  cJSON_Delete(root);
  return text;
}

// Lets an asynchronous callback find out whether its manager still counts. The result is null once
// the manager is gone, has no sync client, or uses a different client than the one the guard was
// made for, so a late answer from an earlier client cannot change the state of the current one.
// The lifetime check has to come first, because the client comparison reads the manager.
PyxPresenceManager* PyxPresenceManager::Guard::get() const {
  const std::shared_ptr<PyxPresenceManager*> alive = weak.lock();
  if (!alive || *alive == nullptr) return nullptr;
  PyxPresenceManager* manager = *alive;
  if (manager->syncClient_ == nullptr || manager->syncClient_ != client) return nullptr;
  return manager;
}

bool PyxPresenceManager::decoupled() { return context_.sessionConfig().isSyncDecoupled(); }

std::string PyxPresenceManager::ownUserId() const { return context_.userId(); }

// With vendor id 7 and key K this gives "/Vendors/7/ChannelPresence/K/Users".
// channelKeyFromCollection takes the key back out by its position, so both have to change
// together. The documents inside the collection are named by user id.
std::string PyxPresenceManager::channelCollectionPath(const std::string& channelKey) const {
  return "/Vendors/" + std::to_string(context_.vendorId()) + "/ChannelPresence/" + channelKey +
         "/Users";
}

std::string PyxPresenceManager::userPresencePath() const {
  return "/Vendors/" + std::to_string(context_.vendorId()) + "/Presence";
}

// Splits at each '/', and the leading slash yields an empty first part:
// "/Vendors/7/ChannelPresence/K/Users" becomes "", "Vendors", "7", "ChannelPresence", "K",
// "Users", with the key at index 4. A path from userPresencePath has only four parts, so it is
// logged and gives an empty key.
std::string PyxPresenceManager::channelKeyFromCollection(const std::string& collection) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = collection.find('/', start);
    parts.push_back(collection.substr(start, slash == std::string::npos ? std::string::npos
                                                                         : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 5) {
    base::log(base::kLogError, "%s parse channel info failed with collection %s", kAttendTag,
              collection.c_str());
    return {};
  }
  return parts[4];
}

// ---- own states ----

int PyxPresenceManager::setStates(const std::string& channelName, int32_t channelType,
                                  const std::string& /*userId*/, const PresenceStates& items,
                                  uint64_t requestId) {
  base::log(base::kLogInfo, "%s try to set presence data", kAttendTag);
  const std::string key = makeChannelKey(channelName, channelType);
  const std::string collection = channelCollectionPath(key);
  base::log(base::kLogInfo, "%s set to crdt and cache presence data in buffer", kAttendTag);
  if (attendedChannels_.count(key) == 0 || syncClient_ == nullptr) {
    base::log(base::kLogInfo, "%s channel %s has not been attended, ignore put doc value operation",
              kAttendTag, key.c_str());
  } else {
    // Only the new items are sent, not the merged cache. With a cache of a=1, b=2 and items b=3,
    // the put carries {"b":"3"} and the cache ends as a=1, b=3.
    const int rc = syncClient_->putDocValueInternal(kPresenceDatabase, collection.c_str(),
                                                    ownUserId().c_str(),
                                                    statesToJson(items).c_str());
    base::log(base::kLogInfo, "%s put doc value result %d", kAttendTag, rc);
  }
  PresenceStates& cache = stateCache_[key];
  for (const auto& [k, v] : items) cache[k] = v;
  context_.notifier().onPresenceSetStateResult(requestId, 0);
  return 0;
}

// An empty `keys` means every state the cache holds for the channel. The cache is changed whether
// or not the channel is attended, so a removed key is not written back by a later attend.
int PyxPresenceManager::removeStates(const std::string& channelName, int32_t channelType,
                                     const std::string& /*userId*/,
                                     const std::vector<std::string>& keys, uint64_t requestId) {
  base::log(base::kLogInfo, "%s try to remove presence data, keys size: %zu", kAttendTag,
            keys.size());
  const std::string key = makeChannelKey(channelName, channelType);
  const std::string collection = channelCollectionPath(key);
  base::log(base::kLogInfo, "%s erase presence data in buffer and erase from crdt", kAttendTag);
  std::vector<std::string> erase;
  if (keys.empty()) {
    base::log(base::kLogInfo, "%s erase all presence data in channel %s", kAttendTag, key.c_str());
    // The names are collected before the entry is erased, because they are the list of what to
    // delete from the document. With nothing cached the list stays empty and no delete is sent.
    if (auto it = stateCache_.find(key); it != stateCache_.end()) {
      for (const auto& entry : it->second) erase.push_back(entry.first);
      stateCache_.erase(it);
    }
  } else {
    // This may leave an empty map behind for the channel. The users of the cache test for an empty
    // map as well as for a missing one, so both mean that nothing is cached.
    PresenceStates& cache = stateCache_[key];
    for (const std::string& k : keys) {
      if (cache.erase(k) == 0) {
        base::log(base::kLogInfo, "%s erase key %s not found in channel %s", kAttendTag, k.c_str(),
                  key.c_str());
      }
    }
    // All requested keys go on to the document, including those the cache did not know, since the
    // document can hold states the cache lacks.
    erase = keys;
  }
  for (const std::string& k : erase) {
    base::log(base::kLogInfo, "%s will erase key %s from crdt", kAttendTag, k.c_str());
  }
  if (attendedChannels_.count(key) == 0 || syncClient_ == nullptr) {
    base::log(base::kLogInfo,
              "%s channel %s has not been attended, ignore delete doc value operation", kAttendTag,
              key.c_str());
  } else if (!erase.empty()) {
    // The pointers refer into the strings of `erase`, which must not change until the call below
    // has returned.
    std::vector<const char*> paths;
    for (const std::string& k : erase) paths.push_back(k.c_str());
    syncClient_->deleteDocValuesInternal(kPresenceDatabase, collection.c_str(),
                                         ownUserId().c_str(), paths.data(),
                                         static_cast<int>(paths.size()));
  }
  context_.notifier().onPresenceRemoveStateResult(requestId, 0);
  return 0;
}

// Reads one document per user and adds to `result`, which the caller may have filled before. A
// user whose document cannot be read or parsed is skipped and keeps an earlier entry, while an
// expired user loses it.
void PyxPresenceManager::readUserStates(const std::vector<std::string>& users,
                                        const std::string& collection,
                                        const std::string& channelKey,
                                        std::map<std::string, PresenceStates>& result) {
  if (syncClient_ == nullptr) return;
  std::vector<std::string> expired;
  for (const std::string& user : users) {
    util::AString value;
    const int rc = syncClient_->getDocValueInternal(kPresenceDatabase, collection.c_str(),
                                                    user.c_str(), &value);
    if (rc != 0) {
      base::log(base::kLogWarning, "%s get user %s state failed with error number %d", kAttendTag,
                user.c_str(), rc);
      continue;
    }
    const std::string text = attendText(value);
    PresenceStates states;
    bool isExpired = false;
    if (!attendParseStates(text, states, isExpired)) {
      base::log(base::kLogError, "%s parse user states json failed with json string: %s!!!",
                kAttendTag, text.c_str());
      continue;
    }
    if (isExpired) {
      base::log(base::kLogInfo, "%s user %s in channel %s is timeout, ignore from query result.",
                kAttendTag, user.c_str(), channelKey.c_str());
      expired.push_back(user);
      continue;
    }
    result[user] = std::move(states);
  }
  // Removing the expired users after the loop also drops entries that were in `result` before the
  // call, which skipping them in the loop would not do.
  for (const std::string& user : expired) result.erase(user);
}

// Puts the whole cached map into the own document, not just a change. An empty or missing cache
// sends nothing. There is no check for attendance here: the callers use it while a channel is
// being made ready or restored.
void PyxPresenceManager::writeCachedStates(const std::string& collection,
                                           const std::string& channelKey) {
  auto it = stateCache_.find(channelKey);
  if (it == stateCache_.end() || it->second.empty() || syncClient_ == nullptr) return;
  base::log(base::kLogInfo, "%s try to set cache data in channel(%s) with uid %s", kAttendTag,
            channelKey.c_str(), ownUserId().c_str());
  syncClient_->putDocValueInternal(kPresenceDatabase, collection.c_str(), ownUserId().c_str(),
                                   statesToJson(it->second).c_str());
}

// Fills an empty cache from the own document and writes nothing to the service.
void PyxPresenceManager::adoptOwnStates(const std::string& collection,
                                        const std::string& channelKey) {
  // After a login the own document often reaches the replica only after the
  // channel was found ready; until then the cache (emptied by the logout)
  // would miss the states the document still holds. A cache that holds
  // anything is the client's own newer word and stays as it is.
  if (attendedChannels_.count(channelKey) == 0) return;
  auto cached = stateCache_.find(channelKey);
  if (cached != stateCache_.end() && !cached->second.empty()) return;
  const std::string uid = ownUserId();
  std::map<std::string, PresenceStates> own;
  readUserStates({uid}, collection, channelKey, own);
  // The entry is missing when the read failed, the text did not parse or the document was expired.
  // In those cases the cache stays empty.
  auto found = own.find(uid);
  if (found == own.end() || found->second.empty()) return;
  base::log(base::kLogInfo, "%s user %s in channel %s has no cached state, adopt remote states",
            kAttendTag, uid.c_str(), channelKey.c_str());
  stateCache_[channelKey] = std::move(found->second);
}

// Settles differences between the cache and the own document. An empty cache takes over the remote
// states; otherwise the cache wins. With a cache of a=1, b=2 and remote b=3, c=4, key c is deleted
// remotely and {"a":"1","b":"2"} is put, after which the document matches the cache.
void PyxPresenceManager::reconcileCacheWithRemote(const std::string& collection,
                                                  const std::string& channelKey,
                                                  const PresenceStates& remote) {
  const std::string uid = ownUserId();
  auto it = stateCache_.find(channelKey);
  if (it == stateCache_.end() || it->second.empty()) {
    base::log(base::kLogInfo, "%s user %s in channel %s has no cached state, swap state to cache",
              kAttendTag, uid.c_str(), channelKey.c_str());
    stateCache_[channelKey] = remote;
    return;
  }
  const PresenceStates& cache = it->second;
  // Holds pointers to the key strings inside `remote`, so `remote` has to stay unchanged until the
  // delete call below is done.
  std::vector<const char*> erase;
  for (const auto& entry : remote) {
    if (cache.count(entry.first) == 0) erase.push_back(entry.first.c_str());
  }
  // Turns false when a cached key is missing remotely or has another value. Surplus remote keys do
  // not count here because the erase list deals with them, so a document that only has extra keys
  // gets the delete but no put.
  bool inLine = true;
  for (const auto& [k, v] : cache) {
    auto found = remote.find(k);
    if (found == remote.end() || found->second != v) inLine = false;
  }
  if (syncClient_ == nullptr) return;
  if (!erase.empty()) {
    base::log(base::kLogInfo, "%s user %s in channel %s cache diff with remote, erase keys",
              kAttendTag, uid.c_str(), channelKey.c_str());
    syncClient_->deleteDocValuesInternal(kPresenceDatabase, collection.c_str(), uid.c_str(),
                                         erase.data(), static_cast<int>(erase.size()));
  }
  if (!inLine) {
    base::log(base::kLogInfo, "%s user %s in channel %s cache diff with remote, re-set cache",
              kAttendTag, uid.c_str(), channelKey.c_str());
    syncClient_->putDocValueInternal(kPresenceDatabase, collection.c_str(), uid.c_str(),
                                     statesToJson(cache).c_str());
  }
}

// ---- attendance ----

int PyxPresenceManager::attendChannel(const std::string& channelName, int32_t channelType,
                                      AttendCompletion completion, bool beQuiet,
                                      bool withPresence) {
  const std::string key = makeChannelKey(channelName, channelType);
  if (decoupled()) {
    base::log(base::kLogInfo, "%s attend channel in decouple mode", kAttendTag);
    if (pendingAttends_.count(key) != 0) {
      base::log(base::kLogInfo, "%s re-Attend operation, will reset request and delete collection",
                kAttendTag);
      // clearData is false, so the states cached for the channel survive the restart of the attend
      // and can still be written once it succeeds.
      absentInternal(key, false);
      pendingAttends_.erase(key);
    }
    if (syncState_ == 1 && syncClient_ != nullptr) {
      attendInternal(channelName, channelType, key, std::move(completion), beQuiet, withPresence);
    } else {
      base::log(base::kLogWarning, "%s try to attend channel %s without login sync service, pending request",
                kAttendTag, key.c_str());
      // Index 0 and the current time as anchor put the first retry just over 10 s away. The
      // completion below gets true for an accepted request, not for a channel that is ready;
      // onCreateCompleted does not call it again for a pending attend.
      pendingAttends_[key] =
          PendingAttendRequest{channelName, channelType, beQuiet, withPresence, 0, xpal_time_ms()};
      if (completion) completion(true);
    }
    return 0;
  }
  if (syncState_ == 1 && syncClient_ != nullptr) {
    attendInternal(channelName, channelType, key, std::move(completion), beQuiet, withPresence);
    return 0;
  }
  base::log(base::kLogError, "%s try to attend channel %s without login sync service", kAttendTag,
            key.c_str());
  // Uses self_ directly instead of a Guard, because Guard::get() returns null without a sync
  // client. That can be the very case handled here, and the failure would then never be reported.
  std::weak_ptr<PyxPresenceManager*> weak = self_;
  // The failure is delivered from a timer set to the current tick on the main queue, so the caller
  // gets the return value first when it runs on that queue itself.
  auto timer = std::make_unique<base::XpalTimer>();
  timer->initOneShot(
      [weak, key, completion](uint64_t) {
        // The timer is owned by the manager: it only fires while the manager
        // lives. The completion may attend again, so it runs last.
        const std::shared_ptr<PyxPresenceManager*> alive = weak.lock();
        AttendCompletion done = completion;
        if (alive && *alive != nullptr) {
          PyxPresenceManager* self = *alive;
          auto it = self->failTimers_.find(key);
          // Takes the running timer out of the map but keeps it alive until the completion has
          // returned. If it stayed in failTimers_, a completion that attends the same channel
          // again would replace the entry and destroy the timer in the middle of its own callback.
          std::unique_ptr<base::XpalTimer> spent;
          if (it != self->failTimers_.end()) {
            spent = std::move(it->second);
            self->failTimers_.erase(it);
          }
          if (done) done(false);
        }
      },
      static_cast<uint64_t>(xpal_tick_now()), xpal_mpq_main());
  failTimers_[key] = std::move(timer);
  return kAttendNotConnected;
}

// Creates the collection and leaves the rest to onCreateCompleted or onCreateTimeout, whichever
// comes. It uses syncClient_ without a check, so callers must have seen syncState_ equal to 1 and
// a client present.
void PyxPresenceManager::attendInternal(const std::string& name, int32_t type,
                                        const std::string& key, AttendCompletion completion,
                                        bool beQuiet, bool withPresence) {
  const int64_t startMs = xpal_time_ms();
  const std::string collection = channelCollectionPath(key);
  const std::string uid = ownUserId();
  base::log(base::kLogInfo, "%s try to attend channel %s with uid %s", kAttendTag, key.c_str(),
            uid.c_str());
  auto known = channelOptions_.find(key);
  if (known == channelOptions_.end()) {
    base::log(base::kLogInfo, "%s channel %s has not been attended, will create collection",
              kAttendTag, key.c_str());
  } else {
    base::log(base::kLogInfo,
              "%s channel %s has been attended, check whether need to re-create collection",
              kAttendTag, key.c_str());
    // withPresence decides who may read the collection, and that list is given only at creation. A
    // changed value therefore needs a new collection, while a changed beQuiet alone does not.
    if (known->second.withPresence != withPresence) {
      base::log(base::kLogInfo,
                "%s re-create collection for channel %s, first unsub and delete collection",
                kAttendTag, key.c_str());
      syncClient_->unsubscribeInternal(kPresenceDatabase, collection.c_str(), false);
      // Without this, subscribeCollection would take the channel for subscribed already and return
      // without subscribing to the new collection.
      subscribedChannels_.erase(key);
      clearIntervalState(key);
      deleteCollection(collection, key, false);
    }
  }
  // With presence everyone may read the members' documents; without it only the own user can.
  // Writing is limited to the own user in both cases.
  const std::string reader = withPresence ? std::string("*") : uid;
  const char* readers[] = {reader.c_str()};
  const char* writers[] = {uid.c_str()};
  const Guard g = guard();
  const int rc = syncClient_->createCollectionInternal(
      kPresenceDatabase, collection.c_str(), readers, 1, writers, 1,
      [g, name, type, key, completion, startMs](int code) {
        if (PyxPresenceManager* self = g.get()) {
          self->onCreateCompleted(name, type, key, completion, startMs, code);
        }
      });
  // onCreateCompleted takes beQuiet from this entry and the next attend compares its withPresence
  // with it, so it has to be stored before the answer is handled.
  channelOptions_[key] = PresenceChannelOptions{withPresence, beQuiet};
  if (rc != 0) {
    onCollectionReady(collection, key, beQuiet);
    // A refusal at once (the collection exists already) ends a pending
    // attend as a completed create does; left pending, it would be retried
    // every 30 s and its subscription would never come.
    auto pending = pendingAttends_.find(key);
    if (decoupled() && pending != pendingAttends_.end()) {
      // Copied out first because the erase on the next line ends the entry that `pending` points
      // to.
      const bool subscribe = pending->second.withPresence;
      pendingAttends_.erase(pending);
      if (subscribe) subscribeCollection(name, type, key);
    }
    if (completion) completion(true);
    return;
  }
  // Guards against a create that never gets an answer. The entry is removed by onCreateCompleted,
  // by onCreateTimeout at its end, or by absentInternal when the channel is left meanwhile.
  CreateTimeoutEntry& entry = createTimers_[key];
  entry.timedOut = false;
  entry.timer = std::make_unique<base::XpalTimer>();
  entry.timer->initOneShot(
      [g, name, type, key, completion, beQuiet, withPresence](uint64_t) {
        if (PyxPresenceManager* self = g.get()) {
          self->onCreateTimeout(name, type, key, completion, beQuiet, withPresence);
        }
      },
      static_cast<uint64_t>(xpal_tick_now()) + uint64_t{requestTimeout_} * 1000, xpal_mpq_main());
}

// Runs when the service answers the create. The channel is made ready first, so the own document
// is dealt with before the subscription starts or the completion tells the client.
void PyxPresenceManager::onCreateCompleted(const std::string& name, int32_t type,
                                           const std::string& key,
                                           const AttendCompletion& completion, int64_t startMs,
                                           int code) {
  // The design treats the channel as ready whatever the service answered;
  // the code is logged so a refusal stays visible.
  base::log(base::kLogInfo, "%s create collection succeed (code %d)", kAttendTag, code);
  onCollectionReady(channelCollectionPath(key), key, channelOptions_[key].beQuiet);
  auto pending = pendingAttends_.find(key);
  // A pending attend had its completion called with true when it was parked, so here it only
  // leaves the retry list. Its subscription is made now because subscribeChannel skips channels
  // that are still pending.
  if (decoupled() && pending != pendingAttends_.end()) {
    const bool withPresence = pending->second.withPresence;
    pendingAttends_.erase(pending);
    if (withPresence) subscribeCollection(name, type, key);
  } else if (completion) {
    completion(true);
  }
  // Ends the wait for an answer, so that onCreateTimeout does not later delete the collection that
  // was just made ready.
  createTimers_.erase(key);
  if (attendObserver_) attendObserver_(PresenceAttendRecord{name, type, xpal_time_ms() - startMs});
}

// Undoes the attempt and decides what follows. Outside decoupled mode the completion gets false
// and nothing is retried; in decoupled mode the attend becomes or stays pending, and
// retryPendingAttends tries it again.
void PyxPresenceManager::onCreateTimeout(const std::string& name, int32_t type,
                                         const std::string& key,
                                         const AttendCompletion& completion, bool beQuiet,
                                         bool withPresence) {
  // The entry (and this timer) stays until the handler ends.
  std::unique_ptr<base::XpalTimer> spent;
  if (auto it = createTimers_.find(key); it != createTimers_.end()) {
    // The flag tells absentInternal to leave this entry alone if the completion below leaves the
    // channel. `spent` keeps the timer alive, and with it the strings captured in its callback
    // that `name` and `key` refer to, until this handler returns.
    it->second.timedOut = true;
    spent = std::move(it->second.timer);
  }
  base::log(base::kLogError, "%s create collection timeout, channel %s", kAttendTag, key.c_str());
  deleteCollection(channelCollectionPath(key), key, false);
  // Forgets the options, so the next attend of the channel starts as a new one instead of
  // comparing withPresence with a collection that was given up.
  channelOptions_.erase(key);
  if (!decoupled()) {
    if (completion) completion(false);
  } else if (auto pending = pendingAttends_.find(key); pending == pendingAttends_.end()) {
    pendingAttends_[key] = PendingAttendRequest{name, type, beQuiet, withPresence, 0, xpal_time_ms()};
    base::log(base::kLogInfo, "%s pending request since create timeout, will re-create after 10s",
              kAttendTag);
    if (completion) completion(true);
  } else {
    base::log(base::kLogWarning, "%s pending request already exist, will update request anchor ts",
              kAttendTag);
    // The next wait is counted from this timeout, not from the start of the failed attempt.
    // backoffIndex is left alone because retryPendingAttends raised it when it started that
    // attempt.
    pending->second.anchorMs = xpal_time_ms();
  }
  if (attendObserver_) {
    // A timed-out attend is recorded with the full timeout as its duration, so 10 s is reported as
    // 10000 ms.
    attendObserver_(PresenceAttendRecord{name, type, int64_t{requestTimeout_} * 1000});
  }
  createTimers_.erase(key);
}

// Meant to be called repeatedly; each call starts at most one attend. An entry stays in
// pendingAttends_ while its create is under way and goes only when the create completes, so an
// attempt that times out is picked up here again.
void PyxPresenceManager::retryPendingAttends() {
  const int64_t now = xpal_time_ms();
  for (auto& [key, pending] : pendingAttends_) {
    // The wait must be exceeded, not just reached. With an anchor of 5000 and index 0, a call at
    // 15000 skips the entry and one at 15001 takes it; the index is then 1 and the next wait 20 s.
    if (now - pending.anchorMs <= kAttendBackoffMs[pending.backoffIndex]) continue;
    base::log(base::kLogInfo, "%s backoff attend request will be triggered with index %d",
              kAttendTag, pending.backoffIndex);
    if (pending.backoffIndex < 2) ++pending.backoffIndex;
    pending.anchorMs = now;
    if (syncState_ == 1 && syncClient_ != nullptr) {
      // A copy: the attend may complete at once and erase the entry.
      const PendingAttendRequest request = pending;
      const std::string k = key;
      attendInternal(request.channelName, request.channelType, k,
                     [](bool ready) {
                       base::log(base::kLogInfo, "%s backoff attend with create collection result %d",
                                 kAttendTag, ready ? 1 : 0);
                     },
                     request.beQuiet, request.withPresence);
      // The map may have changed; start over on the next tick.
      return;
    }
  }
}

// Brings the own document in line with the attend mode once the collection exists. A quiet attend
// removes the document and keeps its states in the cache. A normal attend reuses a live document
// or puts a new one, then has it kept alive.
void PyxPresenceManager::onCollectionReady(const std::string& collection, const std::string& key,
                                           bool beQuiet) {
  if (syncClient_ == nullptr) return;
  const std::string uid = ownUserId();
  if (beQuiet) {
    base::log(base::kLogInfo,
              "%s attend channel %s in quiet mode, swap state to cache and delete doc", kAttendTag,
              key.c_str());
    std::map<std::string, PresenceStates> own;
    readUserStates({uid}, collection, key, own);
    PresenceStates& cache = stateCache_[key];
    // The document's states override cached ones of the same key. They are saved before the
    // document is deleted below, since afterwards the cache is the only place that holds them. If
    // the read failed, own[uid] is a new empty map and nothing changes.
    for (const auto& [k, v] : own[uid]) cache[k] = v;
    syncClient_->deleteDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str(), false);
    // A quiet user does not count as attended, so setStates and removeStates change only the cache
    // and do not bring the document back.
    attendedChannels_.erase(key);
    return;
  }
  if (attendedChannels_.count(key) != 0) {
    base::log(base::kLogInfo, "%s channel %s has been attended, ignore put doc operation",
              kAttendTag, key.c_str());
    return;
  }
  // Marked before the document is read, so a second ready report for the channel stops at the
  // check above and does not put the document again. setStates, removeStates and adoptOwnStates
  // rely on this mark.
  attendedChannels_.insert(key);
  util::AString value;
  const int rc = syncClient_->getDocValueInternal(kPresenceDatabase, collection.c_str(),
                                                  uid.c_str(), &value);
  if (rc == 0) {
    base::log(base::kLogInfo, "%s user %s in channel %s already attended, check expired property",
              kAttendTag, uid.c_str(), key.c_str());
    const std::string text = attendText(value);
    PresenceStates states;
    bool expired = false;
    if (!attendParseStates(text, states, expired)) {
      base::log(base::kLogError, "%s parse user states json failed with json string: %s!!!",
                kAttendTag, text.c_str());
      return;
    }
    // An expired document is handled like a missing one: its states are ignored and the code below
    // puts it anew. Only a live document is compared with the cache.
    if (!expired) {
      if (!states.empty()) {
        reconcileCacheWithRemote(collection, key, states);
      } else {
        base::log(base::kLogInfo, "%s user %s in channel %s has no valid state, set cached state",
                  kAttendTag, uid.c_str(), key.c_str());
        writeCachedStates(collection, key);
      }
      syncClient_->keepAliveDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str(),
                                        presenceTimeout_, false);
      return;
    }
    base::log(base::kLogInfo, "%s user %s in channel %s is timeout, will re-put document",
              kAttendTag, uid.c_str(), key.c_str());
  }
  base::log(base::kLogInfo, "%s user %s in channel %s is not attended, put doc operation",
            kAttendTag, uid.c_str(), key.c_str());
  // The document is put before it is kept alive and filled. writeCachedStates sends nothing when
  // no state was cached, so the member then appears without states.
  syncClient_->putDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str());
  syncClient_->keepAliveDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str(),
                                    presenceTimeout_, false);
  writeCachedStates(collection, key);
}

void PyxPresenceManager::deleteCollection(const std::string& collection, const std::string& key,
                                          bool localOnly) {
  if (syncClient_ == nullptr) return;
  const Guard g = guard();
  // The attended mark is removed only when the delete succeeds and the guard still finds the
  // manager. Until then the channel counts as attended. The strings are captured by value because
  // the callback can run after this function has returned.
  syncClient_->deleteCollectionInternal(
      kPresenceDatabase, collection.c_str(),
      [g, collection, key](int code) {
        if (code != 0) return;
        base::log(base::kLogInfo, "%s delete collection %s succeed", kAttendTag,
                  collection.c_str());
        if (PyxPresenceManager* self = g.get()) self->attendedChannels_.erase(key);
      },
      localOnly);
}

int PyxPresenceManager::absentChannel(const std::string& channelName, int32_t channelType,
                                      bool clearData) {
  const std::string key = makeChannelKey(channelName, channelType);
  base::log(base::kLogInfo, "%s try to absent channel %s with uid %s", kAttendTag, key.c_str(),
            ownUserId().c_str());
  if (decoupled()) {
    base::log(base::kLogInfo, "%s absent channel in decouple mode", kAttendTag);
    // Dropping the pending entry keeps retryPendingAttends from attending a channel the client has
    // left. The clean-up below runs whether or not there was one.
    if (pendingAttends_.erase(key) != 0) {
      base::log(base::kLogWarning, "%s try to absent channel %s without attend", kAttendTag,
                key.c_str());
    }
    absentInternal(key, clearData);
    return 0;
  }
  if (context_.isLoggedIn()) {
    absentInternal(key, clearData);
    return 0;
  }
  base::log(base::kLogError, "%s try to absent channel %s without login sync service", kAttendTag,
            key.c_str());
  return kAttendNotConnected;
}

// Shared by leaving a channel and by restarting a pending attend. It does not touch the
// subscription, which unsubscribeCollection ends.
void PyxPresenceManager::absentInternal(const std::string& key, bool clearData) {
  // Without a sync login the changes are made on the local side only. The flag is passed to each
  // sync call below so that they all act alike.
  const bool localOnly = syncState_ != 1;
  const std::string collection = channelCollectionPath(key);
  const std::string uid = ownUserId();
  // Leaving cancels the wait for a create answer. An entry marked timedOut belongs to an
  // onCreateTimeout that is still running, which removes it itself at its end.
  if (auto it = createTimers_.find(key); it != createTimers_.end() && !it->second.timedOut) {
    createTimers_.erase(it);
  }
  if (clearData) {
    base::log(base::kLogInfo,
              "%s will perform delete doc operation since clear data flag set to true", kAttendTag);
  } else {
    base::log(base::kLogInfo,
              "%s will not perform delete states operation since clear data flag set to false",
              kAttendTag);
  }
  if (syncClient_ != nullptr) {
    // An attend passes presenceTimeout_ here; leaving passes 0 instead. This comes before the
    // document and the collection are deleted.
    syncClient_->keepAliveDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str(), 0,
                                      localOnly);
    if (clearData) {
      syncClient_->deleteDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str(), localOnly);
    }
    deleteCollection(collection, key, localOnly);
  }
  // Without clearData the cached states outlive the stay in the channel, and the next attend
  // writes them into the new document.
  if (clearData) stateCache_.erase(key);
  channelOptions_.erase(key);
}

int PyxPresenceManager::subscribeChannel(const std::string& channelName, int32_t channelType) {
  const std::string key = makeChannelKey(channelName, channelType);
  if (decoupled()) {
    base::log(base::kLogInfo, "%s subscribe channel in decouple mode", kAttendTag);
    // For a pending channel nothing is subscribed yet and the call still returns 0. The attend
    // subscribes by itself when it completes, provided it was requested with withPresence.
    if (pendingAttends_.count(key) == 0) {
      subscribeCollection(channelName, channelType, key);
    } else {
      base::log(base::kLogWarning, "%s try to subscribe channel %s without attend, pending request",
                kAttendTag, key.c_str());
    }
    return 0;
  }
  if (syncState_ != 1) {
    base::log(base::kLogError, "%s try to subscribe channel %s without login sync service",
              kAttendTag, key.c_str());
    return kAttendNotConnected;
  }
  subscribeCollection(channelName, channelType, key);
  return 0;
}

// Subscribing to a channel that is in subscribedChannels_ does nothing. The snapshot returned by
// the call is passed to onSubscribed as text, and that text is empty when the client supplied
// none.
void PyxPresenceManager::subscribeCollection(const std::string& name, int32_t type,
                                             const std::string& key) {
  if (subscribedChannels_.count(key) != 0 || syncClient_ == nullptr) return;
  const std::string collection = channelCollectionPath(key);
  base::log(base::kLogInfo, "%s try to subscribe with channel %s", kAttendTag, key.c_str());
  util::AString snapshot;
  syncClient_->subscribeInternal(kPresenceDatabase, collection.c_str(), &snapshot);
  const std::string text = attendText(snapshot);
  base::log(base::kLogInfo, "%s subscribe channel %s with snapshot json %s", kAttendTag,
            key.c_str(), text.c_str());
  onSubscribed(name, type, key, text);
}

int PyxPresenceManager::unsubscribeChannel(const std::string& channelName, int32_t channelType) {
  const std::string key = makeChannelKey(channelName, channelType);
  if (decoupled()) {
    base::log(base::kLogInfo, "%s unsubscribe channel in decouple mode", kAttendTag);
    if (pendingAttends_.count(key) != 0) {
      base::log(base::kLogWarning, "%s try to unsubscribe channel %s without attend", kAttendTag,
                key.c_str());
    }
    unsubscribeCollection(key);
    return 0;
  }
  if (context_.isLoggedIn()) {
    unsubscribeCollection(key);
    return 0;
  }
  base::log(base::kLogError, "%s try to unsubscribe channel %s without login sync service",
            kAttendTag, key.c_str());
  return kAttendNotConnected;
}

// Does nothing for a channel that is not subscribed. Otherwise the bookkeeping is cleared even
// without a sync client, so a later subscribe is not taken for a repeat.
void PyxPresenceManager::unsubscribeCollection(const std::string& key) {
  if (subscribedChannels_.count(key) == 0) return;
  base::log(base::kLogInfo, "%s try to unsubscribe with channel %s", kAttendTag, key.c_str());
  if (syncClient_ != nullptr) {
    syncClient_->unsubscribeInternal(kPresenceDatabase, channelCollectionPath(key).c_str(),
                                     syncState_ != 1);
  }
  subscribedChannels_.erase(key);
  clearIntervalState(key);
}

// Drops the interval data gathered for one channel, so that changes collected under an old
// subscription do not show up under the next one.
void PyxPresenceManager::clearIntervalState(const std::string& key) {
  intervalMode_.erase(key);
  intervalTimers_.erase(key);
  intervalJoined_.erase(key);
  intervalLeft_.erase(key);
  intervalTimedOut_.erase(key);
  intervalStateChanged_.erase(key);
}

// Replaces a broken collection with a new one using the channel's stored options. The work goes on
// in onRecreated, which restores the states from the cache and subscribes again.
void PyxPresenceManager::onCollectionException(const char* database, const char* collection) {
  if (database == nullptr || collection == nullptr || syncClient_ == nullptr) return;
  base::log(base::kLogError,
            "%s sync data encounter exception in database: %s, collection: %s, will re-create "
            "collection to restore from exception",
            kAttendTag, database, collection);
  // Unlike deleteCollection, this leaves attendedChannels_ as it is: the channel is still attended
  // from the client's view, and setStates must go on writing to it.
  syncClient_->deleteCollectionInternal(
      database, collection,
      [](int code) {
        if (code == 0) {
          base::log(base::kLogInfo, "%s delete collection in exception case succeed", kAttendTag);
        }
      },
      false);
  const std::string key = channelKeyFromCollection(collection);
  const PresenceChannelOptions options = channelOptions_[key];
  base::log(base::kLogInfo, "%s re-create collection with channel %s, with presence %d, be quiet %d",
            kAttendTag, key.c_str(), options.withPresence ? 1 : 0, options.beQuiet ? 1 : 0);
  const std::string uid = ownUserId();
  const std::string reader = options.withPresence ? std::string("*") : uid;
  const char* readers[] = {reader.c_str()};
  const char* writers[] = {uid.c_str()};
  const Guard g = guard();
  // An owned copy for the callback, because the `collection` pointer belongs to the caller and
  // need not outlive this call.
  const std::string name(collection);
  syncClient_->createCollectionInternal(database, collection, readers, 1, writers, 1,
                                        [g, name, key](int code) {
                                          if (PyxPresenceManager* self = g.get()) {
                                            self->onRecreated(name, key, code);
                                          }
                                        });
}

void PyxPresenceManager::onRecreated(const std::string& collection, const std::string& key,
                                     int code) {
  if (code != 0) {
    base::log(base::kLogError, "%s re-create collection %s failed with code %d", kAttendTag,
              collection.c_str(), code);
    return;
  }
  base::log(base::kLogInfo, "%s re-create collection succeed", kAttendTag);
  const std::string uid = ownUserId();
  // A quiet attend has no own document to restore, so only the subscription below is renewed.
  if (!channelOptions_[key].beQuiet) {
    syncClient_->keepAliveDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str(),
                                      presenceTimeout_, false);
    util::AString value;
    const int rc = syncClient_->getDocValueInternal(kPresenceDatabase, collection.c_str(),
                                                    uid.c_str(), &value);
    // A failed read is only logged. The subscription is still renewed, so the states of other
    // members go on arriving.
    if (rc != 0) {
      base::log(base::kLogWarning, "%s get user %s state failed with error number %d", kAttendTag,
                uid.c_str(), rc);
    } else {
      base::log(base::kLogInfo, "%s user %s in channel %s has been attended, check user state items",
                kAttendTag, uid.c_str(), key.c_str());
      const std::string text = attendText(value);
      PresenceStates states;
      bool expired = false;
      if (!attendParseStates(text, states, expired)) {
        base::log(base::kLogError, "%s parse user states json failed with json string: %s!!!",
                  kAttendTag, text.c_str());
        return;
      }
      if (!states.empty()) {
        base::log(base::kLogInfo, "%s user %s in channel %s has valid state, compare diff with cache",
                  kAttendTag, uid.c_str(), key.c_str());
        // The cache wins over what the new collection holds, unless the cache is empty; then the
        // remote states are taken over.
        reconcileCacheWithRemote(collection, key, states);
      } else {
        base::log(base::kLogInfo,
                  "%s user %s in channel %s has no valid state, may cleared by exception, set "
                  "cached state",
                  kAttendTag, uid.c_str(), key.c_str());
        writeCachedStates(collection, key);
      }
    }
  }
  util::AString snapshot;
  // Subscribes directly, because the key can still be in subscribedChannels_ from before the
  // exception and subscribeCollection would then return without doing anything.
  syncClient_->subscribeInternal(kPresenceDatabase, collection.c_str(), &snapshot);
  const std::string text = attendText(snapshot);
  base::log(base::kLogInfo, "%s re-subscribe collection %s succeed with snapshot json %s",
            kAttendTag, collection.c_str(), text.c_str());
  // channelTypeFromKey gets a copy, so that `key` itself still reaches onSubscribed whole.
  std::string bare = key;
  const int32_t type = channelTypeFromKey(bare);
  onSubscribed(bare, type, key, text);
}

// Drops the per-channel state of the current login, including cached states and parked attends,
// without a call to the sync service. Destroying the map entries also destroys the timers they
// own, so this must not run from inside one of those timers' callbacks.
void PyxPresenceManager::resetChannels() {
  createTimers_.clear();
  attendedChannels_.clear();
  subscribedChannels_.clear();
  intervalMode_.clear();
  intervalTimers_.clear();
  intervalJoined_.clear();
  intervalLeft_.clear();
  intervalTimedOut_.clear();
  intervalStateChanged_.clear();
  pendingOperations_.clear();
  stateCache_.clear();
  failTimers_.clear();
  pendingAttends_.clear();
  backoffTimer_.reset();
}

}  // namespace zorva::pyx
