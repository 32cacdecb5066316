// Voice activity detection on 10, 20 or 30 ms of 16-bit mono audio at 8,
// 16, 32 or 48 kHz. Decisions are made in fixed point on an 8 kHz version of
// the frame: six sub-band log energies scored against two-Gaussian noise and
// speech models per band, a hangover, and model adaptation. An instance
// serves one stream on one thread at a time.
#ifndef ZP_COMMON_AUDIO_VAD_WEBRTC_VAD_H
#define ZP_COMMON_AUDIO_VAD_WEBRTC_VAD_H

#include <cstddef>
#include <cstdint>

struct VadInst;

// A new instance, not yet initialised; owned by the caller until
// WebRtcVad_Free. Never null.
VadInst* WebRtcVad_Create();
// Frees the instance and its resampler; null does nothing.
void WebRtcVad_Free(VadInst* handle);
// Resets the models and thresholds to mode 0, keeping the resampler.
// -1 for a null instance, else 0.
int WebRtcVad_Init(VadInst* handle);
// -1 for a null or uninitialised instance or a mode outside 0..3, else 0.
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 speech, 0 no speech, -1 for a null instance or frame, an uninitialised
// instance, a rate other than 8000/16000/32000/48000 or a length other than
// 10, 20 or 30 ms at that rate. An error leaves the instance unchanged.
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);

#endif  // ZP_COMMON_AUDIO_VAD_WEBRTC_VAD_H
