// The audio session configuration: twelve optional fields that describe how
// the platform's audio session is set up, and the one process-wide copy of
// it. The service's session calls, the device policy and the audio options
// read and write this same record.
#ifndef ZP_COMMONS_AUDIO_SESSION_CONFIG_H
#define ZP_COMMONS_AUDIO_SESSION_CONFIG_H

#include <cstdint>
#include <functional>
#include <optional>

#include "zorva/audio_session_configuration.h"

namespace zorva::commons {

// The public record itself: every field optional.
using AudioSessionConfiguration = rtc::AudioSessionConfiguration;

// A copy of the process-wide record, taken whole under its lock. Any thread.
AudioSessionConfiguration getGlobalAudioSessionConfig();
// Runs `edit` on the process-wide record under its lock, so that a
// read-modify-write (one route change, a batch of fields) is never torn.
// `edit` must not call back into these functions. Any thread.
void updateGlobalAudioSessionConfig(const std::function<void(AudioSessionConfiguration&)>& edit);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_AUDIO_SESSION_CONFIG_H
