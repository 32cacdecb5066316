/*
 * Converts interleaved int16 audio between channel counts by copying, averaging or weighting the
 * samples of each frame. DownmixChannels picks a route by the pair of counts: it handles a few
 * pairs itself and passes the rest to DownmixToStereo or DownmixInterleaved. UpmixChannels stands
 * apart and builds its result in a temporary block. Nothing is kept between calls and no buffer
 * size is checked, so the caller must give dst room for frames times the output channel count.
 */
#include "common_audio/channel_remix.h"

#include <cstring>
#include <vector>

#include "common_audio/audio_util.h"

namespace webrtc {

void UpmixMonoToStereo(const int16_t* src, size_t frames, int16_t* dst) {
  // Backwards, so that an in-place call reads each sample before it is
  // overwritten.
  for (size_t i = frames; i-- > 0;) {
    const int16_t v = src[i];
    dst[2 * i] = v;
    dst[2 * i + 1] = v;
  }
}

// The sum is formed in int, so it cannot overflow, and the shift rounds down: 3 and 4 give 3, -3
// and -4 give -4. Going forwards suits an in-place call, as write index i never passes read index
// 2 * i.
void DownmixStereoToMono(const int16_t* src, size_t frames, int16_t* dst) {
  for (size_t i = 0; i < frames; ++i) {
    dst[i] = static_cast<int16_t>((src[2 * i] + src[2 * i + 1]) >> 1);
  }
}

void MirrorLeftToRight(int16_t* buffer, size_t frames) {
  for (size_t i = 0; i < frames; ++i) buffer[2 * i + 1] = buffer[2 * i];
}

void MirrorRightToLeft(int16_t* buffer, size_t frames) {
  for (size_t i = 0; i < frames; ++i) buffer[2 * i] = buffer[2 * i + 1];
}

void DownmixToStereo(const int16_t* src, size_t frames, size_t src_channels, int16_t* dst) {
  if (src_channels == 2) {
    if (src != dst) std::memmove(dst, src, frames * 2 * sizeof(int16_t));
    return;
  }
  if (src_channels == 1) {
    UpmixMonoToStereo(src, frames, dst);
    return;
  }
  if (src_channels == 0) return;
  std::vector<int16_t> copy;
  if (src == dst) {
    copy.assign(src, src + frames * src_channels);
    src = copy.data();
  }
  // With 5 channels the left averages 0, 2 and 4 with weight 1/3 and the right averages 1 and 3
  // with weight 1/2. At least 3 channels get this far, so neither divisor is 0.
  const float left_weight = 1.f / static_cast<float>((src_channels + 1) / 2);
  const float right_weight = 1.f / static_cast<float>(src_channels / 2);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t* frame = src + i * src_channels;
    int left = 0;
    int right = 0;
    for (size_t c = 0; c < src_channels; c += 2) left += frame[c];
    for (size_t c = 1; c < src_channels; c += 2) right += frame[c];
    dst[2 * i] = FloatS16ToS16(static_cast<float>(left) * left_weight);
    dst[2 * i + 1] = FloatS16ToS16(static_cast<float>(right) * right_weight);
  }
}

void DownmixInterleaved(const int16_t* src, size_t src_channels, size_t frames,
                        size_t dst_channels, int16_t* dst) {
  if (dst_channels == 0 || dst_channels > src_channels) return;
  if (dst_channels == src_channels) {
    if (src != dst) std::memmove(dst, src, frames * src_channels * sizeof(int16_t));
    return;
  }
  // Output frame i never lies after input frame i, and each frame is read
  // completely before it is written, so the same buffer is safe.
  if (src_channels == 2 && dst_channels == 1) {
    DownmixStereoToMono(src, frames, dst);
    return;
  }
  // The cast below drops the fraction toward zero: four channels summing to -7 give -1.75 and then
  // -1.
  if (dst_channels == 1) {
    const float weight = 1.f / static_cast<float>(src_channels);
    for (size_t i = 0; i < frames; ++i) {
      int sum = 0;
      for (size_t c = 0; c < src_channels; ++c) sum += src[i * src_channels + c];
      dst[i] = static_cast<int16_t>(static_cast<float>(sum) * weight);
    }
    return;
  }
  const size_t e = src_channels / dst_channels;
  // dst_channels is at least 2 here because 1 has returned above, so the divisor is not 0.
  const size_t f = (src_channels - e) / (dst_channels - 1);
  std::vector<int> acc(dst_channels);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t* frame = src + i * src_channels;
    for (size_t k = 0; k < dst_channels; ++k) {
      int sum = 0;
      for (size_t c = k; c < src_channels; c += dst_channels) sum += frame[c];
      acc[k] = sum;
    }
    for (size_t k = 0; k < dst_channels; ++k) {
      const float weight = 1.f / static_cast<float>(k + 1 < dst_channels ? f : e);
      dst[i * dst_channels + k] = FloatS16ToS16(weight * static_cast<float>(acc[k]));
    }
  }
}

void DownmixChannels(const int16_t* src, size_t src_channels, size_t frames, size_t dst_channels,
                     int16_t* dst) {
  if (src_channels == dst_channels) {
    if (src != dst) std::memmove(dst, src, frames * src_channels * sizeof(int16_t));
    return;
  }
  // The weights add up to 0.999, so full-scale input stays inside int16. L = 300, R = 0 gives 99.9
  // + 0.5, cut to 100; L = 0, R = 300 gives 200.
  if (src_channels == 2 && dst_channels == 1) {
    for (size_t i = 0; i < frames; ++i) {
      dst[i] = static_cast<int16_t>(0.333f * src[2 * i] + 0.666f * src[2 * i + 1] + 0.5f);
    }
    return;
  }
  // The 4-channel cases round down by shifting. They must come before the general cases for three
  // or more channels, which would otherwise take this input and round it differently.
  if (src_channels == 4 && dst_channels == 2) {
    for (size_t i = 0; i < frames; ++i) {
      const int16_t* c = src + 4 * i;
      const int left = (c[0] + c[2]) >> 1;
      const int right = (c[1] + c[3]) >> 1;
      dst[2 * i] = static_cast<int16_t>(left);
      dst[2 * i + 1] = static_cast<int16_t>(right);
    }
    return;
  }
  if (src_channels == 4 && dst_channels == 1) {
    for (size_t i = 0; i < frames; ++i) {
      const int16_t* c = src + 4 * i;
      dst[i] = static_cast<int16_t>((c[0] + c[1] + c[2] + c[3]) >> 2);
    }
    return;
  }
  if (src_channels >= 3 && dst_channels == 1) {
    DownmixInterleaved(src, src_channels, frames, 1, dst);
    return;
  }
  if (src_channels >= 3 && dst_channels == 2) {
    DownmixToStereo(src, frames, src_channels, dst);
    return;
  }
  // What is left has three or more output channels, or is a request that DownmixInterleaved
  // refuses by writing nothing, such as 1 to 2.
  DownmixInterleaved(src, src_channels, frames, dst_channels, dst);
}

void UpmixChannels(const int16_t* src, size_t src_channels, size_t frames, size_t dst_channels,
                   int16_t* dst) {
  if (src_channels == 0) return;
  if (src_channels == dst_channels) {
    if (src != dst) std::memmove(dst, src, frames * src_channels * sizeof(int16_t));
    return;
  }
  // Going from 2 to 5 channels repeats inputs 0, 1, 0, 1, 0 in each frame. The result is built
  // apart from dst, since writing the wider frames forwards in place would overwrite input not yet
  // read.
  std::vector<int16_t> block(frames * dst_channels);
  for (size_t i = 0; i < frames; ++i) {
    for (size_t c = 0; c < dst_channels; ++c) {
      block[i * dst_channels + c] = src[i * src_channels + c % src_channels];
    }
  }
  if (!block.empty()) std::memcpy(dst, block.data(), block.size() * sizeof(int16_t));
}

}  // namespace webrtc
