// The running audio engine behind the local tracks' engine seam: an audio
// state's uplink mixer (the sources a track publishes), its downlink
// processing (the sources a track plays locally) and its playout switch.
//
// The frame processors only borrow the sources they mix; the adapter keeps
// each added source alive until it is removed or the adapter goes, and
// takes every source it still holds out of the processors when it goes.
//
// Threading: operations arrive on the main queue; one mutex guards the held
// sources and the playout count. The processors lock themselves against the
// audio threads.
#ifndef ZP_AUDIO_TRACKS_ENGINE_TRACK_ADAPTER_H
#define ZP_AUDIO_TRACKS_ENGINE_TRACK_ADAPTER_H

#include <memory>

#include "audio/tracks/local_track_engine.h"

namespace zorva::audio {

class AudioState;

// A track-side face of `state`, which the result keeps alive. Null for a
// null state.
std::shared_ptr<ITrackAudioState> makeEngineTrackAudioState(std::shared_ptr<AudioState> state);

// What the running engine lends the tracks.
struct EngineTrackParts {
  std::shared_ptr<AudioState> defaultState;
  std::shared_ptr<AudioOptionsManager> options;  // may be empty
  base::EventBus* events = nullptr;              // may be null; outlives the engine seam
};

// The engine seam over the engine's default audio state; every call of
// defaultAudioState() returns the same face, so that what one track adds
// another sees. Null without a default state.
std::shared_ptr<ITrackEngine> makeEngineTrackEngine(EngineTrackParts parts);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_ENGINE_TRACK_ADAPTER_H
