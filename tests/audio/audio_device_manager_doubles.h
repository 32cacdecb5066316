// A device module for the device manager's tests: volume and mute knobs
// that hold what was set, over whatever inner device the test gives.
#ifndef ZP_TESTS_AUDIO_AUDIO_DEVICE_MANAGER_DOUBLES_H
#define ZP_TESTS_AUDIO_AUDIO_DEVICE_MANAGER_DOUBLES_H

#include <cstdint>
#include <vector>

#include "audio/device/audio_device_module_wrapper.h"
#include "xpal/xpal.h"

namespace zorva::testing {

// Knobs are touched on the main queue only.
class KnobDevice final : public audio::AudioDeviceModuleWrapper {
 public:
  using AudioDeviceModuleWrapper::AudioDeviceModuleWrapper;
  int32_t SetMicrophoneVolume(uint32_t v) override { return store(micVolume, v); }
  int32_t MicrophoneVolume(uint32_t* v) const override { return load(v, micVolume); }
  int32_t SetSpeakerVolume(uint32_t v) override { return store(speakerVolume, v); }
  int32_t SpeakerVolume(uint32_t* v) const override { return load(v, speakerVolume); }
  int32_t SetMicrophoneMute(bool m) override { return store(micMute, m); }
  int32_t MicrophoneMute(bool* m) const override { return load(m, micMute); }
  int32_t SetSpeakerMute(bool m) override { return store(speakerMute, m); }
  int32_t SpeakerMute(bool* m) const override { return load(m, speakerMute); }

  uint32_t micVolume = 0;
  uint32_t speakerVolume = 0;
  bool micMute = false;
  bool speakerMute = false;
  // What every knob answers.
  int answer = 0;
  // The queue each knob ran on.
  std::vector<int> queues;

 private:
  template <typename T>
  int32_t store(T& knob, T value) {
    queues.push_back(xpal_mpq_this());
    knob = value;
    return answer;
  }
  template <typename T>
  int32_t load(T* out, const T& knob) const {
    const_cast<KnobDevice*>(this)->queues.push_back(xpal_mpq_this());
    *out = knob;
    return answer;
  }
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_AUDIO_AUDIO_DEVICE_MANAGER_DOUBLES_H
