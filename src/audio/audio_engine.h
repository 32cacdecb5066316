// The audio engine: the device side of the real-time audio path, in two
// variants behind IAudioEngine. AudioEngine builds the options manager, the
// device module, the receive mixer "rx_mixer", the frame processors, the
// downlink filter "remote_mixed_playback", the processing modules, the codec
// factories and the AudioState tying them together; AudioEngineLite builds a
// minimal set and no state. The media engine manager owns exactly one.
//
// Threading: Init, PrepareUnInit and destruction run on the manager's
// caller (the service's start-up and release); the getters may be called
// from any thread once Init returned and only hand out shared handles.
#ifndef ZP_AUDIO_AUDIO_ENGINE_H
#define ZP_AUDIO_AUDIO_ENGINE_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_network_source.h"
#include "audio/nodes/audio_network_playback.h"
#include "audio/nodes/audio_network_sink.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/options/audio_options.h"
#include "tracer/feature_usage_collector.h"
#include "zorva/zorva_refptr.h"

namespace webrtc {
class AudioDecoderFactory;
class AudioEncoderFactory;
class AudioDeviceModule;
class Call;
}  // namespace webrtc

namespace zorva::audio {

class AudioFilterCompositeWithExtension;
class AudioNodeMixer;
class AudioOptionsManager;
class AudioProcessingModule;
class ApmWarningObserver;
class AudioState;
class DownlinkAudioFrameProcessor;
class UplinkAudioFrameProcessor;

// What the device module is made with; copied unchanged apart from the
// audio layer.
struct EngineDeviceOptions {
  AudioDeviceModuleWrapper::Config module;
};

// The configuration the media engine manager passes to Init.
struct MediaEngineConfig {
  bool enableAudioDevice = false;
  bool enableAudioProcessing = true;
  EngineDeviceOptions deviceOptions;
  AudioOptions layer90;
  AudioOptions layer50;
};

// One AI module's usage record, as the feature reporter reads it.
struct AudioModuleReport {
  int64_t time = 0;  // wall-clock ms
  int32_t type = 0;  // 2 AI noise suppression, 3 AI echo cancellation, 4 howling suppression
  std::string reserved;
  bool activated = false;
  std::string parameters;  // JSON members without braces
  std::string name;
};

// The processing module's fields that metering and the module reports read;
// unset when the module does not say.
struct ApmMeteringFields {
  std::optional<int32_t> nsMode;
  std::optional<int32_t> nsRoute;
  std::optional<bool> aiNlpEnable;
  std::optional<int32_t> aecConfiguration;
  std::optional<int32_t> howlingState;
};

class IAudioEngine {
 public:
  virtual ~IAudioEngine() = default;
  // 0, or -3 when no device module could be made.
  virtual int Init(const MediaEngineConfig& config) = 0;
  // Each getter returns a new handle, or empty where the variant has none.
  virtual std::shared_ptr<AudioOptionsManager> GetAudioOptionsManager() = 0;
  virtual std::shared_ptr<AudioState> GetAudioState() = 0;
  virtual std::shared_ptr<webrtc::AudioDeviceModule> GetAudioDeviceModule() = 0;
  virtual std::shared_ptr<UplinkAudioFrameProcessor> GetUplinkProcessor() = 0;
  virtual std::shared_ptr<AudioNodeMixer> GetAudioMixer() = 0;
  virtual std::shared_ptr<webrtc::AudioDecoderFactory> GetAudioDecoderFactory() = 0;
  virtual std::shared_ptr<webrtc::AudioEncoderFactory> GetAudioEncoderFactory() = 0;
  virtual zorva_refptr<AudioFilterCompositeWithExtension> GetRemoteMixedPlaybackFilter() = 0;
  // Stops the device side's internal threads before destruction; 0.
  virtual int PrepareUnInit() = 0;

  // A new network source delivering into `call`; never fails. `context` is
  // the caller's value and is not kept. Both variants make the same node.
  static std::unique_ptr<AudioNetworkSource> CreateNetworkSource(uint64_t context,
                                                                 std::weak_ptr<webrtc::Call> call);
  // A new send-side network node feeding `connection` (borrowed, may be
  // null); never fails.
  static std::unique_ptr<AudioNetworkSink> CreateNetworkSink(IAudioNetworkConnection* connection);
  // A new receive-stream node over `state` and `call`, tuned through this
  // engine's options manager (none in the lite engine); `service` says
  // whether the service object exists, without which no remote key is read.
  std::shared_ptr<AudioNetworkPlayback> CreateNetworkNode(std::shared_ptr<AudioState> state,
                                                          std::weak_ptr<webrtc::Call> call,
                                                          bool service);
};

class AudioEngine final : public IAudioEngine, public tracer::IFeatureUsageSource {
 public:
  static constexpr char kTag[] = "[AuEng]";
  // Metering function ids the engine answers for.
  static constexpr int32_t kMeteringAiNs = 1;
  static constexpr int32_t kMeteringAiAec = 3;

  AudioEngine();
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Every part is made anew and replaces the old one.
  int Init(const MediaEngineConfig& config) override;
  std::shared_ptr<AudioOptionsManager> GetAudioOptionsManager() override { return options_; }
  std::shared_ptr<AudioState> GetAudioState() override { return state_; }
  std::shared_ptr<webrtc::AudioDeviceModule> GetAudioDeviceModule() override;
  std::shared_ptr<UplinkAudioFrameProcessor> GetUplinkProcessor() override;
  std::shared_ptr<AudioNodeMixer> GetAudioMixer() override;
  std::shared_ptr<webrtc::AudioDecoderFactory> GetAudioDecoderFactory() override { return decoders_; }
  std::shared_ptr<webrtc::AudioEncoderFactory> GetAudioEncoderFactory() override;
  zorva_refptr<AudioFilterCompositeWithExtension> GetRemoteMixedPlaybackFilter() override;
  // Also takes the state and the device module out of the statistics
  // collector.
  int PrepareUnInit() override;

  // The processing module installed at `index` (0, 1 and 3 after Init),
  // or null.
  std::shared_ptr<AudioProcessingModule> processingModule(int index) const;
  // The audio layer Init read from the merged options (0 when unset).
  int32_t audioLayer() const { return audio_layer_; }

  // Whether the AI function of `functionId` (1 noise suppression, 3 echo
  // cancellation) is active now; `count` becomes 1 when it is. Any other id
  // leaves both alone. Any thread.
  void onActivateMeteringModule(int32_t functionId, bool& activated, int32_t& count);
  // The same decision over given fields; `fields` null stands for a state
  // without a processing module.
  static void activateMetering(const ApmMeteringFields* fields, int32_t functionId, bool& activated,
                               int32_t& count);
  // The kind the metering collector files the engine under: 2.
  static void getMeteringKind(int32_t& kind) { kind = 2; }
  // The report record of `type` (2, 3 or 4); `nowMs` is the wall clock.
  AudioModuleReport buildModuleReport(int32_t type, int64_t nowMs) const;
  // The same over given fields (null: no module, the record stays initial).
  static AudioModuleReport moduleReportOf(const ApmMeteringFields* fields, int32_t type, int64_t nowMs);

  // ---- tracer::IFeatureUsageSource: the module report of kinds 2, 3 and 4
  // (featureId 0 for any other kind).
  tracer::ExtensionStateInfo sampleFeatureUsage(int32_t kind) override;
  // The metering fields of a processing module's current configuration.
  static ApmMeteringFields meteringFieldsOf(const AudioProcessingModule& module);

 private:
  struct Parts;
  // The state and its device module are statistics sources from Init to
  // PrepareUnInit (or destruction).
  void addStatsSources();
  void removeStatsSources();
  void detachWarningObserver();

  std::shared_ptr<webrtc::AudioDecoderFactory> decoders_;
  std::shared_ptr<AudioState> state_;
  std::shared_ptr<ApmWarningObserver> warning_observer_;
  std::shared_ptr<AudioOptionsManager> options_;
  std::unique_ptr<Parts> parts_;  // the device side Init built; null before
  int32_t audio_layer_ = 0;
  // What addStatsSources registered; null when nothing is.
  AudioState* statsState_ = nullptr;
  std::shared_ptr<AudioDeviceModuleWrapper> statsDevice_;
};

class AudioEngineLite final : public IAudioEngine {
 public:
  AudioEngineLite();
  ~AudioEngineLite() override;

  // Ignores the configuration; 0.
  int Init(const MediaEngineConfig& config) override;
  std::shared_ptr<AudioOptionsManager> GetAudioOptionsManager() override { return {}; }
  std::shared_ptr<AudioState> GetAudioState() override { return {}; }
  std::shared_ptr<webrtc::AudioDeviceModule> GetAudioDeviceModule() override { return device_; }
  std::shared_ptr<UplinkAudioFrameProcessor> GetUplinkProcessor() override { return uplink_; }
  std::shared_ptr<AudioNodeMixer> GetAudioMixer() override { return mixer_; }
  std::shared_ptr<webrtc::AudioDecoderFactory> GetAudioDecoderFactory() override { return {}; }
  std::shared_ptr<webrtc::AudioEncoderFactory> GetAudioEncoderFactory() override { return {}; }
  zorva_refptr<AudioFilterCompositeWithExtension> GetRemoteMixedPlaybackFilter() override;
  int PrepareUnInit() override { return 0; }

 private:
  std::shared_ptr<webrtc::AudioDeviceModule> device_;
  std::shared_ptr<UplinkAudioFrameProcessor> uplink_;
  std::shared_ptr<AudioNodeMixer> mixer_;
  std::shared_ptr<webrtc::AudioDecoderFactory> decoders_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_ENGINE_H
