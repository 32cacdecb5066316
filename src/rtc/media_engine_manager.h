// The media engine manager: the process's owner of the audio engine. The
// service starts it with the configuration's audio switches and "che.audio."
// options and stops it at release; connections ask it for an audio state,
// an options manager and their congestion-controlled call. It also keeps the
// peripheral APM policy and installs the engine's clock for the service.
//
// Threading: start and uninitialize on the service's main queue; the
// per-connection operations on the main queue too, reading the engine and
// configuration that stay fixed between start and uninitialize. The
// engine's audio state is called from the application's threads and locks
// itself.
#ifndef ZP_RTC_MEDIA_ENGINE_MANAGER_H
#define ZP_RTC_MEDIA_ENGINE_MANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_state.h"
#include "audio/bitrate_allocator.h"
#include "audio/media_peripheral_policy.h"
#include "rtc/call/call_metering.h"
#include "rtc/cc_sender.h"
#include "service/globals/rtc_globals.h"
#include "service/service_media.h"

namespace zorva::audio {
class CongestionControlSender;
class ITrackEngine;
}  // namespace zorva::audio

namespace webrtc {
struct CcConfig;
}  // namespace webrtc

namespace zorva::tracer {
class FeatureUsageCollector;
}

namespace zorva::rtc {

// What the manager is initialised with: the engine selector (non-zero
// selects the lite engine), the engine's configuration and the policy
// holder with the policy texts to load.
struct MediaEngineInitRecord {
  uint32_t engineSelector = 0;
  audio::MediaEngineConfig config;
  std::shared_ptr<audio::MediaPeripheralPolicyHolder> policy;
  std::vector<std::string> policyTexts;
};

class MediaEngineManager final : public IMediaEngineManager {
 public:
  static constexpr char kTag[] = "[MEM]";

  // Where the engine's metering face and feature reports are registered;
  // either may give null.
  struct Services {
    std::function<MeteringModules*()> metering;
    std::function<tracer::FeatureUsageCollector*()> features;
  };
  // The engine globals' collectors.
  static Services globalServices();

  explicit MediaEngineManager(Services services = {});
  ~MediaEngineManager() override;
  MediaEngineManager(const MediaEngineManager&) = delete;
  MediaEngineManager& operator=(const MediaEngineManager&) = delete;

  // ---- IMediaEngineManager
  int start(const service::MediaEngineStartRecord& record) override;
  void uninitialize() override;
  // The full engine's audio state; null with the lite engine or before
  // start.
  service::IAudioState* audioState() override { return state_.get(); }
  int modeValue() const override { return static_cast<int>(liteEngineInUse_); }
  // None when neither audio processing nor video is wanted. The floor is
  // kept at or below the ceiling and the start between the two.
  std::shared_ptr<ICongestionControlSender> createCongestionControlSender(const CcSenderConfig& config) override;

  // 0, or the engine's Init error (the previous engine then stays).
  int initialize(const MediaEngineInitRecord& record);
  bool initialized() const { return initialized_.load(); }

  // The running engine's device module; null while none runs.
  std::shared_ptr<audio::AudioDeviceModuleWrapper> audioDeviceModule() override;
  // A device without a processor is refused (null, logged). With the
  // device on: the engine's state; off: a new state built as the engine
  // builds its own.
  std::shared_ptr<audio::AudioState> createAudioState(bool enableAudioDevice, bool enableAudioProcessor) override;
  // The engine's options manager for its own state; a new one holding the
  // configuration's layers 50 and 90 for any other.
  std::shared_ptr<audio::AudioOptionsManager> getAudioOptionsManager(
      const std::shared_ptr<audio::AudioState>& state) override;
  // The policy holder; made (and logged once) when none is held.
  std::shared_ptr<audio::MediaPeripheralPolicyHolder> GetMediaPeripheralConfig();
  int resetPeripheralPolicy(const audio::DeviceVendorInfo& record, const audio::DeviceVendorInfo& playout) override;

  audio::IAudioEngine* engine() const { return engine_.get(); }
  uint32_t engineSelector() const { return engineSelector_; }
  const audio::MediaEngineConfig& config() const { return config_; }

  // The start record's engine configuration: switches and the "che.audio."
  // values as layer 90, each by its option's name. Unknown names and values
  // outside an option's range are logged and left out.
  static audio::MediaEngineConfig engineConfigOf(const service::MediaEngineStartRecord& record);

  // The controllers' settings a connection's configuration gives.
  static webrtc::CcConfig ccConfigOf(const CcSenderConfig& config);

 private:
  class MeteringFace;
  void registerEngine();
  void unregisterEngine();

  const Services services_;
  uint32_t liteEngineInUse_ = 1;
  uint32_t engineSelector_ = 1;
  std::unique_ptr<audio::IAudioEngine> engine_;
  std::atomic<bool> initialized_{false};
  audio::MediaEngineConfig config_;
  std::shared_ptr<audio::MediaPeripheralPolicyHolder> policy_;
  std::shared_ptr<audio::AudioState> state_;  // the engine's, while it runs
  // The local tracks' way into state_, installed while the engine runs
  // (unless another engine was installed first).
  std::shared_ptr<audio::ITrackEngine> trackEngine_;
  std::unique_ptr<MeteringFace> metering_;
  MeteringModules* meteringRegistry_ = nullptr;       // where metering_ is registered
  tracer::FeatureUsageCollector* featureRegistry_ = nullptr;  // where the engine is listed
};

// The local user's view of the engine's sender.
class EngineCongestionControlSender final : public ICongestionControlSender,
                                            public std::enable_shared_from_this<EngineCongestionControlSender> {
 public:
  explicit EngineCongestionControlSender(std::unique_ptr<audio::CongestionControlSender> sender);
  ~EngineCongestionControlSender() override;

  void setAllocationSettings(const AudioAllocationSettings& settings) override;
  void setHighLowVideoRatio(bool enabled, double ratio) override;
  void setMtu(int32_t mtu) override;
  void setNetworkState(int mediaType, int state) override;
  // Only while the sender is held by a shared pointer.
  std::shared_ptr<webrtc::Call> call() override;
  void deliverPacket(std::span<const uint8_t> packet) override;
  void onTransportFeedback(std::span<const uint8_t> packet) override;
  void onPacketSent(uint16_t first, uint16_t second, size_t payloadBytes) override;
  void onNytFeedback(uint32_t uid, const webrtc::NytDownlinkFeedbackReport& report) override;
  void onNytRemoteVosFeedback(uint32_t uid, const webrtc::RemoteVosFeedbackReport& report) override;

  audio::CongestionControlSender& engine() { return *sender_; }
  const AudioAllocationSettings& allocationSettings() const { return allocation_; }
  // The allocator's settings as the local user's settings give them.
  static audio::BitrateAllocationConfig allocationConfigOf(const AudioAllocationSettings& settings);
  // Transport-wide feedback packets handed to the transport controller.
  size_t transportFeedbackCount() const { return feedbackCount_; }

 private:
  std::unique_ptr<audio::CongestionControlSender> sender_;
  AudioAllocationSettings allocation_;
  size_t feedbackCount_ = 0;
};

// Makes MediaEngineManager (over the globals' collectors) the globals'
// manager when the hooks give none.
void installMediaEngineManager();

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_ENGINE_MANAGER_H
