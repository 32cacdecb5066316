// Presence as the application sees it: who is in a channel with which
// states, where a user is, and the client's own states in a channel. Get
// the one instance from IPyxClient::getPresence; it belongs to the client
// and has no reference count.
//
// Every operation writes a new request id into `requestId` before anything
// else, returns nothing, and is answered exactly once, with that id, through
// the matching result callback of IPyxEventHandler: also when it is refused.
// Arguments: channel names and user ids are NUL-terminated names of 1 to 64
// bytes that do not start with "_"; channelType is kPyxChannelMessage or
// kPyxChannelStream. State keys are 1 to 32 bytes and do not start with
// "_"; values are at most "pyx.presence.state_length_limit" bytes (16384 by
// default); a channel holds at most "pyx.presence.max_state_count" states
// (32 by default).
// Refusals: -10022 presence not in the service, -10002 not logged in (the
// queries), -10008 invalid channel name, -10006 invalid user id, -10019
// invalid channel type, -13003 invalid argument, -10021 rate limit; the
// state checks give -13004 (more than 100 channels with own states), -13005
// (too many states), -13006 (bad key), -13007 (null value), -13008 (key too
// long), -13009 (value too long) and -13010 (a key twice in one call).
// Own states may be set and removed while logged out: they are written when
// the channel is next attended.
// Thread: any application thread; the call waits for the client's main
// queue to take the request. The order of the virtual operations is part of
// the binary interface and must not change.
#ifndef ZORVA_PYX_PRESENCE_H
#define ZORVA_PYX_PRESENCE_H

#include <cstddef>
#include <cstdint>

#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {

// One own state: both texts NUL-terminated, owned by the caller for the
// call only.
using StateItem = PyxStateItem;

struct PresenceOptions {
  // List the members' user ids; without it (and without includeState) the
  // answer is only their count.
  bool includeUserId = false;
  // List their states too; needs includeUserId.
  bool includeState = false;
  // The next-page token of an earlier answer; null for the first page.
  const char* page = nullptr;
};

class IPyxPresence {
 public:
  // The members of a channel. onWhoNowResult. Null options count the
  // members.
  virtual void whoNow(const char* channelName, int32_t channelType,
                      const PresenceOptions* options, uint64_t& requestId) = 0;
  // The channels a user is present in. onWhereNowResult.
  virtual void whereNow(const char* userId, uint64_t& requestId) = 0;
  // Sets `count` own states of the channel (other cached states stay).
  // onPresenceSetStateResult.
  virtual void setState(const char* channelName, int32_t channelType, const StateItem* items,
                        size_t count, uint64_t& requestId) = 0;
  // Removes own states by key; no keys (null, count 0) removes them all.
  // onPresenceRemoveStateResult.
  virtual void removeState(const char* channelName, int32_t channelType, const char** keys,
                           size_t count, uint64_t& requestId) = 0;
  // A user's states in a channel. onPresenceGetStateResult.
  virtual void getState(const char* channelName, int32_t channelType, const char* userId,
                        uint64_t& requestId) = 0;
  // As whoNow. onGetOnlineUsersResult.
  virtual void getOnlineUsers(const char* channelName, int32_t channelType,
                              const PresenceOptions* options, uint64_t& requestId) = 0;
  // As whereNow. onGetUserChannelsResult.
  virtual void getUserChannels(const char* userId, uint64_t& requestId) = 0;

 protected:
  virtual ~IPyxPresence() = default;
};

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_PRESENCE_H
