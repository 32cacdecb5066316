// Presence events: the snapshot of a subscribed channel, member events from
// collection changes, and interval mode, which collects the member events of
// a crowded channel into one event per period.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context.h"
#include "pyx/presence/presence_manager.h"
#include "sync/sync_client.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kEventsTag[] = "[pyx-sync]";
constexpr int32_t kEventSnapshot = 1;
constexpr int32_t kEventInterval = 2;
constexpr int32_t kEventJoined = 3;
constexpr int32_t kEventLeft = 4;
constexpr int32_t kEventTimedOut = 5;
constexpr int32_t kEventStates = 6;

// Change kinds of the sync client's records.
constexpr int32_t kChangePut = 1;
constexpr int32_t kChangeDeleted = 2;
constexpr int32_t kChangeToBePut = 4;
constexpr int32_t kChangeToBeDeleted = 5;
constexpr int32_t kChangeSyncEnded = 8;

const char* eventsText(const char* text) { return text != nullptr ? text : ""; }

// A join, leave or time-out event of one member, outside interval mode.
void eventsNotifyMember(PyxContext& context, const std::string& key, int32_t kind,
                        const std::string& member) {
  std::string name = key;
  const int32_t type = channelTypeFromKey(name);
  context.notifier().onPresenceEvent(name, type, kind, member, context.getServerTime());
}

}  // namespace

void PyxPresenceManager::onSubscribed(const std::string& name, int32_t type,
                                      const std::string& key, const std::string& snapshot) {
  auto options = channelOptions_.find(key);
  if (options == channelOptions_.end() || !options->second.withPresence) {
    base::log(base::kLogInfo,
              "%s subscribe channel %s without presence, will not notify presence data",
              kEventsTag, key.c_str());
    return;
  }
  base::log(base::kLogInfo, "%s subscribe channel %s with presence, will notify presence data",
            kEventsTag, key.c_str());
  PresenceUserStates states;
  parseSnapshot(snapshot, &key, states);
  adoptOwnStates(channelCollectionPath(key), key);
  checkIntervalMode(channelCollectionPath(key), key);
  subscribedChannels_.insert(key);
  context_.notifier().onPresenceEvent(name, type, kEventSnapshot, std::move(states),
                                      context_.getServerTime());
}

void PyxPresenceManager::onCollectionEvent(const char* previousSnapshot,
                                           const char* currentSnapshot, const char* collection,
                                           const char* docName,
                                           const base::CollectionChange* changes, int count) {
  base::log(base::kLogInfo, "%s on collection event", kEventsTag);
  base::log(base::kLogInfo, "%s, previous json: %s", kEventsTag, eventsText(previousSnapshot));
  base::log(base::kLogInfo, "%s,     last json: %s", kEventsTag, eventsText(currentSnapshot));
  if (syncClient_ == nullptr || collection == nullptr || docName == nullptr ||
      changes == nullptr || count <= 0) {
    return;
  }
  const std::string coll(collection);
  const std::string key = channelKeyFromCollection(coll);
  // A collection that names no channel has no members to report.
  if (key.empty()) return;
  const std::string member(docName);
  bool changed = false;
  if (count == 1) {
    handleDocumentRecord(key, coll, member, changes[0], changed);
  } else {
    handlePathRecords(key, coll, member, changes, count, changed);
  }
  if (changed) checkIntervalMode(coll, key);
}

void PyxPresenceManager::handleDocumentRecord(const std::string& key,
                                              const std::string& collection,
                                              const std::string& member,
                                              const base::CollectionChange& record,
                                              bool& changed) {
  switch (record.kind) {
    case kChangePut: {
      base::log(base::kLogInfo, "%s, channel %s, doc %s is put", kEventsTag, key.c_str(),
                member.c_str());
      memberJoined(key, member);
      changed = true;
      auto expired = expiredUsers_.find(key);
      if (expired != expiredUsers_.end() && expired->second.count(member) != 0) {
        base::log(base::kLogInfo,
                  "%s, user %s in channel %s is timeout, remove from expired user list",
                  kEventsTag, member.c_str(), key.c_str());
        expired->second.erase(member);
      }
      return;
    }
    case kChangeDeleted: {
      base::log(base::kLogInfo, "%s, channel %s, doc %s is deleted", kEventsTag, key.c_str(),
                member.c_str());
      if (member == ownUserId()) {
        base::log(base::kLogInfo, "%s, receive self delete event, re-put doc", kEventsTag);
        reputOwnDocument(collection, key);
        return;
      }
      auto expired = expiredUsers_.find(key);
      if (expired != expiredUsers_.end() && expired->second.erase(member) != 0) return;
      memberLeft(key, member);
      changed = true;
      return;
    }
    case kChangeToBePut:
      base::log(base::kLogInfo, "%s, channel %s, doc %s to be put", kEventsTag, key.c_str(),
                member.c_str());
      return;
    case kChangeToBeDeleted:
      base::log(base::kLogInfo, "%s, channel %s, doc %s to be deleted", kEventsTag, key.c_str(),
                member.c_str());
      return;
    case kChangeSyncEnded:
      base::log(base::kLogInfo, "%s, doc sync end, check deferred doc operation", kEventsTag);
      if (reputPending_) {
        base::log(base::kLogInfo, "%s, re-put doc operation triggered, begin to re-put doc",
                  kEventsTag);
        reputPending_ = false;
        reputOwnDocument(collection, key);
      }
      return;
    default:
      base::log(base::kLogInfo, "%s, channel %s, doc %s receive unknown event type %d",
                kEventsTag, key.c_str(), member.c_str(), record.kind);
      return;
  }
}

void PyxPresenceManager::reputOwnDocument(const std::string& collection,
                                          const std::string& key) {
  if (syncClient_ == nullptr) return;
  const std::string uid = ownUserId();
  syncClient_->putDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str());
  syncClient_->keepAliveDocInternal(kPresenceDatabase, collection.c_str(), uid.c_str(),
                                    presenceTimeout_, false);
  writeCachedStates(collection, key);
}

void PyxPresenceManager::handlePathRecords(const std::string& key, const std::string& collection,
                                           const std::string& member,
                                           const base::CollectionChange* records, int count,
                                           bool& changed) {
  base::log(base::kLogInfo, "%s handle user state collection event, channel %s, uid %s, event size %d",
            kEventsTag, key.c_str(), member.c_str(), count);
  const bool own = member == ownUserId();
  for (int i = 0; i < count; ++i) {
    const base::CollectionChange& record = records[i];
    if (record.path == nullptr || std::string_view(record.path) != "_expired") continue;
    base::log(base::kLogInfo, "%s, receive channel %s, uid %s expire event", kEventsTag,
              key.c_str(), member.c_str());
    if (record.kind == kChangeDeleted) {
      if (own) {
        base::log(base::kLogInfo, "%s, receive self expire delete event, ignore...", kEventsTag);
        return;
      }
      memberJoined(key, member);
      expiredUsers_[key].erase(member);
      changed = true;
      return;
    }
    if (record.kind == kChangePut) {
      if (own) {
        base::log(base::kLogInfo, "%s, receive self expire put event, will re-put doc",
                  kEventsTag);
        reputPending_ = true;
        return;
      }
      if (expiredUsers_[key].insert(member).second) {
        memberTimedOut(key, member);
        changed = true;
      } else {
        base::log(base::kLogInfo, "%s, user %s in channel %s is already timeout", kEventsTag,
                  member.c_str(), key.c_str());
      }
      return;
    }
    base::log(base::kLogInfo, "%s, receive channel %s, uid %s expire event with unknown type %d, ignore",
              kEventsTag, key.c_str(), member.c_str(), record.kind);
  }
  // No expiry record: the member's states changed.
  if (own) {
    base::log(base::kLogInfo, "%s, receive self state change event, may be triggered by remote, ignore...",
              kEventsTag);
    adoptOwnStates(collection, key);
    return;
  }
  PresenceUserStates states;
  readUserStates({member}, collection, key, states);
  auto found = states.find(member);
  memberStatesChanged(key, member, found != states.end() ? found->second : PresenceStates{});
}

// ---- member events ----

void PyxPresenceManager::memberJoined(const std::string& key, const std::string& member) {
  if (intervalModeForTest(key)) {
    if (intervalLeft_[key].erase(member) != 0) return;
    if (intervalTimedOut_[key].erase(member) != 0) return;
    intervalJoined_[key].insert(member);
    return;
  }
  eventsNotifyMember(context_, key, kEventJoined, member);
}

void PyxPresenceManager::memberLeft(const std::string& key, const std::string& member) {
  if (intervalModeForTest(key)) {
    if (intervalJoined_[key].erase(member) != 0) return;
    intervalLeft_[key].insert(member);
    return;
  }
  eventsNotifyMember(context_, key, kEventLeft, member);
}

void PyxPresenceManager::memberTimedOut(const std::string& key, const std::string& member) {
  if (intervalModeForTest(key)) {
    if (intervalJoined_[key].erase(member) != 0) return;
    intervalTimedOut_[key].insert(member);
    return;
  }
  eventsNotifyMember(context_, key, kEventTimedOut, member);
}

void PyxPresenceManager::memberStatesChanged(const std::string& key, const std::string& member,
                                             const PresenceStates& states) {
  if (intervalModeForTest(key)) {
    intervalStateChanged_[key].push_back(member);
    return;
  }
  std::string name = key;
  const int32_t type = channelTypeFromKey(name);
  context_.notifier().onPresenceEvent(name, type, kEventStates, member, states,
                                      context_.getServerTime());
}

// ---- interval mode ----

void PyxPresenceManager::checkIntervalMode(const std::string& collection,
                                           const std::string& key) {
  if (syncClient_ == nullptr) return;
  uint32_t size = 0;
  const int count = syncClient_->getDocsInternal(kPresenceDatabase, collection.c_str(), nullptr,
                                                 &size);
  if (count < 0) {
    base::log(base::kLogError,
              "%s get user count failed with error number %d, abort interval mode checking",
              kEventsTag, count);
    return;
  }
  const bool on = intervalModeForTest(key);
  if (count >= intervalOccupancy_ && !on) {
    base::log(base::kLogInfo, "%s channel %s enter interval mode start with occupancy %d, interval %d",
              kEventsTag, key.c_str(), intervalOccupancy_, intervalSeconds_);
    intervalMode_[key] = true;
    std::weak_ptr<PyxPresenceManager*> weak = self_;
    intervalTimers_[key] = std::make_unique<base::XpalTimer>(
        [weak, collection, key](uint64_t) {
          const std::shared_ptr<PyxPresenceManager*> alive = weak.lock();
          if (alive && *alive != nullptr) (*alive)->flushIntervalEvent(collection, key);
        },
        uint64_t{intervalSeconds_} * 1000, xpal_mpq_main(), true);
    return;
  }
  if (count < intervalOccupancy_ && on) {
    base::log(base::kLogInfo, "%s channel %s quit interval mode with occupancy %d, interval %d",
              kEventsTag, key.c_str(), intervalOccupancy_, intervalSeconds_);
    intervalMode_[key] = false;
    flushIntervalEvent(collection, key);
    intervalTimers_.erase(key);
  }
}

void PyxPresenceManager::flushIntervalEvent(const std::string& collection,
                                            const std::string& key) {
  std::set<std::string>& joined = intervalJoined_[key];
  std::set<std::string>& left = intervalLeft_[key];
  std::set<std::string>& timedOut = intervalTimedOut_[key];
  std::vector<std::string>& stateChanged = intervalStateChanged_[key];
  if (joined.empty() && left.empty() && timedOut.empty() && stateChanged.empty()) return;
  base::log(base::kLogInfo, "%s notify interval event on channel%s", kEventsTag, key.c_str());
  for (const std::string& member : left) {
    auto it = std::find(stateChanged.begin(), stateChanged.end(), member);
    if (it != stateChanged.end()) stateChanged.erase(it);
  }
  PresenceUserStates states;
  readUserStates(stateChanged, collection, key, states);
  std::string name = key;
  const int32_t type = channelTypeFromKey(name);
  // The sets are handed over and cleared for the next period.
  context_.notifier().onPresenceEvent(name, type, kEventInterval, std::move(joined),
                                      std::move(left), std::move(timedOut), std::move(states),
                                      context_.getServerTime());
  joined.clear();
  left.clear();
  timedOut.clear();
  stateChanged.clear();
}

}  // namespace zorva::pyx
