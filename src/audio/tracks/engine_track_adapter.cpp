/*
 * Presents an audio state to the local tracks as an uplink mixer, a downlink playback side and a
 * counted playout switch. EngineTrackAudioState wraps the state and owns an EnginePlayback for its
 * downlink, and EngineTrackEngine builds one such face and returns it on each request. The
 * processors are given raw source pointers while a map beside them holds the shared owners, so
 * adding, removing and destruction must keep the two in step. The factories at the end turn away a
 * null state, which the constructors rely on.
 */
#include "audio/tracks/engine_track_adapter.h"

#include <map>
#include <mutex>
#include <utility>

#include "audio/audio_state.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/track_audio_transport.h"
#include "base/log/log.h"

namespace zorva::audio {
namespace {

constexpr char kTag[] = "[TrackEngine]";

using HeldSources = std::map<AudioNodeMixerSource*, std::shared_ptr<AudioNodeMixerSource>>;

// The map is keyed by the raw pointer because removal is asked for by raw pointer, and it owns the
// source for as long as the processor borrows it.
class EnginePlayback final : public ITrackPlaybackProcessing {
 public:
  explicit EnginePlayback(std::shared_ptr<DownlinkAudioFrameProcessor> downlink)
      : downlink_(std::move(downlink)) {}
  // Sources leave the processor while held_ still owns them; the members are destroyed only after
  // this body.
  ~EnginePlayback() override {
    for (auto& [raw, held] : held_) downlink_->removeAudioSource(raw);
  }

  // ---- ITrackPlaybackProcessing
  bool addSource(const std::shared_ptr<AudioNodeMixerSource>& source) override {
    if (!source) return false;
    std::lock_guard<std::mutex> guard(mu_);
    // A repeated add succeeds without being counted, so one removal takes the source out however
    // often it was added.
    if (held_.count(source.get()) != 0) return true;
    // Recorded only after the processor accepts it, so held_ never lists a refused source.
    if (!downlink_->addAudioSource(source.get())) return false;
    held_[source.get()] = source;
    return true;
  }
  void removeSource(AudioNodeMixerSource* source) override {
    // Declared ahead of the guard because locals are destroyed in reverse order: the mutex is
    // unlocked before a last reference can run the source's destructor.
    std::shared_ptr<AudioNodeMixerSource> gone;  // released outside the lock
    std::lock_guard<std::mutex> guard(mu_);
    auto it = held_.find(source);
    if (it == held_.end()) return;
    downlink_->removeAudioSource(source);
    gone = std::move(it->second);
    held_.erase(it);
  }
  // The processor's own count, not the size of held_.
  int sourceCount() override { return downlink_->GetSourceCount(); }
  zorva_refptr<rtc::IAudioFilter> getAudioFilter(const char* name, int position) override {
    if (name == nullptr) return nullptr;
    return downlink_->GetAudioFilter(name, position);
  }
  bool addAudioFilter(const zorva_refptr<rtc::IAudioFilter>& filter, int position) override {
    if (!filter) return false;
    return downlink_->AddAudioFilter(filter, position) == 0;
  }

 private:
  const std::shared_ptr<DownlinkAudioFrameProcessor> downlink_;
  std::mutex mu_;
  HeldSources held_;  // guarded by mu_
};

// The tracks that bypass the uplink mixer reach the state's audio transport
// through it.
class EngineTrackAudioState final : public ITrackAudioState, public ITrackAudioTransportSource {
 public:
  // Without a downlink processor playback_ stays null, and playbackProcessing() then returns null,
  // which callers must expect.
  explicit EngineTrackAudioState(std::shared_ptr<AudioState> state) : state_(std::move(state)) {
    if (auto downlink = state_->downlinkProcessor()) playback_ = std::make_unique<EnginePlayback>(std::move(downlink));
  }
  ~EngineTrackAudioState() override {
    // The playback side goes first and takes its sources out of the downlink; then the uplink is
    // emptied, and playout is switched off if some track still had it on.
    playback_.reset();
    for (auto& [raw, held] : held_) state_->removeAudioSource(raw);
    if (playout_users_ > 0) state_->SetPlayout(false);
  }

  // ---- ITrackAudioState
  bool addAudioSource(const std::shared_ptr<AudioNodeMixerSource>& source) override {
    if (!source) return false;
    std::lock_guard<std::mutex> guard(mu_);
    if (held_.count(source.get()) != 0) return true;
    if (!state_->addAudioSource(source.get())) return false;
    held_[source.get()] = source;
    return true;
  }
  void removeAudioSource(AudioNodeMixerSource* source) override {
    std::shared_ptr<AudioNodeMixerSource> gone;  // released outside the lock
    std::lock_guard<std::mutex> guard(mu_);
    auto it = held_.find(source);
    if (it == held_.end()) return;
    // The processor gives up its borrowed pointer before the owner is moved out of the map.
    state_->removeAudioSource(source);
    gone = std::move(it->second);
    held_.erase(it);
  }
  // Playout is shared with the remote audio: it goes off only when the last
  // track that asked for it lets it go.
  void setPlayout(bool on, bool) override {
    // Held across the switch as well as the count, so that two callers cannot apply their switches
    // in the wrong order.
    std::lock_guard<std::mutex> guard(mu_);
    if (on) {
      // Two requests on and two off take the count through 1, 2, 1, 0: playout is switched on at
      // the first and off at the last.
      if (playout_users_++ == 0) state_->SetPlayout(true);
      return;
    }
    // An off without a matching on is ignored, so the count never drops below zero.
    if (playout_users_ == 0) return;
    if (--playout_users_ == 0) state_->SetPlayout(false);
  }
  ITrackPlaybackProcessing* playbackProcessing() override { return playback_.get(); }
  AudioProcessingModule* audioProcessing() override { return state_->audioProcessing(); }
  AudioState* engineState() override { return state_.get(); }

  // ---- ITrackAudioTransportSource
  // The transport belongs to the engine's state; the handle keeps that state
  // alive for as long as a track holds it. Empty while the state has no
  // transport.
  std::shared_ptr<ITrackAudioTransport> trackAudioTransport() override {
    webrtc::AudioTransportImpl* transport = state_->audio_transport();
    if (transport == nullptr) return nullptr;
    // The state is declared before the adapter and so destroyed after it, which keeps the
    // transport's owner alive until the adapter is gone.
    struct Bound {
      std::shared_ptr<AudioState> state;
      AudioTransportTrackAdapter adapter;
    };
    auto bound = std::make_shared<Bound>(Bound{state_, AudioTransportTrackAdapter(transport)});
    // The aliasing constructor yields a pointer to the adapter that shares ownership of the whole
    // Bound. Each call makes a new adapter over the same transport.
    return std::shared_ptr<ITrackAudioTransport>(bound, &bound->adapter);
  }

 private:
  const std::shared_ptr<AudioState> state_;
  std::unique_ptr<EnginePlayback> playback_;
  std::mutex mu_;
  HeldSources held_;       // guarded by mu_
  int playout_users_ = 0;  // guarded by mu_
};

class EngineTrackEngine final : public ITrackEngine {
 public:
  // Members are initialised in the order they are declared, so device_module_ reads defaultState
  // before default_ moves it away; default_ has to stay declared after it.
  explicit EngineTrackEngine(EngineTrackParts parts)
      : device_module_(parts.defaultState->audio_device_module() != nullptr),
        options_(std::move(parts.options)),
        events_(parts.events),
        default_(makeEngineTrackAudioState(std::move(parts.defaultState))) {}

  // ---- ITrackEngine
  std::shared_ptr<ITrackAudioState> defaultAudioState() override { return default_; }
  // Answers from what was found at construction; a device module that appears later is not
  // noticed.
  bool hasDeviceModule() override { return device_module_; }
  std::shared_ptr<AudioOptionsManager> audioOptionsManager() override { return options_; }
  base::EventBus* eventBus() override { return events_; }

 private:
  const bool device_module_;
  const std::shared_ptr<AudioOptionsManager> options_;
  base::EventBus* const events_;
  const std::shared_ptr<ITrackAudioState> default_;
};

}  // namespace

std::shared_ptr<ITrackAudioState> makeEngineTrackAudioState(std::shared_ptr<AudioState> state) {
  if (!state) return nullptr;
  return std::make_shared<EngineTrackAudioState>(std::move(state));
}

std::shared_ptr<ITrackEngine> makeEngineTrackEngine(EngineTrackParts parts) {
  // Has to come before construction, since the constructor dereferences the state at once.
  if (!parts.defaultState) {
    base::log(base::kLogWarning, "%s: no audio state for the tracks", kTag);
    return nullptr;
  }
  return std::make_shared<EngineTrackEngine>(std::move(parts));
}

}  // namespace zorva::audio
