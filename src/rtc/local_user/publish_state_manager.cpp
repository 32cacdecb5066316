/*
 * Steps one table-driven machine for audio and one for video. The event methods turn joins, mutes
 * and track reports into a start, done or unpublish action, and doAction() looks that action up
 * under the machine's mutex, calls the callback and stores the new state. An action without a row
 * for the current state is dropped, so events may repeat or come late without harm to the state.
 * The audio track count decides whether a join or unmute starts publishing and which unpublish is
 * the last.
 */
#include "rtc/local_user/publish_state_manager.h"

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

const char* publishActionName(int action) {
  switch (action) {
    case kPublishStart:
      return "kPublishStart";
    case kPublishDone:
      return "kPublishDone";
    case kUnpublish:
      return "kUnpublish";
    default:
      return "";
  }
}

const char* publishStateName(int state) {
  switch (state) {
    case PUB_STATE_IDLE:
      return "PUB_STATE_IDLE";
    case PUB_STATE_NO_PUBLISHED:
      return "PUB_STATE_NO_PUBLISHED";
    case PUB_STATE_PUBLISHING:
      return "PUB_STATE_PUBLISHING";
    case PUB_STATE_PUBLISHED:
      return "PUB_STATE_PUBLISHED";
    default:
      return "";
  }
}

namespace {

// Rows are keyed by the old state, and each pair of state and action occurs at most once, so the
// first match is the only one. Pairs left out are ignored: kPublishDone in PUB_STATE_IDLE, for
// example, changes nothing.
void fillTransitions(std::multimap<int32_t, std::pair<PublishAction, int32_t>>& table) {
  table.emplace(PUB_STATE_IDLE, std::make_pair(kPublishStart, PUB_STATE_PUBLISHING));
  table.emplace(PUB_STATE_IDLE, std::make_pair(kUnpublish, PUB_STATE_NO_PUBLISHED));
  table.emplace(PUB_STATE_NO_PUBLISHED, std::make_pair(kPublishStart, PUB_STATE_PUBLISHING));
  table.emplace(PUB_STATE_PUBLISHING, std::make_pair(kPublishDone, PUB_STATE_PUBLISHED));
  table.emplace(PUB_STATE_PUBLISHING, std::make_pair(kUnpublish, PUB_STATE_NO_PUBLISHED));
  table.emplace(PUB_STATE_PUBLISHED, std::make_pair(kUnpublish, PUB_STATE_NO_PUBLISHED));
}

}  // namespace

PublishStateManager::PublishStateManager(LocalUserImpl* owner, int64_t parameterStore,
                                         StateCallback audioCallback, StateCallback videoCallback)
    : owner_(owner),
      parameterStore_(parameterStore),
      audioCallback_(std::move(audioCallback)),
      videoCallback_(std::move(videoCallback)) {
  // Gives the first transition a start to measure from; otherwise its elapsed time would count
  // from 0.
  const int64_t now = xpal_time_ms();
  audio_.lastTransitionMs = now;
  video_.lastTransitionMs = now;
  {
    std::lock_guard<std::mutex> guard(audio_.mutex);
    fillTransitions(audio_.table);
  }
  std::lock_guard<std::mutex> guard(video_.mutex);
  fillTransitions(video_.table);
}

void PublishStateManager::doAction(Machine& machine, const char* name, const char* stateName,
                                   PublishAction action, const StateCallback* callback) {
  // Read without the lock for the log line only; the lookup uses the value read again under the
  // mutex.
  const int32_t current = machine.state.load();
  base::log(base::kLogInfo, "PublishStateManager::%s action %s, %s: %s", name, publishActionName(action),
            stateName, publishStateName(current));
  std::lock_guard<std::mutex> guard(machine.mutex);
  const int32_t from = machine.state.load();
  auto [begin, end] = machine.table.equal_range(from);
  for (auto it = begin; it != end; ++it) {
    if (it->second.first != action) continue;
    const int32_t next = it->second.second;
    base::log(base::kLogInfo, "PublishStateManager::%s %s => %s", name, publishStateName(from),
              publishStateName(next));
    if (callback != nullptr && *callback) {
      const int64_t now = xpal_time_ms();
      const auto elapsed = static_cast<int32_t>(now - machine.lastTransitionMs);
      // Moves only when a callback is called. With the last transition at 1000 and now at 1250,
      // the callback gets 250.
      machine.lastTransitionMs = now;
      (*callback)(from, next, elapsed);
    }
    machine.state.exchange(next);
    return;
  }
}

void PublishStateManager::doAudioAction(PublishAction action) {
  doAction(audio_, "doAudioAction", "audio_current_state_", action, &audioCallback_);
}

void PublishStateManager::doVideoAction(PublishAction action) {
  doAction(video_, "doVideoAction", "video_current_state_", action, &videoCallback_);
}

bool PublishStateManager::audioMuteMe() const {
  return parameterStore_ != 0 && commons::readParamBool("che.audio.mute_me", parameterStore_);
}

void PublishStateManager::onJoinChannel(int role) {
  base::log(base::kLogInfo, "PublishStateManager::onJoinChannel %d %d", publishedAudio_.load(),
            publishedVideo_.load());
  // Tracks may be counted before the join, so a broadcaster with one goes from idle straight to
  // PUB_STATE_PUBLISHING. Any other role goes to PUB_STATE_NO_PUBLISHED.
  if (role == 1) {
    doAudioAction(publishedAudio_.load() > 0 ? kPublishStart : kUnpublish);
    doVideoAction(publishedVideo_.load() > 0 ? kPublishStart : kUnpublish);
    return;
  }
  doAudioAction(kUnpublish);
  doVideoAction(kUnpublish);
}

void PublishStateManager::onPublishAudioStart() {
  // Counted before the mute test, so that the matching unpublish has something to take back and a
  // later unmute finds the track.
  const int before = publishedAudio_.fetch_add(1);
  base::log(base::kLogInfo, "PublishStateManager::onPublishAudioStart %d audio tracks was yet published",
            before);
  const bool muteMe = audioMuteMe();
  // Only the first track starts the machine: before is 0 for it and 1 for the second, where 1 + 1
  // >= 2 returns.
  if (muteMe || before + 1 >= 2) {
    base::log(base::kLogInfo, "PublishStateManager::onPublishAudioStart audio.muteMe %d", muteMe ? 1 : 0);
    return;
  }
  doAudioAction(kPublishStart);
}

void PublishStateManager::onPublishAudioSuccess() {
  base::log(base::kLogInfo, "PublishStateManager::onPublishAudioSuccess %d audio tracks was yet published",
            publishedAudio_.load());
  // Takes effect only in PUB_STATE_PUBLISHING; after a mute or a leave the report finds no row.
  doAudioAction(kPublishDone);
}

void PublishStateManager::onPublishAudioFailed(int /*error*/) {
  base::log(base::kLogInfo, "PublishStateManager::onPublishAudioFailed");
  // The failed track was counted at its start, so it is taken back like an unpublished one.
  onUnpublishAudio();
}

void PublishStateManager::onUnpublishAudio() {
  int before = publishedAudio_.load();
  base::log(base::kLogInfo, "PublishStateManager::onUnpublishAudio %d audio tracks was yet published",
            before);
  // Down by one, but never below 0.
  while (before > 0 && !publishedAudio_.compare_exchange_weak(before, before - 1)) {
  }
  // With two tracks the first unpublish goes from 2 to 1 and leaves the state alone; the second
  // reaches 0 and steps the machine.
  if (publishedAudio_.load() <= 0) doAudioAction(kUnpublish);
}

void PublishStateManager::onAudioTrackFirstEnabled() {
  base::log(base::kLogInfo, "PublishStateManager::onAudioTrackFirstEnabled");
  // The track count is neither read nor changed here.
  doAudioAction(audioMuteMe() ? kUnpublish : kPublishStart);
}

void PublishStateManager::onAudioTrackAllDisabled() {
  base::log(base::kLogInfo, "PublishStateManager::onAudioTrackAllDisabled");
  doAudioAction(kUnpublish);
}

void PublishStateManager::onLeaveChannel() {
  base::log(base::kLogInfo, "PublishStateManager::onLeaveChannel");
  // These come before the reset to idle, because from idle the callback would no longer see the
  // state that was left. The mutexes are taken only afterwards, as doAction() locks them itself
  // and std::mutex is not recursive. The track counts stay, so a later join as broadcaster can
  // start publishing again.
  doAudioAction(kUnpublish);
  doVideoAction(kUnpublish);
  {
    std::lock_guard<std::mutex> guard(audio_.mutex);
    audio_.state.exchange(PUB_STATE_IDLE);
  }
  std::lock_guard<std::mutex> guard(video_.mutex);
  video_.state.exchange(PUB_STATE_IDLE);
}

void PublishStateManager::onAudioMuted(bool muted) {
  base::log(base::kLogInfo, "PublishStateManager::onAudioMuted %d", muted ? 1 : 0);
  if (muted) {
    // Leaves the count alone, which is how the unmute knows whether there is a track to start.
    // After an unmute the state is PUB_STATE_PUBLISHING until the next success report.
    doAudioAction(kUnpublish);
  } else if (publishedAudio_.load() != 0) {
    doAudioAction(kPublishStart);
  }
}

void PublishStateManager::onVideoMuted(bool muted) {
  base::log(base::kLogInfo, "PublishStateManager::onVideoMuted %d", muted ? 1 : 0);
  if (muted) {
    doVideoAction(kUnpublish);
  } else if (publishedVideo_.load() != 0) {
    doVideoAction(kPublishStart);
  }
}

}  // namespace zorva::rtc
