// How the platform's audio session is set up, as the service's session calls
// (IZorvaService::setAudioSessionConfiguration and its getter) take and give
// it: twelve optional fields, each present or not. An absent field expresses
// no opinion; setting a configuration merges its present fields over the
// current one.
//
// Plain values: no thread affinity.
#ifndef ZORVA_AUDIO_SESSION_CONFIGURATION_H
#define ZORVA_AUDIO_SESSION_CONFIGURATION_H

#include <cstdint>
#include <optional>

namespace zorva::rtc {

struct AudioSessionConfiguration {
  // The slot of `ints` that holds the current audio route.
  static constexpr int kAudioRouteSlot = 0;

  // The session's switches, in the engine's order.
  std::optional<bool> flags[8];
  // Its two real-valued settings.
  std::optional<double> reals[2];
  // Its two integer settings; ints[kAudioRouteSlot] is the audio route.
  std::optional<int32_t> ints[2];

  const std::optional<int32_t>& audioRoute() const { return ints[kAudioRouteSlot]; }
  std::optional<int32_t>& audioRoute() { return ints[kAudioRouteSlot]; }

  // Field by field; defined in the library.
  __attribute__((visibility("default"))) bool operator==(const AudioSessionConfiguration& other) const;
};

}  // namespace zorva::rtc

#endif  // ZORVA_AUDIO_SESSION_CONFIGURATION_H
