// The messaging context's module for distributed locks: turns lock
// operations into tracked requests, keeps the table of locks this client
// asked for through the acquire protocol, caches the locks of subscribed
// channels, and reports results and events through the events notifier.
//
// A lock this client gave up stays in the table as RELEASED and is released
// again on the service at every later releaseReleasedLocks run until a
// release answer with code 0 removes it.
//
// The lock table, the set-in-flight set and the channel cache survive
// reconnections (onSessionStart re-acquires and re-subscribes); onSessionStop
// (logout) empties them.
//
// Thread: the main queue only. Handlers may run inside one another (the
// acquire handler runs the event handler directly).
#ifndef ZP_PYX_LOCK_LOCK_MANAGER_H
#define ZP_PYX_LOCK_LOCK_MANAGER_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "pyx/lock/lock_records.h"

namespace commons {
class unpacker;
}

namespace zorva::pyx {

class IPyxLockHost;
class IPyxPacketSender;
class PyxEventNotifier;
class PyxRequestTracker;
class PyxLockAcquireResponsePacket;
class PyxLockEventPacket;
class PyxLockNoticePacket;
class PyxLockSetResponsePacket;
class PyxLockRemoveResponsePacket;
class PyxLockReleaseResponsePacket;
class PyxLockRevokeResponsePacket;
class PyxGetLocksResponsePacket;
class PyxLockSubscribeResponsePacket;

enum class LockState : int32_t {
  ACQUIRING = 0,
  LISTENING = 1,
  ACQUIRED = 2,
  EXPIRING = 3,
  RELEASED = 4,
};

// (channel key, lock name), ordered bytewise by both.
using LockKey = std::pair<std::string, std::string>;

struct LockRecord {
  int64_t revision = 0;
  LockState state = LockState::ACQUIRING;
  // The id the lock is (re)acquired under; answers with another are stale.
  uint64_t requestId = 0;
  // Wall ms of the last re-acquire that took a new request id.
  int64_t reacquireTimeMs = 0;
};

struct ChannelLockCache {
  // Wall ms of the last applied snapshot event.
  int64_t lastSnapshotMs = 0;
  LockInfoMap locks;
};

// The argument of the lock operations, already validated and clamped.
struct LockRequest {
  std::string channelName;
  // 1 message channel, 2 stream channel.
  int32_t channelType = 1;
  std::string lockName;
  uint32_t ttl = 0;
  bool retry = false;
  std::string owner;
};

class PyxLockManager {
 public:
  // Borrows all three; they must outlive the manager.
  PyxLockManager(IPyxLockHost& host, PyxEventNotifier& notifier, PyxRequestTracker& tracker);
  // Sends nothing.
  ~PyxLockManager();
  PyxLockManager(const PyxLockManager&) = delete;
  PyxLockManager& operator=(const PyxLockManager&) = delete;

  // Lock operations: 0 when the request was registered (its result follows
  // through the notifier), else the refusal the caller reports:
  // -10002 no session, -14009 lock service off, and
  //   setLock:     -14003 a set of the same lock is unanswered;
  //   acquireLock: -14003 the lock is acquiring, listening or held;
  //   releaseLock: -14006 the lock is not in the table.
  int32_t setLock(const LockRequest& request, uint64_t requestId);
  int32_t acquireLock(const LockRequest& request, uint64_t requestId);
  int32_t releaseLock(const LockRequest& request, uint64_t requestId);
  int32_t revokeLock(const LockRequest& request, uint64_t requestId);
  int32_t removeLock(const LockRequest& request, uint64_t requestId);
  int32_t getLocks(const LockRequest& request, uint64_t requestId);
  // Lock events of one channel: -10002 no session, -10017 already
  // subscribed. No application callback follows.
  int32_t subscribeLocks(const std::string& channelName, int32_t channelType);
  // -14005 when the channel is not subscribed. Needs no session.
  int32_t unsubscribeLocks(const std::string& channelName, int32_t channelType);

  // True, with the revision written, when (channelKey, lockName) is held.
  bool isLockAcquired(const std::string& lockName, const std::string& channelKey,
                      int64_t& revision) const;

  // ---- module ----
  // At every completed login, reconnections included. `session` is borrowed
  // until onSessionStop.
  void onSessionStart(IPyxPacketSender* session);
  // Answers every request still waiting for the service (tracked, or an
  // acquire queued behind another owner) with `code` through its result
  // callback, and stops its timeout: for when no answer can come any more.
  // Acquires answered so are given up (RELEASED).
  void answerPending(int32_t code);
  // At logout, before the logout request: sets bit 0 of `flags` when locks
  // are held or awaited, answers every pending request with -10002, then
  // forgets everything.
  void onSessionStop(uint8_t& flags);
  // `packet` holds one whole service-410 message, positioned before its
  // header. False for a uri this module does not take; else the ok flag of
  // the read (a message cut short is dropped).
  bool onPacket(::commons::unpacker& packet, uint16_t uri);

  // ---- tests ----
  size_t lockCountForTest() const { return locks_.size(); }
  bool lockStateForTest(const std::string& channelKey, const std::string& lockName,
                        LockState& state) const;
  bool isSubscribedForTest(const std::string& channelKey) const {
    return channels_.count(channelKey) != 0;
  }

 private:
  int32_t checkSession() const;
  std::string makeUuid(uint64_t requestId) const;
  // `answer` reports the request's result with a code of the client's own;
  // null for a request without a result callback.
  void track(uint64_t requestId, std::function<void()> send, std::function<void()> onTimeout,
             std::function<void(int32_t)> answer);
  // Pending in the tracker, or an acquire queued behind another owner.
  bool awaitsAnswer(uint64_t requestId) const;
  std::function<void(int32_t)> answerWith(void (PyxEventNotifier::*report)(const LockResult&),
                                          LockResult result);
  void reportLockChange(uint64_t requestId, const LockKey& key, int kind, int32_t code);
  void releaseReleasedLocks();
  void sendUnsubscribe(const std::string& channelKey);

  void onSetLockResponse(PyxLockSetResponsePacket& response) { onSetLockResponse(response, false); }
  // `timedOut`: the tracker's own timeout answer, whose id it no longer
  // reports as pending.
  void onSetLockResponse(PyxLockSetResponsePacket& response, bool timedOut);
  void onRemoveLockResponse(PyxLockRemoveResponsePacket& response) {
    onRemoveLockResponse(response, false);
  }
  void onRemoveLockResponse(PyxLockRemoveResponsePacket& response, bool timedOut);
  void onReleaseLockResponse(PyxLockReleaseResponsePacket& response) {
    onReleaseLockResponse(response, false);
  }
  void onReleaseLockResponse(PyxLockReleaseResponsePacket& response, bool timedOut);
  void onRevokeLockResponse(PyxLockRevokeResponsePacket& response) {
    onRevokeLockResponse(response, false);
  }
  void onRevokeLockResponse(PyxLockRevokeResponsePacket& response, bool timedOut);
  void onGetLocksResponse(PyxGetLocksResponsePacket& response) {
    onGetLocksResponse(response, false);
  }
  void onGetLocksResponse(PyxGetLocksResponsePacket& response, bool timedOut);
  void onSubscribeLocksResponse(PyxLockSubscribeResponsePacket& response) {
    onSubscribeLocksResponse(response, false);
  }
  void onSubscribeLocksResponse(PyxLockSubscribeResponsePacket& response, bool timedOut);
  void onAcquireLockResponse(PyxLockAcquireResponsePacket& response);
  void onLockNotice(PyxLockNoticePacket& notice);
  void onLockEvent(PyxLockEventPacket& event);

  // Fixed after construction.
  IPyxLockHost& host_;
  PyxEventNotifier& notifier_;
  PyxRequestTracker& tracker_;

  // Guarded by: main queue.
  IPyxPacketSender* session_ = nullptr;
  std::map<LockKey, LockRecord> locks_;
  std::set<LockKey> setInFlight_;
  std::map<std::string, ChannelLockCache> channels_;
  // The answer of each tracked request with a result callback, by request
  // id; entries whose request ended are dropped at the next track().
  std::map<uint64_t, std::function<void(int32_t)>> answers_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LOCK_LOCK_MANAGER_H
