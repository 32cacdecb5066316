// Channel layout conversions of interleaved int16 blocks; `frames` counts
// samples per channel. Functions that say so accept the same buffer as
// source and destination.
#ifndef ZP_COMMON_AUDIO_CHANNEL_REMIX_H
#define ZP_COMMON_AUDIO_CHANNEL_REMIX_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

// Same buffer allowed.
void UpmixMonoToStereo(const int16_t* src, size_t frames, int16_t* dst);
// (L + R) >> 1. Same buffer allowed.
void DownmixStereoToMono(const int16_t* src, size_t frames, int16_t* dst);
void MirrorLeftToRight(int16_t* buffer, size_t frames);
void MirrorRightToLeft(int16_t* buffer, size_t frames);
// N channels to two: even channels averaged into the left, odd ones into the
// right, rounded. Same buffer allowed.
void DownmixToStereo(const int16_t* src, size_t frames, size_t src_channels, int16_t* dst);
// N to M <= N channels by grouping channel k, k + M, k + 2M, ... Same buffer
// allowed. M of 0 or above N writes nothing.
void DownmixInterleaved(const int16_t* src, size_t src_channels, size_t frames,
                        size_t dst_channels, int16_t* dst);
// The voice engine's downmix: stereo to mono weighs the right channel twice.
void DownmixChannels(const int16_t* src, size_t src_channels, size_t frames, size_t dst_channels,
                     int16_t* dst);
// Output channel i takes input channel i mod N. Same buffer allowed.
void UpmixChannels(const int16_t* src, size_t src_channels, size_t frames, size_t dst_channels,
                   int16_t* dst);

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_CHANNEL_REMIX_H
