/*
 * Converts one interleaved int16 block in a fixed order: check the arguments, downmix if the
 * destination has fewer channels, resample at the smaller channel count, then upmix inside the
 * destination buffer. The resampler is set up through InitializeIfNeeded on each call, so one
 * object passes through every step and belongs to the caller. The three mono entry points share
 * one helper that fixes the output at 80 samples and 8000 Hz.
 */
#include "common_audio/resampler/simple_resampler.h"

#include <algorithm>
#include <vector>

#include "common_audio/audio_log.h"
#include "common_audio/channel_remix.h"

namespace webrtc {

namespace {
constexpr const char kSimpleResamplerFile[] = "simple_resampler";
constexpr size_t kSimpleResamplerFileLength = sizeof(kSimpleResamplerFile) - 1;
constexpr size_t kSimpleResamplerStackSamples = 8 * 480;
}  // namespace

int SimpleResampler::ProcessResample(const int16_t* src, size_t src_samples, size_t src_channels,
                                     size_t src_rate_hz, int16_t* dst, size_t dst_samples,
                                     size_t dst_channels, size_t dst_rate_hz,
                                     PushResampler* resampler, const std::string& module) {
  if (resampler == nullptr) {
    AudioLogLine(kSimpleResamplerFile, kSimpleResamplerFileLength, 28, 4)
        << module << ": resampler pointer is null";
    return -1;
  }
  if (dst_channels == 0 || src_channels == 0 || src_rate_hz == 0 || dst_rate_hz == 0) {
    AudioLogLine(kSimpleResamplerFile, kSimpleResamplerFileLength, 35, 4)
        << module << ": resample illegal parameters: (" << static_cast<unsigned long>(src_rate_hz)
        << "," << static_cast<unsigned long>(src_channels) << ") to ("
        << static_cast<unsigned long>(dst_rate_hz) << ","
        << static_cast<unsigned long>(dst_channels) << ")";
    return -2;
  }
  // Their 10 ms blocks have no whole number of samples.
  if (src_rate_hz == 22050) {
    // 10 ms at 22050 Hz would be 220.5 samples. The rate and the length are replaced together so
    // that they agree, and the source must hold at least 220 samples per channel whatever length
    // was passed.
    src_rate_hz = 22000;
    src_samples = 220;
  } else if (src_rate_hz == 11025) {
    src_rate_hz = 11000;
    src_samples = 110;
  }
  const int16_t* block = src;
  // Downmixing runs on every block of a stereo source: blocks up to 10 ms of
  // eight channels at 48 kHz stay on the stack; only larger ones allocate.
  int16_t stack_block[kSimpleResamplerStackSamples];
  // Declared outside the branch because block may point into it until Resample has run.
  std::vector<int16_t> downmixed;
  if (dst_channels < src_channels) {
    int16_t* mixed = stack_block;
    // The limit is 3840 samples in total: 480 frames reduced to two channels need 960 and stay on
    // the stack.
    if (dst_channels * src_samples > kSimpleResamplerStackSamples) {
      downmixed.resize(dst_channels * src_samples);
      mixed = downmixed.data();
    }
    DownmixInterleaved(src, src_channels, src_samples, dst_channels, mixed);
    block = mixed;
  }
  // Matches the layout of block in both cases: 2 after downmixing six channels to stereo, 1 for a
  // mono source going to stereo.
  const size_t channels = std::min(src_channels, dst_channels);
  // Rates beyond int are refused by the resampler as not positive.
  const int src_rate = src_rate_hz > 0x7FFFFFFF ? -1 : static_cast<int>(src_rate_hz);
  const int dst_rate = dst_rate_hz > 0x7FFFFFFF ? -1 : static_cast<int>(dst_rate_hz);
  if (resampler->InitializeIfNeeded(src_rate, dst_rate, channels, module) == -1) {
    AudioLogLine(kSimpleResamplerFile, kSimpleResamplerFileLength, 66, 4)
        << module << "resampler fails to intialize";
    return -3;
  }
  // Lengths here count samples over all resampled channels, not frames, and so does the returned
  // n.
  const size_t n =
      resampler->Resample(block, src_samples * channels, dst, dst_samples * channels);
  if (n == 0) {
    AudioLogLine(kSimpleResamplerFile, kSimpleResamplerFileLength, 76, 4)
        << module << "resampler fails to resample bcoz of out-length is zero";
    return -4;
  }
  if (src_channels < dst_channels) {
    // Source and destination are the same buffer, which is why dst needs room for dst_samples
    // times dst_channels from the start: 480 mono samples grow to 960 for stereo.
    UpmixChannels(dst, channels, dst_samples, dst_channels, dst);
  }
  // n was counted before upmixing, so it is divided by the resampled channel count: 960 samples
  // over two channels are 480.
  return static_cast<int>(n / channels);
}

namespace {

void simpleResampleMonoTo8k(PushResampler* resampler, const int16_t* src, int16_t* dst,
                            const char* module, size_t src_samples, size_t src_rate) {
  // A std::string cannot be built from a null pointer, so a null module becomes an empty name.
  SimpleResampler::ProcessResample(src, src_samples, 1, src_rate, dst, 80, 1, 8000, resampler,
                                   module != nullptr ? module : "");
}

}  // namespace

void ResampleMono16kTo8k(PushResampler* resampler, const int16_t* src, int16_t* dst,
                         const char* module) {
  simpleResampleMonoTo8k(resampler, src, dst, module, 160, 16000);
}

void ResampleMono32kTo8k(PushResampler* resampler, const int16_t* src, int16_t* dst,
                         const char* module) {
  simpleResampleMonoTo8k(resampler, src, dst, module, 320, 32000);
}

void ResampleMono48kTo8k(PushResampler* resampler, const int16_t* src, int16_t* dst,
                         const char* module) {
  simpleResampleMonoTo8k(resampler, src, dst, module, 480, 48000);
}

}  // namespace webrtc
