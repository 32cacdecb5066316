/*
 * Decides, through two stateless switches, what the controller does about an edge-client event
 * code and how the result of a join call is classed; a value without a case falls to the default
 * branch.
 */
#include "rtc/signaling/vos_events.h"

namespace zorva::rtc {

VosEventAction vosEventAction(uint32_t code) {
  using R = VosEventReaction;
  switch (code) {
    case vos_event::kJoined:
      return {R::kJoined, 0, false};
    case vos_event::kLinkLost:
      // The one reaction that lets the fallback task survive: codes 133 and 134 rejoin the same
      // server too, but end it.
      return {R::kRejoinSame, 0, true};
    case vos_event::kResetByServer3:
    case vos_event::kTransportError:
      return {R::kRejoinSame, 0, false};
    case vos_event::kJoinFailed:
    case vos_event::kJoinRefused:
      return {R::kJoinNextFailed, 0, false};
    case vos_event::kResetByServer1:
    case vos_event::kResetByServer2:
      return {R::kClearAndJoin, 0, false};
    // Fails the connection without shutting the client down first, unlike the four cases from
    // kBanned on.
    case vos_event::kTokenExpired:
      return {R::kFail, 9, false};
    case vos_event::kRequestLookupAgain:
      return {R::kLookupAgain, 0, false};
    case vos_event::kTryNext:
      return {R::kTryNext, 0, false};
    case vos_event::kBanned:
      return {R::kShutDownAndFail, 3, false};
    case vos_event::kSameUidElsewhere:
      return {R::kShutDownAndFail, 19, false};
    case vos_event::kTooManyBroadcasters:
      return {R::kShutDownAndFail, 20, false};
    case vos_event::kVendorUnsupported:
      return {R::kShutDownAndFail, 23, false};
    default:
      return {R::kIgnore, 0, false};
  }
}

VosJoinOutcome classifyVosJoinResult(int result) {
  switch (result) {
    case 0:
      return VosJoinOutcome::kStarted;
    case -2:
    case -11:
      return VosJoinOutcome::kNextServer;
    case -99:
    case -105:
      return VosJoinOutcome::kNetworkDown;
    // Positive results land here too, since 0 alone counts as started.
    default:
      return VosJoinOutcome::kFailed;
  }
}

}  // namespace zorva::rtc
