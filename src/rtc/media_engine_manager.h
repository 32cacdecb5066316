// The media engine manager of the service: what the service and its
// connections ask of the media engine. So far it makes each publishing
// connection's congestion-control sender: the voice engine's call over the
// send-side congestion control chosen by the connection's settings.
//
// Threading: main queue.
#ifndef ZP_RTC_MEDIA_ENGINE_MANAGER_H
#define ZP_RTC_MEDIA_ENGINE_MANAGER_H

#include <memory>

#include "rtc/cc_sender.h"
#include "service/globals/rtc_globals.h"

namespace zorva::audio {
class CongestionControlSender;
}

namespace webrtc {
struct CcConfig;
}

namespace zorva::rtc {

class MediaEngineManager final : public IMediaEngineManager {
 public:
  int start(const service::MediaEngineStartRecord& record) override;
  void uninitialize() override {}
  // None when neither audio processing nor video is wanted.
  std::shared_ptr<ICongestionControlSender> createCongestionControlSender(const CcSenderConfig& config) override;

  // The controllers' settings a connection's configuration gives.
  static webrtc::CcConfig ccConfigOf(const CcSenderConfig& config);
};

// The local user's view of the engine's sender.
class EngineCongestionControlSender final : public ICongestionControlSender {
 public:
  explicit EngineCongestionControlSender(std::unique_ptr<audio::CongestionControlSender> sender);
  ~EngineCongestionControlSender() override;

  void setAllocationSettings(const AudioAllocationSettings& settings) override;
  void setHighLowVideoRatio(bool enabled, double ratio) override;
  void setMtu(int32_t mtu) override;
  void setNetworkState(int mediaType, int state) override;

  audio::CongestionControlSender& engine() { return *sender_; }
  const AudioAllocationSettings& allocationSettings() const { return allocation_; }

 private:
  std::unique_ptr<audio::CongestionControlSender> sender_;
  AudioAllocationSettings allocation_;
};

// Makes MediaEngineManager the globals' manager when the hooks give none.
void installMediaEngineManager();

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_ENGINE_MANAGER_H
