// Per-operation rate limits of the messaging client's public operations.
//
// Each limited operation names a key ("pyx.qps.publish", ...) and asks
// tryAcquire before it queues anything; a refusal is answered by the
// operation with kPyxErrRateLimited. Windows are fixed: one opens at the
// first call after the previous one ran out and lasts windowMs on the
// monotonic clock; they neither slide nor align to a grid.
//
// One limiter per process, created with the default limits on first use and
// dropped when the client is released, so a new client starts from the
// defaults. Thread: every member may be called from any thread; mu_ guards
// the table, the windows and topicMessageLimit. A caller that still holds
// the instance after destroyInstance keeps using its own (now private) copy
// safely.
#ifndef ZP_PYX_CORE_QPS_LIMITER_H
#define ZP_PYX_CORE_QPS_LIMITER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zorva::pyx {

inline constexpr char kQpsRemoveLock[] = "pyx.qps.remove_lock";
inline constexpr char kQpsSetLock[] = "pyx.qps.set_lock";
inline constexpr char kQpsAcquireLock[] = "pyx.qps.acquire_lock";
inline constexpr char kQpsReleaseLock[] = "pyx.qps.release_lock";
inline constexpr char kQpsRevokeLock[] = "pyx.qps.revoke_lock";
inline constexpr char kQpsGetLock[] = "pyx.qps.get_lock";
inline constexpr char kQpsUserMetaModify[] = "pyx.qps.user_meta_modify";
inline constexpr char kQpsChannelMetaModify[] = "pyx.qps.channel_meta_modify";
inline constexpr char kQpsUserMetaGet[] = "pyx.qps.user_meta_get";
inline constexpr char kQpsChannelMetaGet[] = "pyx.qps.channel_meta_get";
inline constexpr char kQpsUserMetaSubscribe[] = "pyx.qps.user_meta_subscribe";
inline constexpr char kQpsLogin[] = "pyx.qps.login";
inline constexpr char kQpsRenewToken[] = "pyx.qps.renew_token";
inline constexpr char kQpsPublish[] = "pyx.qps.publish";
inline constexpr char kQpsSubscribe[] = "pyx.qps.subscribe";
inline constexpr char kQpsJoinStreamChannel[] = "pyx.qps.join_stream_channel";
// Bare key: sets topicMessageLimit; each stream channel's own window is this
// key followed directly by the channel name (topicMessageKey).
inline constexpr char kQpsPublishTopicMessage[] = "pyx.qps.publish_topic_message";
inline constexpr char kQpsJoinTopic[] = "pyx.qps.join_topic";
inline constexpr char kQpsSubscribeTopic[] = "pyx.qps.subscribe_topic";
inline constexpr char kQpsWhoNow[] = "pyx.qps.who_now";
inline constexpr char kQpsWhereNow[] = "pyx.qps.where_now";
inline constexpr char kQpsModifyState[] = "pyx.qps.modify_state";
inline constexpr char kQpsGetState[] = "pyx.qps.get_state";
inline constexpr char kQpsGetMessages[] = "pyx.qps.get_messages";

inline constexpr uint32_t kQpsWindowMs = 1000;
inline constexpr int32_t kDefaultTopicMessageLimit = 200;

// One key's fixed window.
struct QpsWindow {
  // tickNowMs when the current window opened; 0: never opened.
  uint64_t startMs = 0;
  // Calls taken in the current window.
  uint32_t count = 0;
  uint32_t limit = 0;
  uint32_t windowMs = 0;
};

class PyxQpsLimiter {
 public:
  // The process-wide limiter, built with the defaults when none exists.
  static std::shared_ptr<PyxQpsLimiter> instance();
  // Drops the process-wide limiter; the next instance() builds a fresh one.
  static void destroyInstance();

  // The per-stream-channel key of topic messages.
  static std::string topicMessageKey(std::string_view channelName);

  // Creates or updates the window of `key`. An open window keeps its start
  // and count and goes on with the new limit. Nothing for an empty key or a
  // limit or length of 0 or less.
  void setLimit(std::string_view key, int32_t limit, int32_t windowMs);
  // True (and counted) when one more call fits the key's current window;
  // false for a key without a window. A refusal neither counts nor moves the
  // window. No allocation.
  bool tryAcquire(std::string_view key);
  // Applies the limits of a JSON object text whose members are full keys
  // with numbers; a value in the global configuration layer wins over the
  // text's. A key whose value is absent or not positive keeps its limit.
  // Text that is not a JSON object changes nothing.
  void applyConfig(const std::string& text);

  // The limit a stream channel created now gives its topic-message window.
  int32_t topicMessageLimit() const;
  // A copy of the key's window; false when it has none.
  bool windowForTest(std::string_view key, QpsWindow& out) const;
  size_t windowCountForTest() const;

  PyxQpsLimiter();
  PyxQpsLimiter(const PyxQpsLimiter&) = delete;
  PyxQpsLimiter& operator=(const PyxQpsLimiter&) = delete;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using WindowMap = std::unordered_map<std::string, QpsWindow, KeyHash, std::equal_to<>>;

  void setLimitLocked(std::string_view key, int32_t limit, int32_t windowMs);

  mutable std::mutex mu_;
  // Guarded by mu_. Entries are never removed while the limiter lives.
  WindowMap windows_;
  // Guarded by mu_.
  int32_t topicMessageLimit_ = kDefaultTopicMessageLimit;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_QPS_LIMITER_H
