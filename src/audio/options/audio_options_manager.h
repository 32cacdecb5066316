// AudioOptionsManager: the single owner of the engine's audio options.
// Every contributor writes its own layer of the live store (0 defaults, 1
// the scenario profile, 50 the application, 90 configuration keys and device
// policy); the effective options are the fold of all layers. After every
// setAudioOptions the strategy of the current audio scenario re-applies its
// profile, and on success the whole live store is copied as the applied
// snapshot.
//
// Threading: any thread. Store reads and setLayer take only the store's
// lock; setAudioOptions runs its store write, the strategy and the snapshot
// under one manager-wide lock, so two calls never interleave and the
// snapshot is always a state the live store really had.
#ifndef ZP_AUDIO_OPTIONS_AUDIO_OPTIONS_MANAGER_H
#define ZP_AUDIO_OPTIONS_AUDIO_OPTIONS_MANAGER_H

#include <cstdint>
#include <mutex>

#include "audio/options/audio_options.h"
#include "audio/options/layered_option_store.h"

namespace zorva::audio {

// The strategy name of an audio scenario number; null for a number without
// one (such scenarios run the "default" strategy).
const char* audioScenarioStrategyName(uint32_t scenario);

class AudioOptionsManager {
 public:
  // Layer 0 holds the defaults; when the process-wide audio session
  // configuration has an audio route, layer 50 starts with audio_routing.
  AudioOptionsManager();
  virtual ~AudioOptionsManager();
  AudioOptionsManager(const AudioOptionsManager&) = delete;
  AudioOptionsManager& operator=(const AudioOptionsManager&) = delete;

  // The merged options of the last successful application (the defaults
  // before any).
  AudioOptions getAppliedOptions() const;
  // The live merged options.
  AudioOptions getAudioOptions() const;
  // Merges into one live layer without applying anything. False for a layer
  // outside 0..254.
  bool setLayer(int32_t layer, const AudioOptions& options);
  // Stores `options` (with adm_aux_flag_d cleared: that flag is the engine's
  // own) into `layer`, then lets the current scenario's strategy apply its
  // profile. False when the layer is refused (logged), when no strategy is
  // registered for the scenario (logged; the options stay stored) or when the
  // strategy fails; the applied snapshot changes only on success.
  bool setAudioOptions(const AudioOptions& options, int32_t layer);
  // Writes the live merged options into `out`; false for null.
  bool copyAudioOptions(AudioOptions* out) const;

  // A copy of one live layer (see LayeredOptionStore::getLayer).
  AudioOptions getLayer(int32_t layer);

 private:
  bool applyScenarioLocked();

  std::mutex applyMu_;  // serialises setAudioOptions: store, strategy, snapshot
  void* target_ = nullptr;  // passed through to the strategies; fixed
  LayeredOptionStore<AudioOptions> store_;
  LayeredOptionStore<AudioOptions> applied_;  // written under applyMu_
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_OPTIONS_AUDIO_OPTIONS_MANAGER_H
