// The 44-byte header of a PCM, A-law or mu-law WAV file.
#ifndef ZP_COMMON_AUDIO_WAV_HEADER_H
#define ZP_COMMON_AUDIO_WAV_HEADER_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

inline constexpr size_t kWavHeaderSize = 44;

enum WavFormat { kWavFormatPcm = 1, kWavFormatALaw = 6, kWavFormatMuLaw = 7 };

// Whether a header can describe these parameters. `num_samples` counts the
// samples of all channels.
bool CheckWavParameters(size_t num_channels, int sample_rate, int format, size_t bytes_per_sample,
                        size_t num_samples);

// | off | size | field                                      |
// |-----|------|--------------------------------------------|
// |   0 |    4 | "RIFF"                                     |
// |   4 |    4 | data size + 36                             |
// |   8 |    4 | "WAVE"                                     |
// |  12 |    4 | "fmt "                                     |
// |  16 |    4 | 16                                         |
// |  20 |    2 | format                                     |
// |  22 |    2 | channels                                   |
// |  24 |    4 | sample rate                                |
// |  28 |    4 | byte rate = channels x rate x bytes/sample |
// |  32 |    2 | block align = channels x bytes/sample      |
// |  34 |    2 | bits per sample                            |
// |  36 |    4 | "data"                                     |
// |  40 |    4 | data size = bytes/sample x samples         |
// All little-endian. A sample count whose size does not fit 32 bits is
// logged and nothing is written; any other invalid parameter is a fatal
// check, so writers test CheckWavParameters first.
void WriteWavHeader(uint8_t* buf, size_t num_channels, int sample_rate, int format,
                    size_t bytes_per_sample, size_t num_samples);

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_WAV_HEADER_H
