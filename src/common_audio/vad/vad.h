// Voice activity detector object of the voice engine, over one detector
// instance that it owns.
#ifndef ZP_COMMON_AUDIO_VAD_VAD_H
#define ZP_COMMON_AUDIO_VAD_VAD_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct VadInst;

namespace webrtc {

class Vad {
 public:
  enum Activity { kPassive = 0, kActive = 1, kError = -1 };

  explicit Vad(int aggressiveness);
  virtual ~Vad();
  Vad(const Vad&) = delete;
  Vad& operator=(const Vad&) = delete;

  virtual Activity VoiceActivity(const int16_t* audio, size_t num_samples, int sample_rate_hz);
  // Starts over with a new instance at the stored aggressiveness; ends the
  // process when the instance cannot be made or the mode is refused.
  virtual void Reset();

 private:
  VadInst* handle_ = nullptr;
  int aggressiveness_;
};

// Ends the process for an aggressiveness outside 0..3.
std::unique_ptr<Vad> CreateVad(int aggressiveness);

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_VAD_VAD_H
