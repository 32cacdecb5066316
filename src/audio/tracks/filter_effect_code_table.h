// The built-in voice effects a filter's name can stand for, and the code of
// each effect, read from the filter's "preset" or "parameter" property. One
// table for every user: the local tracks' statistics and the audio stream
// code read it.
#ifndef ZP_AUDIO_TRACKS_FILTER_EFFECT_CODE_TABLE_H
#define ZP_AUDIO_TRACKS_FILTER_EFFECT_CODE_TABLE_H

#include <functional>
#include <map>
#include <string>

#include "zorva/zorva_audio_filter.h"

namespace zorva::audio {

class FilterEffectCodeTable {
 public:
  // Each effect under its "_post" and its "_local_playback" name.
  FilterEffectCodeTable();

  // The effect code of `filter`, or -1 when it is null, not enabled or not
  // a built-in effect. A property the filter cannot give reads as 0.
  int codeOf(rtc::IAudioFilter* filter) const;
  size_t size() const { return rules_.size(); }

  // The property texts as filters give them: the integers in order,
  // whatever separates them ("3", "[45, 2]", {"a":1,"b":2}).
  static int readPreset(rtc::IAudioFilter& filter);
  static void readParameter(rtc::IAudioFilter& filter, int& a, int& b);

 private:
  std::map<std::string, std::function<int(rtc::IAudioFilter&)>> rules_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_FILTER_EFFECT_CODE_TABLE_H
