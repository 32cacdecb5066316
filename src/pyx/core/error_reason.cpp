/*
 * Maps a result code to a fixed English text. The table is a compile-time constant ordered from 0
 * downwards, and getErrorReason finds a code in it by binary search. Two static assertions guard
 * the table, so an entry in the wrong place or a changed number of entries stops the build instead
 * of making lookups miss at run time.
 */
#include "pyx/core/error_reason.h"

#include <algorithm>
#include <iterator>

namespace zorva::pyx {

namespace {

// One table row. The text points to a string literal, which is what lets getErrorReason hand it
// out without a copy or an owner.
struct Reason {
  int32_t code;
  const char* text;
};

// Kept in strictly descending code order (the order the groups are
// numbered in), which the lookup's binary search relies on. A constant table
// needs no start-up construction, so it is complete before any caller can
// reach it.
constexpr Reason kReasons[] = {
    {0, "No error."},
    {-10001, "Preform operation without initialize."},
    {-10002, "Preform operation without login PYX service."},
    {-10003, "Invalid App id."},
    {-10004, "Invalid event handler."},
    {-10005, "Invalid token."},
    {-10006, "Invalid user id."},
    {-10007, "Initialize zorva service failed."},
    {-10008, "Invalid channel name."},
    {-10009, "Token is expired."},
    {-10010, "No server resources."},
    {-10011, "Login PYX service timeout."},
    {-10012, "Login PYX service was rejected due to server error."},
    {-10013, "Login PYX service was aborted due to unrecoverable error."},
    {-10014, "Invalid parameter."},
    {-10015, "The login operation is not authorized, should grant from console."},
    {-10016, "The appid is not consistent."},
    {-10017, "Same subscribe, join or login request."},
    {-10018, "Instance already released or destroyed, need to create new one."},
    {-10019, "Invalid channel type, some api not support set channel type as user."},
    {-10020, "Invalid encryption parameter."},
    {-10021, "The operation rate exceeds limitation."},
    {-10022, "Service doesn't support."},
    {-10023, "Login PYX service was canceled by user."},
    {-10024, "Set private config should both set serviceType and accessPointHosts."},
    {-10025, "Perform operation failed due to PYX service is not connected."},
    {-11001, "Perform operation without join stream channel."},
    {-11002, "Perform operation without subscribe message channel."},
    {-11003, "Subscribe failed due to exceed topic user limitation in stream channel."},
    {-11004, "Release a stream channel which was reused in RTC channel."},
    {-11005, "Join or subscribe too many channels and have reach limitation."},
    {-11006, "Perform channel operation failed since channel state is incorrect."},
    {-11007, "Join stream channel failed."},
    {-11008, "Perform topic operation with invalid name."},
    {-11009, "Publish invalid message."},
    {-11010, "Publish too long message."},
    {-11011, "Perform topic operation with invalid user list."},
    {-11012, "Stream channel not available for this app id."},
    {-11013, "Perform topic operation without subscribe."},
    {-11014, "Have subscribe or joined too many topics."},
    {-11015, "Join topic failed."},
    {-11016, "Perform topic operation without join."},
    {-11017, "Topic does not exist."},
    {-11018, "Topic meta is invalid."},
    {-11019, "Subscribe message channel timeout."},
    {-11020, "Subscribe message channel too frequently."},
    {-11021, "Subscribe message channel failed."},
    {-11022, "Unsubscribe message channel failed."},
    {-11023, "Encrypt message failed."},
    {-11024, "Publish message failed."},
    {-11025, "Publish message too frequently."},
    {-11026, "Publish message timeout."},
    {-11027, "Perform operation failed due to connection closed."},
    {-11028, "Leave channel failed."},
    {-11029, "The length of custom type overflow."},
    {-11030, "Send message with invalid custom type."},
    {-11031, "Send message with unsupported message type."},
    {-11032, "Join or subscribe channel failed due to presence service not ready."},
    {-11033, "Publish a message to user now is offline."},
    {-11034, "Join channel operation was canceled."},
    {-11035, "Message receiver offline, but store in history succeeded."},
    {-11036, "Message receiver offline, and store in history failed."},
    {-11037, "Message delivered successfully but store in history failed."},
    {-12001, "Storage operation failed."},
    {-12002, "Metadata item size exceeds limitation."},
    {-12003, "Metadata item is invalid."},
    {-12004, "Server reject operation due to invalid argument."},
    {-12005, "Metadata item with invalid revision."},
    {-12006, "The length of metadata items overflow."},
    {-12007, "Storage operation with invalid lock name."},
    {-12008, "Storage operation with lock not acquired."},
    {-12009, "Storage operation with invalid key."},
    {-12010, "Storage operation with invalid value."},
    {-12011, "Storage operation with key length overflow."},
    {-12012, "Storage operation with value length overflow."},
    {-12013, "Storage operation with duplicate key."},
    {-12014, "Storage operation with outdated revision or the key does not exist."},
    {-12015, "Storage operation without subscribe."},
    {-12016, "Metadata instance is invalid."},
    {-12017, "Subscribe user metadata exceeds limitation."},
    {-12018, "Storage operation timeout."},
    {-12019, "Storage service is not available."},
    {-13001, "Presence service not connected."},
    {-13002, "Operation failed since presence document is not writable, try later."},
    {-13003, "Presence operation failed due to invalid argument."},
    {-13004, "Exceed presence cache limitation."},
    {-13005, "Exceed presence state count limitation."},
    {-13006, "Invalid presence state key."},
    {-13007, "Invalid presence state value."},
    {-13008, "Presence state key length is too long."},
    {-13009, "Presence state value length is too long."},
    {-13010, "Presence operation failed since including duplicate key."},
    {-13011, "Presence operation failed due to inexistent user."},
    {-13012, "Presence operation timeout."},
    {-13013, "Presence operation failed."},
    {-14001, "Lock operation failed."},
    {-14002, "Lock operation timeout."},
    {-14003, "Lock operation is performing, try later."},
    {-14004, "Lock already exists."},
    {-14005, "Lock operation with invalid name."},
    {-14006, "Lock not acquired."},
    {-14007, "Lock acquire failed."},
    {-14008, "Lock does not exist."},
    {-14009, "Lock service is not available."},
    {-15001, "History operation failed."},
    {-15002, "Invalid start or end timestamp."},
    {-15003, "History operation timeout."},
    {-15004, "History operation not permitted."},
    {-15005, "History service is not available."},
};

// Compares each entry with the one before it, starting at index 1 because the first has no
// predecessor. Equal codes fail as well, so a duplicate is caught along with a misplaced entry. A
// new code -10026, for example, has to go between -10025 and -11001; appended after -15005 it
// would be greater than its predecessor and the check would return false.
constexpr bool strictlyDescending() {
  for (size_t i = 1; i < std::size(kReasons); ++i) {
    if (kReasons[i - 1].code <= kReasons[i].code) return false;
  }
  return true;
}
// Evaluated by the compiler, so the check costs nothing at run time.
static_assert(strictlyDescending(), "reason table must stay sorted by descending code");
// Adding or removing a reason means changing this count too, which makes an entry lost or doubled
// in an edit show up as a build error.
static_assert(std::size(kReasons) == 109);

// Returned for gaps between the groups, positive codes and codes past the last entry. As a single
// array it gives the same pointer for each unknown code.
constexpr char kUnknownReason[] = "Unknown error happened";

}  // namespace

// Takes about seven comparisons for the 109 entries and touches nothing but constant data, so it
// needs no lock and cannot fail.
const char* getErrorReason(int32_t code) {
  const Reason* end = std::end(kReasons);
  // The comparison is "greater than" because the table descends; the default one would search it
  // in the wrong direction. The result is the first entry whose code is not greater than the one
  // asked for. For -10026 the search passes -10025 and stops at -11001; for 5 it stops at the very
  // first entry, 0.
  const Reason* it = std::lower_bound(std::begin(kReasons), end, code,
                                      [](const Reason& r, int32_t c) { return r.code > c; });
  // The position found is merely where the code would stand, so it must be compared: -11001 is not
  // -10026, and the unknown text is returned. The test against end comes first because a code
  // below -15005 passes the whole table, and there is no entry to read there.
  return (it != end && it->code == code) ? it->text : kUnknownReason;
}

}  // namespace zorva::pyx
