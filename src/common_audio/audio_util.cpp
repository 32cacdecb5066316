/*
 * Applies the header's one-sample conversions across arrays, does simple float vector arithmetic,
 * and allocates aligned memory by hiding the malloc address in front of the block. The array loops
 * do nothing for a size of 0, while the dot products then write 0.
 */
#include "common_audio/audio_util.h"

#include <cstdlib>
#include <cstring>

namespace webrtc {

void S16ToFloatS16(const int16_t* src, size_t size, float* dest) {
  // The single argument selects the inline overload, so this is no recursion.
  for (size_t i = 0; i < size; ++i) dest[i] = S16ToFloatS16(src[i]);
}

void FloatS16ToS16(const float* src, size_t size, int16_t* dest) {
  for (size_t i = 0; i < size; ++i) dest[i] = FloatS16ToS16(src[i]);
}

// Positive samples scale by 32767 and the others by 32768: 0.5 becomes 16384 and -0.5 becomes
// -16384.
void FloatToS16(const float* src, size_t size, int16_t* dest) {
  for (size_t i = 0; i < size; ++i) dest[i] = FloatToS16(src[i]);
}

void S16ToFloat(const int16_t* src, size_t size, float* dest) {
  for (size_t i = 0; i < size; ++i) dest[i] = S16ToFloat(src[i]);
}

void VectorSquare(const float* input, float* output, size_t size) {
  for (size_t i = 0; i < size; ++i) output[i] = input[i] * input[i];
}

void VectorScale(const float* input, float* output, size_t size, float gain) {
  for (size_t i = 0; i < size; ++i) output[i] = input[i] * gain;
}

void DotProduct(const float* a, const float* b, float* output, size_t size) {
  float sum = 0.f;
  for (size_t i = 0; i < size; ++i) sum += a[i] * b[i];
  *output = sum;
}

void StridedDotProduct(const float* a, size_t stride_a, const float* b, size_t stride_b,
                       float* output, size_t size) {
  float sum = 0.f;
  // Strides count elements, not bytes: a stride of 2 reads indices 0, 2, 4.
  for (size_t i = 0; i < size; ++i) sum += a[i * stride_a] * b[i * stride_b];
  *output = sum;
}

void* AlignedMalloc(size_t size, size_t alignment) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // Room for the alignment slack and for the word that keeps the system
  // block's address just before the aligned one.
  if (size > SIZE_MAX - alignment - sizeof(uintptr_t)) return nullptr;
  void* raw = std::malloc(size + alignment - 1 + sizeof(uintptr_t));
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(uintptr_t);
  // Rounds up to the next multiple. With 8-byte words and alignment 16, a raw address of 0x1000
  // gives start 0x1008 and aligned 0x1010, with the raw address kept at 0x1008.
  const uintptr_t aligned = (start + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
  const uintptr_t raw_word = reinterpret_cast<uintptr_t>(raw);
  // memcpy, because with a small alignment this slot may itself be misaligned for a word.
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(uintptr_t)), &raw_word, sizeof(raw_word));
  return reinterpret_cast<void*>(aligned);
}

void AlignedFree(void* block) {
  if (block == nullptr) return;
  uintptr_t raw_word;
  std::memcpy(&raw_word, static_cast<char*>(block) - sizeof(uintptr_t), sizeof(raw_word));
  std::free(reinterpret_cast<void*>(raw_word));
}

}  // namespace webrtc
