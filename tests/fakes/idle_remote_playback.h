// A remote track's playback that plays nothing: its receive streams take
// every setting and report nothing. For the stream manager's packet-path
// harnesses, where only the routing of packets is under test. Header-only.
#ifndef ZP_TESTS_FAKES_IDLE_REMOTE_PLAYBACK_H
#define ZP_TESTS_FAKES_IDLE_REMOTE_PLAYBACK_H

#include <cstdint>
#include <functional>
#include <string>

#include "audio/tracks/remote_audio_track_impl.h"

namespace zorva::testing {

// Not final: a harness that needs figures or a level overrides just those.
class IdleReceiveStream : public audio::IRemoteReceiveStream {
 public:
  void setFirstFrameDecodedCallback(std::function<void()>) override {}
  void setMetadataCallback(std::function<void(int, std::string)>) override {}
  void setDecodedFrameSink(audio::AudioFrameObserverDispatcher*) override {}
  void setFrameProcessor(webrtc::ExtraAudioProcessing*) override {}
  void start() override {}
  void stop() override {}
  bool getStats(audio::RemoteReceiveStats&) override { return false; }
  void configureSyncRender(int, int, bool, int, bool) override {}
  int flagQuery() override { return 0; }
  void setLevelSmoothing(int) override {}
  int speechOutputLevel() override { return 0; }
  void setSyncDelay(int) override {}
  void setOption(int) override {}
  void enableStablePlayout(bool) override {}
  void setMinimumPlayoutDelay(int) override {}
  int setMaximumPlayoutDelay(int) override { return 0; }
  int muteFromTimestamp(uint32_t) override { return 0; }
  int unmuteFromTimestamp(uint32_t) override { return 0; }
  void setAcceleration(int) override {}
  void setDeceleration(int) override {}
};

class IdleRemotePlayback final : public audio::IRemoteTrackPlayback {
 public:
  audio::IRemoteReceiveStream* createReceiveStream(const audio::RemoteReceiveStreamParams&) override {
    return new IdleReceiveStream();
  }
  void destroyReceiveStream(audio::IRemoteReceiveStream* stream) override { delete stream; }
  void retainPlayoutSource() override {}
  void releasePlayoutSource() override {}
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_IDLE_REMOTE_PLAYBACK_H
