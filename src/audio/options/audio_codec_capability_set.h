// The audio codec entries of the local user's capability set: which codec
// names the local side announces under the capability set's audio codec
// category. The capability builder makes one default record per run, so
// with the defaults nothing is announced.
#ifndef ZP_AUDIO_OPTIONS_AUDIO_CODEC_CAPABILITY_SET_H
#define ZP_AUDIO_OPTIONS_AUDIO_CODEC_CAPABILITY_SET_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zorva::audio {

struct AudioCodecCapabilitySet {
  // An entry selects its names only when set and true.
  std::optional<bool> l16;   // "L16"
  std::optional<bool> g722;  // "G722"
  std::optional<bool> opus;  // "OPUS", "OPUS2ch"
  std::optional<bool> silk;  // "SILK"
  std::optional<bool> qarn;  // "QARN"
  std::optional<bool> aac;   // "AACLC", "AACLC2ch", "HEAAC", "HEAAC2ch"
  std::optional<bool> jc1;   // "JC1"
  // Further entries that no name depends on; they only keep their defaults.
  std::optional<bool> unusedOptional[5];
  bool unusedFlags[2] = {true, true};
  std::optional<bool> unusedLateOptional;
  bool unusedLateFlags[4] = {true, true, true, true};
};

// The capability set's category of audio codec names.
inline constexpr uint8_t kAudioCodecCapabilityCategory = 1;

// Index -> name of every selected entry, in capability order (L16 at 0 to
// JC1 at 10).
std::map<uint8_t, std::string> selectAudioCodecNames(const AudioCodecCapabilitySet& record);

// Stores the selected names as the audio codec category of `capabilities`
// (the category -> index -> name map the call's capability set manager packs
// and negotiates). With nothing selected the category is left out: no empty
// category is stored.
void addAudioCodecCapabilities(const AudioCodecCapabilitySet& record,
                               std::map<uint8_t, std::map<uint8_t, std::string>>& capabilities);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_OPTIONS_AUDIO_CODEC_CAPABILITY_SET_H
