/*
 * Keeps a user's notifications waiting for a time after that user's own broadcast. A broadcast
 * reaches the listener at once and, with notifications in use, stamps lastBroadcast_; a
 * notification is stored in notified_ and goes on directly only when no stamp holds it. The
 * periodic check() removes stamps that ran out and lets resolve() bring reported_ in line with
 * notified_. The timer starts on demand and goes once no hold and no remembered offline is left.
 */
#include "rtc/local_user/peer_status_arbiter.h"

#include <utility>
#include <vector>

#include "rtc/call/call_timer.h"

namespace zorva::rtc {

PeerStatusArbiter::PeerStatusArbiter(std::function<bool()> notificationAvailable,
                                     IPeerStatusListener& listener, TimerFactory timerFactory,
                                     Clock clock)
    : notificationAvailable_(std::move(notificationAvailable)),
      listener_(listener),
      timerFactory_(std::move(timerFactory)),
      clock_(std::move(clock)) {}

// Defined here because the header only forward-declares CallTimer, and destroying the unique_ptr
// needs the complete type.
PeerStatusArbiter::~PeerStatusArbiter() = default;

// Also true for a user without a stamp, and removes a stamp that ran out. With a stamp of 5000 and
// a timeout of 1000, a call at 5999 is still held and one at 6000 is not.
bool PeerStatusArbiter::broadcastExpired(uint32_t uid, uint64_t now) {
  auto it = lastBroadcast_.find(uid);
  if (it != lastBroadcast_.end() && now >= it->second + broadcastTimeoutMs_) {
    lastBroadcast_.erase(it);
  }
  return lastBroadcast_.find(uid) == lastBroadcast_.end();
}

void PeerStatusArbiter::ensureTimer() {
  if (checkTimer_ || !timerFactory_) return;
  checkTimer_ = timerFactory_([this] { check(); }, kCheckIntervalMs);
}

void PeerStatusArbiter::onStatus(uint32_t uid, bool fromNotification, uint32_t flags) {
  if (!fromNotification) {
    const uint64_t now = clock_();
    if ((flags & kLeavingBit) == 0) reported_[uid] = PeerStatusEntry{now, flags, 0};
    listener_.onPeerStatus(uid, flags);
    if (useNotification_) {
      lastBroadcast_[uid] = now;
      ensureTimer();
    }
    return;
  }
  if (!useNotification_) return;
  notificationSeen_ = true;
  const uint64_t now = clock_();
  // Stored even during a hold, since resolve() reads it when the hold ends.
  notified_[uid] = PeerStatusEntry{now, flags, 0};
  offlineNoted_.erase(uid);
  if (!broadcastExpired(uid, now)) return;
  PeerStatusEntry& reported = reported_[uid];
  const uint32_t old = reported.flags;  // a fresh entry reads offline
  reported = PeerStatusEntry{now, flags, 0};
  if (old != flags) listener_.onPeerStatus(uid, flags);
}

void PeerStatusArbiter::onOffline(uint32_t uid, bool fromNotification, uint32_t reason) {
  if (!fromNotification) {
    const uint64_t now = clock_();
    reported_.erase(uid);
    listener_.onPeerOffline(uid, reason);
    if (useNotification_) {
      lastBroadcast_[uid] = now;
      ensureTimer();
    }
    return;
  }
  if (!useNotification_) return;
  notificationSeen_ = true;
  const uint64_t now = clock_();
  if (broadcastExpired(uid, now)) {
    reported_.erase(uid);
    listener_.onPeerOffline(uid, reason);
  }
  // An offline entry rather than an erased one, so that a hold ending later can still pass on the
  // reason.
  notified_[uid] = PeerStatusEntry{now, kPeerStatusOffline, reason};
  offlineNoted_.insert(uid);
  // Needed even without a hold: check() is what forgets the entry after kOfflineMemoryMs.
  ensureTimer();
}

void PeerStatusArbiter::resolve(uint32_t uid) {
  auto rep = reported_.find(uid);
  auto note = notified_.find(uid);
  if (rep == reported_.end()) {
    if (note == notified_.end() || note->second.flags == kPeerStatusOffline) return;
    reported_[uid] = PeerStatusEntry{note->second.time, note->second.flags, 0};
    listener_.onPeerStatus(uid, note->second.flags);
    return;
  }
  if (note == notified_.end() || note->second.flags == kPeerStatusOffline) {
    const uint32_t reason = note == notified_.end() ? 0 : note->second.reason;
    reported_.erase(rep);
    listener_.onPeerOffline(uid, reason);
    return;
  }
  if (note->second.flags == rep->second.flags) return;
  rep->second = PeerStatusEntry{note->second.time, note->second.flags, 0};
  listener_.onPeerStatus(uid, note->second.flags);
}

void PeerStatusArbiter::check() {
  // Holds and remembered offlines stay as they are meanwhile, and the timer keeps running.
  if (notificationAvailable_ && !notificationAvailable_()) return;
  const uint64_t now = clock_();
  // Collected first: the listener may feed the arbiter again.
  std::vector<uint32_t> due;
  for (const auto& [uid, tick] : lastBroadcast_) {
    if (tick + broadcastTimeoutMs_ <= now) due.push_back(uid);
  }
  for (uint32_t uid : due) {
    auto it = lastBroadcast_.find(uid);
    // Looked up again because a listener call made by an earlier resolve() may have removed or
    // renewed this stamp.
    if (it == lastBroadcast_.end() || it->second + broadcastTimeoutMs_ > now) continue;
    // Erased before resolve(), so that a stamp set from within the listener call survives.
    lastBroadcast_.erase(it);
    // Before the first notification notified_ is empty, and resolve() would report every user in
    // reported_ as offline.
    if (notificationSeen_) resolve(uid);
  }
  for (auto it = offlineNoted_.begin(); it != offlineNoted_.end();) {
    auto note = notified_.find(*it);
    if (note == notified_.end() || note->second.time + kOfflineMemoryMs <= now) {
      if (note != notified_.end()) notified_.erase(note);
      it = offlineNoted_.erase(it);
    } else {
      ++it;
    }
  }
  // Comes last, as it may destroy the timer whose callback is running.
  if (offlineNoted_.empty() && lastBroadcast_.empty()) checkTimer_.reset();
}

void PeerStatusArbiter::reset() {
  useNotification_ = true;
  notificationSeen_ = false;
  checkTimer_.reset();
  lastBroadcast_.clear();
  reported_.clear();
  notified_.clear();
  offlineNoted_.clear();
}

bool PeerStatusArbiter::lacksNotificationStatus(uint32_t uid) const {
  if (!notificationSeen_) return true;
  auto it = notified_.find(uid);
  return it == notified_.end() || it->second.flags == kPeerStatusOffline;
}

}  // namespace zorva::rtc
