// What the local user of a connection tells the application: publishing of
// its local audio tracks, the remote users' audio, volumes, publish and
// subscribe states, per-user values and metadata. Every event is raised on
// the engine's main queue, observer after observer; texts and records are
// valid during the call only. Slots marked reserved are never raised.
// Remote tracks are handed out through their audio track interface.
#ifndef ZORVA_LOCAL_USER_H
#define ZORVA_LOCAL_USER_H

#include <cstddef>
#include <cstdint>

#include "zorva/audio_track.h"
#include "zorva/rtc_connection_observer.h"
#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

// The statistics record of a remote audio track (the audio stream manager's).
struct RemoteAudioTrackStats;

class ILocalUserObserver {
 public:
  virtual ~ILocalUserObserver() = default;

  virtual void onReservedEvent1() {}
  virtual void onReservedEvent2() {}
  virtual void onAudioTrackPublishStart(zorva_refptr<ILocalAudioTrack> /*track*/) {}
  virtual void onAudioTrackPublishSuccess(zorva_refptr<ILocalAudioTrack> /*track*/) {}
  virtual void onAudioTrackUnpublished(zorva_refptr<ILocalAudioTrack> /*track*/) {}
  // Publishing the track failed with `error`.
  virtual void onLocalAudioTrackStateChanged(zorva_refptr<ILocalAudioTrack> /*track*/, int /*error*/) {}
  virtual void onLocalAudioTrackStatistics(const LocalAudioTrackStats& /*stats*/) {}
  virtual void onRemoteAudioTrackStatistics(const zorva_refptr<IAudioTrack>& /*track*/,
                                            const RemoteAudioTrackStats& /*stats*/) {}
  virtual void onUserAudioTrackSubscribed(const char* /*userId*/,
                                          const zorva_refptr<IAudioTrack>& /*track*/) {}
  virtual void onUserAudioTrackStateChanged(const char* /*userId*/,
                                            const zorva_refptr<IAudioTrack>& /*track*/, int /*state*/,
                                            int /*reason*/, int /*elapsed*/) {}
  virtual void onReservedEvent3() {}
  virtual void onReservedEvent4() {}
  virtual void onReservedEvent5() {}
  virtual void onReservedEvent6() {}
  virtual void onReservedEvent7() {}
  virtual void onReservedEvent8() {}
  virtual void onReservedEvent9() {}
  virtual void onReservedEvent10() {}
  virtual void onReservedEvent11() {}
  virtual void onReservedEvent12() {}
  // `speakers[i].userId` names each speaker.
  virtual void onAudioVolumeIndication(const AudioVolumeInfo* /*speakers*/, unsigned int /*count*/,
                                       int /*totalVolume*/) {}
  virtual void onActiveSpeaker(const char* /*userId*/) {}
  virtual void onAudioSubscribeStateChanged(const char* /*channelId*/, const char* /*userId*/,
                                            int /*oldState*/, int /*newState*/, int /*elapsedMs*/) {}
  virtual void onReservedEvent13() {}
  // States: 0 idle, 1 not published, 2 publishing, 3 published.
  virtual void onAudioPublishStateChanged(const char* /*channelId*/, int /*oldState*/, int /*newState*/,
                                          int /*elapsedMs*/) {}
  virtual void onReservedEvent14() {}
  virtual void onUserStateFlag(const char* /*userId*/, bool /*flag*/) {}
  virtual void onFirstRemoteAudioFrame(const char* /*userId*/, int /*elapsed*/) {}
  virtual void onFirstRemoteAudioDecoded(const char* /*userId*/, int /*elapsed*/) {}
  virtual void onReservedEvent15() {}
  virtual void onReservedEvent16() {}
  virtual void onReservedEvent17() {}
  virtual void onAudioMetadataReceived(const char* /*userId*/, const char* /*data*/, size_t /*length*/) {}
  virtual void onUserInfoUpdated(const char* /*userId*/, int /*message*/, bool /*mute*/) {}
  virtual void onReservedEvent18() {}
  // A data-stream message; `timestamp` is the sender's send time.
  virtual void onStreamMessage(const char* /*userId*/, int /*streamId*/, const char* /*data*/,
                               size_t /*length*/, uint64_t /*timestamp*/) {}
  // A per-user value that differs from the last one told for that user.
  virtual void onUserStateValue(const char* /*userId*/, int /*value*/) {}
};

}  // namespace zorva::rtc

#endif  // ZORVA_LOCAL_USER_H
