// The sound position processor's direction filters at 16 kHz: one pair per
// degree of azimuth (0 ahead, 90 left, 270 right), left ear then right ear,
// 25 taps each with 16 fraction bits. Made by
// scripts/gen-sound-position-table, which states the head model.
#ifndef ZP_AUDIO_BUILTIN_SOUND_POSITION_TABLE_H
#define ZP_AUDIO_BUILTIN_SOUND_POSITION_TABLE_H

#include <cstdint>

namespace zorva::audio {

inline constexpr int kSoundPositionTaps = 25;
extern const int16_t kSoundPositionFilters[360][2][kSoundPositionTaps];

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_SOUND_POSITION_TABLE_H
