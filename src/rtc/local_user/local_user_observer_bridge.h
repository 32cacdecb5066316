// The local user's audio stream callback: turns what the audio stream
// manager reports into the events of the application's local user observers
// and, for the publishing and enable reports, steps the local user's publish
// state manager first. Every event copies its arguments before the observers
// are called, so the caller's data may go as soon as the call returns.
//
// Threading: the main queue; observers are called under the observer set's
// read lock, in the set's order.
#ifndef ZP_RTC_LOCAL_USER_LOCAL_USER_OBSERVER_BRIDGE_H
#define ZP_RTC_LOCAL_USER_LOCAL_USER_OBSERVER_BRIDGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/safe_observer_set.h"
#include "zorva/local_user.h"

namespace zorva::rtc {

class PublishStateManager;

using LocalUserObserverSet = SafeObserverSet<ILocalUserObserver>;

// One speaker of a volume report: the entry observers get, with the user id
// text it points at and whether it is the local user's own entry.
struct AudioVolumeInformationWithUserId {
  AudioVolumeInfo info;
  std::string userId;
  bool isLocal = false;
};

class AudioStreamCallback {
 public:
  // `publishState` gives the local user's publish state manager (may be
  // null while the local user is being set up).
  AudioStreamCallback(std::shared_ptr<LocalUserObserverSet> observers,
                      std::function<std::shared_ptr<PublishStateManager>()> publishState);

  void onUserAudioTrackSubscribed(const std::string& userId, zorva_refptr<IRemoteAudioTrack> track);
  void onUserInfoUpdated(const std::string& userId, int message, bool mute);
  void onActiveSpeaker(const std::string& userId);
  // The speaker count is not used: observers get the number of entries.
  void onAudioVolumeIndication(const std::vector<AudioVolumeInformationWithUserId>& speakers,
                               uint32_t speakerCount, int totalVolume);
  void onAudioTrackPublishSuccess(zorva_refptr<ILocalAudioTrack> track);
  void onLocalAudioTrackStateChanged(zorva_refptr<ILocalAudioTrack> track, int error);
  void onAudioTrackPublishStart(zorva_refptr<ILocalAudioTrack> track);
  void onAudioTrackUnpublished(zorva_refptr<ILocalAudioTrack> track);
  void onLocalAudioTrackStatistics(const LocalAudioTrackStats& stats);
  void onFirstRemoteAudioFrame(const std::string& userId, int elapsed);
  void onFirstRemoteAudioDecoded(const std::string& userId, int elapsed);
  void onAudioMetadataReceived(const std::string& userId, const std::string& metadata);
  void onUserAudioTrackStateChanged(const std::string& userId, zorva_refptr<IRemoteAudioTrack> track,
                                    int state, int reason, int elapsed);
  void onRemoteAudioTrackStatistics(zorva_refptr<IRemoteAudioTrack> track, const RemoteAudioTrackStatistics& stats);
  void onAudioTrackAllDisabled();
  void onAudioTrackFirstEnabled();

  // How many non-empty volume indications the process has counted; the log
  // line is written for the first 20, the 21st says the rest are skipped.
  static uint64_t volumeIndicationCount();
  static void resetVolumeIndicationCountForTest();

 private:
  template <typename F>
  void deliver(F&& event);
  template <typename Step>
  void stepPublishState(Step&& step);

  std::shared_ptr<LocalUserObserverSet> observers_;
  std::function<std::shared_ptr<PublishStateManager>()> publishState_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_LOCAL_USER_OBSERVER_BRIDGE_H
