#include "rtc/call/subscription_manager.h"

#include <utility>

#include "base/log/log.h"

namespace zorva::rtc {

namespace {

constexpr char kSubTag[] = "[sub]";
constexpr uint32_t kSubNotifyDelayMs = 10;

const char* subSourcePrefix(int32_t source) {
  switch (source) {
    case 0:
      return "[api] ";
    case 1:
      return "[rms] ";
    default:
      return "";
  }
}

const char* subOutcome(bool ok) { return ok ? "success" : "fail"; }

void subLog(const std::string& text) { base::log(base::kLogInfo, "%s %s", kSubTag, text.c_str()); }

}  // namespace

uint32_t composeStreamSubscribeFlags(bool audio_device, bool video_device, bool audio, bool video,
                                     int32_t stream_type, int32_t framerate_level,
                                     DataStreamBits data_streams) {
  uint32_t flags = 0;
  if (audio && audio_device) flags |= 1u;
  if (video && video_device) flags |= stream_type == 1 ? 2u : 4u;
  flags |= static_cast<uint32_t>(data_streams.to_ulong()) << 8;
  if (framerate_level == 2) flags |= 1u << 24;
  if (framerate_level == 1) flags |= 1u << 25;
  return flags;
}

uint32_t defaultStreamFlagsOf(const SubscriptionState& state) {
  return composeStreamSubscribeFlags(state.audioDeviceEnabled, state.videoDeviceEnabled,
                                     state.subscribeAllAudio, state.subscribeAllVideo,
                                     state.defaultStreamType, state.defaultFramerateLevel,
                                     state.defaultDataStreams);
}

uint32_t userStreamFlagsOf(const SubscriptionState& state, const UserSubscription& user) {
  return composeStreamSubscribeFlags(state.audioDeviceEnabled, state.videoDeviceEnabled,
                                     user.effectiveAudio(), user.effectiveVideo(),
                                     user.streamType.value_or(state.defaultStreamType),
                                     user.framerateLevel.value_or(state.defaultFramerateLevel),
                                     user.dataStreams);
}

TimerFactory mainQueueTimerFactory() {
  return [](std::function<void()> callback, uint32_t interval_ms) {
    return makeMainQueueTimer(std::move(callback), interval_ms);
  };
}

SubscriptionManager::SubscriptionManager(size_t max_subscribed_peers)
    : max_subscribed_peers_(max_subscribed_peers), timer_factory_(mainQueueTimerFactory()) {}

SubscriptionManager::~SubscriptionManager() = default;

void SubscriptionManager::setCallbacks(SubscribeAllCallback subscribe_all, DeviceCallback device,
                                       StreamTypeCallback stream_type) {
  subscribe_all_callback_ = std::move(subscribe_all);
  device_callback_ = std::move(device);
  stream_type_callback_ = std::move(stream_type);
}

void SubscriptionManager::setObserver(const std::shared_ptr<SubscriptionObserver>& observer) {
  observer_ = observer;
  if (observer) observer->onSubscriptionChanged(state_);
}

UserSubscription SubscriptionManager::newEntry() const {
  UserSubscription user;
  user.audioSubscribed = state_.subscribeAllAudio;
  user.videoSubscribed = state_.subscribeAllVideo;
  user.dataStreams = state_.defaultDataStreams;
  return user;
}

bool SubscriptionManager::deviatesForLimit(const UserSubscription& user) const {
  if (user.hasMembership() || user.dataStreams != state_.defaultDataStreams ||
      user.audioSubscribed != state_.subscribeAllAudio ||
      user.videoSubscribed != state_.subscribeAllVideo) {
    return true;
  }
  // Stream type and level matter only while the user's video is wanted.
  return user.videoSubscribed && (user.streamType || user.framerateLevel) &&
         (user.streamType.value_or(0) != state_.defaultStreamType ||
          user.framerateLevel.value_or(0) != state_.defaultFramerateLevel);
}

bool SubscriptionManager::atDefaults(const UserSubscription& user) const {
  if (user.hasMembership() || user.dataStreams != state_.defaultDataStreams ||
      user.audioSubscribed != state_.subscribeAllAudio ||
      user.videoSubscribed != state_.subscribeAllVideo) {
    return false;
  }
  if (!user.streamType && !user.framerateLevel) return true;
  return user.streamType.value_or(0) == state_.defaultStreamType &&
         user.framerateLevel.value_or(0) == state_.defaultFramerateLevel;
}

size_t SubscriptionManager::countDeviatingUsers() const {
  size_t n = 0;
  for (const auto& [id, user] : state_.users) {
    if (deviatesForLimit(user)) ++n;
  }
  return n;
}

bool SubscriptionManager::updateUser(const std::string& user_id, bool matches_default,
                                     const std::function<void(UserSubscription&)>& apply) {
  auto it = state_.users.find(user_id);
  if (it == state_.users.end()) {
    if (matches_default) return true;
    if (countDeviatingUsers() >= max_subscribed_peers_) return false;
    UserSubscription user = newEntry();
    apply(user);
    state_.users.emplace(user_id, std::move(user));
    scheduleNotify();
    return true;
  }
  apply(it->second);
  if (atDefaults(it->second)) state_.users.erase(it);
  scheduleNotify();
  return true;
}

bool SubscriptionManager::subscribeAudio(const std::string& user_id, bool subscribe,
                                         int32_t source) {
  flags_cache_.erase(user_id);
  const bool ok = updateUser(user_id, subscribe == state_.subscribeAllAudio,
                             [subscribe](UserSubscription& u) { u.audioSubscribed = subscribe; });
  subLog(std::string(subSourcePrefix(source)) + user_id + " " + subOutcome(ok) + " " +
         (subscribe ? "subscribe" : "unsubscribe") + " audio");
  return ok;
}

void SubscriptionManager::setRemoteVideoStreamType(const std::string& user_id,
                                                   int32_t stream_type, int32_t source,
                                                   int32_t framerate_level) {
  flags_cache_.erase(user_id);
  const bool ok = updateUser(
      user_id,
      stream_type == state_.defaultStreamType && framerate_level == state_.defaultFramerateLevel,
      [stream_type, framerate_level](UserSubscription& u) {
        u.streamType = stream_type;
        u.framerateLevel = framerate_level;
      });
  if (stream_type_callback_) stream_type_callback_(user_id, stream_type, framerate_level);
  const char* level = framerate_level == 3 ? "high" : framerate_level == 2 ? "middle" : "low";
  subLog(std::string(subSourcePrefix(source)) + user_id + " " + subOutcome(ok) +
         " set video type " + (stream_type == 0 ? "high" : "low") +
         ", try set framerate level " + level);
}

bool SubscriptionManager::subscribeData(const std::string& user_id, int32_t stream_index,
                                        bool subscribe) {
  // Eight data streams exist; any other index names nothing.
  const bool valid = stream_index >= 0 && stream_index < 8;
  bool ok = false;
  if (valid) {
    flags_cache_.erase(user_id);
    const auto bit = static_cast<size_t>(stream_index);
    ok = updateUser(user_id, state_.defaultDataStreams.test(bit) == subscribe,
                    [bit, subscribe](UserSubscription& u) { u.dataStreams.set(bit, subscribe); });
  }
  subLog(user_id + " " + subOutcome(ok) + " " + (subscribe ? "subscribe" : "unsubscribe") +
         " data: " + std::to_string(stream_index));
  return ok;
}

void SubscriptionManager::setSubscribeAllAudio(bool subscribe) {
  flags_cache_.clear();
  state_.subscribeAllAudio = subscribe;
  for (auto it = state_.users.begin(); it != state_.users.end();) {
    it->second.audioSubscribed = subscribe;
    it = atDefaults(it->second) ? state_.users.erase(it) : std::next(it);
  }
  recomputeDefaultFlags();
  scheduleNotify();
  if (subscribe_all_callback_) subscribe_all_callback_(0, subscribe);
  base::log(base::kLogInfo, "%s %s all audio", kSubTag, subscribe ? "subscribe" : "unsubscribe");
}

void SubscriptionManager::setSubscribeAllVideo(bool subscribe) {
  flags_cache_.clear();
  state_.subscribeAllVideo = subscribe;
  for (auto it = state_.users.begin(); it != state_.users.end();) {
    it->second.videoSubscribed = subscribe;
    it = atDefaults(it->second) ? state_.users.erase(it) : std::next(it);
  }
  recomputeDefaultFlags();
  scheduleNotify();
  if (subscribe_all_callback_) subscribe_all_callback_(1, subscribe);
  base::log(base::kLogInfo, "%s %s all video", kSubTag, subscribe ? "subscribe" : "unsubscribe");
}

void SubscriptionManager::setUserList(std::set<std::string>& current,
                                      const std::vector<std::string>& users,
                                      bool UserSubscription::*membership, const char* what) {
  flags_cache_.clear();
  std::set<std::string> next(users.begin(), users.end());
  for (const std::string& id : current) {
    if (next.count(id) != 0) continue;
    auto it = state_.users.find(id);
    if (it == state_.users.end()) continue;
    it->second.*membership = false;
    if (atDefaults(it->second)) state_.users.erase(it);
  }
  for (const std::string& id : next) {
    if (current.count(id) != 0) continue;
    auto it = state_.users.find(id);
    if (it == state_.users.end()) it = state_.users.emplace(id, newEntry()).first;
    it->second.*membership = true;
  }
  current = std::move(next);
  scheduleNotify();
  std::string joined;
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) joined += ',';
    joined += users[i];
  }
  base::log(base::kLogInfo, "%s set audio %s list [%s]", kSubTag, what, joined.c_str());
}

void SubscriptionManager::setAudioBlocklist(const std::vector<std::string>& users) {
  setUserList(state_.audioBlockList, users, &UserSubscription::audioBlocked, "black");
}

void SubscriptionManager::setAudioAllowlist(const std::vector<std::string>& users) {
  setUserList(state_.audioAllowList, users, &UserSubscription::audioAllowed, "white");
}

void SubscriptionManager::setDefaultVideoStreamType(int32_t stream_type) {
  flags_cache_.clear();
  state_.defaultStreamType = stream_type;
  recomputeDefaultFlags();
  base::log(base::kLogInfo, "%s set default video type %s", kSubTag,
            stream_type == 0 ? "high" : "low");
}

void SubscriptionManager::setAudioDeviceEnabled(bool enabled) {
  if (state_.audioDeviceEnabled == enabled) return;
  flags_cache_.clear();
  state_.audioDeviceEnabled = enabled;
  recomputeDefaultFlags();
  scheduleNotify();
  if (device_callback_) device_callback_(0, enabled);
  base::log(base::kLogInfo, "%s %s audio device", kSubTag, enabled ? "enable" : "disable");
}

void SubscriptionManager::setVideoDeviceEnabled(bool enabled) {
  if (state_.videoDeviceEnabled == enabled) return;
  flags_cache_.clear();
  state_.videoDeviceEnabled = enabled;
  recomputeDefaultFlags();
  scheduleNotify();
  if (device_callback_) device_callback_(1, enabled);
  base::log(base::kLogInfo, "%s %s video device", kSubTag, enabled ? "enable" : "disable");
}

void SubscriptionManager::setMaxSubscribedPeers(size_t n) {
  if (n == max_subscribed_peers_) return;
  max_subscribed_peers_ = n;
  base::log(base::kLogInfo, "%s peer sub max set to %zu", kSubTag, n);
}

uint32_t SubscriptionManager::getUserStreamFlags(const std::string& user_id) {
  auto cached = flags_cache_.find(user_id);
  if (cached != flags_cache_.end()) return cached->second;
  auto it = state_.users.find(user_id);
  const uint32_t flags =
      it == state_.users.end() ? default_flags_ : userStreamFlagsOf(state_, it->second);
  flags_cache_.emplace(user_id, flags);
  return flags;
}

void SubscriptionManager::notifyExtraPeer(uint32_t uid, uint32_t flags) {
  if (auto observer = observer_.lock()) observer->setExtraPeerFlags(uid, flags);
}

void SubscriptionManager::reset() {
  state_.users.clear();
  state_.audioAllowList.clear();
  state_.audioBlockList.clear();
  state_.videoAllowList.clear();
  state_.videoBlockList.clear();
  flags_cache_.clear();
}

void SubscriptionManager::recomputeDefaultFlags() { default_flags_ = defaultStreamFlagsOf(state_); }

void SubscriptionManager::scheduleNotify() {
  if (notify_timer_ || observer_.expired() || !timer_factory_) return;
  notify_timer_ = timer_factory_([this] { onNotifyTimer(); }, kSubNotifyDelayMs);
}

void SubscriptionManager::onNotifyTimer() {
  // The timer is periodic: dropping it here makes it fire once. It is
  // destroyed inside its own callback, which the queue timer allows.
  notify_timer_.reset();
  if (auto observer = observer_.lock()) observer->onSubscriptionChanged(state_);
}

}  // namespace zorva::rtc
