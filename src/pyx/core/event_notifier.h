// The one path by which the messaging client reports results and events to
// the application's IPyxEventHandler.
//
// Every operation below logs one line, copies what it needs into a delivery
// closure and posts one task "Post" per registered handler to the application
// event queue ("ZorvaEvent", the queue id stored as pointer value "qid" of
// "/uw/pyx/event"). On that queue the closure builds the handler's records
// from its copies and calls the handler; nothing the application sees points
// into the caller's memory, and the caller never waits for the application.
// Topic messages, the one stream of events on a hot path, are copied into
// records the notifier reuses instead of closures of their own.
//
// Each handler's deliveries are posted under its own xpal reference: once a
// handler is removed (or the notifier destroyed), deliveries still queued for
// it run free-only and never reach it; removal waits for a delivery that is
// running on another thread. Deliveries keep the state they share with the
// notifier alive themselves, so the notifier may be destroyed from inside a
// handler call.
//
// A delivery that cannot be posted (no event queue, queue gone or full) is
// logged and lost for that handler; the notifier has no results of its own.
//
// Thread: every operation may be called from any thread, except
// onJoinResult and onLeaveResult, which the stream channel calls on the main
// queue only. The handler set is guarded by its reader-writer lock; the
// topic snapshot flags by a mutex.
#ifndef ZP_PYX_CORE_EVENT_NOTIFIER_H
#define ZP_PYX_CORE_EVENT_NOTIFIER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "pyx/lock/lock_records.h"
#include "pyx/message/history_record.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {

struct PyxMessage;
struct PyxMetadataRecord;
struct PyxMetadataSubscribeRequest;

// key -> value of one user's presence state.
using PyxStateMap = std::map<std::string, std::string>;
// user id -> that user's state.
using PyxUserStateMap = std::map<std::string, PyxStateMap>;
// topic name -> (publisher user ids, publisher meta texts), index i of the
// second array belonging to user i of the first.
using PyxTopicMap =
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>;

// The handlers of one notifier, each with the xpal reference its deliveries
// are posted under.
struct PyxEventHandlerSet {
  PyxEventHandlerSet();
  // Destroys the reference of every handler still registered.
  ~PyxEventHandlerSet();
  PyxEventHandlerSet(const PyxEventHandlerSet&) = delete;
  PyxEventHandlerSet& operator=(const PyxEventHandlerSet&) = delete;

  base::XpalRwLock lock;
  // Guarded by lock.
  std::unordered_map<IPyxEventHandler*, xpal_ref_t> handlers;
};

// The handler's view of a user/state map: one PyxUserState per user in map
// order, whose items lie in one flat array. Both point into the map, which
// must outlive the view and stay unchanged.
struct PyxUserStateView {
  std::vector<PyxStateItem> items;
  std::vector<PyxUserState> states;
};
PyxUserStateView makeUserStateView(const PyxUserStateMap& users);

class PyxEventNotifier {
 public:
  // Builds the handler's records and calls it; runs on the event queue.
  using Delivery = std::function<void(IPyxEventHandler& handler)>;

  // Registers `handler` (not owned; null registers nothing).
  explicit PyxEventNotifier(IPyxEventHandler* handler);
  // Removes the configured handler: its queued deliveries never reach it.
  ~PyxEventNotifier();
  PyxEventNotifier(const PyxEventNotifier&) = delete;
  PyxEventNotifier& operator=(const PyxEventNotifier&) = delete;

  // 0 registered, -1 already registered, -2 null handler.
  int addHandler(IPyxEventHandler* handler);
  // 0 removed, -2 null or not registered.
  int removeHandler(IPyxEventHandler* handler);
  // Posts the delivery once per handler registered now.
  void post(Delivery delivery);
  // The next topic update of the channel is delivered as a snapshot.
  void resetTopicSnapshot(const std::string& channel);

  // ---- link, messages, presence, topics ----
  void onLinkStateEvent(uint8_t currentState, uint8_t previousState, int32_t serviceType,
                        uint8_t operation, uint8_t reason, uint64_t timestamp,
                        std::vector<std::string> affectedChannels,
                        std::vector<std::string> unrestoredChannels, bool isResumed);
  // Takes the message: its texts move into the delivery.
  void onMessageEvent(PyxMessage message, uint64_t timestamp);
  // `customType` may be null (""). The texts are copied into a delivery
  // record of a pool the notifier keeps: once the pool is warm, a message
  // allocates nothing, and its record is reused after every handler's call
  // (or free-only run) is over.
  void onTopicMessage(std::string_view channel, std::string_view topic,
                      std::string_view publisher, std::string_view payload, int32_t messageType,
                      const char* customType, uint64_t timestamp);
  // Remote join, leave and timeout: only the publisher is set.
  void onPresenceEvent(const std::string& channel, int32_t channelType, int32_t type,
                       const std::string& publisher, uint64_t timestamp);
  // Snapshot: every user's state. The delivery takes `users` over, so a
  // caller done with its map moves it in rather than paying for a copy.
  void onPresenceEvent(const std::string& channel, int32_t channelType, int32_t type,
                       PyxUserStateMap users, uint64_t timestamp);
  // State change of one user.
  void onPresenceEvent(const std::string& channel, int32_t channelType, int32_t type,
                       const std::string& publisher, PyxStateMap states, uint64_t timestamp);
  // Interval: who joined, left and timed out, and the users' states; taken
  // over like the snapshot's map.
  void onPresenceEvent(const std::string& channel, int32_t channelType, int32_t type,
                       std::set<std::string> joinUsers, std::set<std::string> leaveUsers,
                       std::set<std::string> timeoutUsers, PyxUserStateMap users,
                       uint64_t timestamp);
  // The first update of a channel (and the first after a leave result or
  // resetTopicSnapshot) is one snapshot of `added`; later ones are a
  // remote-join event of `added` and a remote-leave event of `removed`, each
  // only when not empty.
  void onChannelTopicUpdate(const std::string& channel, const std::string& publisher,
                            const PyxTopicMap& added, const PyxTopicMap& removed,
                            uint64_t timestamp);
  void onTopicEvent(const std::string& channel, const std::string& publisher,
                    const PyxTopicMap& topics, int32_t type, uint64_t timestamp);
  void onLockEvent(const LockInfoMap& locks, const LockListResult& result, uint64_t timestamp);
  void onStorageEvent(int32_t eventType, const PyxMetadataRecord& record, uint64_t timestamp);

  // ---- stream channels and topics ----
  // Main queue only. A second result with the channel's last delivered
  // request id is dropped.
  void onJoinResult(uint64_t requestId, const std::string& channel, const std::string& userId,
                    int32_t errorCode);
  // Main queue only. Forgets the channel's last join request id.
  void onLeaveResult(uint64_t requestId, const std::string& channel, const std::string& userId,
                     int32_t errorCode);
  void onPublishTopicMessageResult(uint64_t requestId, const std::string& channel,
                                   const std::string& topic, int32_t errorCode);
  void onJoinTopicResult(const std::string& channel, const std::string& topic,
                         const std::string& userId, const std::string& meta, int32_t errorCode,
                         uint64_t requestId);
  void onLeaveTopicResult(const std::string& channel, const std::string& topic,
                          const std::string& userId, const std::string& meta, int32_t errorCode,
                          uint64_t requestId);
  void onSubscribeTopicResult(const std::string& channel, const std::string& topic,
                              const std::string& userId, std::vector<std::string> succeeded,
                              std::vector<std::string> failed, uint64_t requestId,
                              int32_t errorCode);
  // The handler has no operation for it: only logged.
  void onTopicUnsubscribed(const std::string& channel, const std::string& topic,
                           const std::string& userId, const std::vector<std::string>& succeeded,
                           const std::vector<std::string>& failed);
  void onUnsubscribeTopicResult(uint64_t requestId, const std::string& channel,
                                const std::string& topic, int32_t errorCode);
  // The delivery keeps a share of `users` (and so whatever its texts point
  // into) until it is destroyed.
  void onGetSubscribedUserListResult(uint64_t requestId, const std::string& channel,
                                     const std::string& topic,
                                     std::shared_ptr<const PyxUserList> users, int32_t errorCode);
  void onConnectionStateChanged(int32_t state, int32_t reason, const std::string& channel);
  void onTokenPrivilegeWillExpire(const std::string& channel);

  // ---- client ----
  void onSubscribeResult(const std::string& channel, int32_t errorCode, uint64_t requestId);
  void onUnsubscribeResult(const std::string& channel, int32_t errorCode, uint64_t requestId);
  void onPublishResult(uint64_t requestId, int32_t errorCode);
  void onLoginResult(int32_t errorCode, uint64_t requestId);
  void onLogoutResult(int32_t errorCode, uint64_t requestId);
  // An empty channel is the messaging service's own token.
  void onRenewTokenResult(const std::string& channel, int32_t errorCode, uint64_t requestId);

  // ---- storage ----
  // operation: 0 set, 1 update, 2 remove, 4 clear (reported as a removal);
  // any other value is logged on the event queue and not delivered.
  void onModifyMetadataResult(uint64_t requestId, const std::string& target, int32_t metadataType,
                              int32_t operation, int32_t errorCode);
  void onGetMetadataResult(uint64_t requestId, const PyxMetadataRecord& record, int32_t errorCode);
  // Channel-metadata subscriptions have no result callback: not delivered.
  void onSubscribeUserMetadataResult(const PyxMetadataSubscribeRequest& request);

  // ---- locks ----
  void onSetLockResult(const LockResult& result);
  void onRemoveLockResult(const LockResult& result);
  void onReleaseLockResult(const LockResult& result);
  void onRevokeLockResult(const LockResult& result);
  // The fields of the acquire response: its channel key, lock name, code
  // and error detail text.
  void onAcquireLockResult(const std::string& channelKey, const std::string& lockName,
                           int32_t errorCode, const std::string& errorDetails, uint64_t requestId);
  void onGetLocksResult(const LockInfoMap& locks, const LockListResult& result);

  // ---- presence ----
  // `onlineUsers` selects onGetOnlineUsersResult over onWhoNowResult; an
  // empty next page is passed as null.
  void onWhoNowFailed(uint64_t requestId, PyxUserStateMap users, const std::string& nextPage,
                      int32_t errorCode, bool onlineUsers);
  // A count-only answer.
  void onWhoNowResult(uint64_t requestId, uint64_t count, int32_t errorCode, bool onlineUsers);
  // `userChannels` selects onGetUserChannelsResult over onWhereNowResult.
  void onWhereNowResult(uint64_t requestId, const std::vector<std::string>& channelKeys,
                        int32_t errorCode, bool userChannels);
  void onPresenceSetStateResult(uint64_t requestId, int32_t errorCode);
  void onPresenceRemoveStateResult(uint64_t requestId, int32_t errorCode);
  void onPresenceGetStateResult(uint64_t requestId, const std::string& userId,
                                const PyxStateMap& states, int32_t errorCode);

  // ---- history ----
  // Delivered newest first.
  void onGetHistoryMessagesResult(uint64_t requestId, const PyxHistoryRecords& records,
                                  int64_t newStart, int32_t errorCode);

  // Whether the next topic update of the channel is a snapshot.
  bool topicSnapshotPendingForTest(const std::string& channel) const;
  // Topic delivery records waiting in the pool for reuse.
  size_t pooledTopicDeliveriesForTest() const;

  // What the deliveries share with the notifier; see the .cpp.
  struct SharedState;

 private:
  // Posts one topic event of `type` built from `topics`.
  void postTopicEvent(const std::string& channel, const std::string& publisher,
                      const PyxTopicMap& topics, int32_t type, uint64_t timestamp);
  void postLockResult(const char* what, bool withRequestId, const LockResult& result,
                      void (IPyxEventHandler::*op)(uint64_t, const char*, int32_t, const char*,
                                                   int32_t));

  // Fixed after construction.
  IPyxEventHandler* const handler_;
  const std::shared_ptr<PyxEventHandlerSet> handlerSet_;
  // Shared with every delivery that uses scratch arrays or the snapshot
  // flags; see SharedState for its guards.
  const std::shared_ptr<SharedState> state_;
  // Channel -> request id of the last join result delivered. Main queue.
  std::map<std::string, uint64_t> lastJoinRequestIds_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_EVENT_NOTIFIER_H
