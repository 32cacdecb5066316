// Sample conversions between int16 and the two float scales, float vector
// helpers and the aligned allocator of the common audio code. Floats at
// 16-bit scale carry int16 values unchanged; floats at unit scale carry -1..1.
#ifndef ZP_COMMON_AUDIO_AUDIO_UTIL_H
#define ZP_COMMON_AUDIO_AUDIO_UTIL_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

inline float S16ToFloatS16(int16_t v) { return static_cast<float>(v); }

// Nearest integer, halves away from zero, saturated.
inline int16_t FloatS16ToS16(float v) {
  if (v > 0) return v >= 32766.5f ? int16_t{32767} : static_cast<int16_t>(v + 0.5f);
  return v <= -32767.5f ? int16_t{-32768} : static_cast<int16_t>(v - 0.5f);
}

inline int16_t FloatToS16(float v) {
  if (v > 0) return v >= 1.f ? int16_t{32767} : static_cast<int16_t>(v * 32767.f + 0.5f);
  return v <= -1.f ? int16_t{-32768} : static_cast<int16_t>(v * 32768.f - 0.5f);
}

inline float S16ToFloat(int16_t v) {
  constexpr float kPositive = 1.f / 32767.f;
  constexpr float kNegative = 1.f / 32768.f;
  return v * (v > 0 ? kPositive : kNegative);
}

// Vector forms: (input, count, output).
void S16ToFloatS16(const int16_t* src, size_t size, float* dest);
void FloatS16ToS16(const float* src, size_t size, int16_t* dest);
void FloatToS16(const float* src, size_t size, int16_t* dest);
void S16ToFloat(const int16_t* src, size_t size, float* dest);

void VectorSquare(const float* input, float* output, size_t size);
void VectorScale(const float* input, float* output, size_t size, float gain);
// Sums accumulate in float from index 0 upwards.
void DotProduct(const float* a, const float* b, float* output, size_t size);
void StridedDotProduct(const float* a, size_t stride_a, const float* b, size_t stride_b,
                       float* output, size_t size);

// A block of `size` bytes aligned to `alignment` (a power of two); null for
// a size or alignment of 0, an alignment that is no power of two, or when the
// system has no memory. Free it only with AlignedFree (null is ignored).
void* AlignedMalloc(size_t size, size_t alignment);
void AlignedFree(void* block);

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_AUDIO_UTIL_H
