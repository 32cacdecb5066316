// A local audio track for the stream manager's suites: it records how it is
// attached and detached and, attached to a state, adds one mixer source to
// that state's uplink, into which a test pushes 10 ms frames. Its kind
// (packet track, encoded-frame track) and enabled flag are set by the test.
// Header-only; made through service::RefCountedObject.
//
// Threading: attach and detach on the main queue; the record is guarded by a
// mutex; push from any thread.
#ifndef ZP_TESTS_FAKES_TEST_LOCAL_AUDIO_TRACK_H
#define ZP_TESTS_FAKES_TEST_LOCAL_AUDIO_TRACK_H

#include <memory>
#include <mutex>
#include <vector>

#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/local_track_engine.h"
#include "fakes/local_audio_track_stub.h"
#include "webrtc/api/audio/audio_frame.h"

namespace zorva::testing {

class TestLocalAudioTrack : public LocalAudioTrackStub {
 public:
  void attach(std::shared_ptr<audio::ITrackAudioState> state, std::shared_ptr<audio::AudioNodeBase>,
              uint32_t sourceId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++attaches_;
    source_id_ = sourceId;
    state_ = std::move(state);
    if (state_) state_->addAudioSource(source_);
  }
  void detach(rtc::DetachReason reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    detaches_.push_back(static_cast<int>(reason));
    if (state_) state_->removeAudioSource(source_.get());
    state_.reset();
  }
  int setDetachOption(const rtc::DetachOption& option) override {
    std::lock_guard<std::mutex> lock(mutex_);
    option_ = option;
    return 0;
  }
  bool isMediaPacketTrack() override { return packet_track; }
  bool isEncodedFrameTrack() override { return encoded_track; }
  bool isEnabled() override { return enabled; }

  // One 10 ms mono frame into the uplink.
  void push(const std::vector<int16_t>& samples, int rate) {
    webrtc::AudioFrame frame;
    frame.UpdateFrame(0, samples.data(), samples.size(), rate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1, nullptr, 0, nullptr, 0);
    source_->OnFrame(frame);
  }

  int attaches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attaches_;
  }
  uint32_t sourceId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_id_;
  }
  std::vector<int> detaches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detaches_;
  }
  rtc::DetachOption detachOption() {
    std::lock_guard<std::mutex> lock(mutex_);
    return option_;
  }
  bool attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ != nullptr;
  }

  bool packet_track = false;
  bool encoded_track = false;
  bool enabled = true;

 private:
  std::mutex mutex_;
  std::shared_ptr<audio::AudioNodeMixerSource> source_ = std::make_shared<audio::AudioNodeMixerSource>("test_track");
  std::shared_ptr<audio::ITrackAudioState> state_;
  int attaches_ = 0;
  uint32_t source_id_ = 0;
  std::vector<int> detaches_;
  rtc::DetachOption option_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_TEST_LOCAL_AUDIO_TRACK_H
