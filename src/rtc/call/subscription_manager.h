// What the local client wants of every remote user in one call: audio, video
// (and which stream), data streams. From it come the 32-bit stream-flags
// words the media-server clients send so that the server forwards only the
// wanted streams.
//
// Stream-flags word:
//
//   | bits  | meaning                                                         |
//   |-------|-----------------------------------------------------------------|
//   | 0     | audio wanted and the local audio device on                      |
//   | 1     | video wanted, the video device on, low stream (stream type 1)   |
//   | 2     | video wanted, the video device on, high stream (any other type) |
//   | 8-15  | data stream i subscribed at bit 8 + i                           |
//   | 24    | framerate level 2 (middle)                                      |
//   | 25    | framerate level 1 (low)                                         |
//
// Threading: one queue (the main queue); nothing here locks. With the
// default timer factory the observer is told on the main queue.
#ifndef ZP_RTC_CALL_SUBSCRIPTION_MANAGER_H
#define ZP_RTC_CALL_SUBSCRIPTION_MANAGER_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/call/call_timer.h"

namespace zorva::rtc {

using DataStreamBits = std::bitset<8>;

// One user's deviation from the call-wide defaults.
struct UserSubscription {
  bool audioAllowed = false;
  bool audioBlocked = false;
  bool videoAllowed = false;
  bool videoBlocked = false;
  bool audioSubscribed = false;
  bool videoSubscribed = false;
  std::optional<int32_t> streamType;      // 0 high, 1 low
  std::optional<int32_t> framerateLevel;  // 1 low, 2 middle, 3 high
  DataStreamBits dataStreams;

  bool hasMembership() const { return audioAllowed || audioBlocked || videoAllowed || videoBlocked; }
  bool effectiveAudio() const { return !audioBlocked && (audioAllowed || audioSubscribed); }
  bool effectiveVideo() const { return !videoBlocked && (videoAllowed || videoSubscribed); }
};

// The subscription state proper; observers keep copies.
struct SubscriptionState {
  std::map<std::string, UserSubscription> users;  // users deviating from the defaults
  std::set<std::string> audioAllowList;
  std::set<std::string> audioBlockList;
  std::set<std::string> videoAllowList;  // kept with the state; nothing fills them yet
  std::set<std::string> videoBlockList;
  bool subscribeAllAudio = false;
  bool subscribeAllVideo = false;
  bool audioDeviceEnabled = false;
  bool videoDeviceEnabled = false;
  int32_t defaultStreamType = 1;
  int32_t defaultFramerateLevel = 3;
  DataStreamBits defaultDataStreams;
};

uint32_t composeStreamSubscribeFlags(bool audio_device, bool video_device, bool audio, bool video,
                                     int32_t stream_type, int32_t framerate_level,
                                     DataStreamBits data_streams);
// The word of users without an entry.
uint32_t defaultStreamFlagsOf(const SubscriptionState& state);
// The word of a user with this entry.
uint32_t userStreamFlagsOf(const SubscriptionState& state, const UserSubscription& user);

class SubscriptionObserver {
 public:
  virtual ~SubscriptionObserver() = default;
  virtual void onSubscriptionChanged(const SubscriptionState& state) = 0;
  virtual void setExtraPeerFlags(uint32_t uid, uint32_t flags) = 0;
};

using SubscriptionTimer = CallTimer;
// Makes a timer calling `callback` every `interval_ms`; null when none can
// be made (then the change waits for the next observer).
using TimerFactory =
    std::function<std::unique_ptr<SubscriptionTimer>(std::function<void()> callback,
                                                     uint32_t interval_ms)>;
// A periodic timer on the main queue; null while the main loop is not running.
TimerFactory mainQueueTimerFactory();

class SubscriptionManager {
 public:
  using SubscribeAllCallback = std::function<void(int32_t kind, bool subscribe)>;
  using DeviceCallback = std::function<void(int32_t kind, bool enabled)>;
  using StreamTypeCallback =
      std::function<void(const std::string& user_id, int32_t stream_type, int32_t level)>;

  explicit SubscriptionManager(size_t max_subscribed_peers);
  ~SubscriptionManager();
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  void setCallbacks(SubscribeAllCallback subscribe_all, DeviceCallback device,
                    StreamTypeCallback stream_type);
  void setTimerFactoryForTest(TimerFactory factory) { timer_factory_ = std::move(factory); }
  // Held weakly; a live observer is told the current state at once.
  void setObserver(const std::shared_ptr<SubscriptionObserver>& observer);

  // Per-user requests; false (nothing changed, nobody told) when a new
  // deviating user would pass the limit. `source` picks the log prefix: 0
  // "[api] ", 1 "[rms] ".
  bool subscribeAudio(const std::string& user_id, bool subscribe, int32_t source);
  void setRemoteVideoStreamType(const std::string& user_id, int32_t stream_type, int32_t source,
                                int32_t framerate_level);
  // Also false for an index outside 0 to 7.
  bool subscribeData(const std::string& user_id, int32_t stream_index, bool subscribe);

  // Call-wide choices; every user's own choice is overwritten.
  void setSubscribeAllAudio(bool subscribe);
  void setSubscribeAllVideo(bool subscribe);
  // Replace the lists; additions are not limited.
  void setAudioBlocklist(const std::vector<std::string>& users);
  void setAudioAllowlist(const std::vector<std::string>& users);
  void setDefaultVideoStreamType(int32_t stream_type);
  void setAudioDeviceEnabled(bool enabled);
  void setVideoDeviceEnabled(bool enabled);

  size_t getMaxSubscribedPeers() const { return max_subscribed_peers_; }
  void setMaxSubscribedPeers(size_t n);

  uint32_t getUserStreamFlags(const std::string& user_id);
  uint32_t getDefaultStreamFlags() const { return default_flags_; }
  void notifyExtraPeer(uint32_t uid, uint32_t flags);

  // End of a call: forgets every user and list; defaults, switches, limit,
  // observer and a pending notification stay. Tells nobody.
  void reset();

  const SubscriptionState& state() const { return state_; }

 private:
  bool updateUser(const std::string& user_id, bool matches_default,
                  const std::function<void(UserSubscription&)>& apply);
  bool deviatesForLimit(const UserSubscription& user) const;
  bool atDefaults(const UserSubscription& user) const;
  size_t countDeviatingUsers() const;
  UserSubscription newEntry() const;
  void setUserList(std::set<std::string>& current, const std::vector<std::string>& users,
                   bool UserSubscription::*membership, const char* what);
  void recomputeDefaultFlags();
  void scheduleNotify();
  void onNotifyTimer();

  SubscribeAllCallback subscribe_all_callback_;
  DeviceCallback device_callback_;
  StreamTypeCallback stream_type_callback_;
  size_t max_subscribed_peers_;
  TimerFactory timer_factory_;
  std::unique_ptr<SubscriptionTimer> notify_timer_;
  std::weak_ptr<SubscriptionObserver> observer_;
  SubscriptionState state_;
  uint32_t default_flags_ = 0;
  std::unordered_map<std::string, uint32_t> flags_cache_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_SUBSCRIPTION_MANAGER_H
