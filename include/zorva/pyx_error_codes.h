// Result codes of the messaging client. Every asynchronous operation reports
// one of them through its result callback; 0 is success, every failure is
// negative. Groups: -10001.. client and login, -11001.. channels, topics and
// messages, -12001.. storage (metadata), -13001.. presence, -14001.. locks,
// -15001.. history. The library's reason text of a code is fixed English text.
#ifndef ZORVA_PYX_ERROR_CODES_H
#define ZORVA_PYX_ERROR_CODES_H

#include <cstdint>

namespace zorva::pyx {

// Gives the messaging client one flat set of int32_t codes, so the same value can pass through
// createZorvaPyxClient's errorCode, the errorCode argument of the result callbacks and
// getErrorReason without a cast. Each number is written out, so inserting or moving an enumerator
// does not shift the others; applications compile the numbers in, so an existing one must keep its
// value. Dividing by 1000 yields the group, because C++ truncates toward zero: -12014 / 1000 is
// -12, storage.
enum PyxErrorCode : int32_t {
  kPyxOk = 0,

  // ---- client and login ----
  kPyxErrNotInitialized = -10001,
  kPyxErrNotLoggedIn = -10002,
  kPyxErrInvalidAppId = -10003,
  kPyxErrInvalidEventHandler = -10004,
  kPyxErrInvalidToken = -10005,
  kPyxErrInvalidUserId = -10006,
  kPyxErrServiceInitFailed = -10007,
  kPyxErrInvalidChannelName = -10008,
  kPyxErrTokenExpired = -10009,
  kPyxErrNoServerResources = -10010,
  kPyxErrLoginTimeout = -10011,
  kPyxErrLoginRejected = -10012,
  kPyxErrLoginAborted = -10013,
  // Can also be returned directly: setParameters hands it back from the call itself, so there is
  // no request id or callback to wait for.
  kPyxErrInvalidParameter = -10014,
  kPyxErrLoginNotAuthorized = -10015,
  kPyxErrAppIdMismatch = -10016,
  kPyxErrDuplicateRequest = -10017,
  kPyxErrInstanceReleased = -10018,
  // publish takes channel types 1 and 3, so kPyxChannelStream (2) ends here; the refusal still
  // arrives through onPublishResult.
  kPyxErrInvalidChannelType = -10019,
  // Reported through errorCode of createZorvaPyxClient along with a null client, for example for
  // encryptionMode 3.
  kPyxErrInvalidEncryptionParameter = -10020,
  kPyxErrRateLimited = -10021,
  // Depends on the bits of a non-zero serviceType: with 1, 1 & kPyxPrivateServiceStreamChannel is
  // 0 and stream channel operations are refused. A serviceType of 0 allows everything.
  kPyxErrServiceNotSupported = -10022,
  kPyxErrLoginCanceled = -10023,
  kPyxErrIncompletePrivateConfig = -10024,
  kPyxErrNotConnected = -10025,

  // ---- channels, topics and messages ----
  kPyxErrStreamChannelNotJoined = -11001,
  kPyxErrChannelNotSubscribed = -11002,
  kPyxErrTopicUserLimitExceeded = -11003,
  kPyxErrStreamChannelReusedByRtc = -11004,
  kPyxErrChannelCountLimitExceeded = -11005,
  kPyxErrChannelStateIncorrect = -11006,
  kPyxErrStreamChannelJoinFailed = -11007,
  kPyxErrInvalidTopicName = -11008,
  kPyxErrInvalidMessage = -11009,
  kPyxErrMessageTooLong = -11010,
  kPyxErrInvalidTopicUserList = -11011,
  kPyxErrStreamChannelUnavailable = -11012,
  kPyxErrTopicNotSubscribed = -11013,
  kPyxErrTopicCountLimitExceeded = -11014,
  kPyxErrJoinTopicFailed = -11015,
  kPyxErrTopicNotJoined = -11016,
  kPyxErrTopicNotFound = -11017,
  kPyxErrInvalidTopicMeta = -11018,
  kPyxErrSubscribeTimeout = -11019,
  kPyxErrSubscribeTooFrequent = -11020,
  kPyxErrSubscribeFailed = -11021,
  kPyxErrUnsubscribeFailed = -11022,
  kPyxErrEncryptMessageFailed = -11023,
  kPyxErrPublishFailed = -11024,
  kPyxErrPublishTooFrequent = -11025,
  kPyxErrPublishTimeout = -11026,
  kPyxErrConnectionClosed = -11027,
  kPyxErrLeaveChannelFailed = -11028,
  kPyxErrCustomTypeTooLong = -11029,
  kPyxErrInvalidCustomType = -11030,
  kPyxErrUnsupportedMessageType = -11031,
  // Numbered with channels and messages despite its name, so a range test for presence codes
  // (-13001 and below) does not catch it.
  kPyxErrPresenceNotReady = -11032,
  kPyxErrReceiverOffline = -11033,
  kPyxErrJoinCanceled = -11034,
  // Negative like the failures around it, so a caller that only compares with kPyxOk treats it as
  // a failed publish.
  kPyxErrReceiverOfflineStored = -11035,
  kPyxErrReceiverOfflineStoreFailed = -11036,
  kPyxErrDeliveredStoreFailed = -11037,

  // ---- storage (metadata) ----
  kPyxErrStorageFailed = -12001,
  kPyxErrMetadataItemTooLarge = -12002,
  kPyxErrInvalidMetadataItem = -12003,
  kPyxErrStorageInvalidArgument = -12004,
  kPyxErrInvalidMetadataRevision = -12005,
  kPyxErrMetadataItemsTooLong = -12006,
  // Separate from kPyxErrInvalidLockName (-14005) in the lock group; shared handling of bad lock
  // names must test both.
  kPyxErrStorageInvalidLockName = -12007,
  kPyxErrStorageLockNotAcquired = -12008,
  kPyxErrStorageInvalidKey = -12009,
  kPyxErrStorageInvalidValue = -12010,
  kPyxErrStorageKeyTooLong = -12011,
  kPyxErrStorageValueTooLong = -12012,
  kPyxErrStorageDuplicateKey = -12013,
  kPyxErrStorageOutdatedRevision = -12014,
  kPyxErrStorageNotSubscribed = -12015,
  kPyxErrInvalidMetadataInstance = -12016,
  kPyxErrUserMetadataSubscribeLimitExceeded = -12017,
  kPyxErrStorageTimeout = -12018,
  kPyxErrStorageUnavailable = -12019,

  // ---- presence ----
  kPyxErrPresenceNotConnected = -13001,
  kPyxErrPresenceNotWritable = -13002,
  kPyxErrPresenceInvalidArgument = -13003,
  kPyxErrPresenceCacheLimitExceeded = -13004,
  kPyxErrPresenceStateCountExceeded = -13005,
  kPyxErrInvalidPresenceStateKey = -13006,
  kPyxErrInvalidPresenceStateValue = -13007,
  kPyxErrPresenceStateKeyTooLong = -13008,
  kPyxErrPresenceStateValueTooLong = -13009,
  kPyxErrPresenceDuplicateKey = -13010,
  kPyxErrPresenceUserNotFound = -13011,
  kPyxErrPresenceTimeout = -13012,
  kPyxErrPresenceFailed = -13013,

  // ---- locks ----
  kPyxErrLockFailed = -14001,
  kPyxErrLockTimeout = -14002,
  kPyxErrLockBusy = -14003,
  kPyxErrLockExists = -14004,
  kPyxErrInvalidLockName = -14005,
  kPyxErrLockNotAcquired = -14006,
  kPyxErrLockAcquireFailed = -14007,
  kPyxErrLockNotFound = -14008,
  kPyxErrLockUnavailable = -14009,

  // ---- history ----
  kPyxErrHistoryFailed = -15001,
  kPyxErrInvalidHistoryTimestamp = -15002,
  // Timeouts have no common code: login, subscribe, publish, storage, presence, locks and history
  // each have their own, so generic retry logic must list them.
  kPyxErrHistoryTimeout = -15003,
  kPyxErrHistoryNotPermitted = -15004,
  kPyxErrHistoryUnavailable = -15005,
};

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_ERROR_CODES_H
