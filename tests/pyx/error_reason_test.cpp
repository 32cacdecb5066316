/*
 * Pins the text that getErrorReason gives for each listed code and the single fallback text for
 * other values. A table written out by hand is the reference: the first test walks it and compares
 * texts, the second probes values that must not be found, and the third compares returned pointers
 * rather than contents. The tests share only constant data and call nothing but the lookup, so
 * they can run in any order.
 */
#include "pyx/core/error_reason.h"

#include <gtest/gtest.h>

#include <set>

#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

// A plain aggregate, which lets the table below be constexpr and built from brace lists. The texts
// are string literals, so the pointers stay valid for the whole run.
struct ReasonCase {
  int32_t code;
  const char* text;
};

// Every public code with the text applications see for it.
constexpr ReasonCase kExpected[] = {
    {kPyxOk, "No error."},
    {kPyxErrNotInitialized, "Preform operation without initialize."},
    {kPyxErrNotLoggedIn, "Preform operation without login PYX service."},
    {kPyxErrInvalidAppId, "Invalid App id."},
    {kPyxErrInvalidEventHandler, "Invalid event handler."},
    {kPyxErrInvalidToken, "Invalid token."},
    {kPyxErrInvalidUserId, "Invalid user id."},
    {kPyxErrServiceInitFailed, "Initialize zorva service failed."},
    {kPyxErrInvalidChannelName, "Invalid channel name."},
    {kPyxErrTokenExpired, "Token is expired."},
    {kPyxErrNoServerResources, "No server resources."},
    {kPyxErrLoginTimeout, "Login PYX service timeout."},
    {kPyxErrLoginRejected, "Login PYX service was rejected due to server error."},
    {kPyxErrLoginAborted, "Login PYX service was aborted due to unrecoverable error."},
    {kPyxErrInvalidParameter, "Invalid parameter."},
    {kPyxErrLoginNotAuthorized,
     "The login operation is not authorized, should grant from console."},
    {kPyxErrAppIdMismatch, "The appid is not consistent."},
    {kPyxErrDuplicateRequest, "Same subscribe, join or login request."},
    {kPyxErrInstanceReleased, "Instance already released or destroyed, need to create new one."},
    {kPyxErrInvalidChannelType,
     "Invalid channel type, some api not support set channel type as user."},
    {kPyxErrInvalidEncryptionParameter, "Invalid encryption parameter."},
    {kPyxErrRateLimited, "The operation rate exceeds limitation."},
    {kPyxErrServiceNotSupported, "Service doesn't support."},
    {kPyxErrLoginCanceled, "Login PYX service was canceled by user."},
    {kPyxErrIncompletePrivateConfig,
     "Set private config should both set serviceType and accessPointHosts."},
    {kPyxErrNotConnected, "Perform operation failed due to PYX service is not connected."},
    {kPyxErrStreamChannelNotJoined, "Perform operation without join stream channel."},
    {kPyxErrChannelNotSubscribed, "Perform operation without subscribe message channel."},
    {kPyxErrTopicUserLimitExceeded,
     "Subscribe failed due to exceed topic user limitation in stream channel."},
    {kPyxErrStreamChannelReusedByRtc, "Release a stream channel which was reused in RTC channel."},
    {kPyxErrChannelCountLimitExceeded,
     "Join or subscribe too many channels and have reach limitation."},
    {kPyxErrChannelStateIncorrect,
     "Perform channel operation failed since channel state is incorrect."},
    {kPyxErrStreamChannelJoinFailed, "Join stream channel failed."},
    {kPyxErrInvalidTopicName, "Perform topic operation with invalid name."},
    {kPyxErrInvalidMessage, "Publish invalid message."},
    {kPyxErrMessageTooLong, "Publish too long message."},
    {kPyxErrInvalidTopicUserList, "Perform topic operation with invalid user list."},
    {kPyxErrStreamChannelUnavailable, "Stream channel not available for this app id."},
    {kPyxErrTopicNotSubscribed, "Perform topic operation without subscribe."},
    {kPyxErrTopicCountLimitExceeded, "Have subscribe or joined too many topics."},
    {kPyxErrJoinTopicFailed, "Join topic failed."},
    {kPyxErrTopicNotJoined, "Perform topic operation without join."},
    {kPyxErrTopicNotFound, "Topic does not exist."},
    {kPyxErrInvalidTopicMeta, "Topic meta is invalid."},
    {kPyxErrSubscribeTimeout, "Subscribe message channel timeout."},
    {kPyxErrSubscribeTooFrequent, "Subscribe message channel too frequently."},
    {kPyxErrSubscribeFailed, "Subscribe message channel failed."},
    {kPyxErrUnsubscribeFailed, "Unsubscribe message channel failed."},
    {kPyxErrEncryptMessageFailed, "Encrypt message failed."},
    {kPyxErrPublishFailed, "Publish message failed."},
    {kPyxErrPublishTooFrequent, "Publish message too frequently."},
    {kPyxErrPublishTimeout, "Publish message timeout."},
    {kPyxErrConnectionClosed, "Perform operation failed due to connection closed."},
    {kPyxErrLeaveChannelFailed, "Leave channel failed."},
    {kPyxErrCustomTypeTooLong, "The length of custom type overflow."},
    {kPyxErrInvalidCustomType, "Send message with invalid custom type."},
    {kPyxErrUnsupportedMessageType, "Send message with unsupported message type."},
    {kPyxErrPresenceNotReady,
     "Join or subscribe channel failed due to presence service not ready."},
    {kPyxErrReceiverOffline, "Publish a message to user now is offline."},
    {kPyxErrJoinCanceled, "Join channel operation was canceled."},
    {kPyxErrReceiverOfflineStored, "Message receiver offline, but store in history succeeded."},
    {kPyxErrReceiverOfflineStoreFailed, "Message receiver offline, and store in history failed."},
    {kPyxErrDeliveredStoreFailed, "Message delivered successfully but store in history failed."},
    {kPyxErrStorageFailed, "Storage operation failed."},
    {kPyxErrMetadataItemTooLarge, "Metadata item size exceeds limitation."},
    {kPyxErrInvalidMetadataItem, "Metadata item is invalid."},
    {kPyxErrStorageInvalidArgument, "Server reject operation due to invalid argument."},
    {kPyxErrInvalidMetadataRevision, "Metadata item with invalid revision."},
    {kPyxErrMetadataItemsTooLong, "The length of metadata items overflow."},
    {kPyxErrStorageInvalidLockName, "Storage operation with invalid lock name."},
    {kPyxErrStorageLockNotAcquired, "Storage operation with lock not acquired."},
    {kPyxErrStorageInvalidKey, "Storage operation with invalid key."},
    {kPyxErrStorageInvalidValue, "Storage operation with invalid value."},
    {kPyxErrStorageKeyTooLong, "Storage operation with key length overflow."},
    {kPyxErrStorageValueTooLong, "Storage operation with value length overflow."},
    {kPyxErrStorageDuplicateKey, "Storage operation with duplicate key."},
    {kPyxErrStorageOutdatedRevision,
     "Storage operation with outdated revision or the key does not exist."},
    {kPyxErrStorageNotSubscribed, "Storage operation without subscribe."},
    {kPyxErrInvalidMetadataInstance, "Metadata instance is invalid."},
    {kPyxErrUserMetadataSubscribeLimitExceeded, "Subscribe user metadata exceeds limitation."},
    {kPyxErrStorageTimeout, "Storage operation timeout."},
    {kPyxErrStorageUnavailable, "Storage service is not available."},
    {kPyxErrPresenceNotConnected, "Presence service not connected."},
    {kPyxErrPresenceNotWritable,
     "Operation failed since presence document is not writable, try later."},
    {kPyxErrPresenceInvalidArgument, "Presence operation failed due to invalid argument."},
    {kPyxErrPresenceCacheLimitExceeded, "Exceed presence cache limitation."},
    {kPyxErrPresenceStateCountExceeded, "Exceed presence state count limitation."},
    {kPyxErrInvalidPresenceStateKey, "Invalid presence state key."},
    {kPyxErrInvalidPresenceStateValue, "Invalid presence state value."},
    {kPyxErrPresenceStateKeyTooLong, "Presence state key length is too long."},
    {kPyxErrPresenceStateValueTooLong, "Presence state value length is too long."},
    {kPyxErrPresenceDuplicateKey, "Presence operation failed since including duplicate key."},
    {kPyxErrPresenceUserNotFound, "Presence operation failed due to inexistent user."},
    {kPyxErrPresenceTimeout, "Presence operation timeout."},
    {kPyxErrPresenceFailed, "Presence operation failed."},
    {kPyxErrLockFailed, "Lock operation failed."},
    {kPyxErrLockTimeout, "Lock operation timeout."},
    {kPyxErrLockBusy, "Lock operation is performing, try later."},
    {kPyxErrLockExists, "Lock already exists."},
    {kPyxErrInvalidLockName, "Lock operation with invalid name."},
    {kPyxErrLockNotAcquired, "Lock not acquired."},
    {kPyxErrLockAcquireFailed, "Lock acquire failed."},
    {kPyxErrLockNotFound, "Lock does not exist."},
    {kPyxErrLockUnavailable, "Lock service is not available."},
    {kPyxErrHistoryFailed, "History operation failed."},
    {kPyxErrInvalidHistoryTimestamp, "Invalid start or end timestamp."},
    {kPyxErrHistoryTimeout, "History operation timeout."},
    {kPyxErrHistoryNotPermitted, "History operation not permitted."},
    {kPyxErrHistoryUnavailable, "History service is not available."},
};

// Spelled out here rather than taken from the library, so a change of the fallback text fails the
// tests. It has no closing period, unlike the texts in the table, and the exact comparison depends
// on that.
constexpr char kUnknown[] = "Unknown error happened";

// Walks the expected table instead of the library's own, so a text that was changed, dropped or
// swapped with another on the library side shows up as a mismatch. A deliberate change of wording
// has to be made in both places.
TEST(PyxErrorReasonTest, EveryPublicCodeHasItsExactText) {
  std::set<int32_t> codes;
  for (const ReasonCase& c : kExpected) {
    // All rows share the same two checks, so a failure's line number would not tell which row it
    // was. The trace adds the code to any failure inside this turn of the loop.
    SCOPED_TRACE(c.code);
    // insert() returns false in `second` when the value is already in the set. That catches a row
    // repeated by mistake and also two differently named constants that share one number.
    EXPECT_TRUE(codes.insert(c.code).second) << "code listed twice";
    // Compares characters, not addresses, since the literal here and the library's text may be
    // separate objects. A null result is reported as a failure instead of being read.
    EXPECT_STREQ(c.text, getErrorReason(c.code));
  }
  // Counts distinct codes, so a repeated row cannot make up for a missing one. The total is 26
  // rows up to kPyxErrNotConnected, then 37 for channels and messages, 19 for storage, 13 for
  // presence, 9 for locks and 5 for history: 109. Adding a public code means adding its row and
  // raising this number.
  EXPECT_EQ(109u, codes.size());
}

// The values lie just outside the known ones, where a range check that is off by one would go
// wrong. For example, -15005 is the last history code, so -15006 must already give the unknown
// text. When a code is added at the end of a group, its number has to leave this list and the next
// one take its place.
TEST(PyxErrorReasonTest, CodesOutsideTheTableGiveTheUnknownText) {
  // Neighbours of every group's ends, positive values and the extremes.
  const int32_t unknown[] = {1,      -1,     -3,     -9999,     -10000,   -10026, -11000,
                             -11038, -12000, -12020, -13000,    -13014,   -14000, -14010,
                             -15000, -15006, 10001,  INT32_MIN, INT32_MAX};
  // The extremes matter to a lookup that does arithmetic on the code: negating INT32_MIN, for
  // instance, overflows a 32-bit integer. The positive 10001 guards against a lookup that ignores
  // the sign.
  for (int32_t code : unknown) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(kUnknown, getErrorReason(code));
  }
}

// EXPECT_EQ on two `const char*` values compares addresses, which is the point here: equal text in
// a fresh or reused buffer would not be enough for a caller that keeps the pointer.
TEST(PyxErrorReasonTest, TextsAreStableAndLookupsAddNothing) {
  // The same pointer on every call, also for unknown codes, so a caller may
  // keep it; a lookup of an unknown code does not make it known.
  EXPECT_EQ(getErrorReason(kPyxErrHistoryUnavailable), getErrorReason(-15005));
  // Keeps the first pointer for an unknown code and looks the same code up again. A lookup that
  // inserted missing keys, as operator[] of a std::map does, could answer differently the second
  // time.
  const char* unknown = getErrorReason(-10026);
  EXPECT_EQ(unknown, getErrorReason(-10026));
  // A different unknown code must give the very same pointer, so the fallback is one shared string
  // that does not mention the code asked for.
  EXPECT_EQ(unknown, getErrorReason(42));
  // Checks the contents after the repeated lookups, because equal pointers alone would also be
  // satisfied by two nulls or by some other shared text.
  EXPECT_STREQ(kUnknown, getErrorReason(-10026));
}

}  // namespace
}  // namespace zorva::pyx
