#include "audio/audio_engine.h"

namespace zorva::audio {

std::unique_ptr<AudioNetworkSource> AudioEngine::createNetworkSource(
    uint64_t /*context*/, std::weak_ptr<webrtc::Call> call) {
  return std::make_unique<AudioNetworkSource>(std::move(call));
}

}  // namespace zorva::audio
