// What the local audio tracks need of the running audio engine, kept to a
// few operations so that the engine's audio states and the media engine
// manager can sit behind it: the audio state a track publishes into, the
// playback processing that plays local audio, and the engine that answers
// for the default audio state.
//
// Threading: the tracks call these on the main queue; implementations guard
// their own state against the audio threads.
#ifndef ZP_AUDIO_TRACKS_LOCAL_TRACK_ENGINE_H
#define ZP_AUDIO_TRACKS_LOCAL_TRACK_ENGINE_H

#include <memory>

#include "zorva/zorva_audio_filter.h"
#include "zorva/zorva_refptr.h"

namespace zorva::base {
class EventBus;
}  // namespace zorva::base

namespace zorva::audio {

class AudioNodeMixerSource;
class AudioOptionsManager;
class AudioProcessingModule;
class AudioState;

// The mixer that plays the default audio state's extra sources.
class ITrackPlaybackProcessing {
 public:
  virtual ~ITrackPlaybackProcessing() = default;
  // The processing keeps `source` alive until it is removed. False when
  // refused.
  virtual bool addSource(const std::shared_ptr<AudioNodeMixerSource>& source) = 0;
  virtual void removeSource(AudioNodeMixerSource* source) = 0;
  virtual int sourceCount() = 0;
  // The filter of that name at `position`, or empty.
  virtual zorva_refptr<rtc::IAudioFilter> getAudioFilter(const char* name, int position) = 0;
  virtual bool addAudioFilter(const zorva_refptr<rtc::IAudioFilter>& filter, int position) = 0;
};

class ITrackAudioState {
 public:
  virtual ~ITrackAudioState() = default;
  // Adds a source to the uplink mixer, which keeps it alive until removed.
  // False when refused.
  virtual bool addAudioSource(const std::shared_ptr<AudioNodeMixerSource>& source) = 0;
  virtual void removeAudioSource(AudioNodeMixerSource* source) = 0;
  virtual void setPlayout(bool on, bool reserved) = 0;
  // May be null.
  virtual ITrackPlaybackProcessing* playbackProcessing() = 0;
  virtual AudioProcessingModule* audioProcessing() = 0;
  // The engine's audio state behind this one, borrowed for as long as this
  // object lives; null for a state that has none.
  virtual AudioState* engineState() { return nullptr; }
};

class ITrackEngine {
 public:
  virtual ~ITrackEngine() = default;
  // May be empty.
  virtual std::shared_ptr<ITrackAudioState> defaultAudioState() = 0;
  virtual bool hasDeviceModule() = 0;
  // The engine's options manager for its default state; may be empty.
  virtual std::shared_ptr<AudioOptionsManager> audioOptionsManager() { return nullptr; }
  // Where engine-wide events are posted, borrowed while the engine is
  // installed; may be null.
  virtual base::EventBus* eventBus() { return nullptr; }
};

// The engine the tracks use; empty until the engine manager installs one
// (tracks then report "invalid engine_manager."). Any thread.
void setTrackEngine(std::shared_ptr<ITrackEngine> engine);
std::shared_ptr<ITrackEngine> trackEngine();
// Installs `engine` only when none is installed (an engine installed by
// someone else, an embedder or a test, stays); true when installed.
bool installTrackEngine(std::shared_ptr<ITrackEngine> engine);
// Removes the installed engine when it is `engine`; any other stays.
void removeTrackEngine(const ITrackEngine* engine);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_TRACK_ENGINE_H
