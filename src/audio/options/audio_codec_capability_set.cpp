/*
 * Turns the codec switches of a capability record into an index-to-name map and files it under the
 * audio codec category. addAudioCodecCapabilities gets the map from selectAudioCodecNames, which
 * treats an unset switch like a false one.
 */
#include "audio/options/audio_codec_capability_set.h"

#include <initializer_list>

namespace zorva::audio {

namespace {

bool isCodecSelected(const std::optional<bool>& entry) { return entry.has_value() && *entry; }

void addCodecNames(std::map<uint8_t, std::string>& names,
                   std::initializer_list<std::pair<uint8_t, const char*>> rows) {
  for (const auto& [index, name] : rows) names.emplace(index, name);
}

}  // namespace

// Indexes are fixed per name, so unselected codecs leave gaps: silk and jc1 alone give {4: SILK,
// 10: JC1}.
std::map<uint8_t, std::string> selectAudioCodecNames(const AudioCodecCapabilitySet& r) {
  std::map<uint8_t, std::string> names;
  if (isCodecSelected(r.l16)) addCodecNames(names, {{0, "L16"}});
  if (isCodecSelected(r.g722)) addCodecNames(names, {{1, "G722"}});
  if (isCodecSelected(r.opus)) addCodecNames(names, {{2, "OPUS"}, {3, "OPUS2ch"}});
  if (isCodecSelected(r.silk)) addCodecNames(names, {{4, "SILK"}});
  if (isCodecSelected(r.qarn)) addCodecNames(names, {{5, "QARN"}});
  if (isCodecSelected(r.aac)) {
    addCodecNames(names, {{6, "AACLC"}, {7, "AACLC2ch"}, {8, "HEAAC"}, {9, "HEAAC2ch"}});
  }
  if (isCodecSelected(r.jc1)) addCodecNames(names, {{10, "JC1"}});
  return names;
}

void addAudioCodecCapabilities(const AudioCodecCapabilitySet& record,
                               std::map<uint8_t, std::map<uint8_t, std::string>>& capabilities) {
  std::map<uint8_t, std::string> names = selectAudioCodecNames(record);
  // An empty selection also leaves a category stored earlier in place, while a non-empty one
  // replaces it whole instead of merging.
  if (names.empty()) return;
  capabilities[kAudioCodecCapabilityCategory] = std::move(names);
}

}  // namespace zorva::audio
