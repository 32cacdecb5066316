#include "common_audio/wav_header.h"

#include <cstring>

#include "common_audio/audio_log.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

namespace {

constexpr uint64_t kWavMaxRiffBytes = (uint64_t{1} << 32) - 37;

void wavPut16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void wavPut32(uint8_t* p, uint32_t v) {
  wavPut16(p, v);
  wavPut16(p + 2, v >> 16);
}

}  // namespace

bool CheckWavParameters(size_t num_channels, int sample_rate, int format, size_t bytes_per_sample,
                        size_t num_samples) {
  if (num_channels == 0 || sample_rate <= 0 || bytes_per_sample == 0) return false;
  if (num_channels > 65535 || bytes_per_sample > 65535 / 8) return false;
  if (static_cast<uint64_t>(num_channels) * static_cast<uint64_t>(sample_rate) *
          bytes_per_sample >=
      (uint64_t{1} << 32)) {
    return false;
  }
  switch (format) {
    case kWavFormatPcm:
      if (bytes_per_sample != 1 && bytes_per_sample != 2) return false;
      break;
    case kWavFormatALaw:
    case kWavFormatMuLaw:
      if (bytes_per_sample != 1) return false;
      break;
    default:
      return false;
  }
  if (num_samples > kWavMaxRiffBytes / bytes_per_sample) return false;
  return num_samples % num_channels == 0;
}

void WriteWavHeader(uint8_t* buf, size_t num_channels, int sample_rate, int format,
                    size_t bytes_per_sample, size_t num_samples) {
  // A zero sample size goes on to the fatal check instead of dividing by it.
  if (bytes_per_sample != 0 && num_samples > kWavMaxRiffBytes / bytes_per_sample) {
    AudioLogLine("wav_header", 10, 142, 4)
        << "wav file samples overflow: " << static_cast<unsigned long>(num_samples);
    return;
  }
  if (!CheckWavParameters(num_channels, sample_rate, format, bytes_per_sample, num_samples)) {
    rtc::FatalLog("common_audio/wav_header", 146,
                  "CheckWavParameters(num_channels, sample_rate, format, bytes_per_sample, "
                  "num_samples)",
                  "");
  }
  const uint32_t data_size = static_cast<uint32_t>(bytes_per_sample * num_samples);
  std::memcpy(buf, "RIFF", 4);
  wavPut32(buf + 4, data_size + 36);
  std::memcpy(buf + 8, "WAVE", 4);
  std::memcpy(buf + 12, "fmt ", 4);
  wavPut32(buf + 16, 16);
  wavPut16(buf + 20, static_cast<uint32_t>(format));
  wavPut16(buf + 22, static_cast<uint32_t>(num_channels));
  wavPut32(buf + 24, static_cast<uint32_t>(sample_rate));
  wavPut32(buf + 28, static_cast<uint32_t>(num_channels * static_cast<uint32_t>(sample_rate) *
                                           bytes_per_sample));
  wavPut16(buf + 32, static_cast<uint32_t>(num_channels * bytes_per_sample));
  wavPut16(buf + 34, static_cast<uint32_t>(8 * bytes_per_sample));
  std::memcpy(buf + 36, "data", 4);
  wavPut32(buf + 40, data_size);
}

}  // namespace webrtc
