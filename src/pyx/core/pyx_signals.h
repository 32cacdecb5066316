// The signal bank of one messaging context: the signals through which the
// session, its link environments, the link state machine and the protocol
// modules announce what happened, to each other and to the event reporter.
//
// Records are passed by reference and are valid during the emit only: a
// receiver copies what it keeps. Emitting calls every connected receiver at
// once, in connection order, on the emitting thread.
//
// Thread: main queue only (every emit happens there).
#ifndef ZP_PYX_CORE_PYX_SIGNALS_H
#define ZP_PYX_CORE_PYX_SIGNALS_H

#include <cstdint>
#include <string>

#include "base/address.h"
#include "base/signal.h"

namespace zorva::pyx {

class IPyxSession;
struct LockOperationReport;
struct LockRevokeReport;
struct LockUpdateReport;
struct PyxApResponseRecord;
struct PyxLinkEvent;
struct PyxLinkReport;
struct PyxLinkStateChange;
struct PyxMessage;
struct PyxMessageKey;
struct PyxStorageOperationReport;
struct PyxStorageSubscribeReport;

// What an edge-address request announces: its start tick (ms, truncated to
// 32 bits) and a text that is empty for the messaging service.
struct PyxEdgeRequestRecord {
  int32_t tick = 0;
  std::string text;
};

// A channel's presence collection was created (elapse: ms since it was
// asked for), or waiting for it timed out (elapse: the timeout).
struct PyxPresenceSnapshotEvent {
  std::string channelName;
  int32_t channelType = 0;
  int64_t elapse = 0;
};

// A remote presence query completed. Times in wall-clock ms.
struct PyxPresenceOperationEvent {
  std::string target;
  std::string subtarget;
  int64_t requestTs = 0;
  int64_t replyTs = 0;
  std::string eventType;
  int32_t code = 0;
  int64_t seq = 0;
};

struct PyxContextSignals {
  // A login starts: the session.
  base::Signal<IPyxSession*> sessionStart;
  base::Signal<> logout;
  // Login outcome, and login timeout, of a link environment.
  base::Signal<const PyxLinkEvent&> linkEvent;
  base::Signal<const PyxLinkEvent&> loginTimeout;
  // Every access-point answer or waiting timeout of the session.
  base::Signal<const PyxApResponseRecord&> apResponse;
  // (env index, destination address).
  base::Signal<uint8_t, const ip::sockaddr_t&> linkDown;
  base::Signal<uint8_t, const ip::sockaddr_t&> keepAliveTimeout;
  // (env index, server code, destination address).
  base::Signal<uint8_t, uint32_t, const ip::sockaddr_t&> kickedOut;
  // The message after the send filters.
  base::Signal<const PyxMessage&> messageSent;
  // (message key, code, target).
  base::Signal<const PyxMessageKey&, int32_t, const std::string&> publishResult;
  base::Signal<const PyxEdgeRequestRecord&> edgeRequest;
  base::Signal<const PyxLinkReport&> linkReport;
  // (destination address text, request seq, env index).
  base::Signal<const std::string&, uint64_t, uint8_t> loginRequest;
  // (previous state, new state, 0, reason); PyxConnectionState values.
  base::Signal<int32_t, int32_t, int32_t, int32_t> connectionState;
  // The code a pending login was answered with (-13001: completed without a
  // ready sync database).
  base::Signal<int32_t> loginResult;
  // (env index, source address).
  base::Signal<uint8_t, const ip::sockaddr_t&> syncAbort;
  // The effective app id of a token renewal sent.
  base::Signal<const std::string&> renewToken;
  // (effective app id, access-point code, link code).
  base::Signal<const std::string&, int32_t, int32_t> renewTicket;
  base::Signal<const PyxStorageOperationReport&> storageOperation;
  base::Signal<const PyxStorageSubscribeReport&> storageSubscribe;
  base::Signal<const LockOperationReport&> releaseLock;
  base::Signal<const LockOperationReport&> acquireLock;
  base::Signal<const LockUpdateReport&> updateLock;
  base::Signal<const LockRevokeReport&> revokeLock;
  base::Signal<const PyxLinkStateChange&> linkState;
  // Message channels: a subscribe started (name, request id, subscribe
  // flags, 0), a join result (name, seq, server code, result code), and a
  // channel left or kicked out (name, code).
  base::Signal<const std::string&, uint64_t, uint32_t, int32_t> channelSubscribeStarted;
  base::Signal<const std::string&, uint64_t, uint32_t, int32_t> channelJoinResult;
  base::Signal<const std::string&, uint32_t> channelLeft;
  // The presence manager's creates and remote queries.
  base::Signal<const PyxPresenceSnapshotEvent&> presenceSnapshot;
  base::Signal<const PyxPresenceOperationEvent&> presenceOperation;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_SIGNALS_H
