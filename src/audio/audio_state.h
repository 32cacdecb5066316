// The running audio engine's state as far as local statistics go: the
// processing module whose statistics the local audio statistics carry.
#ifndef ZP_AUDIO_AUDIO_STATE_H
#define ZP_AUDIO_AUDIO_STATE_H

#include <memory>

#include "audio/audio_processing_module.h"

namespace zorva::audio {

struct LocalAudioStats {
  AudioProcessingStats apm_stats;
};

class AudioState {
 public:
  // `apm` may be null: the statistics then stay as they are.
  explicit AudioState(std::shared_ptr<AudioProcessingModule> apm) : apm_(std::move(apm)) {}

  // Copies the processing module's statistics into `stats`.
  void getLocalAudioStats(LocalAudioStats& stats) const {
    if (apm_) stats.apm_stats = apm_->GetStatistics();
  }

  AudioProcessingModule* audioProcessing() const { return apm_.get(); }

 private:
  const std::shared_ptr<AudioProcessingModule> apm_;  // fixed after construction
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_STATE_H
