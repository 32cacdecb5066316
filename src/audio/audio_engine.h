// The audio engine's factory operations used on the receive side.
#ifndef ZP_AUDIO_AUDIO_ENGINE_H
#define ZP_AUDIO_AUDIO_ENGINE_H

#include <cstdint>
#include <memory>

#include "audio/audio_network_source.h"

namespace webrtc {
class Call;
}  // namespace webrtc

namespace zorva::audio {

class AudioEngine {
 public:
  // A new network source delivering into `call`; never fails. `context` is
  // the caller's value and is not kept.
  static std::unique_ptr<AudioNetworkSource> createNetworkSource(uint64_t context,
                                                                 std::weak_ptr<webrtc::Call> call);
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_ENGINE_H
