// Channel-layout and rate conversion of one 10 ms block through a
// PushResampler that the caller keeps per stream (it holds filter history).
#ifndef ZP_WEBRTC_AUDIO_REMIX_RESAMPLE_H
#define ZP_WEBRTC_AUDIO_REMIX_RESAMPLE_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

class AudioFrame;
class PushResampler;

// Converts `src` into `dst`'s channel count and rate, then copies the RTP
// timestamp, elapsed time and NTP time.
void RemixAndResample(const AudioFrame& src, PushResampler* resampler, AudioFrame* dst,
                      const char* context);

// Converts interleaved `src` into `dst`'s channel count and rate; returns the
// samples per channel written. A layout or rate pair the resampler refuses
// leaves `dst` muted with 0 samples per channel and returns 0.
size_t RemixAndResample(const int16_t* src, size_t samples_per_channel, size_t num_channels,
                        int sample_rate_hz, PushResampler* resampler, AudioFrame* dst,
                        const char* context);

// Buffer to buffer; `dst` holds dst_samples_per_channel x dst_channels
// samples. Nothing happens when a pointer is missing or the block does not
// fit the buffers; a refused conversion leaves `dst` silent.
void RemixAndResample(const int16_t* src, size_t src_samples_per_channel, size_t src_channels,
                      int src_sample_rate_hz, PushResampler* resampler, int16_t* dst,
                      size_t dst_samples_per_channel, size_t dst_channels,
                      int dst_sample_rate_hz, const char* context);

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_REMIX_RESAMPLE_H
