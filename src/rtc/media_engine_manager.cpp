/*
 * Turns a start record into a running audio engine, and a connection's settings into a
 * congestion-control sender. start maps the record's numbers onto option layer 90 and calls
 * initialize, which builds the full or the lite engine, registers it with the collectors and
 * installs the track engine and the clock; uninitialize takes these down again before it destroys
 * the engine. Senders use the connection's audio state, or the running engine's when none is
 * given. EngineCongestionControlSender then owns the engine-side sender and passes packets,
 * feedback and allocation settings into its webrtc call.
 */
#include "rtc/media_engine_manager.h"

#include <algorithm>
#include <climits>

#include "audio/audio_state.h"
#include "audio/congestion_control_sender.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/options/audio_options_manager.h"
#include "audio/tracks/engine_track_adapter.h"
#include "base/log/log.h"
#include "service/service_seams.h"
#include "tracer/feature_usage_collector.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/congestion_controller/rtp/send_side_congestion_controller.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/copy_on_write_buffer.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"
#include "webrtc/system_wrappers/clock.h"

namespace zorva::rtc {
namespace {

// ---- start record values onto the options record ----

void setOption(std::optional<bool>& field, int64_t value, const char*) { field = value != 0; }

// The field's type picks the overload. A value that does not fit leaves the field untouched
// instead of being truncated: 2147483648 is refused here, yet accepted for an unsigned option.
void setOption(std::optional<int32_t>& field, int64_t value, const char* name) {
  if (value < INT32_MIN || value > INT32_MAX) {
    base::log(base::kLogWarning, "%s: audio option %s out of range: %lld", MediaEngineManager::kTag, name,
              static_cast<long long>(value));
    return;
  }
  field = static_cast<int32_t>(value);
}

// Without the lower bound, -1 would wrap to 4294967295 and look like a real setting.
void setOption(std::optional<uint32_t>& field, int64_t value, const char* name) {
  if (value < 0 || value > UINT32_MAX) {
    base::log(base::kLogWarning, "%s: audio option %s out of range: %lld", MediaEngineManager::kTag, name,
              static_cast<long long>(value));
    return;
  }
  field = static_cast<uint32_t>(value);
}

// The record carries only integers, so a text option cannot be set from it. The overload must
// still exist, because the macro in engineConfigOf expands to a setOption call for every field.
void setOption(std::optional<std::string>&, int64_t, const char* name) {
  base::log(base::kLogWarning, "%s: audio option %s takes no number", MediaEngineManager::kTag, name);
}

bool isOptionName(const std::string& name) {
  for (const audio::AudioOptionField& field : audio::audioOptionFields()) {
    if (name == field.name) return true;
  }
  return false;
}

}  // namespace

// ---- MediaEngineManager -----------------------------------------------------

// The engine's face toward the metering collector.
class MediaEngineManager::MeteringFace final : public IMeteringModule {
 public:
  // Holds a plain reference, so the face must be destroyed before the engine; unregisterEngine
  // sees to that.
  explicit MeteringFace(audio::AudioEngine& engine) : engine_(engine) {}
  void onActivateMeteringModule(int32_t functionId, bool& activated, MeteringUsage& usage) override {
    engine_.onActivateMeteringModule(functionId, activated, usage.level);
  }
  void getMeteringMode(int32_t, int32_t& mode) override { audio::AudioEngine::getMeteringKind(mode); }

 private:
  audio::AudioEngine& engine_;
};

// The lookups run when an engine registers, not when the manager is made, so collectors created in
// between are found. A collector that is not a MeteringModules gives null, and metering
// registration is then skipped.
MediaEngineManager::Services MediaEngineManager::globalServices() {
  Services services;
  services.metering = [] { return dynamic_cast<MeteringModules*>(RtcGlobals::instance().meteringCollector()); };
  services.features = [] { return RtcGlobals::instance().featureUsageCollector(); };
  return services;
}

// A lite engine on which Init has not been called stands in from the start, so engine() is not
// null before the first initialize.
MediaEngineManager::MediaEngineManager(Services services)
    : services_(std::move(services)), engine_(std::make_unique<audio::AudioEngineLite>()) {}

MediaEngineManager::~MediaEngineManager() {
  uninitialize();
  policy_.reset();
  engine_.reset();
}

audio::MediaEngineConfig MediaEngineManager::engineConfigOf(const service::MediaEngineStartRecord& record) {
  audio::MediaEngineConfig config;
  config.enableAudioDevice = record.audio.enableAudioDevice;
  config.enableAudioProcessing = record.audio.enableAudioProcessor;
  const std::map<std::string, int64_t>& values = record.audio.values;
#define ZP_SET_FROM_RECORD(name, kind, json, layer0)                   \
  if (auto it = values.find(#name); it != values.end()) {              \
    setOption(config.layer90.name, it->second, #name);                 \
  }
  // Expands to one lookup per option field: the field's own name, as text, is the key into the
  // record's values, and a hit is stored in the same-named field of layer 90. Absent names leave
  // their field unset.
  ZP_AUDIO_OPTION_FIELDS(ZP_SET_FROM_RECORD)
#undef ZP_SET_FROM_RECORD
  for (const auto& [name, value] : values) {
    // The expansion above only looks for names it knows, so this second pass is what reports a
    // misspelt one.
    if (!isOptionName(name)) base::log(base::kLogWarning, "%s: unknown audio option %s", kTag, name.c_str());
  }
  return config;
}

int MediaEngineManager::start(const service::MediaEngineStartRecord& record) {
  MediaEngineInitRecord init;
  init.engineSelector = record.engineType;
  init.config = engineConfigOf(record);
  init.policy = std::make_shared<audio::MediaPeripheralPolicyHolder>();
  if (!record.peripheralPolicy.empty()) {
    audio::MediaPeripheralPolicy::load(init.policy.get(), record.peripheralPolicy, false);
    // The text is loaded into the new holder and also passed on, because initialize ignores the
    // new holder when it already has one and loads the texts into that instead.
    init.policyTexts.push_back(record.peripheralPolicy);
  }
  return initialize(init);
}

int MediaEngineManager::initialize(const MediaEngineInitRecord& record) {
  // A second initialize without uninitialize is allowed: the running engine is first unregistered
  // and destroyed, so two engines are not registered at once.
  if (initialized_.load()) uninitialize();
  audio::MediaEngineConfig config = record.config;
  // Without processing there is nothing to drive a device with.
  if (!config.enableAudioProcessing) config.enableAudioDevice = false;
  liteEngineInUse_ = record.engineSelector;
  engineSelector_ = record.engineSelector;

  if (!policy_) {
    policy_ = record.policy;
  } else {
    // The first holder is kept across restarts, so those who got it from GetMediaPeripheralConfig
    // see the new policy without asking again.
    for (const std::string& text : record.policyTexts) audio::MediaPeripheralPolicy::load(policy_.get(), text, false);
  }

  std::unique_ptr<audio::IAudioEngine> fresh;
  if (config.enableAudioProcessing && engineSelector_ == 0) {
    fresh = std::make_unique<audio::AudioEngine>();
  } else {
    fresh = std::make_unique<audio::AudioEngineLite>();
    // engineSelector_ keeps what was asked for, while liteEngineInUse_ says what runs and feeds
    // modeValue. Selector 0 with processing off leaves them at 0 and 1.
    if (!config.enableAudioProcessing) liteEngineInUse_ = 1;
  }
  // Init runs before anything is registered or installed, so an engine that fails is simply
  // dropped by the early return and initialized_ stays false.
  const int result = fresh->Init(config);
  if (result != 0) return result;
  config_ = config;
  engine_ = std::move(fresh);
  // Must follow the move into engine_, which registerEngine inspects to see whether this is the
  // full engine.
  registerEngine();

  state_ = engine_->GetAudioState();
  audio::EngineTrackParts parts;
  parts.defaultState = state_;
  parts.options = engine_->GetAudioOptionsManager();
  parts.events = RtcGlobals::instance().eventBus();
  trackEngine_ = audio::makeEngineTrackEngine(std::move(parts));
  if (trackEngine_ && !audio::installTrackEngine(trackEngine_)) {
    base::log(base::kLogInfo, "%s: local tracks keep the engine installed before", kTag);
  }
  service::setEngineRealTimeClock([] { return webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds(); });
  // Set last: until then audioDeviceModule returns null and uninitialize would do nothing.
  initialized_.store(true);
  return 0;
}

void MediaEngineManager::uninitialize() {
  // The exchange lets only the first call after a start do the work, so the destructor may follow
  // an explicit uninitialize.
  if (!initialized_.exchange(false)) return;
  service::setEngineRealTimeClock({});
  // Tracks still attached keep their face of the state until they let go.
  if (trackEngine_) audio::removeTrackEngine(trackEngine_.get());
  trackEngine_.reset();
  state_.reset();
  engine_->PrepareUnInit();
  // Has to run while engine_ is alive: it casts engine_ to find the source to remove, and the
  // metering face refers to the engine.
  unregisterEngine();
  engine_.reset();
}

// Only the full engine is metered and listed; for the lite engine the cast gives null and both
// registries stay null.
void MediaEngineManager::registerEngine() {
  auto* full = dynamic_cast<audio::AudioEngine*>(engine_.get());
  if (!full) return;
  metering_ = std::make_unique<MeteringFace>(*full);
  // The registry is remembered rather than looked up again at the end, so unregistering reaches
  // the one that holds the face even if the service would by then give another.
  meteringRegistry_ = services_.metering ? services_.metering() : nullptr;
  if (meteringRegistry_) {
    meteringRegistry_->registerModule(audio::AudioEngine::kMeteringAiNs, metering_.get());
    meteringRegistry_->registerModule(audio::AudioEngine::kMeteringAiAec, metering_.get());
  }
  featureRegistry_ = services_.features ? services_.features() : nullptr;
  if (featureRegistry_) featureRegistry_->addAudioEngineSource(full);
}

// Copes with either registry being null. The face is taken out of the registry before it is
// destroyed, since the registry was given only a raw pointer to it.
void MediaEngineManager::unregisterEngine() {
  if (meteringRegistry_ && metering_) {
    meteringRegistry_->unregisterModule(audio::AudioEngine::kMeteringAiNs, metering_.get());
    meteringRegistry_->unregisterModule(audio::AudioEngine::kMeteringAiAec, metering_.get());
  }
  meteringRegistry_ = nullptr;
  metering_.reset();
  if (featureRegistry_) {
    if (auto* full = dynamic_cast<audio::AudioEngine*>(engine_.get())) featureRegistry_->removeAudioEngineSource(full);
  }
  featureRegistry_ = nullptr;
}

std::shared_ptr<audio::AudioDeviceModuleWrapper> MediaEngineManager::audioDeviceModule() {
  if (!initialized_.load() || !engine_) return nullptr;
  // Also null when the engine's module is of another type than the wrapper.
  return std::dynamic_pointer_cast<audio::AudioDeviceModuleWrapper>(engine_->GetAudioDeviceModule());
}

std::shared_ptr<audio::AudioState> MediaEngineManager::createAudioState(bool enableAudioDevice,
                                                                        bool enableAudioProcessor) {
  if (enableAudioDevice && !enableAudioProcessor) {
    base::log(base::kLogError, "%s: invalid config enableAudioDevice %d, enableAudioProcessor %d", kTag,
              enableAudioDevice ? 1 : 0, 0);
    return nullptr;
  }
  // Connections with a device share the one engine state; without a running engine's state there
  // is none to give.
  if (enableAudioDevice) return engine_ ? engine_->GetAudioState() : nullptr;
  // A private engine builds the device-less side exactly as the shared one
  // does; the state keeps what it needs of it.
  audio::AudioEngine builder;
  audio::MediaEngineConfig config;
  config.enableAudioDevice = false;
  if (builder.Init(config) != 0) return nullptr;
  return builder.GetAudioState();
}

std::shared_ptr<audio::AudioOptionsManager> MediaEngineManager::getAudioOptionsManager(
    const std::shared_ptr<audio::AudioState>& state) {
  // States are compared by identity. Only the engine's own state gets the live manager, so options
  // a connection sets for a private state stay out of the engine; a null state also gets a new
  // manager.
  if (engine_ && state && state == engine_->GetAudioState()) return engine_->GetAudioOptionsManager();
  auto manager = std::make_shared<audio::AudioOptionsManager>();
  manager->setAudioOptions(config_.layer50, 50);
  manager->setAudioOptions(config_.layer90, 90);
  return manager;
}

std::shared_ptr<audio::MediaPeripheralPolicyHolder> MediaEngineManager::GetMediaPeripheralConfig() {
  if (!policy_) {
    policy_ = std::make_shared<audio::MediaPeripheralPolicyHolder>();
    base::log(base::kLogInfo, "GetMediaPeripheralConfig: not inited");
  }
  return policy_;
}

int MediaEngineManager::resetPeripheralPolicy(const audio::DeviceVendorInfo& record,
                                              const audio::DeviceVendorInfo& playout) {
  const std::shared_ptr<audio::MediaPeripheralPolicyHolder> holder = GetMediaPeripheralConfig();
  // The holder itself is never null here, but it may have no policy loaded, which gives -1.
  if (!holder->policy) return -1;
  return holder->policy->reset(engine_.get(), record, playout);
}

// Copies the values without range checks. The two sides name the same setting differently, for
// example remoteQueuingFactor becomes queue_discount_slope, so a new setting has to be paired by
// hand here.
webrtc::CcConfig MediaEngineManager::ccConfigOf(const CcSenderConfig& config) {
  webrtc::CcConfig cc;
  cc.cc_version = config.newCongestionControl;
  cc.aggressive_level = config.bandwidthAggressiveLevel;
  cc.end2end_bwe = config.end2endBwe;
  cc.shallow_detection_enabled = config.detectSmallNetBuffer;
  cc.e2e_cc_mode = config.endToEndMode;
  cc.fix_encode_forced = config.fixSvc ? 1 : 0;
  cc.queue_discount_threshold_ms = config.minQueuingInterval;
  cc.queue_discount_slope = config.remoteQueuingFactor;
  cc.queue_smoothing_pct = config.smoothQueuingAlpha;
  cc.downlink_factor_pct = config.bandwidthScalingFactor;
  cc.downlink_discount_mode = config.downlinkQueueingTimeSensitive;
  return cc;
}

std::shared_ptr<ICongestionControlSender> MediaEngineManager::createCongestionControlSender(
    const CcSenderConfig& config) {
  if (!config.audioProcessing && !config.videoEnabled) return nullptr;
  audio::CongestionControlSettings settings;
  settings.cc_type = config.ccType;
  settings.cc_config = ccConfigOf(config);
  // The voice engine stops the process on a floor above the ceiling: keep
  // the floor at most the ceiling and the start between them. A ceiling of
  // 0 or below means none.
  int32_t floor = std::max(config.minBitrate, 0);
  int32_t start = std::max(config.startBitrate, floor);
  // The floor is lowered before the start is clamped, because std::clamp needs its low bound at or
  // below its high one. With minimum 50000, start 20000 and maximum 30000, the start is first
  // raised to 50000, then the floor drops to 30000 and the start is clamped to 30000.
  if (config.maxBitrate > 0) {
    floor = std::min(floor, config.maxBitrate);
    start = std::clamp(start, floor, config.maxBitrate);
  }
  settings.bitrates.min_bitrate_bps = floor;
  settings.bitrates.start_bitrate_bps = start;
  settings.bitrates.max_bitrate_bps = config.maxBitrate;
  // Without the connection's paced sender the streams send straight to the
  // router: the controller gets a pacer that only answers queries.
  settings.use_pacer = config.pacedSender;
  // The call's streams mix and play through the connection's state; the
  // engine's own when the record carries none.
  const std::shared_ptr<audio::AudioState> state = config.audioState ? config.audioState : state_;
  // With neither a connection state nor an engine state, the call's audio state is left as the
  // settings had it.
  if (state) settings.call_config.audio_state = state->internal_audio_state();
  std::unique_ptr<audio::CongestionControlSender> sender = audio::createCongestionControlSender(settings);
  if (!sender) {
    base::log(base::kLogError, "[engine] cannot create cc sender!");
    return nullptr;
  }
  // The connection's link is up once it connects: the controller sends
  // from the start.
  webrtc::RtpTransportControllerSend* controller = sender->call().GetTransportControllerSend();
  webrtc::NetworkRoute route;
  route.connected = true;
  controller->OnNetworkRouteChanged("audio", route);
  // The factor is taken when the dynamic-pacer switch settles the mode, so
  // it goes first. None of these reach a connection without a pacer.
  controller->SetPacingFactor(config.pacingMaxQueueTime, config.pacingFactor);
  controller->EnablePadding(config.pacedPadding);
  controller->SetDynamicPacer(config.dynamicPacedSender);
  // Comes after the route and the pacer are set up. A kind the connection does not want is not
  // marked up and keeps the state the sender gave it.
  if (config.audioProcessing) sender->setNetworkState(ICongestionControlSender::kMediaAudio, ICongestionControlSender::kNetworkUp);
  if (config.videoEnabled) sender->setNetworkState(ICongestionControlSender::kMediaVideo, ICongestionControlSender::kNetworkUp);
  // Shared ownership is required, since call() relies on shared_from_this.
  return std::make_shared<EngineCongestionControlSender>(std::move(sender));
}

EngineCongestionControlSender::EngineCongestionControlSender(std::unique_ptr<audio::CongestionControlSender> sender)
    : sender_(std::move(sender)) {}

EngineCongestionControlSender::~EngineCongestionControlSender() = default;

// Audio-at-max has no counterpart in the local user's settings and is always off; the other fields
// are taken over unchanged.
audio::BitrateAllocationConfig EngineCongestionControlSender::allocationConfigOf(
    const AudioAllocationSettings& settings) {
  audio::BitrateAllocationConfig config;
  config.cap_audio_by_video = settings.dynamicMaxBitrate;
  config.audio_share = settings.ratioBasedOnVideo;
  config.audio_takes_total = settings.allocationFlag;
  config.use_priority = settings.type3Mode;
  config.video_threshold = settings.share;
  config.audio_at_max = false;
  config.keep_ratio = settings.highLowVideoRatioEnabled;
  config.min_ratio = settings.highLowVideoBitrateRatio;
  return config;
}

void EngineCongestionControlSender::setAllocationSettings(const AudioAllocationSettings& settings) {
  allocation_ = settings;
  // From now on the call's estimates are split among its streams by kind.
  sender_->call().SetBitrateAllocationStrategy(audio::makeBitrateAllocationStrategy(allocationConfigOf(settings)));
}

// The stored copy is updated too, so allocationSettings() shows the ratio in force. It is kept as
// a float, while the sender gets the full double.
void EngineCongestionControlSender::setHighLowVideoRatio(bool enabled, double ratio) {
  allocation_.highLowVideoRatioEnabled = enabled;
  allocation_.highLowVideoBitrateRatio = static_cast<float>(ratio);
  sender_->setHighLowVideoRatio(enabled, ratio);
}

void EngineCongestionControlSender::setMtu(int32_t mtu) { sender_->setMtu(mtu); }

void EngineCongestionControlSender::setNetworkState(int mediaType, int state) {
  sender_->setNetworkState(mediaType, state);
}

void EngineCongestionControlSender::deliverPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return;
  webrtc::Call& call = sender_->call();
  // The bytes are copied into the buffer, so the caller's span need not outlive the call. The -1
  // stands for an unknown arrival time.
  call.Receiver()->DeliverPacket(webrtc::MediaType::kAny, ::rtc::CopyOnWriteBuffer(packet.data(), packet.size()), -1,
                                 webrtc::PacketSpecificInfo{});
}

void EngineCongestionControlSender::onNytFeedback(uint32_t uid, const webrtc::NytDownlinkFeedbackReport& report) {
  sender_->call().OnNytFeedback(uid, report);
}

void EngineCongestionControlSender::onNytRemoteVosFeedback(uint32_t uid,
                                                           const webrtc::RemoteVosFeedbackReport& report) {
  if (webrtc::RtpTransportControllerSend* controller = sender_->call().GetTransportControllerSend()) {
    controller->OnNytRemoteVosFeedback(uid, report);
  }
}

// Feeds the transport controller directly instead of going through the call's packet receiver as
// deliverPacket does. It checks the packet itself, and one that fails is logged, dropped and not
// counted.
void EngineCongestionControlSender::onTransportFeedback(std::span<const uint8_t> packet) {
  webrtc::rtcp::RtcpCommonHeader header;
  webrtc::rtcp::TransportFeedback feedback;
  // The order matters: type and format are read only after the common header parsed, and the
  // feedback body is parsed only once both match. A receiver report, type 201, stops at the type
  // check.
  if (!header.Parse(packet.data(), packet.size()) || header.type() != webrtc::rtcp::TransportFeedback::kPacketType ||
      header.fmt() != webrtc::rtcp::TransportFeedback::kFeedbackMessageType || !feedback.Parse(header)) {
    base::log(base::kLogWarning, "%s: received transport feedback of %zu bytes does not parse, dropped",
              MediaEngineManager::kTag, packet.size());
    return;
  }
  webrtc::RtpTransportControllerSend* controller = sender_->call().GetTransportControllerSend();
  if (controller == nullptr) return;
  controller->transport_feedback_observer()->OnTransportFeedback(feedback);
  ++feedbackCount_;
}

// Mind the order of the ids: the second becomes the packet id and the first the media packet id,
// so (7, 9) reports packet 9 for media packet 7. The send time is read here, so the call belongs
// right at the moment of sending.
void EngineCongestionControlSender::onPacketSent(uint16_t first, uint16_t second, size_t payloadBytes) {
  webrtc::SocketSentPacket sent;
  sent.packet_id = second;
  sent.send_time_ms = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
  sent.packet_size = payloadBytes;
  sent.media_packet_flag = 1;
  sent.media_packet_id = first;
  sender_->call().OnSentPacket(sent);
}

// The returned pointer shares the sender's reference count but points at its call, so holding it
// keeps both alive. On a sender not held by a shared pointer, shared_from_this throws.
std::shared_ptr<webrtc::Call> EngineCongestionControlSender::call() {
  // Shares this sender's life: the call goes with the sender that owns it.
  return std::shared_ptr<webrtc::Call>(shared_from_this(), &sender_->call());
}

// Only stores the factory; a manager is built when the globals run it, and each run makes a new
// one.
void installMediaEngineManager() {
  RtcGlobals::setDefaultMediaEngineManagerFactory(
      [] { return std::make_shared<MediaEngineManager>(MediaEngineManager::globalServices()); });
}

}  // namespace zorva::rtc
