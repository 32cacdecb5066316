#include "audio/tracks/filter_effect_code_table.h"

#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

namespace zorva::audio {
namespace {

// Up to `max` integers of a property text; missing ones stay 0.
std::vector<long> readInts(rtc::IAudioFilter& filter, const char* key, size_t max) {
  char buf[128] = {};
  std::vector<long> out(max, 0);
  if (filter.getProperty(key, buf, sizeof(buf) - 1) < 0) return out;
  buf[sizeof(buf) - 1] = '\0';
  size_t n = 0;
  const char* p = buf;
  while (*p != '\0' && n < max) {
    if (std::isdigit(static_cast<unsigned char>(*p)) != 0 ||
        ((*p == '-' || *p == '+') && std::isdigit(static_cast<unsigned char>(p[1])) != 0)) {
      char* end = nullptr;
      long v = std::strtol(p, &end, 10);
      // Codes are small: a huge value cannot be a valid setting.
      if (v > 1000000) v = 1000000;
      if (v < -1000000) v = -1000000;
      out[n++] = v;
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

}  // namespace

int FilterEffectCodeTable::readPreset(rtc::IAudioFilter& filter) {
  return static_cast<int>(readInts(filter, "preset", 1)[0]);
}

void FilterEffectCodeTable::readParameter(rtc::IAudioFilter& filter, int& a, int& b) {
  const auto v = readInts(filter, "parameter", 2);
  a = static_cast<int>(v[0]);
  b = static_cast<int>(v[1]);
}

FilterEffectCodeTable::FilterEffectCodeTable() {
  using Rule = std::function<int(rtc::IAudioFilter&)>;
  const std::pair<const char*, Rule> stems[] = {
      {"beauty_voice", [](rtc::IAudioFilter& f) { return readPreset(f) + 301; }},
      {"beauty_sing",
       [](rtc::IAudioFilter& f) {
         int a = 0, b = 0;
         readParameter(f, a, b);
         return a > 0 && b > 0 ? b + 3 * a + 691 : 0;
       }},
      {"three_dim_voice",
       [](rtc::IAudioFilter& f) {
         int a = 0, b = 0;
         readParameter(f, a, b);
         if (a >= 1 && a <= 10) return 1201;
         if (a >= 11 && a <= 20) return 1202;
         if (a >= 21 && a <= 60) return 1203;
         return 0;
       }},
      {"virtual_stereo", [](rtc::IAudioFilter&) { return 501; }},
      {"conv_reverb", [](rtc::IAudioFilter& f) { return readPreset(f); }},
      {"electronic_voice",
       [](rtc::IAudioFilter& f) {
         int a = 0, b = 0;
         readParameter(f, a, b);
         return a > 0 && b > 0 ? a + 1000 : 0;
       }},
      {"voice_changer", [](rtc::IAudioFilter& f) { return readPreset(f) + 200; }},
      {"vocal_changer", [](rtc::IAudioFilter& f) { return readPreset(f) + 1600; }},
      {"ultra_high_quality_voice", [](rtc::IAudioFilter&) { return 1501; }},
      {"voibeauty", [](rtc::IAudioFilter& f) { return readPreset(f) + 206; }},
      {"virtual_suround_sound", [](rtc::IAudioFilter&) { return 1801; }},
      {"virtual_soundcard",
       [](rtc::IAudioFilter& f) {
         int a = 0, b = 0;
         readParameter(f, a, b);
         return a * 100 + b + 2000;
       }},
  };
  for (const auto& [stem, rule] : stems) {
    rules_.emplace(std::string(stem) + "_post", rule);
    rules_.emplace(std::string(stem) + "_local_playback", rule);
  }
}

int FilterEffectCodeTable::codeOf(rtc::IAudioFilter* filter) const {
  if (filter == nullptr || !filter->isEnabled()) return -1;
  const char* name = filter->getName();
  if (name == nullptr) return -1;
  const auto it = rules_.find(name);
  if (it == rules_.end()) return -1;
  return it->second(*filter);
}

}  // namespace zorva::audio
