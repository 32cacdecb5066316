// The local user's audio stream callback with one recording observer behind
// it: every event the stream manager reports is kept as a line of text
// ("subscribed alice", "state bob 0 3", ...) and the tracks it carried.
// Header-only.
//
// Threading: the callback delivers on the main queue; the record is guarded
// by a mutex so a test thread may read it.
#ifndef ZP_TESTS_FAKES_RECORDING_AUDIO_STREAM_CALLBACK_H
#define ZP_TESTS_FAKES_RECORDING_AUDIO_STREAM_CALLBACK_H

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/local_user/local_user_observer_bridge.h"

namespace zorva::testing {

class RecordingLocalUserObserver final : public rtc::ILocalUserObserver {
 public:
  void onAudioTrackPublishStart(zorva_refptr<rtc::ILocalAudioTrack>) override { add("publish-start"); }
  void onAudioTrackPublishSuccess(zorva_refptr<rtc::ILocalAudioTrack>) override { add("published"); }
  void onAudioTrackUnpublished(zorva_refptr<rtc::ILocalAudioTrack>) override { add("unpublished"); }
  void onLocalAudioTrackStateChanged(zorva_refptr<rtc::ILocalAudioTrack>, int error) override {
    add("publish-failed " + std::to_string(error));
  }
  void onUserAudioTrackSubscribed(const char* userId, zorva_refptr<rtc::IRemoteAudioTrack> track) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::string("subscribed ") + userId);
    tracks_.push_back(track);
  }
  void onUserAudioTrackStateChanged(const char* userId, zorva_refptr<rtc::IRemoteAudioTrack>, int state,
                                    int reason, int) override {
    add(std::string("state ") + userId + " " + std::to_string(state) + " " + std::to_string(reason));
  }
  void onUserInfoUpdated(const char* userId, int message, bool mute) override {
    add(std::string("info ") + userId + " " + std::to_string(message) + " " + (mute ? "1" : "0"));
  }
  void onFirstRemoteAudioFrame(const char* userId, int elapsed) override {
    add(std::string("first-frame ") + userId + " " + std::to_string(elapsed));
  }
  void onFirstRemoteAudioDecoded(const char* userId, int elapsed) override {
    add(std::string("first-decoded ") + userId + " " + std::to_string(elapsed));
  }
  void onActiveSpeaker(const char* userId) override { add(std::string("speaker ") + userId); }
  // "volume <total>:" then " <user>=<volume>/<vad>" per entry.
  void onAudioVolumeIndication(const rtc::AudioVolumeInfo* speakers, unsigned int count, int total) override {
    std::string line = "volume " + std::to_string(total) + ":";
    for (unsigned int i = 0; i < count; ++i) {
      line += " " + std::string(speakers[i].userId != nullptr ? speakers[i].userId : "?") + "=" +
              std::to_string(speakers[i].volume) + "/" + std::to_string(speakers[i].vad);
    }
    add(std::move(line));
  }
  void onRemoteAudioTrackStatistics(zorva_refptr<rtc::IRemoteAudioTrack>,
                                    const rtc::RemoteAudioTrackStatistics& stats) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("stats " + std::to_string(stats.uid));
    stats_.push_back(stats);
  }
  void onAudioMetadataReceived(const char* userId, const char* data, size_t length) override {
    add(std::string("metadata ") + userId + " " + std::string(data, length));
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  std::vector<zorva_refptr<rtc::IRemoteAudioTrack>> subscribedTracks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracks_;
  }
  std::vector<rtc::RemoteAudioTrackStatistics> remoteStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }
  // The events that start with `prefix`.
  std::vector<std::string> eventsStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& e : events_) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    tracks_.clear();
    stats_.clear();
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<zorva_refptr<rtc::IRemoteAudioTrack>> tracks_;
  std::vector<rtc::RemoteAudioTrackStatistics> stats_;
};

// The callback a stream manager is given, reporting to `observer`.
struct RecordingAudioStreamCallback {
  RecordingAudioStreamCallback() { observers->add(&observer); }
  ~RecordingAudioStreamCallback() { observers->remove(&observer); }

  RecordingLocalUserObserver observer;
  std::shared_ptr<rtc::LocalUserObserverSet> observers = std::make_shared<rtc::LocalUserObserverSet>();
  rtc::AudioStreamCallback callback{observers, [] { return std::shared_ptr<rtc::PublishStateManager>(); }};
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_RECORDING_AUDIO_STREAM_CALLBACK_H
