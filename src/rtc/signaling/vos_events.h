// The edge-client event codes and join results, and what the edge-server
// controller does about each: the one table the controller dispatches on.
#ifndef ZP_RTC_SIGNALING_VOS_EVENTS_H
#define ZP_RTC_SIGNALING_VOS_EVENTS_H

#include <cstdint>

#include "rtc/call/call_signals.h"

namespace zorva::rtc {

// Event codes of `VosEventData`.
namespace vos_event {
inline constexpr uint32_t kJoined = 0;
inline constexpr uint32_t kLinkLost = 106;
inline constexpr uint32_t kJoinFailed = 107;
inline constexpr uint32_t kTokenExpired = 109;
inline constexpr uint32_t kJoinRefused = 119;
inline constexpr uint32_t kRequestLookupAgain = 121;
inline constexpr uint32_t kTryNext = 122;
inline constexpr uint32_t kBanned = 123;
inline constexpr uint32_t kResetByServer1 = 131;
inline constexpr uint32_t kResetByServer2 = 132;
inline constexpr uint32_t kResetByServer3 = 133;
inline constexpr uint32_t kTransportError = 134;
inline constexpr uint32_t kSameUidElsewhere = 65537;
inline constexpr uint32_t kTooManyBroadcasters = 65538;
inline constexpr uint32_t kVendorUnsupported = 65540;
}  // namespace vos_event

// Why a new edge-server lookup is asked for. Values 1, 2, 5 and 6 come from
// the call context, 0, 7 and 8 from the lookup client, the rest from the
// controller.
namespace heavy_reason {
inline constexpr HeavyReconnectionReason kFirstLookup{0};
inline constexpr HeavyReconnectionReason kScenarioLeftBroadcast{1};
inline constexpr HeavyReconnectionReason kScenarioToBroadcast{2};
inline constexpr HeavyReconnectionReason kNoServer{4};
inline constexpr HeavyReconnectionReason kRoleToBroadcaster{5};
inline constexpr HeavyReconnectionReason kRoleToAudience{6};
inline constexpr HeavyReconnectionReason kNetworkChanged{7};
inline constexpr HeavyReconnectionReason kTransportChanged{8};
inline constexpr HeavyReconnectionReason kMultipleAddresses{9};
inline constexpr HeavyReconnectionReason kLookupAgain{10};
inline constexpr HeavyReconnectionReason kTicketRefreshed{11};
inline constexpr HeavyReconnectionReason kClientKindMismatch{12};
inline constexpr HeavyReconnectionReason kJoinFailed{13};
}  // namespace heavy_reason

enum class VosEventReaction : uint8_t {
  kIgnore,
  kJoined,            // report the join success
  kRejoinSame,        // join() again on the same server
  kJoinNextFailed,    // mark the server failed, join the next one
  kClearAndJoin,      // clear the primary selector, join again
  kLookupAgain,       // mark failed, heavy reconnection 10
  kTryNext,           // mark failed, next server; none left: reason 4
  kFail,              // fail the connection with `failReason`
  kShutDownAndFail,   // shut the client down, then as kFail
};

struct VosEventAction {
  VosEventReaction reaction = VosEventReaction::kIgnore;
  int failReason = 0;         // connection-failure reason, 0 when none
  bool keepsFallback = false; // the join-channel fallback task survives
};

// Unknown codes are ignored (and still cancel the fallback task).
VosEventAction vosEventAction(uint32_t code);

enum class VosJoinOutcome : uint8_t {
  kStarted,      // 0
  kNextServer,   // -2, -11: quit with reason 10, join the next server
  kNetworkDown,  // -99, -105: shut down, mark "network down", reason 13
  kFailed,       // anything else: mark failed, reason 13
};

VosJoinOutcome classifyVosJoinResult(int result);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_EVENTS_H
