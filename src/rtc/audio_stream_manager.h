// The audio half of a connection's local user, to the extent the local user
// drives it without audio tracks: the connection's channel profile, the
// playout delays its remote tracks are to get, and the congestion-control
// sender of its uplink. Remote tracks, the send path and the observers come
// with the audio tracks subsystem; until then the calls the local user makes
// for them (role, publishing, users on and off line, first-audio timers,
// RS-FEC status, send state) are only remembered here.
//
// Threading: main queue.
#ifndef ZP_RTC_AUDIO_STREAM_MANAGER_H
#define ZP_RTC_AUDIO_STREAM_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tracer/feature_usage_collector.h"

namespace zorva::rtc {

class ICongestionControlSender;

// The feature usage collector samples it as the local user's source.
class AudioStreamManager : public tracer::IFeatureUsageSource {
 public:
  static constexpr int kDefaultMaxPlayoutDelay = 10000;

  explicit AudioStreamManager(int channelProfile) : channelProfile_(channelProfile) {}

  int channelProfile() const { return channelProfile_; }
  void setChannelProfile(int profile) { channelProfile_ = profile; }

  // The minimum playout delay target (ms) of every remote track; a repeated
  // value changes nothing.
  void setMinPlayoutDelay(int ms);
  // The maximum playout delay (ms) of every remote track.
  void setMaxPlayoutDelay(int ms);
  int playoutDelayTarget() const { return playoutDelayTarget_; }
  int maxPlayoutDelay() const { return maxPlayoutDelay_; }
  // How many times either delay actually changed.
  int playoutDelayChangesForTest() const { return delayChanges_; }

  // Published local tracks: none until tracks can be published.
  size_t publishedTrackCount() const { return 0; }

  // The uplink's sender (shared with the local user), or none.
  void setCcSender(std::shared_ptr<ICongestionControlSender> sender) { ccSender_ = std::move(sender); }
  ICongestionControlSender* ccSender() const { return ccSender_.get(); }
  // Lets go of the uplink's send objects.
  void releaseUplink() { ccSender_.reset(); }

  // What the local user tells the remote and uplink side.
  void setUserRole(int role) { role_ = role; }
  int userRole() const { return role_; }
  void setPublishing(bool publishing) { publishing_ = publishing; }
  bool publishing() const { return publishing_; }
  void setupPeerFirstAudioTimer(uint32_t uid) { firstAudioTimers_.push_back(uid); }
  const std::vector<uint32_t>& firstAudioTimersForTest() const { return firstAudioTimers_; }
  void updateAudioRsfecStatus(int status) { rsfecStatus_ = status; }
  // -1 until told.
  int audioRsfecStatus() const { return rsfecStatus_; }
  void onUserOnline(uint32_t uid, int /*elapsedMs*/) { onlineUsers_.push_back(uid); }
  void onUserOffline(uint32_t uid, int /*reason*/) { offlineUsers_.push_back(uid); }
  const std::vector<uint32_t>& onlineUsersForTest() const { return onlineUsers_; }
  const std::vector<uint32_t>& offlineUsersForTest() const { return offlineUsers_; }
  // Remote tracks: none exist before the audio tracks subsystem; counted.
  void releaseAllRemoteAudio() { ++remoteReleases_; }
  int remoteReleasesForTest() const { return remoteReleases_; }
  void resetSendState() { ++sendStateResets_; }
  int sendStateResetsForTest() const { return sendStateResets_; }

  // tracer::IFeatureUsageSource: no feature of the audio streams is sampled
  // here, so every kind gives the empty sample (featureId 0).
  tracer::ExtensionStateInfo sampleFeatureUsage(int32_t /*kind*/) override { return {}; }

 private:
  int channelProfile_;
  int playoutDelayTarget_ = 0;
  int maxPlayoutDelay_ = kDefaultMaxPlayoutDelay;
  int delayChanges_ = 0;
  std::shared_ptr<ICongestionControlSender> ccSender_;
  int role_ = 2;
  bool publishing_ = false;
  int rsfecStatus_ = -1;
  int remoteReleases_ = 0;
  int sendStateResets_ = 0;
  std::vector<uint32_t> firstAudioTimers_;
  std::vector<uint32_t> onlineUsers_;
  std::vector<uint32_t> offlineUsers_;
};

inline void AudioStreamManager::setMinPlayoutDelay(int ms) {
  if (ms == playoutDelayTarget_) return;
  playoutDelayTarget_ = ms;
  ++delayChanges_;
}

inline void AudioStreamManager::setMaxPlayoutDelay(int ms) {
  if (ms == maxPlayoutDelay_) return;
  maxPlayoutDelay_ = ms;
  ++delayChanges_;
}

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_MANAGER_H
