// The application's callback interface of the messaging client and the plain
// records handed to it.
//
// Rules of every record and argument:
// - texts are NUL-terminated and never null unless a field says so; an empty
//   text is "";
// - an array is a pointer to its first element and a count; an empty array may
//   come as a null pointer with count 0, so check the count first;
// - every pointer (texts, arrays, the record itself) points into memory the
//   library owns and is valid only until the handler operation returns: copy
//   what you keep;
// - error codes are those of pyx_error_codes.h (0 success); a request id is the
//   id the starting call wrote to its out-parameter.
//
// Thread: the library calls the handler only on its application event queue
// ("ZorvaEvent"), one call at a time, in posting order; never on the thread of
// the call that caused the result. A handler that blocks holds back every
// later result and event.
#ifndef ZORVA_PYX_EVENT_HANDLER_H
#define ZORVA_PYX_EVENT_HANDLER_H

#include <cstddef>
#include <cstdint>

namespace zorva::pyx {

enum PyxChannelType : int32_t {
  kPyxChannelMessage = 1,
  kPyxChannelStream = 2,
  // The channel name is a user id: point-to-point messages, user metadata.
  kPyxChannelUser = 3,
};

enum PyxMessageType : int32_t {
  kPyxMessageBinary = 0,
  kPyxMessageString = 1,
};

enum PyxStorageType : int32_t {
  kPyxStorageUser = 1,
  kPyxStorageChannel = 2,
};

// Which blocks of a PyxPresenceEvent are filled is given per value.
enum PyxPresenceEventType : int32_t {
  kPyxPresenceSnapshot = 1,       // snapshot
  kPyxPresenceInterval = 2,       // interval
  kPyxPresenceRemoteJoin = 3,     // publisher
  kPyxPresenceRemoteLeave = 4,    // publisher
  kPyxPresenceRemoteTimeout = 5,  // publisher
  kPyxPresenceStateChanged = 6,   // publisher, stateItems
};

enum PyxTopicEventType : int32_t {
  kPyxTopicSnapshot = 1,
  kPyxTopicRemoteJoin = 2,
  kPyxTopicRemoteLeave = 3,
};

// serverType of IPyxEventHandler::onRenewTokenResult.
enum PyxServerType : int32_t {
  kPyxServerStreamChannel = 1,
  kPyxServerMessaging = 2,
};

// Values of PyxLinkStateEvent::currentState and previousState.
enum class PyxLinkState : uint8_t {
  IDLE = 0,
  CONNECTING = 1,
  CONNECTED = 2,
  DISCONNECTED = 3,
  SUSPENDED = 4,
  FAILED = 5,
};

// Values of PyxLinkStateEvent::operation: what caused the change.
enum class PyxLinkOperation : uint8_t {
  LOGIN = 0,
  LOGOUT = 1,
  JOIN = 2,
  LEAVE = 3,
  SERVER_REJECT = 4,
  AUTO_RECONNECT = 5,
  RECONNECTED = 6,
  LINK_LOST = 7,
  LOGIN_TIMEOUT = 8,
  NETWORK_CHANGE = 9,
};

// Values of PyxLinkStateEvent::serviceType.
enum class PyxServiceType : int32_t {
  MESSAGING = 1,
  STREAM_CHANNEL = 2,
};

enum PyxLockEventType : int32_t {
  kPyxLockSnapshot = 1,
  kPyxLockSet = 2,
  kPyxLockRemoved = 3,
  kPyxLockAcquired = 4,
  kPyxLockReleased = 5,
  kPyxLockExpired = 6,
};

enum PyxStorageEventType : int32_t {
  // The first update of a target after it was subscribed.
  kPyxStorageSnapshot = 1,
  kPyxStorageUpdate = 3,
};

struct PyxStateItem {
  const char* key;
  const char* value;
};

struct PyxUserList {
  const char** users;
  size_t userCount;
};

struct PyxUserState {
  const char* userId;
  const PyxStateItem* states;
  size_t statesCount;
};

// A change of the link state of the messaging service (serviceType 1) or of
// the stream channels (serviceType 2). States are PyxLinkState values,
// operations PyxLinkOperation values, serviceType a PyxServiceType value;
// reason is the text of reasonCode.
struct PyxLinkStateEvent {
  int32_t currentState;
  int32_t previousState;
  int32_t serviceType;
  int32_t operation;
  int32_t reasonCode;
  const char* reason;
  const char** affectedChannels;
  size_t affectedChannelCount;
  const char** unrestoredChannels;
  size_t unrestoredChannelCount;
  bool isResumed;
  uint64_t timestamp;
};

struct PyxMessageEvent {
  // 1 or 3 for message channels and users, 2 for topic messages.
  PyxChannelType channelType;
  PyxMessageType messageType;
  const char* channelName;
  // "" except for topic messages.
  const char* channelTopic;
  // NUL-terminated too, but a binary payload may hold NUL bytes:
  // messageLength counts every byte.
  const char* message;
  size_t messageLength;
  const char* publisher;
  const char* customType;
  uint64_t timestamp;
};

struct PyxIntervalInfo {
  PyxUserList joinUserList;
  PyxUserList leaveUserList;
  PyxUserList timeoutUserList;
  const PyxUserState* userStateList;
  size_t userStateCount;
};

struct PyxSnapshotInfo {
  const PyxUserState* userStateList;
  size_t userStateCount;
};

struct PyxPresenceEvent {
  PyxPresenceEventType type;
  PyxChannelType channelType;
  const char* channelName;
  // The user the event is about; "" for snapshot and interval events.
  const char* publisher;
  // Filled for kPyxPresenceStateChanged, else null.
  const PyxStateItem* stateItems;
  size_t stateItemCount;
  // Filled for kPyxPresenceInterval, else null and 0 throughout.
  PyxIntervalInfo interval;
  // Filled for kPyxPresenceSnapshot, else null and 0.
  PyxSnapshotInfo snapshot;
  uint64_t timestamp;
};

struct PyxPublisherInfo {
  const char* publisherUserId;
  const char* publisherMeta;
};

struct PyxTopicInfo {
  const char* topic;
  const PyxPublisherInfo* publishers;
  size_t publisherCount;
};

struct PyxTopicEvent {
  PyxTopicEventType type;
  const char* channelName;
  // The local user id of the reporting client.
  const char* publisher;
  // Null with count 0 for a snapshot of a channel without topics.
  const PyxTopicInfo* topicInfos;
  size_t topicInfoCount;
  uint64_t timestamp;
};

struct PyxLockDetail {
  const char* lockName;
  // "" when nobody holds the lock.
  const char* owner;
  int32_t ttl;
};

struct PyxLockEvent {
  PyxChannelType channelType;
  PyxLockEventType eventType;
  const char* channelName;
  const PyxLockDetail* lockDetailList;
  size_t count;
  uint64_t timestamp;
};

struct PyxMetadataItem {
  const char* key;
  const char* value;
  const char* authorUserId;
  int64_t revision;
  int64_t updateTs;
};

struct PyxMetadata {
  int64_t majorRevision;
  const PyxMetadataItem* items;
  size_t itemCount;
};

struct PyxStorageEvent {
  // 3 for user metadata, 1 or 2 for channel metadata.
  PyxChannelType channelType;
  PyxStorageType storageType;
  PyxStorageEventType eventType;
  // The channel name or the user id.
  const char* target;
  // majorRevision 0 when the update deleted the document.
  PyxMetadata data;
  uint64_t timestamp;
};

struct PyxChannelInfo {
  const char* channelName;
  PyxChannelType channelType;
};

struct PyxHistoryMessage {
  PyxMessageType messageType;
  const char* publisher;
  const char* message;
  size_t messageLength;
  const char* customType;
  uint64_t timestamp;
};

// Implemented by the application and passed in PyxConfig::eventHandler. The
// library keeps the address, never deletes the object and calls it until the
// client is released; it must stay valid that long. Every operation has an
// empty default, so an application overrides what it needs. The order of
// declaration is the order of the virtual slots and must not change.
//
// In the channel-metadata and lock results, channelName is the plain channel
// name and channelType 1 (message channel) or 2 (stream channel).
class IPyxEventHandler {
 public:
  virtual ~IPyxEventHandler() = default;

  virtual void onLinkStateEvent(const PyxLinkStateEvent* /*event*/) {}
  virtual void onMessageEvent(const PyxMessageEvent* /*event*/) {}
  virtual void onPresenceEvent(const PyxPresenceEvent* /*event*/) {}
  virtual void onTopicEvent(const PyxTopicEvent* /*event*/) {}
  virtual void onLockEvent(const PyxLockEvent* /*event*/) {}
  virtual void onStorageEvent(const PyxStorageEvent* /*event*/) {}

  // ---- stream channels and topics ----
  virtual void onJoinResult(uint64_t /*requestId*/, const char* /*channelName*/,
                            const char* /*userId*/, int32_t /*errorCode*/) {}
  virtual void onLeaveResult(uint64_t /*requestId*/, const char* /*channelName*/,
                             const char* /*userId*/, int32_t /*errorCode*/) {}
  virtual void onPublishTopicMessageResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                           const char* /*topic*/, int32_t /*errorCode*/) {}
  virtual void onJoinTopicResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                 const char* /*userId*/, const char* /*topic*/,
                                 const char* /*meta*/, int32_t /*errorCode*/) {}
  virtual void onLeaveTopicResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                  const char* /*userId*/, const char* /*topic*/,
                                  const char* /*meta*/, int32_t /*errorCode*/) {}
  virtual void onSubscribeTopicResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                      const char* /*userId*/, const char* /*topic*/,
                                      int32_t /*errorCode*/, PyxUserList /*succeedUsers*/,
                                      PyxUserList /*failedUsers*/) {}
  virtual void onUnsubscribeTopicResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                        const char* /*topic*/, int32_t /*errorCode*/) {}
  virtual void onGetSubscribedUserListResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                             const char* /*topic*/, PyxUserList /*users*/,
                                             int32_t /*errorCode*/) {}

  // A stream channel's connection state, or with channelName "" the
  // messaging session's.
  virtual void onConnectionStateChanged(const char* /*channelName*/, int32_t /*state*/,
                                        int32_t /*reason*/) {}
  // A stream channel's token, or with channelName "" the messaging service's
  // token, is about to expire.
  virtual void onTokenPrivilegeWillExpire(const char* /*channelName*/) {}

  // ---- client ----
  virtual void onSubscribeResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                 int32_t /*errorCode*/) {}
  virtual void onUnsubscribeResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                   int32_t /*errorCode*/) {}
  virtual void onPublishResult(uint64_t /*requestId*/, int32_t /*errorCode*/) {}
  virtual void onLoginResult(uint64_t /*requestId*/, int32_t /*errorCode*/) {}
  virtual void onLogoutResult(uint64_t /*requestId*/, int32_t /*errorCode*/) {}
  // serverType kPyxServerMessaging with channelName "" for the client's own
  // token; kPyxServerStreamChannel for a stream channel's.
  virtual void onRenewTokenResult(uint64_t /*requestId*/, int32_t /*serverType (PyxServerType)*/,
                                  const char* /*channelName*/, int32_t /*errorCode*/) {}

  // ---- storage ----
  virtual void onSetChannelMetadataResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                          int32_t /*channelType*/, int32_t /*errorCode*/) {}
  virtual void onUpdateChannelMetadataResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                             int32_t /*channelType*/, int32_t /*errorCode*/) {}
  virtual void onRemoveChannelMetadataResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                             int32_t /*channelType*/, int32_t /*errorCode*/) {}
  virtual void onGetChannelMetadataResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                          int32_t /*channelType*/, const PyxMetadata* /*data*/,
                                          int32_t /*errorCode*/) {}
  virtual void onSetUserMetadataResult(uint64_t /*requestId*/, const char* /*userId*/,
                                       int32_t /*errorCode*/) {}
  virtual void onUpdateUserMetadataResult(uint64_t /*requestId*/, const char* /*userId*/,
                                          int32_t /*errorCode*/) {}
  virtual void onRemoveUserMetadataResult(uint64_t /*requestId*/, const char* /*userId*/,
                                          int32_t /*errorCode*/) {}
  virtual void onGetUserMetadataResult(uint64_t /*requestId*/, const char* /*userId*/,
                                       const PyxMetadata* /*data*/, int32_t /*errorCode*/) {}
  virtual void onSubscribeUserMetadataResult(uint64_t /*requestId*/, const char* /*userId*/,
                                             int32_t /*errorCode*/) {}
  virtual void onUnsubscribeUserMetadataResult(uint64_t /*requestId*/, const char* /*userId*/,
                                               int32_t /*errorCode*/) {}

  // ---- locks ----
  virtual void onSetLockResult(uint64_t /*requestId*/, const char* /*channelName*/,
                               int32_t /*channelType*/, const char* /*lockName*/,
                               int32_t /*errorCode*/) {}
  virtual void onRemoveLockResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                  int32_t /*channelType*/, const char* /*lockName*/,
                                  int32_t /*errorCode*/) {}
  virtual void onReleaseLockResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                   int32_t /*channelType*/, const char* /*lockName*/,
                                   int32_t /*errorCode*/) {}
  virtual void onAcquireLockResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                   int32_t /*channelType*/, const char* /*lockName*/,
                                   int32_t /*errorCode*/, const char* /*errorDetails*/) {}
  virtual void onRevokeLockResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                  int32_t /*channelType*/, const char* /*lockName*/,
                                  int32_t /*errorCode*/) {}
  virtual void onGetLocksResult(uint64_t /*requestId*/, const char* /*channelName*/,
                                int32_t /*channelType*/, const PyxLockDetail* /*lockDetailList*/,
                                size_t /*count*/, int32_t /*errorCode*/) {}

  // ---- presence ----
  // A count-only answer has a null userStateList, the number of present
  // users in count and a null nextPage; a full answer has one entry per user
  // and nextPage null when there is no further page.
  virtual void onWhoNowResult(uint64_t /*requestId*/, const PyxUserState* /*userStateList*/,
                              size_t /*count*/, const char* /*nextPage*/, int32_t /*errorCode*/) {}
  virtual void onGetOnlineUsersResult(uint64_t /*requestId*/, const PyxUserState* /*userStateList*/,
                                      size_t /*count*/, const char* /*nextPage*/,
                                      int32_t /*errorCode*/) {}
  virtual void onWhereNowResult(uint64_t /*requestId*/, const PyxChannelInfo* /*channels*/,
                                size_t /*count*/, int32_t /*errorCode*/) {}
  virtual void onGetUserChannelsResult(uint64_t /*requestId*/, const PyxChannelInfo* /*channels*/,
                                       size_t /*count*/, int32_t /*errorCode*/) {}
  virtual void onPresenceSetStateResult(uint64_t /*requestId*/, int32_t /*errorCode*/) {}
  virtual void onPresenceRemoveStateResult(uint64_t /*requestId*/, int32_t /*errorCode*/) {}
  virtual void onPresenceGetStateResult(uint64_t /*requestId*/, const PyxUserState* /*state*/,
                                        int32_t /*errorCode*/) {}

  // ---- history ----
  // Messages come newest key first; newStart is the start of the next page,
  // 0 when there is none.
  virtual void onGetHistoryMessagesResult(uint64_t /*requestId*/,
                                          const PyxHistoryMessage* /*messageList*/,
                                          size_t /*count*/, int64_t /*newStart*/,
                                          int32_t /*errorCode*/) {}
};

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_EVENT_HANDLER_H
