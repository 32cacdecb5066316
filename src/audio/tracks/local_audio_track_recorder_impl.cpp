/*
 * Runs the microphone track on the default audio state's uplink processor, which hands captured
 * frames to publishing, application sinks, local playback, the ear monitor or a relay into another
 * audio state. Publishing, local playback and the group of application sinks each count as one
 * recording user; the first user switches uplink processing on and the last one switches it off.
 * Local playback and the ear monitor share playback_source_, so turning one on turns the other
 * off. Device and delay events arrive through small handler objects whose track pointer is
 * cleared, under a mutex, during teardown.
 */
#include "audio/tracks/local_audio_track_recorder_impl.h"

#include <algorithm>
#include <string>
#include <utility>

#include "audio/audio_state.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_delay_filter.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "webrtc/audio/audio_transport_impl.h"
#include "webrtc/modules/audio_device/audio_device.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kLarTag = LocalAudioTrackRecorderImpl::kTag;
constexpr int kLarTraceCategory = 0x80000;
constexpr char kPostProcessingName[] = "post_audio_processing";
constexpr char kRecordingLocalPlaybackName[] = "recording_local_playback";

// The objects exist from the point of use to the end of the method, so a null check placed before
// the macro returns without creating them.
#define ZP_LAR_API(sig, ...)                                     \
  commons::ScopedTraceEvent traceScope_(kLarTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

// A device state's reason as the track reports it.
int errorOfReason(int reason) {
  // Reasons 0 to 3 keep their value and 4 to 8 move up by two, so 4 becomes 6 and 8 becomes 10;
  // errors 4 and 5 never result. Anything out of range becomes 1. The bound in the check has to
  // follow the size of the table.
  static constexpr int kErrors[] = {0, 1, 2, 3, 6, 7, 8, 9, 10};
  if (reason < 0 || reason > 8) return 1;
  return kErrors[reason];
}

}  // namespace

// ---- RecordingLocalPlaybackFilterComposite --------------------------------------

RecordingLocalPlaybackFilterComposite::RecordingLocalPlaybackFilterComposite(std::string name,
                                                                             std::set<int> types)
    : AudioFilterCompositeWithExtension(std::move(name), types, nullptr), types_(std::move(types)) {}

RecordingLocalPlaybackFilterComposite::~RecordingLocalPlaybackFilterComposite() = default;

void RecordingLocalPlaybackFilterComposite::setEnabled(bool enable) {
  // types_ is kept for this call: the extension filters are created on every enabling, before the
  // base class switches the composite on.
  if (enable) createExtensionAudioFilters(*this, types_, nullptr);
  AudioFilterCompositeWithExtension::setEnabled(enable);
}

bool RecordingLocalPlaybackFilterComposite::addAudioFilter(const zorva_refptr<IAudioFilter>& filter) {
  // Refused here so that addExtensionAudioFilter(), which ends in this method, can pass on a null
  // filter as it is.
  if (!filter) {
    base::log(base::kLogError, "%s: to be added audio filter is nullptr.", kLarTag);
    return false;
  }
  return AudioFilterCompositeWithExtension::addAudioFilter(filter);
}

zorva_refptr<IAudioFilter> RecordingLocalPlaybackFilterComposite::getAudioFilter(const char* name) {
  if (name == nullptr) {
    base::log(base::kLogError, "%s: input name is nullptr when trying to get audio filter.", kLarTag);
    return nullptr;
  }
  return AudioFilterCompositeWithExtension::getAudioFilter(name);
}

bool RecordingLocalPlaybackFilterComposite::addExtensionAudioFilter(const zorva_refptr<IAudioFilter>& filter) {
  // The filter may be null at this point, so its name is read only when there is one;
  // addAudioFilter() then logs the error and answers false.
  base::log(base::kLogInfo, "%s: add extension audio filter:%s to recording local playback filter composite:%s",
            kLarTag, filter ? filter->getName() : "", getName());
  return addAudioFilter(filter);
}

// ---- RecorderDeviceEventHandler -------------------------------------------------

RecorderDeviceEventHandler::RecorderDeviceEventHandler(LocalAudioTrackRecorderImpl* track)
    : track_(track), ref_(new base::XpalRefObject()) {}

RecorderDeviceEventHandler::~RecorderDeviceEventHandler() = default;

void RecorderDeviceEventHandler::clearTrack() {
  // The callbacks hold this mutex for the whole call into the track. Once clearTrack() returns,
  // none of them is still inside the track and later ones find null. The mutex is not recursive,
  // so this must not be reached from within such a callback on the same thread.
  std::lock_guard<std::mutex> guard(mu_);
  track_ = nullptr;
}

void RecorderDeviceEventHandler::postFirstFrameEncoded(const std::shared_ptr<RecorderDeviceEventHandler>& self) {
  // The queued task holds only a weak pointer, so a task still waiting in the queue does not keep
  // the handler alive.
  std::weak_ptr<RecorderDeviceEventHandler> weak = self;
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "CallbackOnFirstFrameEncoded",
                   [weak](uint64_t, void* robj) {
                     // A call that only frees the task must not do its work, so it leaves before
                     // it touches the handler.
                     if (base::isFreeOnly(robj)) return;
                     auto handler = weak.lock();
                     if (!handler) return;
                     std::lock_guard<std::mutex> guard(handler->mu_);
                     // Having the handler is not enough: the track may have been torn down while
                     // the task was queued, so track_ is tested again under the lock.
                     if (handler->track_ != nullptr) handler->track_->onFirstFrameEncoded();
                   });
}

void RecorderDeviceEventHandler::CallbackOnEvent(int event_code) {
  // Runs the track's code directly on the calling thread, with no hop to the main queue as for the
  // first frame. The lock stays held until the track returns, which makes clearTrack() wait.
  std::lock_guard<std::mutex> guard(mu_);
  if (track_ != nullptr) track_->onDeviceEvent(event_code);
}

void RecorderDeviceEventHandler::CallbackOnDeviceStateChanged(int device_type, int device_state, int reason) {
  std::lock_guard<std::mutex> guard(mu_);
  if (track_ != nullptr) track_->onDeviceStateChanged(device_type, device_state, reason);
}

void RecorderDeviceEventHandler::CallbackOnCurrentDeviceStateChanged(int code) {
  std::lock_guard<std::mutex> guard(mu_);
  if (track_ != nullptr) track_->onCurrentDeviceChanged(code);
}

// ---- ExtraDelayEventSubscriber --------------------------------------------------

void ExtraDelayEventSubscriber::clearTrack() {
  // Gives the same guarantee as in the device handler: after this returns, no delay event is
  // inside the track or can enter it.
  std::lock_guard<std::mutex> guard(mu_);
  track_ = nullptr;
}

void ExtraDelayEventSubscriber::onEvent(const ExtraAudioDelayEvent& event) {
  std::lock_guard<std::mutex> guard(mu_);
  // Zero and negative values are dropped, so an event can replace the event layer's delay but
  // cannot take it back to zero.
  if (track_ != nullptr && event.value > 0) track_->onExtraDelayEvent(event.value);
}

// ---- LocalAudioTrackRecorderImpl: construction and teardown ---------------------

LocalAudioTrackRecorderImpl::LocalAudioTrackRecorderImpl() : engine_(trackEngine()) {
  delay_filter_ = zorva_refptr<AudioDelayFilter>(new AudioDelayFilter(kPostProcessingName));
  delay_subscriber_ = std::make_shared<ExtraDelayEventSubscriber>(this);
  if (engine_) {
    if (base::EventBus* bus = engine_->eventBus()) bus->subscribe<ExtraAudioDelayEvent>(delay_subscriber_, 0);
  }
  device_handler_ = std::make_shared<RecorderDeviceEventHandler>(this);
  if (engine_) default_state_ = engine_->defaultAudioState();

  post_composite_ = zorva_refptr<AudioFilterCompositeBase>(
      new AudioFilterCompositeWithExtension(kPostProcessingName, {0, 10001}, nullptr));
  zorva_refptr<AudioFilterCompositeBase> playback_chain(
      new RecordingLocalPlaybackFilterComposite(kRecordingLocalPlaybackName, {0, 10000}));
  {
    // Only the map is written under the lock; both composites are fully built before they become
    // visible in it.
    std::lock_guard<std::mutex> guard(filter_mutex_);
    filter_composites_[kPostProcessingPosition] = post_composite_;
    filter_composites_[kRecordingLocalPlaybackPosition] = playback_chain;
  }
  extra_delay_.setLayer(kEventDelayLayer, 0);

  // Comes after the composites are registered because the target is named by its position. If the
  // filter is refused, delay_filter_ becomes null, setExtraAudioDelay() answers -8 and delay
  // events are ignored.
  if (!addAudioFilterLLApiInternal(zorva_refptr<rtc::IAudioFilter>(delay_filter_.get()),
                                   static_cast<AudioFilterPosition>(kPostProcessingPosition))) {
    delay_filter_ = nullptr;
  }
  if (delay_filter_) {
    // Stays off until setExtraDelayAtLayer() accepts a delay and enables it. A configured value
    // above zero does that right here, through its own layer.
    delay_filter_->setEnabled(false);
    if (const auto configured = commons::getConfigInt32("che.audio.extra_delay"); configured && *configured > 0) {
      base::log(base::kLogInfo, "%s: TDS value found for che.audio.extra_delay: %d", kLarTag, *configured);
      setExtraDelayAtLayer(kConfigDelayLayer, *configured);
    }
  }
  if (auto processor = uplink()) processor->AddAudioFilter(zorva_refptr<IAudioFilter>(post_composite_.get()), 0);
  if (AudioState* state = defaultEngineState()) {
    // Device events are available only when the device module is the wrapper type. With another
    // module, or none, event_manager_ stays null and the track gets no device callbacks.
    auto wrapper = std::dynamic_pointer_cast<AudioDeviceModuleWrapper>(state->audio_device_module());
    if (wrapper && wrapper->eventManager()) {
      // The manager is kept so that teardown unregisters from the very object used here, whatever
      // the audio state returns by then.
      event_manager_ = wrapper->eventManager();
      event_manager_->registerEventHandler(device_handler_);
    }
  }
}

LocalAudioTrackRecorderImpl::~LocalAudioTrackRecorderImpl() {
  // Public calls are posted through ref_. It is released before teardown takes apart the members
  // those calls work on.
  ref_.reset();
  runOnMainSync("~LocalAudioTrackRecorderImpl", [this] { teardown(); });
}

void LocalAudioTrackRecorderImpl::teardown() {
  // Called directly and not through detach(), so publishing ends whatever the detach option says
  // and however many attaches are still counted. It does nothing if the track is not published.
  detachBody(rtc::DetachReason::kTrackDestroyed);
  detachRelay(rtc::DetachReason::kTrackDestroyed);
  // Not through the body: it answers -1 once the engine is gone, and the
  // playback source must leave the engine's processors all the same.
  localPlaybackOff();
  earMonitorOff();
  // Stops the device if the track is still enabled. This happens before the handler loses its
  // track, so device events caused by the stop can still update the state.
  setEnabledLLApiInternal(false);
  device_handler_->clearTrack();
  auto processor = uplink();
  // The processor holds raw pointers to the adapters, so they are taken out before the map that
  // owns them is cleared.
  for (auto& [sink, adapter] : sinks_) {
    if (processor) processor->RemoveSink(adapter.get(), 0);
  }
  sinks_.clear();
  if (processor) processor->RemoveAudioFilter(zorva_refptr<IAudioFilter>(post_composite_.get()), 0);
  if (event_manager_) event_manager_->unregisterEventHandler(device_handler_.get());
  event_manager_.reset();
  delay_subscriber_->clearTrack();
  // The states go last: uplink() and defaultEngineState(), used by the steps above, both work
  // through default_state_.
  attached_state_.reset();
  default_state_.reset();
}

// ---- helpers --------------------------------------------------------------------

AudioState* LocalAudioTrackRecorderImpl::defaultEngineState() const {
  // The pointer is borrowed from default_state_ and is null without an engine or a default state,
  // so callers have to test it.
  return default_state_ ? default_state_->engineState() : nullptr;
}

std::shared_ptr<UplinkAudioFrameProcessor> LocalAudioTrackRecorderImpl::uplink() const {
  AudioState* state = defaultEngineState();
  return state ? state->uplinkProcessor() : nullptr;
}

bool LocalAudioTrackRecorderImpl::isDefaultState(const std::shared_ptr<ITrackAudioState>& state) const {
  if (!state || !default_state_) return false;
  if (state == default_state_) return true;
  // Two different state objects count as the same when they share one engine state. Two that both
  // have none do not match, which the null test ensures.
  return state->engineState() != nullptr && state->engineState() == default_state_->engineState();
}

AudioDelayFilter* LocalAudioTrackRecorderImpl::delayFilterForTest() const { return delay_filter_.get(); }

void LocalAudioTrackRecorderImpl::addRecordingUser() {
  // Only the step from 0 to 1 switches anything. With publishing and local playback both active
  // the count is 2, so ending one leaves 1 and capture goes on.
  if (recording_users_++ != 0) return;
  AudioState* state = defaultEngineState();
  if (state == nullptr) return;
  webrtc::AudioTransportImpl* transport = state->audio_transport();
  if (transport) transport->SetUplinkAudioProcessingEnable(true);
  // The transport is set as the recording callback only after its processing is on;
  // removeRecordingUser() goes the opposite way.
  if (AudioTransportWrapper* wrapper = state->transportWrapper()) wrapper->setRecordingCallback(transport);
}

void LocalAudioTrackRecorderImpl::removeRecordingUser() {
  // The zero test keeps an unmatched release from taking the count below zero, after which the
  // next user would no longer be seen as the first.
  if (recording_users_ == 0 || --recording_users_ != 0) return;
  AudioState* state = defaultEngineState();
  if (state == nullptr) return;
  if (AudioTransportWrapper* wrapper = state->transportWrapper()) wrapper->setRecordingCallback(nullptr);
  if (webrtc::AudioTransportImpl* transport = state->audio_transport()) transport->SetUplinkAudioProcessingEnable(false);
}

int LocalAudioTrackRecorderImpl::setRecordingSwitch(bool on) {
  std::shared_ptr<AudioOptionsManager> options = engine_ ? engine_->audioOptionsManager() : nullptr;
  // The result is -1 both when there is no options manager and when it refuses the layer.
  if (!options) return -1;
  AudioOptions layer;
  layer.adm_aux_flag_b = on;
  return options->setAudioOptions(layer, 50) ? 0 : -1;
}

void LocalAudioTrackRecorderImpl::updateAudioOptions() {
  base::log(base::kLogInfo, "%s:%s ear monitor option set to %d", kLarTag, "UpdateAudioOptions",
            ear_monitor_on_ ? 1 : 0);
  std::shared_ptr<AudioOptionsManager> options = engine_ ? engine_->audioOptionsManager() : nullptr;
  if (!options) return;
  AudioOptions layer;
  // ear_monitor_on_ is the only track state read here, so a change of that flag has to be made
  // before this method is called.
  layer.adm_aux_flag_c = ear_monitor_on_;
  options->setAudioOptions(layer, 50);
}

// ---- attach and detach ------------------------------------------------------------

void LocalAudioTrackRecorderImpl::attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
                                         uint32_t source_id) {
  // Stored before the branch because attachRelaySource() and the matching detach find their target
  // through it. The node is used only on the default route.
  attached_state_ = state;
  if (isDefaultState(state)) {
    attachSource(std::move(node), source_id);
  } else {
    attachRelaySource(source_id);
  }
}

int LocalAudioTrackRecorderImpl::attachSource(std::shared_ptr<AudioNodeBase> node, uint32_t source_id) {
  base::log(base::kLogInfo, "%s: attach source %u", kLarTag, source_id);
  if (!trackEngine()) return -1;
  // The base is given default_state_ and not the caller's object, which may be a different one on
  // the same engine state.
  LocalAudioTrackImpl::attach(default_state_, std::move(node), source_id);
  // Counts repeated attaches, but only the first one connects anything. After two attaches, one
  // counted detach leaves 1 and the track stays published.
  ++attach_count_;
  if (published_) return 0;
  AudioState* state = defaultEngineState();
  if (state) {
    // The processing state is reset before the microphone track is connected.
    state->resetAudioProcessings();
    if (state->connectMicrophoneTrack() != 0) {
      base::log(base::kLogError, "%s: AttachExternalPublishSource failed", kLarTag);
    }
  }
  addRecordingUser();
  if (webrtc::AudioTransportImpl* transport = state ? state->audio_transport() : nullptr) {
    // The transport stores the callback, so it gets a weak pointer and does not prolong the
    // handler's life. detachBody() replaces the callback with an empty one.
    std::weak_ptr<RecorderDeviceEventHandler> weak = device_handler_;
    transport->SetFirstFrameCallback([weak] {
      if (auto handler = weak.lock()) handler->postFirstFrameEncoded(handler);
    });
  }
  published_ = true;
  updateAudioOptions();
  return 0;
}

int LocalAudioTrackRecorderImpl::attachRelaySource(uint32_t source_id) {
  base::log(base::kLogInfo, "%s: attach relay source %u", kLarTag, source_id);
  if (!attached_state_ || !default_state_) return -1;
  base::log(base::kLogInfo, "%s: createCopyedRecordingSource_ %p ", kLarTag, static_cast<void*>(relay_source_.get()));
  // An existing source is reused when the track is attached again without a detach: it takes the
  // new ssrc but keeps the name from the first id. After a detach a new source is made, for
  // example "pcm_source_5" for id 5.
  if (!relay_source_) {
    const std::string name = "pcm_source_" + std::to_string(source_id);
    relay_source_ = std::make_shared<AudioNodeMixerSource>(name);
    relay_name_ = name;
    base::log(base::kLogInfo, "%s: createAudioPcmSource %p, id %s", kLarTag, static_cast<void*>(relay_source_.get()),
              name.c_str());
  }
  relay_source_->setSsrc(static_cast<int>(source_id));
  relay_source_->clear();
  relay_source_->setSendDelayMs(0);
  // The source joins the target state before it receives frames. If it is refused, detach() also
  // drops the relay source and the attached state, so the next attach starts afresh.
  if (!attached_state_->addAudioSource(relay_source_)) {
    base::log(base::kLogWarning, "%s: Add mixer pcm source failed", kLarTag);
    detach(rtc::DetachReason::kPipelineGone);
    return -1;
  }
  // The relayed frames come from the default state's uplink processor, so the target state's own
  // uplink processing is switched off.
  if (AudioState* other = attached_state_->engineState()) {
    if (webrtc::AudioTransportImpl* transport = other->audio_transport()) transport->SetUplinkAudioProcessingEnable(false);
  }
  // Connected last, so frames start to flow only when the source is registered with its target.
  // detachRelay() passes the same 1 when it removes the sink.
  if (auto processor = uplink()) processor->AddOrUpdateSink(relay_source_.get(), AudioSinkWants{}, 1);
  return 0;
}

void LocalAudioTrackRecorderImpl::detach(rtc::DetachReason reason) {
  // Publishing ends only if setDetachOption() asked for it; otherwise neither the count nor the
  // microphone connection changes. With the option on and two attaches, the first detach brings
  // the count to 1 and the second reaches 0 and disconnects.
  if (detach_option_set_ && detach_default_state_ && attach_count_ > 0) {
    if (--attach_count_ == 0) detachBody(reason);
  }
  detachRelay(reason);
  // Cleared after detachRelay(), which needs it to take the relay source out of the other state.
  attached_state_.reset();
}

void LocalAudioTrackRecorderImpl::detachBody(rtc::DetachReason reason) {
  // Makes the call repeatable, so teardown can run it after an ordinary detach without releasing
  // the recording user twice.
  if (!published_) return;
  base::log(base::kLogInfo, "%s: detaching with reason %d", kLarTag, static_cast<int>(reason));
  removeRecordingUser();
  AudioState* state = defaultEngineState();
  if (state && state->disconnectMicrophoneTrack() != 0) {
    base::log(base::kLogError, "%s: DetachExternalPublishSource failed", kLarTag);
  }
  // The base is told after the microphone track is disconnected, and published_ is cleared so that
  // a later attach connects again.
  LocalAudioTrackImpl::detach(reason);
  published_ = false;
  if (webrtc::AudioTransportImpl* transport = state ? state->audio_transport() : nullptr) {
    transport->SetFirstFrameCallback({});
  }
  updateAudioOptions();
}

void LocalAudioTrackRecorderImpl::detachRelay(rtc::DetachReason reason) {
  if (!relay_source_) return;
  base::log(base::kLogInfo, "%s: detaching relay with reason %d", kLarTag, static_cast<int>(reason));
  // The feed is cut before the source leaves the mixer and is released, because the uplink was
  // given only a raw pointer.
  if (auto processor = uplink()) processor->RemoveSink(relay_source_.get(), 1);
  if (attached_state_) attached_state_->removeAudioSource(relay_source_.get());
  relay_source_.reset();
}

int LocalAudioTrackRecorderImpl::setDetachOption(const rtc::DetachOption& option) {
  // An option without this field keeps the earlier choice. Once set, the choice holds until
  // another call replaces it.
  if (option.detach_default_audio_state.present) {
    detach_option_set_ = true;
    detach_default_state_ = option.detach_default_audio_state.value;
    base::log(base::kLogInfo, "%s: setDetachOption detach_default_audio_state_ %d", kLarTag,
              detach_default_state_ ? 1 : 0);
  }
  return 0;
}

// ---- enable ---------------------------------------------------------------------------

int LocalAudioTrackRecorderImpl::startRecording() {
  // The switch is set before the device is initialized, and stopRecording() clears it only after
  // the device has been stopped.
  setRecordingSwitch(true);
  AudioState* state = defaultEngineState();
  std::shared_ptr<webrtc::AudioDeviceModule> device = state ? state->audio_device_module() : nullptr;
  int rc = -1;
  if (device) {
    // A device that already records gives 0, one that is only initialized is started, and any
    // other is initialized first and started only if that returned 0. Without a device the result
    // stays -1.
    if (device->RecordingIsInitialized()) {
      rc = device->Recording() ? 0 : device->StartRecording();
    } else {
      rc = device->InitRecording();
      if (rc == 0) rc = device->StartRecording();
    }
  }
  base::log(base::kLogInfo, "%s: Initialize and start recording ret %d.", kLarTag, rc);
  return rc;
}

int LocalAudioTrackRecorderImpl::stopRecording() {
  AudioState* state = defaultEngineState();
  std::shared_ptr<webrtc::AudioDeviceModule> device = state ? state->audio_device_module() : nullptr;
  // The answer is the device's own, or -1 without a device; the result of clearing the switch is
  // not passed on.
  const int rc = device ? device->StopRecording() : -1;
  setRecordingSwitch(false);
  return rc;
}

int LocalAudioTrackRecorderImpl::setEnabledLLApiInternal(bool enable) {
  if (enable == enabled_) return 0;
  // Kept for the way back. Enabling a disabled track with no device gives rc -1, and the saved
  // false is then restored.
  const bool previous = enabled_;
  LocalAudioTrackImpl::setEnabledLLApiInternal(enable);
  int rc = 0;
  if (enable) {
    // The reset comes before the device starts, so the first captured frames meet freshly reset
    // processing.
    if (AudioState* state = defaultEngineState()) state->resetAudioProcessings();
    base::log(base::kLogInfo, "%s: reset apm capture when start recording", kLarTag);
    rc = startRecording();
  } else {
    rc = stopRecording();
  }
  // A device that would not switch leaves the track as it was, and the
  // caller hears of it.
  if (rc != 0) LocalAudioTrackImpl::setEnabledLLApiInternal(previous);
  base::log(base::kLogInfo, "%s: set enabled to (%d) = %d", kLarTag, enable ? 1 : 0, rc);
  updateAudioOptions();
  return rc;
}

// ---- volumes, state, observers, statistics -----------------------------------------

int LocalAudioTrackRecorderImpl::adjustPlayoutVolume(int volume, xpal_ref_t ares) {
  ZP_LAR_API("virtual int zorva::rtc::LocalAudioTrackRecorderImpl::adjustPlayoutVolume(int, xpal_ref_t)", "volume: %d",
             volume);
  return postAsync(ref_.get(), "adjustPlayoutVolume", ares,
                   [this, volume] { return adjustPlayoutVolumeLLApiInternal(volume); });
}

int LocalAudioTrackRecorderImpl::getPlayoutVolume(int* volume) {
  if (volume == nullptr) {
    base::log(base::kLogWarning, "%s: input volume is nullptr when trying to get playout volume", kLarTag);
    return -2;
  }
  ZP_LAR_API("virtual int zorva::rtc::LocalAudioTrackRecorderImpl::getPlayoutVolume(int*)", "volume: %p",
             static_cast<void*>(volume));
  int result = -1;
  // Two results are kept apart: rc tells whether the call was carried out, and result is what the
  // body answered. An unbound track gives -1, another call error is returned as it is, and only rc
  // 0 lets the body's answer through.
  const int rc =
      callSync(ref_.get(), "getPlayoutVolume", [this, volume] { return getPlayoutVolumeLLApiInternal(volume); }, &result);
  if (rc == kNotBound) return -1;
  return rc == 0 ? result : rc;
}

int LocalAudioTrackRecorderImpl::adjustPlayoutVolumeLLApiInternal(int volume) {
  // The volume is a percentage limited to four times the original level: 450 is cut to 400 and
  // gives a gain of 4.0, and -5 becomes 0. Without a playback source the gain is only stored.
  const int clamped = std::clamp(volume, 0, 400);
  playout_gain_ = static_cast<float>(clamped) / 100.0f;
  if (playback_source_) playback_source_->setVolume(playout_gain_);
  return 0;
}

int LocalAudioTrackRecorderImpl::getPlayoutVolumeLLApiInternal(int* volume) {
  if (volume == nullptr) return -2;
  // A live source has the last word and refreshes the stored gain; without one the stored gain is
  // reported. A gain of 2.5 reads back as 250.
  if (playback_source_) playout_gain_ = playback_source_->getVolume();
  *volume = static_cast<int>(playout_gain_ * 100.0f);
  return 0;
}

int LocalAudioTrackRecorderImpl::adjustPublishVolume(int volume, xpal_ref_t ares) {
  ZP_LAR_API("virtual int zorva::rtc::LocalAudioTrackRecorderImpl::adjustPublishVolume(int, xpal_ref_t)", "volume: %d",
             volume);
  return postAsync(ref_.get(), "adjustPublishVolume", ares,
                   [this, volume] { return adjustPublishVolumeLLApiInternal(volume); });
}

int LocalAudioTrackRecorderImpl::getPublishVolume(int* volume) {
  if (volume == nullptr) {
    base::log(base::kLogError, "%s: input volume is nullptr when trying to get publish volume", kLarTag);
    return -2;
  }
  ZP_LAR_API("virtual int zorva::rtc::LocalAudioTrackRecorderImpl::getPublishVolume(int*)", "volume: %p",
             static_cast<void*>(volume));
  int result = -1;
  const int rc =
      callSync(ref_.get(), "getPublishVolume", [this, volume] { return getPublishVolumeLLApiInternal(volume); }, &result);
  if (rc == kNotBound) return -1;
  return rc == 0 ? result : rc;
}

int LocalAudioTrackRecorderImpl::adjustPublishVolumeLLApiInternal(int volume) {
  AudioState* state = defaultEngineState();
  AudioTransportWrapper* wrapper = state ? state->transportWrapper() : nullptr;
  // Unlike the playout volume, no copy is kept in the track. The value lives in the transport
  // wrapper, so without one both setting and reading answer -1.
  return wrapper ? wrapper->adjustRecordingSignalVolume(volume) : -1;
}

int LocalAudioTrackRecorderImpl::getPublishVolumeLLApiInternal(int* volume) {
  AudioState* state = defaultEngineState();
  AudioTransportWrapper* wrapper = state ? state->transportWrapper() : nullptr;
  return wrapper ? wrapper->getRecordingSignalVolume(volume) : -1;
}

rtc::LOCAL_AUDIO_STREAM_STATE LocalAudioTrackRecorderImpl::getState() {
  ZP_LAR_API("virtual LOCAL_AUDIO_STREAM_STATE zorva::rtc::LocalAudioTrackRecorderImpl::getState()", nullptr);
  int result = 0;
  // The call carries an int, so the enum is converted on the way in and back again below. If the
  // call fails, the caller is told the track is stopped.
  const int rc = callSync(
      ref_.get(), "getState", [this] { return static_cast<int>(getStateLLApiInternal()); }, &result);
  return rc == 0 ? static_cast<rtc::LOCAL_AUDIO_STREAM_STATE>(result) : rtc::LOCAL_AUDIO_STREAM_STATE_STOPPED;
}

rtc::LOCAL_AUDIO_STREAM_STATE LocalAudioTrackRecorderImpl::getStateLLApiInternal() {
  return static_cast<rtc::LOCAL_AUDIO_STREAM_STATE>(state_);
}

int LocalAudioTrackRecorderImpl::registerTrackObserver(rtc::ILocalAudioTrackObserver* observer, xpal_ref_t ares) {
  ZP_LAR_API(
      "virtual int zorva::rtc::LocalAudioTrackRecorderImpl::registerTrackObserver(ILocalAudioTrackObserver*, "
      "xpal_ref_t)",
      "observer:%p", static_cast<void*>(observer));
  // Tested before posting, so the caller learns of a null observer at once and nothing is queued.
  if (observer == nullptr) return -2;
  return postAsync(ref_.get(), "registerTrackObserver", ares,
                   [this, observer] { return registerTrackObserverLLApiInternal(observer); });
}

int LocalAudioTrackRecorderImpl::unregisterTrackObserver(rtc::ILocalAudioTrackObserver* observer) {
  ZP_LAR_API(
      "virtual int zorva::rtc::LocalAudioTrackRecorderImpl::unregisterTrackObserver(ILocalAudioTrackObserver*)",
      "observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  int result = -1;
  // Waits for the body, whereas registering is posted: when this returns 0, the observer has
  // already been taken off the list.
  const int rc = callSync(
      ref_.get(), "unregisterTrackObserver", [this, observer] { return unregisterTrackObserverLLApiInternal(observer); },
      &result);
  if (rc == kNotBound) return -1;
  return rc == 0 ? result : rc;
}

int LocalAudioTrackRecorderImpl::registerTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver* observer) {
  if (observer == nullptr) return -2;
  observers_.add(observer);
  return 0;
}

int LocalAudioTrackRecorderImpl::unregisterTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver* observer) {
  if (observer == nullptr) return -2;
  observers_.remove(observer);
  return 0;
}

void LocalAudioTrackRecorderImpl::NotifyTrackStateChange(int state, int error) {
  // Only an exact repeat of state and error is dropped. State 3 with error 8 followed by state 3
  // with error 2 is reported twice.
  if (state == state_ && error == error_) {
    base::log(base::kLogInfo,
              "%s: NotifyTrackStateChange duplicate state [%d] and errorCode [%d] received, ignore it.", kLarTag,
              state, error);
    return;
  }
  // Stored before the observers are told, so an observer that asks for the state during its
  // callback gets the new one.
  state_ = state;
  error_ = error;
  base::log(base::kLogInfo, "%s: NotifyTrackStateChange state: %d, errorCode: %d", kLarTag, state, error);
  observers_.notify([state, error](rtc::ILocalAudioTrackObserver* observer) {
    observer->onTrackStateChanged(static_cast<rtc::LOCAL_AUDIO_STREAM_STATE>(state), error);
  });
}

rtc::LocalAudioTrackStats LocalAudioTrackRecorderImpl::GetStatsLLApiInternal() {
  rtc::LocalAudioTrackStats stats = LocalAudioTrackImpl::GetStatsLLApiInternal();
  stats.enabled = enabled_;
  // Both tests are needed, because earMonitorOff() leaves the mask at kIncludeNone: the mask alone
  // would also match while the monitor is off.
  stats.microphone_flag = ear_monitor_on_ && (include_audio_filters_ & kIncludeNone) != 0;
  return stats;
}

// ---- device and engine events -----------------------------------------------------------

void LocalAudioTrackRecorderImpl::onFirstFrameEncoded() {
  base::log(base::kLogInfo, "%s: onFirstFrameEncoded received, current state: %d", kLarTag, state_);
  // The first frame counts only while the track is in state 1. A late one, arriving after a stop
  // or a failure, does not move the track to state 2.
  if (state_ == 1) NotifyTrackStateChange(2, 0);
}

void LocalAudioTrackRecorderImpl::onDeviceEvent(int event_code) {
  base::log(base::kLogInfo, "%s: CallbackOnEvent eventCode: %d", kLarTag, event_code);
  switch (event_code) {
    case 2:
      NotifyTrackStateChange(3, 8);
      break;
    case 3:
    case 8:
      // Two notifications are sent so that observers see state 1 before state 2. From state 3 with
      // error 8 they get (1, 0) and then (2, 0), and the same happens if the track was already in
      // state 2.
      NotifyTrackStateChange(1, 0);
      NotifyTrackStateChange(2, 0);
      break;
    case 7:
      NotifyTrackStateChange(3, 2);
      break;
    default:
      break;
  }
}

void LocalAudioTrackRecorderImpl::onDeviceStateChanged(int device_type, int device_state, int reason) {
  base::log(base::kLogInfo, "%s: CallbackOnDeviceStateChanged deviceType: %d, deviceState: %d, reason: %d", kLarTag,
            device_type, device_state, reason);
  if (device_type == -1) return;
  const int error = errorOfReason(reason);
  // States 1 and 3 are passed on as they are, and every other value is reported as 0. For example,
  // state 3 with reason 4 is reported as state 3 with error 6.
  if (device_state == 1 || device_state == 3) {
    NotifyTrackStateChange(device_state, error);
    return;
  }
  // Only a real device state of 0 resets the processing; other values that are merely reported as
  // 0 do not.
  if (device_state == 0) {
    if (AudioState* state = defaultEngineState()) state->resetAudioProcessings();
  }
  NotifyTrackStateChange(0, error);
}

void LocalAudioTrackRecorderImpl::onCurrentDeviceChanged(int code) {
  if (code != 1) return;
  base::log(base::kLogInfo, "%s: CallbackOnDeviceStateChanged reset apm state as new device is active.", kLarTag);
  if (AudioState* state = defaultEngineState()) state->resetAudioProcessings();
}

// ---- extra delay ---------------------------------------------------------------------------

int LocalAudioTrackRecorderImpl::setExtraAudioDelay(int delay_ms, int) {
  if (!delay_filter_) return -8;
  // Zero switches the filter off and leaves the stored layers alone, so the next accepted delay
  // from a layer enables the filter again with the merged value.
  if (delay_ms == 0) {
    delay_filter_->setEnabled(false);
    return 0;
  }
  return setExtraDelayAtLayer(kApplicationDelayLayer, delay_ms);
}

void LocalAudioTrackRecorderImpl::onExtraDelayEvent(int delay_ms) {
  // The filter is tested here because setExtraDelayAtLayer() uses it without a check; its other
  // callers make the same test.
  if (delay_filter_) setExtraDelayAtLayer(kEventDelayLayer, delay_ms);
}

int LocalAudioTrackRecorderImpl::setExtraDelayAtLayer(int layer, int delay_ms) {
  // A value the filter would refuse is not stored: it would otherwise stay
  // in its layer and hide every later value of the layers below.
  if (delay_ms < 0 || delay_ms > AudioDelayFilter::kMaxDelayMs) {
    base::log(base::kLogError, "%s: unable to set extra audio delay %d ms, err: %d.", kLarTag, delay_ms, -2);
    return -2;
  }
  extra_delay_.setLayer(layer, delay_ms);
  // Configuration, events and the application each have a layer of their own. The filter gets the
  // merged value, which may differ from the delay just passed in.
  const int effective = extra_delay_.merged().value_or(0);
  const int rc = delay_filter_->setDelay(effective);
  if (rc != 0) {
    base::log(base::kLogError, "%s: unable to set extra audio delay %d ms, err: %d.", kLarTag, effective, rc);
    return rc;
  }
  delay_filter_->setEnabled(true);
  return 0;
}

// ---- local playback, ear monitor and sinks ----------------------------------------------

int LocalAudioTrackRecorderImpl::enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) {
  ZP_LAR_API("virtual int zorva::rtc::LocalAudioTrackRecorderImpl::enableLocalPlayback(bool, bool, xpal_ref_t)",
             "enable:%d, sync:%d", enable ? 1 : 0, sync ? 1 : 0);
  return postAsync(ref_.get(), "enableLocalPlayback", ares,
                   [this, enable, sync] { return enableLocalPlaybackLLApiInternal(enable, sync); });
}

int LocalAudioTrackRecorderImpl::enableEarMonitor(bool enable, int include_audio_filters, xpal_ref_t ares) {
  ZP_LAR_API("virtual int zorva::rtc::LocalAudioTrackRecorderImpl::enableEarMonitor(bool, int, xpal_ref_t)",
             "enable: %d, includeAudioFilters: %d", enable ? 1 : 0, include_audio_filters);
  return postAsync(ref_.get(), "enableEarMonitor", ares, [this, enable, include_audio_filters] {
    return enableEarMonitorLLApiInternal(enable, include_audio_filters);
  });
}

bool LocalAudioTrackRecorderImpl::addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, const rtc::AudioSinkWants& wants,
                                               xpal_ref_t ares) {
  ZP_LAR_API(
      "virtual bool zorva::rtc::LocalAudioTrackRecorderImpl::addAudioSink(zorva_refptr<IAudioSinkBase>, const "
      "AudioSinkWants&, xpal_ref_t)",
      "sink: %p, wants.samplesPerSec: %d, wants.channels:%zu", static_cast<void*>(sink.get()), wants.samplesPerSec,
      wants.channels);
  if (!sink) return false;
  // The task keeps its own reference to the sink and a copy of the wants, so the caller may let go
  // of both before it runs. The body's bool travels as 0 or -1 and is turned back by the
  // comparison.
  return postAsync(ref_.get(), "addAudioSink", ares, [this, sink, wants] {
           return addAudioSinkLLApiInternal(sink, wants) ? 0 : -1;
         }) == 0;
}

bool LocalAudioTrackRecorderImpl::removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, xpal_ref_t ares) {
  ZP_LAR_API("virtual bool zorva::rtc::LocalAudioTrackRecorderImpl::removeAudioSink(zorva_refptr<IAudioSinkBase>, "
             "xpal_ref_t)",
             "sink: %p", static_cast<void*>(sink.get()));
  if (!sink) return false;
  return postAsync(ref_.get(), "removeAudioSink", ares,
                   [this, sink] { return removeAudioSinkLLApiInternal(sink) ? 0 : -1; }) == 0;
}

int LocalAudioTrackRecorderImpl::enableLocalPlaybackLLApiInternal(bool enable, bool) {
  if (!trackEngine() || !default_state_) return -1;
  // A repeated request changes nothing, which keeps the recording user and the playout source from
  // being taken twice.
  if (enable == local_playback_on_) return 0;
  AudioState* state = defaultEngineState();
  ITrackPlaybackProcessing* playout = default_state_ ? default_state_->playbackProcessing() : nullptr;
  AudioTransportWrapper* wrapper = state ? state->transportWrapper() : nullptr;
  auto processor = uplink();
  if (enable) {
    // Has to come before the new source is made: both features use playback_source_, and assigning
    // over it would release a source that is still connected by raw pointer.
    if (ear_monitor_on_) earMonitorOff();
    playback_source_ = std::make_shared<AudioNodeMixerSource>("recorder_local_playback");
    if (processor) processor->AddOrUpdateSink(playback_source_.get(), AudioSinkWants{}, 0);
    if (playout) playout->addSource(playback_source_);
    addRecordingUser();
    // Each of the steps from the sink to the playout request has its counterpart in
    // localPlaybackOff(), so a step added here needs one there.
    if (wrapper) wrapper->retainPlayoutSource();
    default_state_->setPlayout(true, false);
    local_playback_on_ = true;
  } else {
    localPlaybackOff();
  }
  updateAudioOptions();
  return 0;
}

void LocalAudioTrackRecorderImpl::localPlaybackOff() {
  if (!local_playback_on_) return;
  AudioState* state = defaultEngineState();
  ITrackPlaybackProcessing* playout = default_state_ ? default_state_->playbackProcessing() : nullptr;
  AudioTransportWrapper* wrapper = state ? state->transportWrapper() : nullptr;
  // Playout is stopped first, then the user count is released, and last the source leaves both
  // processors and is reset. No engine check stands in the way, so this also works during
  // teardown.
  if (default_state_) default_state_->setPlayout(false, false);
  if (wrapper) wrapper->releasePlayoutSource();
  removeRecordingUser();
  if (playback_source_) {
    if (auto processor = uplink()) processor->RemoveSink(playback_source_.get(), 0);
    if (playout) playout->removeSource(playback_source_.get());
    playback_source_.reset();
  }
  local_playback_on_ = false;
}

void LocalAudioTrackRecorderImpl::switchNoiseSuppression(bool on) {
  auto chain = composite(kRecordingLocalPlaybackPosition);
  if (!chain) return;
  // The filter is looked up by name on each call and may be absent from the composite. In that
  // case a warning is logged and the setting has no effect.
  auto filter = chain->getAudioFilter(kNoiseSuppressionFilterName);
  if (!filter) {
    base::log(base::kLogWarning, "%s: getAudioFilter with NOISE_SUPPRESSION_AUDIO_FILTER_NAME failed.", kLarTag);
    return;
  }
  filter->setEnabled(on);
}

void LocalAudioTrackRecorderImpl::createEarMonitorSource() {
  AudioState* state = defaultEngineState();
  AudioTransportWrapper* wrapper = state ? state->transportWrapper() : nullptr;
  playback_source_ = std::make_shared<AudioNodeMixerSource>("ear_monitor");
  playback_source_->setSendDelayMs(10);
  // The mask chooses between two routes. Without the reuse bit the transport wrapper both supplies
  // and plays the frames; with it they come from the uplink processor and go to the default
  // state's playback processing. earMonitorOff() tests the same bit to undo the right one.
  if ((include_audio_filters_ & kIncludeReusePostProcessing) == 0) {
    if (!wrapper) return;
    wrapper->startEarMonitor();
    wrapper->AddOrUpdateSink(playback_source_.get(), AudioSinkWants{}, 1);
    wrapper->addAudioSource(playback_source_.get());
    return;
  }
  if (auto processor = uplink()) processor->AddOrUpdateSink(playback_source_.get(), AudioSinkWants{}, 1);
  if (ITrackPlaybackProcessing* playout = default_state_ ? default_state_->playbackProcessing() : nullptr) {
    playout->addSource(playback_source_);
  }
}

int LocalAudioTrackRecorderImpl::enableEarMonitorLLApiInternal(bool enable, int include_audio_filters) {
  if (!enable) return earMonitorOff();
  base::log(base::kLogInfo, "%s: includeAudioFilters:\"%d\"", kLarTag, include_audio_filters);
  if (ear_monitor_on_) {
    // The same mask again is a no-op. A different one takes the monitor down completely and builds
    // it anew, because both the route and the filters depend on it.
    if (include_audio_filters == include_audio_filters_) return 0;
    earMonitorOff();
  }
  // Stored after earMonitorOff(), which resets the mask, and before createEarMonitorSource(),
  // which reads it to choose the route.
  include_audio_filters_ = include_audio_filters;
  // Local playback gives up the shared source. It is not restored when the ear monitor is switched
  // off later.
  if (local_playback_on_) enableLocalPlaybackLLApiInternal(false, false);
  const bool none = (include_audio_filters & kIncludeNone) != 0;
  const bool builtin = (include_audio_filters & kIncludeBuiltInFilters) != 0;
  const bool ns = (include_audio_filters & kIncludeNoiseSuppression) != 0;
  const bool reuse = (include_audio_filters & kIncludeReusePostProcessing) != 0;
  if (none) {
    // NONE may be combined with the reuse bit but not with the built-in or noise suppression bits.
    // On this path no filter composite is installed.
    if (builtin || ns) {
      base::log(base::kLogError,
                "%s: NONE is not supported for setting BUILT_IN_AUDIO_FILTERS and NOISE_SUPPRESSION at the same time. "
                "include_audio_filters_: %d",
                kLarTag, include_audio_filters);
      return -2;
    }
    createEarMonitorSource();
  } else {
    // Without NONE at least one of the three bits is required, so an empty mask ends here with -2.
    // The reuse bit alone passes and switches noise suppression off below.
    if (!builtin && !ns && !reuse) {
      base::log(base::kLogError,
                "%s: Cannot disable BUILT_IN_AUDIO_FILTERS and NOISE_SUPPRESSION and "
                "EAR_MONITORING_FILTER_REUSE_POST_PROCESSING_FILTER at the same time. include_audio_filters_: %d",
                kLarTag, include_audio_filters);
      return -2;
    }
    // The filter is switched before the composite is handed to the transport, so the monitor
    // starts with the requested setting.
    switchNoiseSuppression(ns);
    AudioState* state = defaultEngineState();
    if (AudioTransportWrapper* wrapper = state ? state->transportWrapper() : nullptr) {
      wrapper->addEarMonitorFilter(zorva_refptr<IAudioFilter>(composite(kRecordingLocalPlaybackPosition).get()));
    }
    createEarMonitorSource();
  }
  if (default_state_) default_state_->setPlayout(true, false);
  ear_monitor_on_ = true;
  updateAudioOptions();
  return 0;
}

int LocalAudioTrackRecorderImpl::earMonitorOff() {
  if (!ear_monitor_on_) return 0;
  AudioState* state = defaultEngineState();
  AudioTransportWrapper* wrapper = state ? state->transportWrapper() : nullptr;
  if (default_state_) default_state_->setPlayout(false, false);
  // The composite was installed only if NONE was not set, so only then is it removed. The mask
  // still has to be the one used for enabling, which is why it is reset at the very end.
  if ((include_audio_filters_ & kIncludeNone) == 0) {
    switchNoiseSuppression(false);
    if (wrapper) wrapper->removeEarMonitorFilter(zorva_refptr<IAudioFilter>(composite(kRecordingLocalPlaybackPosition).get()));
  }
  if (playback_source_) {
    if ((include_audio_filters_ & kIncludeReusePostProcessing) != 0) {
      if (auto processor = uplink()) processor->RemoveSink(playback_source_.get(), 1);
      if (ITrackPlaybackProcessing* playout = default_state_ ? default_state_->playbackProcessing() : nullptr) {
        playout->removeSource(playback_source_.get());
      }
    } else if (wrapper) {
      // The exact reverse of createEarMonitorSource(): the source stops playing, then stops
      // receiving, and then the wrapper ends monitoring. Only after that is the source released.
      wrapper->removeAudioSource(playback_source_.get());
      wrapper->RemoveSink(playback_source_.get(), 1);
      wrapper->stopEarMonitor();
    }
    playback_source_.reset();
  }
  ear_monitor_on_ = false;
  include_audio_filters_ = kIncludeNone;
  updateAudioOptions();
  return 0;
}

bool LocalAudioTrackRecorderImpl::addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink,
                                                            const rtc::AudioSinkWants& wants) {
  if (!sink) return false;
  base::log(base::kLogInfo, "%s: Add audio sink %p", kLarTag, static_cast<void*>(sink.get()));
  // Adding a sink twice succeeds without a change: the first adapter stays, along with the wants
  // it was added with.
  if (sinks_.count(sink.get()) != 0) return true;
  auto adapter = std::make_unique<AudioSinkAdaptor>(sink);
  auto processor = uplink();
  if (processor) {
    // The processor gets a raw pointer to the adapter and sinks_ keeps the ownership. Moving the
    // unique_ptr into the map does not change the adapter's address.
    processor->AddOrUpdateSink(adapter.get(), AudioSinkWants{wants.samplesPerSec, wants.channels}, 0);
  }
  sinks_[sink.get()] = std::move(adapter);
  // All application sinks together form one recording user, claimed with the first sink. A second
  // or third sink does not raise the count.
  if (sinks_.size() == 1) {
    if (processor) processor->AddAudioFilter(zorva_refptr<IAudioFilter>(post_composite_.get()), 0);
    addRecordingUser();
    updateAudioOptions();
  }
  return true;
}

bool LocalAudioTrackRecorderImpl::removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink) {
  if (!sink) return false;
  base::log(base::kLogInfo, "%s: Remove audio sink %p", kLarTag, static_cast<void*>(sink.get()));
  auto it = sinks_.find(sink.get());
  // An unknown sink counts as already removed, so removing one twice answers true both times.
  if (it == sinks_.end()) return true;
  // Must come before the erase, which destroys the adapter the processor points to.
  if (auto processor = uplink()) processor->RemoveSink(it->second.get(), 0);
  sinks_.erase(it);
  // The last sink to leave gives back the one recording user the group held; capture goes on if
  // publishing or local playback still needs it.
  if (sinks_.empty()) {
    removeRecordingUser();
    updateAudioOptions();
  }
  return true;
}

}  // namespace zorva::audio
#undef ZP_LAR_API
