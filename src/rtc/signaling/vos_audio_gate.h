// The audio settings the media plane checks for every packet
// ("che.audio.enabled", "che.audio.paused"), kept current from the
// parameter store's change notifications so that no packet parses JSON.
//
// Threading: built and read on the main queue; the notifications arrive
// there too.
#ifndef ZP_RTC_SIGNALING_VOS_AUDIO_GATE_H
#define ZP_RTC_SIGNALING_VOS_AUDIO_GATE_H

#include <cstdint>
#include <memory>

#include "rtc/signaling/vos_media_plane.h"

namespace zorva::commons {
class ConfigKeyWatcher;
}

namespace zorva::rtc {

class VosAudioGateCache {
 public:
  // Reads both values now and follows their changes in `store`.
  explicit VosAudioGateCache(int64_t store);
  ~VosAudioGateCache();
  VosAudioGateCache(const VosAudioGateCache&) = delete;
  VosAudioGateCache& operator=(const VosAudioGateCache&) = delete;

  // The cached values with the call's current uplink state.
  VosAudioGate gate(bool uplinkDisabled) const {
    VosAudioGate g;
    g.audioEnabled = enabled_;
    g.audioPaused = paused_;
    g.uplinkDisabled = uplinkDisabled;
    return g;
  }
  // How many times a value was read from the store (tests).
  int readsForTest() const { return reads_; }

 private:
  void refresh();

  int64_t store_;
  bool enabled_ = true;
  bool paused_ = false;
  int reads_ = 0;
  std::unique_ptr<commons::ConfigKeyWatcher> watcher_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_AUDIO_GATE_H
