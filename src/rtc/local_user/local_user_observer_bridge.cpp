#include "rtc/local_user/local_user_observer_bridge.h"

#include <atomic>
#include <utility>

#include "commons/diag/trace_event.h"
#include "rtc/local_user/publish_state_manager.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {

namespace {

constexpr int kBridgeTraceCategory = 0x80000;
// Volume indications logged in full before the log goes quiet.
constexpr uint64_t kLoggedVolumeIndications = 20;

std::atomic<uint64_t>& volumeIndications() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace

AudioStreamCallback::AudioStreamCallback(std::shared_ptr<LocalUserObserverSet> observers,
                                         std::function<std::shared_ptr<PublishStateManager>()> publishState)
    : observers_(std::move(observers)), publishState_(std::move(publishState)) {}

uint64_t AudioStreamCallback::volumeIndicationCount() { return volumeIndications().load(); }

void AudioStreamCallback::resetVolumeIndicationCountForTest() { volumeIndications().store(0); }

template <typename F>
void AudioStreamCallback::deliver(F&& event) {
  // A hold of our own: an observer may release the local user meanwhile.
  const std::shared_ptr<LocalUserObserverSet> observers = observers_;
  if (observers) observers->forEach(event);
}

template <typename Step>
void AudioStreamCallback::stepPublishState(Step&& step) {
  const std::shared_ptr<PublishStateManager> manager = publishState_ ? publishState_() : nullptr;
  if (manager) step(*manager);
}

void AudioStreamCallback::onUserAudioTrackSubscribed(const std::string& userId,
                                                     zorva_refptr<IRemoteAudioTrack> track) {
  deliver([userId, track](ILocalUserObserver* o) { o->onUserAudioTrackSubscribed(userId.c_str(), track); });
}

void AudioStreamCallback::onUserInfoUpdated(const std::string& userId, int message, bool mute) {
  deliver([userId, message, mute](ILocalUserObserver* o) { o->onUserInfoUpdated(userId.c_str(), message, mute); });
}

void AudioStreamCallback::onActiveSpeaker(const std::string& userId) {
  deliver([userId](ILocalUserObserver* o) { o->onActiveSpeaker(userId.c_str()); });
}

void AudioStreamCallback::onAudioVolumeIndication(const std::vector<AudioVolumeInformationWithUserId>& speakers,
                                                  uint32_t /*speakerCount*/, int totalVolume) {
  deliver([this, speakers, totalVolume](ILocalUserObserver* o) {
    std::vector<AudioVolumeInfo> infos;
    infos.reserve(speakers.size());
    std::string description;
    for (const AudioVolumeInformationWithUserId& entry : speakers) {
      AudioVolumeInfo info = entry.info;
      info.userId = entry.userId.c_str();
      infos.push_back(info);
      description += "{userId: " + entry.userId + ", volume: " + std::to_string(entry.info.volume) + "}";
    }
    o->onAudioVolumeIndication(infos.data(), static_cast<unsigned int>(infos.size()), totalVolume);
    if (speakers.empty()) return;
    const uint64_t n = volumeIndications().fetch_add(1) + 1;
    if (n > kLoggedVolumeIndications + 1) {
      commons::ScopedTraceEvent trace(kBridgeTraceCategory, __PRETTY_FUNCTION__);
      return;
    }
    commons::ScopedTraceEvent trace(kBridgeTraceCategory, "AudioStreamCallback::onAudioVolumeIndication");
    if (n <= kLoggedVolumeIndications) {
      tracer::ApiLogger line(__PRETTY_FUNCTION__, "AudioStreamCallback::onAudioVolumeIndication", this,
                             "%s speaker: %s", speakers.front().isLocal ? "local" : "remote",
                             description.c_str());
    } else {
      tracer::ApiLogger line(__PRETTY_FUNCTION__, "AudioStreamCallback::onAudioVolumeIndication", this,
                             "... (ignore to avoid too many logs)");
    }
  });
}

void AudioStreamCallback::onAudioTrackPublishSuccess(zorva_refptr<ILocalAudioTrack> track) {
  stepPublishState([](PublishStateManager& m) { m.onPublishAudioSuccess(); });
  deliver([track](ILocalUserObserver* o) { o->onAudioTrackPublishSuccess(track); });
}

void AudioStreamCallback::onLocalAudioTrackStateChanged(zorva_refptr<ILocalAudioTrack> track, int error) {
  stepPublishState([error](PublishStateManager& m) { m.onPublishAudioFailed(error); });
  deliver([track, error](ILocalUserObserver* o) { o->onLocalAudioTrackStateChanged(track, error); });
}

void AudioStreamCallback::onAudioTrackPublishStart(zorva_refptr<ILocalAudioTrack> track) {
  stepPublishState([](PublishStateManager& m) { m.onPublishAudioStart(); });
  deliver([track](ILocalUserObserver* o) { o->onAudioTrackPublishStart(track); });
}

void AudioStreamCallback::onAudioTrackUnpublished(zorva_refptr<ILocalAudioTrack> track) {
  stepPublishState([](PublishStateManager& m) { m.onUnpublishAudio(); });
  deliver([track](ILocalUserObserver* o) { o->onAudioTrackUnpublished(track); });
}

void AudioStreamCallback::onLocalAudioTrackStatistics(const LocalAudioTrackStats& stats) {
  deliver([stats](ILocalUserObserver* o) { o->onLocalAudioTrackStatistics(stats); });
}

void AudioStreamCallback::onFirstRemoteAudioFrame(const std::string& userId, int elapsed) {
  deliver([userId, elapsed](ILocalUserObserver* o) { o->onFirstRemoteAudioFrame(userId.c_str(), elapsed); });
}

void AudioStreamCallback::onFirstRemoteAudioDecoded(const std::string& userId, int elapsed) {
  deliver([userId, elapsed](ILocalUserObserver* o) { o->onFirstRemoteAudioDecoded(userId.c_str(), elapsed); });
}

void AudioStreamCallback::onAudioMetadataReceived(const std::string& userId, const std::string& metadata) {
  deliver([userId, metadata](ILocalUserObserver* o) {
    o->onAudioMetadataReceived(userId.c_str(), metadata.data(), metadata.size());
  });
}

void AudioStreamCallback::onUserAudioTrackStateChanged(const std::string& userId,
                                                       zorva_refptr<IRemoteAudioTrack> track, int state,
                                                       int reason, int elapsed) {
  deliver([userId, track, state, reason, elapsed](ILocalUserObserver* o) {
    o->onUserAudioTrackStateChanged(userId.c_str(), track, state, reason, elapsed);
  });
}

void AudioStreamCallback::onRemoteAudioTrackStatistics(zorva_refptr<IRemoteAudioTrack> track,
                                                       const RemoteAudioTrackStatistics& stats) {
  deliver([track, stats](ILocalUserObserver* o) { o->onRemoteAudioTrackStatistics(track, stats); });
}

void AudioStreamCallback::onAudioTrackAllDisabled() {
  stepPublishState([](PublishStateManager& m) { m.onAudioTrackAllDisabled(); });
}

void AudioStreamCallback::onAudioTrackFirstEnabled() {
  stepPublishState([](PublishStateManager& m) { m.onAudioTrackFirstEnabled(); });
}

}  // namespace zorva::rtc
