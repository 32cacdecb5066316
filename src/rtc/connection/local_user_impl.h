// The local user of a connection, to the extent the connection drives it:
// its configuration, leave clean-up, audio options, channel profile,
// congestion-control type and the receive listener the call calls. The
// local-user subsystem completes it (tracks, data channels, peers).
//
// Threading: main queue.
#ifndef ZP_RTC_CONNECTION_LOCAL_USER_IMPL_H
#define ZP_RTC_CONNECTION_LOCAL_USER_IMPL_H

#include <cstdint>
#include <optional>

namespace zorva::rtc {

class RtcConnectionImpl;

struct LocalUserConfiguration {
  bool enableAudioProcessor = true;
  bool enableVideo = false;
  bool autoSubscribeAudio = true;
  bool autoSubscribeVideo = true;
  bool enableAudioRecordingOrPlayout = true;
  int role = 2;
  int ccType = 3;
  bool localUserFlag = false;
  uint8_t audioRecvType = 0;
  uint8_t videoRecvType = 0;
  RtcConnectionImpl* connection = nullptr;  // the owner; outlives the user
  // Passed through from the service configuration.
  int32_t minBitrate = 0;
  int32_t startBitrate = 300000;
  int32_t maxBitrate = 22800000;
  int channelProfile = 1;
};

struct LocalUserAudioOptions {
  std::optional<int> audioScenario;
};

class LocalUserImpl {
 public:
  explicit LocalUserImpl(const LocalUserConfiguration& config) : config_(config) {}

  const LocalUserConfiguration& configuration() const { return config_; }
  // 0, and `out` filled.
  int getAudioOptions(LocalUserAudioOptions& out) const {
    out = audioOptions_;
    return 0;
  }
  void setAudioScenarioForTest(std::optional<int> scenario) { audioOptions_.audioScenario = scenario; }
  void setChannelProfile(int profile) { config_.channelProfile = profile; }
  void setCcType(int ccType) { config_.ccType = ccType; }
  // Leave clean-up: the user's per-call state goes.
  void onLeaveChannel() { ++leaves_; }
  int leaveCountForTest() const { return leaves_; }
  // The listener of the connection's listener table that lives in the user.
  void* mediaListener() { return &mediaListener_; }

 private:
  struct MediaListener {};

  LocalUserConfiguration config_;
  LocalUserAudioOptions audioOptions_;
  MediaListener mediaListener_;
  int leaves_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_LOCAL_USER_IMPL_H
