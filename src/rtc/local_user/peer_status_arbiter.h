// Merges the two roads a remote user's state takes to the local user: the
// user's own broadcasts, relayed by the media server, and the server's
// publish-status notifications. A broadcast goes on at once; a notification
// only when no broadcast of that user is more recent than the broadcast
// timeout, so that a user's own word wins for a while over the server's
// view. When a hold runs out, the user's last notification is applied.
//
// Threading: main queue only; its timer runs there too.
#ifndef ZP_RTC_LOCAL_USER_PEER_STATUS_ARBITER_H
#define ZP_RTC_LOCAL_USER_PEER_STATUS_ARBITER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace zorva::rtc {

class CallTimer;

// Flags of a stored entry meaning that the user is offline.
inline constexpr uint32_t kPeerStatusOffline = 0xFFFFFFFFu;

class IPeerStatusListener {
 public:
  virtual ~IPeerStatusListener() = default;
  virtual void onPeerStatus(uint32_t uid, uint32_t flags) = 0;
  virtual void onPeerOffline(uint32_t uid, uint32_t reason) = 0;
};

struct PeerStatusEntry {
  uint64_t time = 0;
  uint32_t flags = kPeerStatusOffline;
  uint32_t reason = 0;
};

class PeerStatusArbiter {
 public:
  // A periodic timer calling the callback every interval (ms); destroying
  // it stops it.
  using TimerFactory =
      std::function<std::unique_ptr<CallTimer>(std::function<void()> callback, uint32_t intervalMs)>;
  using Clock = std::function<uint64_t()>;

  static constexpr uint64_t kDefaultBroadcastTimeoutMs = 1000;
  static constexpr uint32_t kCheckIntervalMs = 500;
  static constexpr uint64_t kOfflineMemoryMs = 20000;
  // A state with this bit is a user on its way to the audience: passed on,
  // never stored.
  static constexpr uint32_t kLeavingBit = 0x80;

  // `notificationAvailable` answers whether holds may run out now (the
  // call is joined to an edge); `listener` outlives the arbiter.
  PeerStatusArbiter(std::function<bool()> notificationAvailable, IPeerStatusListener& listener,
                    TimerFactory timerFactory, Clock clock);
  ~PeerStatusArbiter();
  PeerStatusArbiter(const PeerStatusArbiter&) = delete;
  PeerStatusArbiter& operator=(const PeerStatusArbiter&) = delete;

  void setUseNotification(bool use) { useNotification_ = use; }
  bool useNotification() const { return useNotification_; }
  void setBroadcastTimeout(uint64_t ms) { broadcastTimeoutMs_ = ms; }
  uint64_t broadcastTimeout() const { return broadcastTimeoutMs_; }

  void onStatus(uint32_t uid, bool fromNotification, uint32_t flags);
  void onOffline(uint32_t uid, bool fromNotification, uint32_t reason);
  // Back to the construction state; the broadcast timeout stays.
  void reset();

  bool isNotificationSeen() const { return notificationSeen_; }
  // False only while a live notification state of the user is stored.
  bool lacksNotificationStatus(uint32_t uid) const;
  bool timerRunning() const { return checkTimer_ != nullptr; }

  // The periodic check; the timer runs it (and may be destroyed by it:
  // queue timers keep their callback alive for the run).
  void check();

 private:
  bool broadcastExpired(uint32_t uid, uint64_t now);
  void ensureTimer();
  void resolve(uint32_t uid);

  uint64_t broadcastTimeoutMs_ = kDefaultBroadcastTimeoutMs;
  std::function<bool()> notificationAvailable_;
  IPeerStatusListener& listener_;
  TimerFactory timerFactory_;
  Clock clock_;
  bool useNotification_ = true;
  bool notificationSeen_ = false;
  std::unique_ptr<CallTimer> checkTimer_;
  std::unordered_map<uint32_t, uint64_t> lastBroadcast_;
  std::unordered_map<uint32_t, PeerStatusEntry> reported_;
  std::unordered_map<uint32_t, PeerStatusEntry> notified_;
  std::unordered_set<uint32_t> offlineNoted_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_PEER_STATUS_ARBITER_H
