// The publish state of a local user's audio and video in the channel: two
// small machines (idle, not published, publishing, published) stepped by the
// local user's join, leave and mute events and by its audio stream
// callback's publishing reports. Every audio transition goes to the owner's
// callback with the ms spent in the previous state; video transitions go to
// the video callback only when one is given.
//
// Threading: the main queue. Each machine's mutex is held from the lookup
// through its callback to the store of the new state, so a callback sees the
// old state and must not step the same machine.
#ifndef ZP_RTC_LOCAL_USER_PUBLISH_STATE_MANAGER_H
#define ZP_RTC_LOCAL_USER_PUBLISH_STATE_MANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace zorva::rtc {

class LocalUserImpl;

enum PublishAction : uint8_t {
  kPublishStart = 0,
  kPublishDone = 1,
  kUnpublish = 2,
};

enum PublishState : int32_t {
  PUB_STATE_IDLE = 0,
  PUB_STATE_NO_PUBLISHED = 1,
  PUB_STATE_PUBLISHING = 2,
  PUB_STATE_PUBLISHED = 3,
};

// The names the log lines use; "" for a value out of range.
const char* publishActionName(int action);
const char* publishStateName(int state);

class PublishStateManager {
 public:
  // (old state, new state, ms since the previous transition)
  using StateCallback = std::function<void(int32_t, int32_t, int32_t)>;

  // `parameterStore`: the handle of the connection's configuration layer,
  // where "che.audio.mute_me" is read (0: none, reads as false).
  PublishStateManager(LocalUserImpl* owner, int64_t parameterStore, StateCallback audioCallback,
                      StateCallback videoCallback);
  PublishStateManager(const PublishStateManager&) = delete;
  PublishStateManager& operator=(const PublishStateManager&) = delete;

  void doAudioAction(PublishAction action);
  void doVideoAction(PublishAction action);

  // The channel is joined with `role` (1: broadcaster).
  void onJoinChannel(int role);
  void onPublishAudioStart();
  void onPublishAudioSuccess();
  void onPublishAudioFailed(int error);
  void onUnpublishAudio();
  void onAudioTrackFirstEnabled();
  void onAudioTrackAllDisabled();
  // Reports the unpublish step, then both machines go back to idle silently.
  void onLeaveChannel();
  void onAudioMuted(bool muted);
  void onVideoMuted(bool muted);

  int32_t audioState() const { return audio_.state.load(); }
  int32_t videoState() const { return video_.state.load(); }
  int publishedAudioTracks() const { return publishedAudio_.load(); }

 private:
  struct Machine {
    std::multimap<int32_t, std::pair<PublishAction, int32_t>> table;
    std::mutex mutex;
    std::atomic<int32_t> state{PUB_STATE_IDLE};
    int64_t lastTransitionMs = 0;
  };

  void doAction(Machine& machine, const char* name, const char* stateName, PublishAction action,
                const StateCallback* callback);
  bool audioMuteMe() const;

  Machine audio_;
  Machine video_;
  LocalUserImpl* owner_;
  int64_t parameterStore_;
  StateCallback audioCallback_;
  StateCallback videoCallback_;
  // Tracks counted by their publishing start; never below 0, so that a
  // failure or unpublish without a counted start cannot make a later
  // unpublish of one of two tracks look like the last one.
  std::atomic<int> publishedAudio_{0};
  std::atomic<int> publishedVideo_{0};
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_PUBLISH_STATE_MANAGER_H
