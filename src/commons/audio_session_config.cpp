#include "commons/audio_session_config.h"

#include <mutex>

namespace zorva::commons {

namespace {

struct GlobalAudioSessionConfig {
  std::mutex mu;
  AudioSessionConfiguration config;  // guarded by mu
};

// Never destroyed: readers may run during static destruction.
GlobalAudioSessionConfig& globalAudioSessionConfig() {
  static auto* global = new GlobalAudioSessionConfig();
  return *global;
}

}  // namespace

AudioSessionConfiguration getGlobalAudioSessionConfig() {
  GlobalAudioSessionConfig& g = globalAudioSessionConfig();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.config;
}

void updateGlobalAudioSessionConfig(const std::function<void(AudioSessionConfiguration&)>& edit) {
  if (!edit) return;
  GlobalAudioSessionConfig& g = globalAudioSessionConfig();
  std::lock_guard<std::mutex> lock(g.mu);
  edit(g.config);
}

}  // namespace zorva::commons

namespace zorva::rtc {

bool AudioSessionConfiguration::operator==(const AudioSessionConfiguration& other) const = default;

}  // namespace zorva::rtc
