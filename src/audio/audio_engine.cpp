#include "audio/audio_engine.h"

#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"
#include "audio/device/apm_warning_observer.h"
#include "audio/dumper/audio_frame_dumper.h"
#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/device/fake_audio_device_module.h"
#include "audio/engine_codec_factories.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_frame_utils.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_node_mixer.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "common_audio/audio_log.h"
#include "commons/stats/stats_source_registry.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

template <typename T>
std::shared_ptr<T> newRefBound(T* object) {
  // Reference-bound objects close their reference on release, so that work
  // still queued under it runs free-only.
  return std::shared_ptr<T>(object, [](T* p) { base::destroyRefObject()(p); });
}

constexpr const char* kReceiveMixerName = "rx_mixer";

// Tells the transport wrapper the rate the receive mix is made at, which it
// passes on as the playout source's preferred rate.
class PlayoutRateHint final : public IOutputRateListener {
 public:
  explicit PlayoutRateHint(zorva_refptr<AudioTransportWrapper> wrapper) : wrapper_(std::move(wrapper)) {}
  void onOutputRate(int rate_hz) override { wrapper_->setPlayoutSampleRateHint(rate_hz); }

 private:
  zorva_refptr<AudioTransportWrapper> wrapper_;
};

// The light engine has no device side to tell.
std::shared_ptr<AudioNodeMixer> newReceiveMixer() {
  std::shared_ptr<webrtc::AudioMixer> mixer = webrtc::AudioMixerImpl::Create(
      std::make_unique<NamedOutputRateCalculator>(kReceiveMixerName, nullptr, nullptr), true);
  return std::make_shared<AudioNodeMixer>(std::move(mixer));
}

// Common-audio lines carry no level of their own; they are the engine's
// informational lines and belong in the program log, not on the
// application's standard output.
void forwardCommonAudioLine(const char* line) { base::log(base::kLogInfo, "%s", line); }

}  // namespace

std::unique_ptr<AudioNetworkSource> IAudioEngine::CreateNetworkSource(uint64_t /*context*/,
                                                                     std::weak_ptr<webrtc::Call> call) {
  return std::make_unique<AudioNetworkSource>(std::move(call));
}

std::unique_ptr<AudioNetworkSink> IAudioEngine::CreateNetworkSink(IAudioNetworkConnection* connection) {
  return std::make_unique<AudioNetworkSink>(connection);
}

std::shared_ptr<AudioNetworkPlayback> IAudioEngine::CreateNetworkNode(
    std::shared_ptr<AudioState> state, std::weak_ptr<webrtc::Call> call, bool service) {
  AudioNetworkPlayback::Handles handles;
  handles.state = std::move(state);
  handles.call = std::move(call);
  handles.options = GetAudioOptionsManager();
  handles.service = service;
  return std::make_shared<AudioNetworkPlayback>(std::move(handles));
}

// ---- AudioEngine ----------------------------------------------------------

// What the engine hands out beside the state. The state's configuration
// holds the device side; these are further handles on the same objects, and
// the receive mixer's pull node over the voice-engine mixer the state plays
// out from.
struct AudioEngine::Parts {
  std::shared_ptr<AudioNodeMixer> mixer;
  std::shared_ptr<UplinkAudioFrameProcessor> uplink;
  zorva_refptr<AudioFilterCompositeWithExtension> downlinkFilter;
};

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine() {
  detachWarningObserver();
  removeStatsSources();
  std::shared_ptr<webrtc::AudioDeviceModule> device = state_ ? state_->audio_device_module() : nullptr;
  parts_.reset();
  state_.reset();
  if (device) device->Terminate();
  device.reset();
  options_.reset();
  decoders_.reset();
}

int AudioEngine::Init(const MediaEngineConfig& config) {
  webrtc::SetAudioLogSink(&forwardCommonAudioLine, 0);
  detachWarningObserver();
  removeStatsSources();
  options_ = std::make_shared<AudioOptionsManager>();
  if (config.enableAudioDevice) {
    options_->setAudioOptions(config.layer50, 50);
    options_->setAudioOptions(config.layer90, 90);
  }
  decoders_ = std::make_shared<EngineAudioDecoderFactory>();

  const AudioOptions merged = options_->getAudioOptions();
  audio_layer_ = merged.adm_audio_layer.value_or(0);
  if (config.enableAudioDevice) {
    base::log(base::kLogInfo, "%s: Audio layer get from audio options: %d", kTag, audio_layer_);
  }

  AudioStateConfig state;
  if (config.enableAudioDevice) {
    // Only the two layers a device understands reach it.
    const int layer = (audio_layer_ == 3 || audio_layer_ == 4) ? audio_layer_ : 0;
    std::shared_ptr<webrtc::AudioDeviceModule> inner = createInternalAudioDeviceModule(layer);
    if (inner) {
      auto wrapper = std::make_shared<AudioDeviceModuleWrapper>(std::move(inner), config.deviceOptions.module);
      if (wrapper->Init() == 0) state.audio_device_module = std::move(wrapper);
    }
  } else {
    state.audio_device_module = NullAudioDeviceModuleWrapper::Create();
  }
  if (!state.audio_device_module) return -3;

  state.transport_wrapper = AudioTransportWrapper::create();
  state.real_tee = AudioTransportWrapperTee::create("real_adm_audio_transport_wrapper_tee", state.transport_wrapper);
  state.real_tee->setEnableNeedMorePlayData(true);
  state.fake_tee = AudioTransportWrapperTee::create("fake_adm_audio_transport_wrapper_tee", state.transport_wrapper);
  state.fake_tee->setEnableNeedMorePlayData(false);
  // One voice-engine mixer: the state's playout mixes it, and "rx_mixer" is
  // where receive streams and other playout sources are added.
  zorva_refptr<AudioTransportWrapper> wrapper = state.transport_wrapper;
  std::shared_ptr<void> wrapperHold(wrapper.get(), [wrapper](void*) {});
  std::shared_ptr<webrtc::AudioMixerImpl> voiceMixer(webrtc::AudioMixerImpl::Create(
      std::make_unique<NamedOutputRateCalculator>(kReceiveMixerName, std::move(wrapperHold),
                                                  std::make_shared<PlayoutRateHint>(wrapper)),
      true));
  state.mixer = voiceMixer;
  state.downlink_processor = newRefBound(new DownlinkAudioFrameProcessor("pre_play_proc"));
  zorva_refptr<AudioFilterCompositeWithExtension> downlinkFilter(
      new AudioFilterCompositeWithExtension("remote_mixed_playback", {10006}, nullptr));
  state.downlink_filter = zorva_refptr<rtc::IAudioFilter>(downlinkFilter.get());
  state.uplink_processor = newRefBound(new UplinkAudioFrameProcessor("pre_send_proc"));
  for (auto& module : state.processing_modules) module = NoopAudioProcessing::create();
  state.encoder_factory = std::make_shared<EngineAudioEncoderFactory>();
  state.decoder_factory = decoders_;
  // There is no sound device to clock playout or capture: the fake device
  // does both.
  state.fake_device = FakeAudioDeviceModule::create();

  auto parts = std::make_unique<Parts>();
  parts->mixer = std::make_shared<AudioNodeMixer>(voiceMixer);
  parts->uplink = state.uplink_processor;
  parts->downlinkFilter = std::move(downlinkFilter);
  const std::shared_ptr<AudioProcessingModule> modules[3] = {
      state.processing_modules[0], state.processing_modules[1], state.processing_modules[2]};

  zorva_refptr<AudioState> created = AudioState::create(std::move(state));
  // The engine's handle is shared; it holds one count of the state.
  created->AddRef();
  state_ = std::shared_ptr<AudioState>(created.get(), [](AudioState* s) { s->Release(); });
  // Index 2 stays empty.
  state_->setAudioProcessing(0, modules[0]);
  state_->setAudioProcessing(1, modules[1]);
  state_->setAudioProcessing(3, modules[2]);
  parts_ = std::move(parts);
  // Weak: the observer lives inside the state's module, and must not keep
  // the state or the options alive by itself.
  std::weak_ptr<AudioState> weakState = state_;
  std::weak_ptr<AudioOptionsManager> weakOptions = options_;
  warning_observer_ = ApmWarningObserver::create(
      [weakState]() -> zorva_refptr<AudioState> {
        const std::shared_ptr<AudioState> held = weakState.lock();
        return zorva_refptr<AudioState>(held.get());
      },
      [weakOptions] { return weakOptions.lock(); });
  if (auto module = state_->getAudioProcessing(0)) module->SetWarningObserver(warning_observer_);
  for (int index = 0; index <= 3; ++index) {
    if (auto module = state_->getAudioProcessing(index)) module->SetDumpHook(AudioDumpHook::Create(index));
  }
  addStatsSources();
  return 0;
}

void AudioEngine::detachWarningObserver() {
  if (state_) {
    if (auto module = state_->getAudioProcessing(0)) module->SetWarningObserver(nullptr);
  }
  warning_observer_.reset();
}

void AudioEngine::addStatsSources() {
  statsState_ = state_.get();
  statsDevice_ = std::dynamic_pointer_cast<AudioDeviceModuleWrapper>(state_->audio_device_module());
  stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) {
    r.addAudioState(statsState_);
    if (statsDevice_) r.addAudioDeviceModule(statsDevice_.get());
  });
}

void AudioEngine::removeStatsSources() {
  if (statsState_ == nullptr) return;
  stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) {
    r.removeAudioState(statsState_);
    if (statsDevice_) r.removeAudioDeviceModule(statsDevice_.get());
  });
  statsState_ = nullptr;
  statsDevice_.reset();
}

std::shared_ptr<webrtc::AudioDeviceModule> AudioEngine::GetAudioDeviceModule() {
  return state_ ? state_->audio_device_module() : nullptr;
}

std::shared_ptr<UplinkAudioFrameProcessor> AudioEngine::GetUplinkProcessor() {
  return parts_ ? parts_->uplink : nullptr;
}

std::shared_ptr<AudioNodeMixer> AudioEngine::GetAudioMixer() { return parts_ ? parts_->mixer : nullptr; }

std::shared_ptr<webrtc::AudioEncoderFactory> AudioEngine::GetAudioEncoderFactory() {
  return state_ ? state_->encoder_factory() : nullptr;
}

zorva_refptr<AudioFilterCompositeWithExtension> AudioEngine::GetRemoteMixedPlaybackFilter() {
  return parts_ ? parts_->downlinkFilter : nullptr;
}

std::shared_ptr<AudioProcessingModule> AudioEngine::processingModule(int index) const {
  return state_ ? state_->getAudioProcessing(index) : nullptr;
}

int AudioEngine::PrepareUnInit() {
  base::log(base::kLogInfo, "PrepareUnInit enter...");
  removeStatsSources();
  int result = 0;
  if (state_) {
    std::shared_ptr<webrtc::AudioDeviceModule> device = state_->audio_device_module();
    if (auto* wrapper = dynamic_cast<AudioDeviceModuleWrapper*>(device.get())) {
      if (const auto& events = wrapper->eventManager()) result = events->PrepareUnInitInternal();
    }
  }
  base::log(base::kLogInfo, "PrepareUnInit exit...");
  return result;
}

// ---- metering and module reports ------------------------------------------

ApmMeteringFields AudioEngine::meteringFieldsOf(const AudioProcessingModule& module) {
  const AudioProcessingConfig config = module.GetConfig();
  ApmMeteringFields fields;
  fields.nsMode = config.ains_mode;
  if (config.splitband_algroute.has_value()) fields.nsRoute = config.splitband_algroute.value();
  fields.aiNlpEnable = config.echo_cancellation.nlp_working_mode > 0;
  return fields;
}

void AudioEngine::activateMetering(const ApmMeteringFields* fields, int32_t functionId, bool& activated,
                                   int32_t& count) {
  if (!fields) {
    base::log(base::kLogWarning, "onActivateMeteringModule: invalid audio processing");
    activated = false;
    return;
  }
  if (functionId == kMeteringAiAec) {
    activated = fields->aiNlpEnable.value_or(false);
    if (activated) count = 1;
    base::log(base::kLogDebug, "onActivateMeteringModule: aiaec is %s", activated ? "activated" : "not activated");
    return;
  }
  if (functionId != kMeteringAiNs) return;
  if (!fields->nsMode) {
    activated = false;
    base::log(base::kLogDebug, "onActivateMeteringModule: apm ains mode is not set, mode = %d", -2);
    return;
  }
  const int32_t mode = *fields->nsMode;
  if (mode == 11 || mode == 12) {
    activated = true;
    count = 1;
    base::log(base::kLogDebug, "onActivateMeteringModule: ains is activated, mode = %d", mode);
  } else if (mode == 10 || mode == -1) {
    activated = false;
    base::log(base::kLogDebug, "onActivateMeteringModule: ains is not activated, mode = %d", mode);
  } else {
    activated = false;
    base::log(base::kLogDebug, "onActivateMeteringModule: apm ains mode is not set, mode = %d", mode);
  }
}

void AudioEngine::onActivateMeteringModule(int32_t functionId, bool& activated, int32_t& count) {
  std::shared_ptr<AudioProcessingModule> module = processingModule(0);
  if (!module) {
    activateMetering(nullptr, functionId, activated, count);
    return;
  }
  const ApmMeteringFields fields = meteringFieldsOf(*module);
  activateMetering(&fields, functionId, activated, count);
}

namespace {

template <typename T>
std::string member(const char* key, const std::optional<T>& value) {
  std::string out = "\"";
  out += key;
  out += "\":";
  out += value ? std::to_string(static_cast<int64_t>(*value)) : std::string("empty");
  return out;
}

}  // namespace

AudioModuleReport AudioEngine::moduleReportOf(const ApmMeteringFields* fields, int32_t type, int64_t nowMs) {
  AudioModuleReport report;
  if (!fields) return report;
  report.time = nowMs;
  report.type = type;
  report.reserved.clear();
  switch (type) {
    case 2:
      report.name = "ains";
      report.activated = fields->nsMode.has_value() && *fields->nsMode > 0;
      report.parameters = member("ns_mode", fields->nsMode) + ", " + member("ns_route", fields->nsRoute);
      break;
    case 3:
      report.name = "aiaec";
      report.activated = fields->aiNlpEnable.value_or(false);
      report.parameters =
          member("aec_ainlp_enable", fields->aiNlpEnable) + ", " + member("aec_configuration", fields->aecConfiguration);
      break;
    case 4:
      report.name = "howlingSuppression";
      report.activated = fields->howlingState.has_value() && *fields->howlingState > 0;
      report.parameters = member("howling_state", fields->howlingState);
      break;
    default:
      break;
  }
  return report;
}

AudioModuleReport AudioEngine::buildModuleReport(int32_t type, int64_t nowMs) const {
  std::shared_ptr<AudioProcessingModule> module = processingModule(0);
  if (!module) return moduleReportOf(nullptr, type, nowMs);
  const ApmMeteringFields fields = meteringFieldsOf(*module);
  return moduleReportOf(&fields, type, nowMs);
}

tracer::ExtensionStateInfo AudioEngine::sampleFeatureUsage(int32_t kind) {
  tracer::ExtensionStateInfo info;
  if (kind < 2 || kind > 4) return info;
  const AudioModuleReport report = buildModuleReport(kind, static_cast<int64_t>(xpal_time_ms()));
  info.ts = report.time;
  info.featureId = report.type;
  info.enabled = report.activated;
  info.param = report.parameters;
  info.name = report.name;
  return info;
}

// ---- AudioEngineLite ------------------------------------------------------

AudioEngineLite::AudioEngineLite() = default;
AudioEngineLite::~AudioEngineLite() = default;

int AudioEngineLite::Init(const MediaEngineConfig& /*config*/) {
  webrtc::SetAudioLogSink(&forwardCommonAudioLine, 0);
  device_ = NullAudioDeviceModuleWrapper::Create();
  uplink_ = newRefBound(new UplinkAudioFrameProcessor("pre_send_proc"));
  mixer_ = newReceiveMixer();
  decoders_ = std::make_shared<EngineAudioDecoderFactory>();
  return 0;
}

zorva_refptr<AudioFilterCompositeWithExtension> AudioEngineLite::GetRemoteMixedPlaybackFilter() { return nullptr; }

}  // namespace zorva::audio
