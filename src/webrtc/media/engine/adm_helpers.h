// The start-up sequence that prepares the audio device module for playout
// and recording.
#ifndef ZP_WEBRTC_MEDIA_ENGINE_ADM_HELPERS_H
#define ZP_WEBRTC_MEDIA_ENGINE_ADM_HELPERS_H

#include "webrtc/modules/audio_device/audio_device.h"

namespace webrtc {

// Initialises `adm`, selects the default playout and recording devices and
// sets each side to stereo when the device offers it. True when the module
// initialised and both devices could be selected; false (after an error
// line) otherwise, and at once when the module is null, does not initialise
// or its playout device cannot be selected. The other failures are logged
// and skipped.
bool initAudioDeviceModule(AudioDeviceModule* adm);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MEDIA_ENGINE_ADM_HELPERS_H
