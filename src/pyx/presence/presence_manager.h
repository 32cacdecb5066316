// The messaging client's presence keeps its documents in the document-sync
// client. This is the part of the presence manager that runs that client:
// it starts a sync client over the session's sync link at registrar success,
// connects the presence database and tells the session when that database
// is ready (which completes a login whose sync runs decoupled), follows the
// database's connection through the sync client's events and stops the
// client at logout.
//
// Thread: main queue only; the sync client delivers its completions and
// events there (single-observer mode).
#ifndef ZP_PYX_PRESENCE_PRESENCE_MANAGER_H
#define ZP_PYX_PRESENCE_PRESENCE_MANAGER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/xpal_wrappers.h"

#include "pyx/core/pyx_context_ports.h"
#include "sync/sync_interfaces.h"

namespace zorva::base {
class SyncClient;
}

namespace zorva::pyx {

class PyxContext;

// The presence database.
inline constexpr char kPresenceDatabase[] = "vendor-state";
// The ticket key the sync service reads the login ticket under.
inline constexpr char kPresenceTicketKey[] = "_pyx_ticket";

using PresenceStates = std::map<std::string, std::string>;

struct PresenceChannelOptions {
  bool withPresence = false;
  bool beQuiet = false;
};

struct CreateTimeoutEntry {
  std::unique_ptr<base::XpalTimer> timer;
  bool timedOut = false;
};

struct PendingAttendRequest {
  std::string channelName;
  int32_t channelType = 0;
  bool beQuiet = false;
  bool withPresence = false;
  uint16_t backoffIndex = 0;
  int64_t anchorMs = 0;
};

struct PresenceAttendRecord {
  std::string channelName;
  int32_t channelType = 0;
  int64_t elapsedMs = 0;
};

// Options of a who-now query. `page` is the next-page token of an earlier
// answer, absent for the first page.
struct PresenceQueryOptions {
  bool includeUserId = false;
  bool includeState = false;
  std::optional<std::string> page;
};

// One remote query, from sending to its answer. Times in wall-clock ms.
struct PresenceOpRecord {
  std::string channel;  // channel key; empty for where-now
  std::string userId;   // empty for who-now
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string opName;
  int32_t errorCode = 0;
  uint64_t requestId = 0;
};

using PresenceUserStates = std::map<std::string, PresenceStates>;

// Reads a document list as the sync client gives it for subscriptions and
// queries: an object whose first member is an array of one-member objects,
// each named after a user id and holding that user's document value. Users
// whose value carries "_expired" are left out and named in `expired`;
// string members with a plain key are states, other members are skipped.
// Any other shape yields nothing and false. Never throws.
bool parsePresenceSnapshot(std::string_view text, PresenceUserStates& result,
                           std::vector<std::string>& expired);
// The channel keys of a where-now answer (an array whose first element's
// first member lists them as member names), without "_global_" and empty
// names. False, with nothing added, when the answer is not such an array.
bool parsePresenceChannelKeys(std::string_view answer, std::vector<std::string>& keys);
// Where a who-now page starts: the user id a next-page token names followed
// by the byte 0x01. "" (the first page) for a token that is not base64 text
// or names nothing.
std::string presencePageStart(const std::string& token);

// The JSON object text of a state map, every text escaped.
std::string statesToJson(const PresenceStates& states);

class PyxPresenceManager final : public IPyxModule, public base::ISyncClientObserver {
 public:
  // Seconds.
  static constexpr uint32_t kMinPresenceTimeout = 5;
  static constexpr uint32_t kMaxPresenceTimeout = 300;
  static constexpr uint32_t kDefaultRequestTimeout = 5;
  static constexpr uint32_t kMaxRequestTimeout = 15;
  static constexpr uint32_t kDefaultCompactIntervalMs = 3600000;

  // `context` must outlive the manager. `presenceTimeout` in seconds is
  // clamped to 5..300.
  PyxPresenceManager(PyxContext& context, uint32_t presenceTimeout);
  ~PyxPresenceManager() override;
  PyxPresenceManager(const PyxPresenceManager&) = delete;
  PyxPresenceManager& operator=(const PyxPresenceManager&) = delete;

  // Heartbeats the sync session; logs and does nothing without a client.
  void shakeHand();
  // Renews the sync client's login ticket; nothing without a client.
  void updateTicket(const std::string& ticket);
  // Seconds, clamped to 5..300.
  void setInterval(uint32_t seconds);
  // Clamped to the "pyx.presence_interval_min_occupancy" and
  // "pyx.presence_interval_max_occupancy" parameters.
  void applyIntervalOccupancy(int32_t occupancy);
  uint32_t intervalSeconds() const { return intervalSeconds_; }
  int32_t intervalOccupancy() const { return intervalOccupancy_; }

  // ---- own states ----
  // Always 0; the result goes to the notifier. `userId` is the caller's copy
  // of the own id: the context's own id is written.
  int setStates(const std::string& channelName, int32_t channelType, const std::string& userId,
                const PresenceStates& items, uint64_t requestId);
  int removeStates(const std::string& channelName, int32_t channelType, const std::string& userId,
                   const std::vector<std::string>& keys, uint64_t requestId);

  // ---- channel attendance ----
  using AttendCompletion = std::function<void(bool ready)>;
  // 0, or -13001 when refused (the completion then gets false from a timer).
  int attendChannel(const std::string& channelName, int32_t channelType, AttendCompletion completion,
                    bool beQuiet, bool withPresence);
  int absentChannel(const std::string& channelName, int32_t channelType, bool clearData);
  int subscribeChannel(const std::string& channelName, int32_t channelType);
  int unsubscribeChannel(const std::string& channelName, int32_t channelType);

  // ---- documents ----
  std::string channelCollectionPath(const std::string& channelKey) const;
  std::string userPresencePath() const;
  // The fifth part of a collection name; empty (and an error line) with
  // fewer than five parts.
  static std::string channelKeyFromCollection(const std::string& collection);
  // Member states of `users` read from the local replica; expired members
  // are erased from `result`.
  void readUserStates(const std::vector<std::string>& users, const std::string& collection,
                      const std::string& channelKey, std::map<std::string, PresenceStates>& result);

  // ---- queries ----
  // 0 when the answer follows through the notifier; -13001 refused (no
  // notifier call).
  int whoNow(const std::string& channelName, int32_t channelType, const PresenceQueryOptions& options,
             uint64_t requestId, bool onlineUsers);
  int whereNow(const std::string& userId, uint64_t requestId, bool userChannels);
  // 0, -13001, or -13011 when a subscribed channel has no such member.
  int presenceGetStates(const std::string& channelName, int32_t channelType,
                        const std::string& userId, uint64_t requestId);
  // Reports and forgets the query record of `requestId`.
  void finishOperation(uint64_t requestId, int32_t code);
  // parsePresenceSnapshot; with a channel key, expired members other than
  // the own user join that channel's known expired members.
  void parseSnapshot(std::string_view text, const std::string* channelKey,
                     PresenceUserStates& result);
  // The snapshot of a freshly subscribed channel; the subscription is kept
  // and reported only for a channel attended with presence.
  void onSubscribed(const std::string& name, int32_t type, const std::string& key,
                    const std::string& snapshot);

  // Observers of finished or timed-out creates.
  void setAttendObserver(std::function<void(const PresenceAttendRecord&)> observer) {
    attendObserver_ = std::move(observer);
  }
  // Observers of finished remote queries.
  void setOperationObserver(std::function<void(const PresenceOpRecord&)> observer) {
    operationObserver_ = std::move(observer);
  }
  const std::map<uint64_t, PresenceOpRecord>& pendingOperationsForTest() const {
    return pendingOperations_;
  }
  const std::map<std::string, std::set<std::string>>& expiredUsersForTest() const {
    return expiredUsers_;
  }
  bool intervalModeForTest(const std::string& key) const {
    auto it = intervalMode_.find(key);
    return it != intervalMode_.end() && it->second;
  }
  bool reputPendingForTest() const { return reputPending_; }
  const std::map<std::string, PresenceStates>& stateCacheForTest() const { return stateCache_; }
  const std::set<std::string>& attendedChannelsForTest() const { return attendedChannels_; }
  const std::set<std::string>& subscribedChannelsForTest() const { return subscribedChannels_; }
  const std::map<std::string, PendingAttendRequest>& pendingAttendsForTest() const {
    return pendingAttends_;
  }
  bool hasBackoffTimerForTest() const { return backoffTimer_ != nullptr; }

  uint32_t presenceTimeout() const { return presenceTimeout_; }
  uint32_t requestTimeout() const { return requestTimeout_; }
  // 1 while the presence database is connected, else 0.
  uint32_t syncState() const { return syncState_; }
  // The running sync client (null when stopped); not owned by the caller.
  base::SyncClient* syncClientForTest() const { return syncClient_; }
  base::SyncClientConfig lastConfigForTest() const { return lastConfig_; }

  // ---- IPyxModule ----
  void onSessionStart() override {}
  // Stops the sync client when one was started for a session.
  void onSessionStop(uint8_t& flags) override;
  // The presence manager takes no messaging packets.
  bool onPacket(::commons::unpacker&, uint16_t, uint16_t, int, const std::string&) override {
    return false;
  }
  // Starts the sync client for a new session; shakes hands for the one it
  // runs for.
  void onRegistrarSuccess(IPyxSession& session) override;
  void onLoginTicket(const std::string& ticket) override { updateTicket(ticket); }
  void onSyncKeepAlive() override { shakeHand(); }
  // The console configuration's interval, then its occupancy.
  void onConsoleConfig(uint32_t occupancy, uint32_t interval) override;

  // ---- ISyncClientObserver ----
  void onCollectionEvent(const char* previousSnapshot, const char* currentSnapshot,
                         const char* collection, const char* docName,
                         const base::CollectionChange* changes, int count) override;
  void onDatabaseEvent(const char* database, int error) override;
  void onCollectionException(const char* database, const char* collection) override;

 private:
  void startSyncClient(IPyxSession& session);
  void releaseSyncClient();
  void onDatabaseConnected(int code);
  void resetChannels();
  bool decoupled();
  std::string ownUserId() const;
  void writeCachedStates(const std::string& collection, const std::string& channelKey);
  void reconcileCacheWithRemote(const std::string& collection, const std::string& channelKey,
                                const PresenceStates& remote);
  // Takes the own document's states into an empty cache of an attended
  // channel (states that arrived after the channel was found ready).
  void adoptOwnStates(const std::string& collection, const std::string& channelKey);
  void attendInternal(const std::string& name, int32_t type, const std::string& key,
                      AttendCompletion completion, bool beQuiet, bool withPresence);
  void onCreateCompleted(const std::string& name, int32_t type, const std::string& key,
                         const AttendCompletion& completion, int64_t startMs, int code);
  void onCreateTimeout(const std::string& name, int32_t type, const std::string& key,
                       const AttendCompletion& completion, bool beQuiet, bool withPresence);
  void onCollectionReady(const std::string& collection, const std::string& key, bool beQuiet);
  void absentInternal(const std::string& key, bool clearData);
  void deleteCollection(const std::string& collection, const std::string& key, bool localOnly);
  void subscribeCollection(const std::string& name, int32_t type, const std::string& key);
  void unsubscribeCollection(const std::string& key);
  int whoNowLocal(const std::string& key, const std::string& collection,
                  const PresenceQueryOptions& options, uint64_t requestId, bool onlineUsers);
  int whoNowRemote(const std::string& key, const std::string& collection,
                   const PresenceQueryOptions& options, uint64_t requestId, bool onlineUsers);
  void onWhoNowList(uint64_t requestId, bool onlineUsers, const std::string& collection,
                    int32_t error, const char* json, size_t count, bool more);
  void onWhereNowAnswer(uint64_t requestId, bool userChannels, int32_t error, const char* json,
                        size_t count, bool more);
  void onGetStatesAnswer(uint64_t requestId, const std::string& userId, int32_t error,
                         const char* json, size_t count, bool more);
  void handleDocumentRecord(const std::string& key, const std::string& collection,
                            const std::string& member, const base::CollectionChange& record,
                            bool& changed);
  void handlePathRecords(const std::string& key, const std::string& collection,
                         const std::string& member, const base::CollectionChange* records,
                         int count, bool& changed);
  void reputOwnDocument(const std::string& collection, const std::string& key);
  void memberJoined(const std::string& key, const std::string& member);
  void memberLeft(const std::string& key, const std::string& member);
  void memberTimedOut(const std::string& key, const std::string& member);
  void memberStatesChanged(const std::string& key, const std::string& member,
                           const PresenceStates& states);
  void checkIntervalMode(const std::string& collection, const std::string& key);
  void flushIntervalEvent(const std::string& collection, const std::string& key);
  void clearIntervalState(const std::string& key);
  void retryPendingAttends();
  void onRecreated(const std::string& collection, const std::string& key, int code);
  // Timers and completions hold this handle: they do nothing once the
  // manager is gone or its client was replaced or stopped.
  struct Guard {
    std::weak_ptr<PyxPresenceManager*> weak;
    base::SyncClient* client = nullptr;
    PyxPresenceManager* get() const;
  };
  Guard guard() const { return Guard{self_, syncClient_}; }

  PyxContext& context_;
  const uint32_t presenceTimeout_;

  // Main queue only.
  uint32_t requestTimeout_ = kDefaultRequestTimeout;
  uint32_t intervalSeconds_ = 30;
  int32_t intervalOccupancy_ = 50;
  // The session the sync client runs for; null when stopped. Not owned:
  // the session stops its modules (onSessionStop) before it goes.
  IPyxSession* session_ = nullptr;
  // One counted reference, released when stopped.
  base::SyncClient* syncClient_ = nullptr;
  uint32_t syncState_ = 0;
  base::SyncClientConfig lastConfig_{};
  std::map<std::string, PresenceStates> stateCache_;
  std::set<std::string> attendedChannels_;
  std::set<std::string> subscribedChannels_;
  std::map<std::string, bool> intervalMode_;
  std::map<std::string, PresenceChannelOptions> channelOptions_;
  std::map<std::string, std::unique_ptr<base::XpalTimer>> intervalTimers_;
  std::map<std::string, CreateTimeoutEntry> createTimers_;
  std::map<std::string, std::unique_ptr<base::XpalTimer>> failTimers_;
  std::map<std::string, PendingAttendRequest> pendingAttends_;
  std::unique_ptr<base::XpalTimer> backoffTimer_;
  std::map<std::string, std::set<std::string>> intervalJoined_;
  std::map<std::string, std::set<std::string>> intervalLeft_;
  std::map<std::string, std::set<std::string>> intervalTimedOut_;
  std::map<std::string, std::vector<std::string>> intervalStateChanged_;
  std::map<uint64_t, PresenceOpRecord> pendingOperations_;
  // Survives a session stop.
  std::map<std::string, std::set<std::string>> expiredUsers_;
  bool reputPending_ = false;
  std::function<void(const PresenceAttendRecord&)> attendObserver_;
  std::function<void(const PresenceOpRecord&)> operationObserver_;
  // Completions of a released client check it before touching the manager.
  std::shared_ptr<PyxPresenceManager*> self_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_PRESENCE_PRESENCE_MANAGER_H
