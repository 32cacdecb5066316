// What every built-in audio filter shares: its creation name, the common
// answers of IAudioFilter, and how the "parameter" texts it is given are
// read. Built-in filters are created disabled and counted
// (BuiltinRefCounted); their processors keep the enabled flag.
#ifndef ZP_AUDIO_BUILTIN_BUILTIN_AUDIO_FILTER_H
#define ZP_AUDIO_BUILTIN_BUILTIN_AUDIO_FILTER_H

#include <string>

#include "zorva/zorva_audio_filter.h"

namespace zorva::audio {

class BuiltinAudioFilter : public rtc::IAudioFilter {
 public:
  explicit BuiltinAudioFilter(std::string name) : name_(std::move(name)) {}

  int getPreferredSampleRate() override { return 48000; }
  int getPreferredChannelCount() override { return 0; }
  // 0 for non-null key and buffer, else -1; writes nothing.
  int getProperty(const char* key, void* buf, int /*buf_size*/) override {
    return key != nullptr && buf != nullptr ? 0 : -1;
  }
  const char* getName() const override { return name_.c_str(); }

 protected:
  ~BuiltinAudioFilter() override = default;

  // The property value as text: at most `size` bytes up to the first NUL
  // (a size of 0 or less reads up to the NUL).
  static std::string propertyText(const void* buf, int size);

 private:
  const std::string name_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_BUILTIN_AUDIO_FILTER_H
