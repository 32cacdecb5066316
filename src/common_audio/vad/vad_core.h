// The detector's state record, visible to the detector's own code and its
// tests; callers only hold a VadInst pointer.
#ifndef ZP_COMMON_AUDIO_VAD_VAD_CORE_H
#define ZP_COMMON_AUDIO_VAD_VAD_CORE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common_audio/resampler/push_resampler.h"

namespace webrtc {

constexpr int kVadBands = 6;
constexpr int kVadGaussians = 2;
constexpr int kVadTableSize = kVadBands * kVadGaussians;
constexpr int kVadMinimumValues = 16;
constexpr int kVadInitCheck = 42;

struct VadInstT {
  int32_t vad = 1;
  int16_t noise_means[kVadTableSize] = {};
  int16_t speech_means[kVadTableSize] = {};
  int16_t noise_stds[kVadTableSize] = {};
  int16_t speech_stds[kVadTableSize] = {};
  int32_t frame_counter = 0;
  int16_t over_hang = 0;
  int16_t num_of_speech = 0;
  int16_t index_vector[kVadMinimumValues * kVadBands] = {};
  int16_t low_value_vector[kVadMinimumValues * kVadBands] = {};
  int16_t median[kVadBands] = {};
  int16_t upper_state[5] = {};
  int16_t lower_state[5] = {};
  int16_t hp_filter_state[4] = {};
  int16_t over_hang_max_1[3] = {};
  int16_t over_hang_max_2[3] = {};
  int16_t individual[3] = {};
  int16_t total[3] = {};
  int32_t init_flag = 0;
  std::unique_ptr<PushResampler> resampler;
};

// Sets every field but the resampler to its mode-0 start; -1 for null.
int vadCoreInit(VadInstT* self);
// -1 for a mode outside 0..3 (nothing changed), else 0.
int vadCoreSetMode(VadInstT* self, int mode);
// Decision on 80, 160 or 240 samples at 8 kHz: 0, 1, or 2 + the hangover
// left while the hangover stretches a decision.
int vadCoreCalcVad8khz(VadInstT* self, const int16_t* frame, size_t length);

}  // namespace webrtc

struct VadInst : webrtc::VadInstT {};

#endif  // ZP_COMMON_AUDIO_VAD_VAD_CORE_H
