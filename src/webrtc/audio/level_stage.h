// The level-driven stage of the capture and playout processors: a switch and
// the level target it was given. No level rule is defined for it, so while
// on it leaves frames exactly as they come; what it holds shows whether the
// owner asked for one.
//
// Threading: set from the owner's control thread, read on the audio thread.
#ifndef ZP_WEBRTC_AUDIO_LEVEL_STAGE_H
#define ZP_WEBRTC_AUDIO_LEVEL_STAGE_H

#include <atomic>

namespace webrtc {

class AudioFrame;

class LevelStage {
 public:
  void SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void SetParameter(int value) { parameter_.store(value, std::memory_order_relaxed); }
  int parameter() const { return parameter_.load(std::memory_order_relaxed); }

  // Acts only while enabled; with no level rule, the frame stays unchanged.
  void Process(AudioFrame& /*frame*/) {}

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<int> parameter_{0};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_LEVEL_STAGE_H
