// The microphone track: publishes the capture path of the engine's default
// audio state, switches recording through its device module, relays the
// processed microphone signal to a second audio state, keeps its local
// stream state with error codes, delays what it sends by a layered extra
// delay, and offers local playback, an ear monitor and application sinks.
//
// The engine is reached through the tracks' engine seam (taken once, at
// construction); without an engine, or over a state that is not the
// engine's, the engine-side operations answer as the engine would without a
// device: -1 or nothing.
//
// Threading: public operations on any thread; every body, attach, detach
// and the device and event-bus callbacks on the main queue. The device
// event handler and the delay subscriber are called from the device event
// manager and the event bus; each holds a mutex and a back pointer that
// teardown clears before the track goes.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_RECORDER_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_RECORDER_IMPL_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "audio/device/audio_device_event_manager.h"
#include "audio/options/layered_option_store.h"
#include "audio/tracks/local_audio_track_impl.h"
#include "base/event_bus.h"
#include "base/safe_observer_set.h"

namespace zorva::audio {

class AudioDelayFilter;
class AudioNodeMixerSource;
class AudioSinkAdaptor;
class AudioState;
class LocalAudioTrackRecorderImpl;
class UplinkAudioFrameProcessor;

// The extra send delay (ms) the engine asks the microphone track for.
struct ExtraAudioDelayEvent {
  static constexpr int kEventKind = 14;
  static constexpr char kEventName[] = "zorva::utils::ExtraAudioDelayEvent";
  int32_t value = 0;
};

// The ear monitor's filter chain: a composite with extension filters that
// creates its extension filters again each time it is enabled (names it
// holds already are refused), so that filters registered since take part.
class RecordingLocalPlaybackFilterComposite final : public AudioFilterCompositeWithExtension {
 public:
  RecordingLocalPlaybackFilterComposite(std::string name, std::set<int> types);

  void setEnabled(bool enable) override;
  // False (logged) for a null filter.
  bool addAudioFilter(const zorva_refptr<IAudioFilter>& filter) override;
  // Null (logged) for a null name.
  zorva_refptr<IAudioFilter> getAudioFilter(const char* name) override;
  bool addExtensionAudioFilter(const zorva_refptr<IAudioFilter>& filter) override;

 private:
  ~RecordingLocalPlaybackFilterComposite() override;
  const std::set<int> types_;
};

// Device and engine events for one recorder track.
class RecorderDeviceEventHandler final : public AudioDeviceEventHandler {
 public:
  explicit RecorderDeviceEventHandler(LocalAudioTrackRecorderImpl* track);
  ~RecorderDeviceEventHandler() override;

  // Stops every later callback from reaching the track. Main queue.
  void clearTrack();
  // Posts the first-frame report to the main queue under this handler's
  // reference. Any thread.
  void postFirstFrameEncoded(const std::shared_ptr<RecorderDeviceEventHandler>& self);

  // ---- AudioDeviceEventHandler
  void CallbackOnError(int) override {}
  void CallbackOnWarning(int) override {}
  void CallbackOnEvent(int event_code) override;
  void CallbackOnDeviceStateChanged(int device_type, int device_state, int reason) override;
  void CallbackOnDeviceStateChanged(const char*, const char*, int, int) override {}
  using AudioDeviceEventHandler::CallbackOnDeviceStateChanged;
  void CallbackOnCurrentDeviceStateChanged(int code) override;
  using AudioDeviceEventHandler::CallbackOnCurrentDeviceStateChanged;
  void CallbackOnRoutingChanged(int) override {}
  using AudioDeviceEventHandler::CallbackOnRoutingChanged;
  void CallbackOnDeviceVolumeChanged(int, int, bool) override {}

 private:
  std::mutex mu_;
  LocalAudioTrackRecorderImpl* track_;  // guarded by mu_; null after clearTrack
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

// Takes the event bus's extra delay for one recorder track.
class ExtraDelayEventSubscriber final : public base::EventBusHandler<ExtraAudioDelayEvent> {
 public:
  explicit ExtraDelayEventSubscriber(LocalAudioTrackRecorderImpl* track) : track_(track) {}
  void clearTrack();
  // Only values above 0 reach the track.
  void onEvent(const ExtraAudioDelayEvent& event) override;

 private:
  std::mutex mu_;
  LocalAudioTrackRecorderImpl* track_;  // guarded by mu_
};

class LocalAudioTrackRecorderImpl : public LocalAudioTrackImpl {
 public:
  static constexpr char kTag[] = "[LAR]";
  // The ear monitor's include-filter bits.
  static constexpr int kIncludeNone = 0x0001;
  static constexpr int kIncludeBuiltInFilters = 0x0002;
  static constexpr int kIncludeNoiseSuppression = 0x0004;
  static constexpr int kIncludeReusePostProcessing = 0x8000;
  // Composite position of the ear monitor's filter chain.
  static constexpr int kRecordingLocalPlaybackPosition = 0;
  static constexpr char kNoiseSuppressionFilterName[] = "noise_suppression_local_playback";
  // Extra-delay layers: event bus, application, configuration.
  static constexpr int kEventDelayLayer = 0;
  static constexpr int kApplicationDelayLayer = 50;
  static constexpr int kConfigDelayLayer = 90;

  LocalAudioTrackRecorderImpl();
  // Blocks until the teardown has run on the main queue.
  ~LocalAudioTrackRecorderImpl() override;

  // IAudioTrack
  int adjustPlayoutVolume(int volume, xpal_ref_t ares) override;
  int getPlayoutVolume(int* volume) override;
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, const rtc::AudioSinkWants& wants,
                    xpal_ref_t ares) override;
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, xpal_ref_t ares) override;

  // ILocalAudioTrack
  rtc::LOCAL_AUDIO_STREAM_STATE getState() override;
  int adjustPublishVolume(int volume, xpal_ref_t ares) override;
  int getPublishVolume(int* volume) override;
  int enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) override;
  int enableEarMonitor(bool enable, int include_audio_filters, xpal_ref_t ares) override;
  int registerTrackObserver(rtc::ILocalAudioTrackObserver* observer, xpal_ref_t ares) override;
  int unregisterTrackObserver(rtc::ILocalAudioTrackObserver* observer) override;

  // ILocalAudioTrackEx. attach to the engine's default state publishes the
  // microphone; to any other state it relays the processed signal there.
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  // Leaves the default state only when the detach option asks for it, on the
  // detach that undoes the last attach; always drops the relay.
  void detach(rtc::DetachReason reason) override;
  // 0; -8 without a delay filter; the filter's error for a value it refuses.
  // 0 switches the delay off and keeps the stored layers.
  int setExtraAudioDelay(int delay_ms, int reserved) override;
  int setDetachOption(const rtc::DetachOption& option) override;

  // Bodies, on the main queue.
  using LocalAudioTrackImpl::enableEarMonitorLLApiInternal;
  int enableEarMonitorLLApiInternal(bool enable, int include_audio_filters);
  rtc::LocalAudioTrackStats GetStatsLLApiInternal() override;
  // 0, or the device module's failure (-1 without one); the enabled flag is
  // then left as it was.
  int setEnabledLLApiInternal(bool enable) override;
  int adjustPlayoutVolumeLLApiInternal(int volume) override;
  int getPlayoutVolumeLLApiInternal(int* volume) override;
  int adjustPublishVolumeLLApiInternal(int volume) override;
  int getPublishVolumeLLApiInternal(int* volume) override;
  int enableLocalPlaybackLLApiInternal(bool enable, bool sync) override;
  bool addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink,
                                 const rtc::AudioSinkWants& wants) override;
  bool removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink) override;
  rtc::LOCAL_AUDIO_STREAM_STATE getStateLLApiInternal() override;
  int registerTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver* observer) override;
  int unregisterTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver* observer) override;

  // A repeated (state, error) pair is dropped. Main queue.
  void NotifyTrackStateChange(int state, int error);
  // From the device event handler and the subscriber, on the main queue.
  void onFirstFrameEncoded();
  void onDeviceEvent(int event_code);
  void onDeviceStateChanged(int device_type, int device_state, int reason);
  void onCurrentDeviceChanged(int code);
  void onExtraDelayEvent(int delay_ms);

  int recordingUsersForTest() const { return recording_users_; }
  AudioNodeMixerSource* relaySourceForTest() const { return relay_source_.get(); }
  const std::string& relaySourceNameForTest() const { return relay_name_; }
  AudioNodeMixerSource* playbackSourceForTest() const { return playback_source_.get(); }
  bool localPlaybackOnForTest() const { return local_playback_on_; }
  bool earMonitorOnForTest() const { return ear_monitor_on_; }
  int includeAudioFiltersForTest() const { return include_audio_filters_; }
  size_t sinkCountForTest() const { return sinks_.size(); }
  AudioDelayFilter* delayFilterForTest() const;
  std::optional<int32_t> extraDelayForTest() { return extra_delay_.merged(); }
  const std::shared_ptr<RecorderDeviceEventHandler>& deviceHandlerForTest() const { return device_handler_; }

 private:
  AudioState* defaultEngineState() const;
  std::shared_ptr<UplinkAudioFrameProcessor> uplink() const;
  bool isDefaultState(const std::shared_ptr<ITrackAudioState>& state) const;
  int attachSource(std::shared_ptr<AudioNodeBase> node, uint32_t source_id);
  int attachRelaySource(uint32_t source_id);
  void detachBody(rtc::DetachReason reason);
  void detachRelay(rtc::DetachReason reason);
  void addRecordingUser();
  void removeRecordingUser();
  int startRecording();
  int stopRecording();
  int setRecordingSwitch(bool on);
  void updateAudioOptions();
  int setExtraDelayAtLayer(int layer, int delay_ms);
  int earMonitorOff();
  void localPlaybackOff();
  void createEarMonitorSource();
  void switchNoiseSuppression(bool on);
  void teardown();

  // Fixed after construction.
  std::shared_ptr<ITrackEngine> engine_;
  std::shared_ptr<ITrackAudioState> default_state_;
  zorva_refptr<AudioFilterCompositeBase> post_composite_;
  zorva_refptr<AudioDelayFilter> delay_filter_;  // null when it could not be added
  std::shared_ptr<RecorderDeviceEventHandler> device_handler_;
  std::shared_ptr<ExtraDelayEventSubscriber> delay_subscriber_;
  std::shared_ptr<AudioDeviceEventManager> event_manager_;  // where device_handler_ is registered

  // Main queue only.
  std::shared_ptr<ITrackAudioState> attached_state_;
  rtc::SafeObserverSet<rtc::ILocalAudioTrackObserver> observers_;
  int state_ = 0;
  int error_ = 0;
  LayeredOptionStore<std::optional<int32_t>> extra_delay_;
  std::shared_ptr<AudioNodeMixerSource> playback_source_;
  std::shared_ptr<AudioNodeMixerSource> relay_source_;
  std::string relay_name_;  // the relay source's name, kept for tests
  std::map<rtc::IAudioSinkBase*, std::unique_ptr<AudioSinkAdaptor>> sinks_;
  bool local_playback_on_ = false;
  bool ear_monitor_on_ = false;
  int include_audio_filters_ = kIncludeNone;
  float playout_gain_ = 1.0f;
  int recording_users_ = 0;
  int attach_count_ = 0;
  bool detach_option_set_ = false;
  bool detach_default_state_ = false;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_RECORDER_IMPL_H
