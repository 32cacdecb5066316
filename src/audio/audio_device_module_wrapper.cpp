#include "audio/audio_device_module_wrapper.h"

namespace zorva::audio {

int32_t NullAudioDevice::PlayoutDelay(uint16_t* delay_ms) const {
  if (delay_ms) *delay_ms = 0;
  return 0;
}

int32_t NullAudioDevice::RecordingDelay(uint16_t* delay_ms) const {
  if (delay_ms) *delay_ms = 0;
  return 0;
}

int32_t NullAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
  if (available) *available = false;
  return 0;
}

int32_t NullAudioDevice::StereoRecordingIsAvailable(bool* available) const {
  if (available) *available = false;
  return 0;
}

int32_t NullAudioDevice::InitPlayout() {
  playout_initialized_ = true;
  return 0;
}

int32_t NullAudioDevice::StartPlayout() {
  if (!playout_initialized_) return -1;
  playing_ = true;
  return 0;
}

int32_t NullAudioDevice::StopPlayout() {
  playing_ = false;
  return 0;
}

int32_t NullAudioDevice::InitRecording() {
  recording_initialized_ = true;
  return 0;
}

int32_t NullAudioDevice::StartRecording() {
  if (!recording_initialized_) return -1;
  recording_ = true;
  return 0;
}

int32_t NullAudioDevice::StopRecording() {
  recording_ = false;
  return 0;
}

AudioDeviceModuleWrapper::AudioDeviceModuleWrapper(std::shared_ptr<webrtc::AudioDeviceModule> device, Config config)
    : device_(device ? std::move(device) : std::make_shared<NullAudioDevice>()), config_(config) {}

int32_t AudioDeviceModuleWrapper::PlayoutDelay(uint16_t* delay_ms) const {
  uint16_t delay = 0;
  if (device_->PlayoutDelay(&delay) != 0) {
    if (delay_ms) *delay_ms = 0;
    return -1;
  }
  if (delay_ms) *delay_ms = delay;
  return 0;
}

int32_t AudioDeviceModuleWrapper::RecordingDelay(uint16_t* delay_ms) const {
  uint16_t delay = 0;
  if (device_->RecordingDelay(&delay) != 0) {
    if (delay_ms) *delay_ms = 0;
    return -1;
  }
  if (delay_ms) *delay_ms = delay;
  return 0;
}

int32_t AudioDeviceModuleWrapper::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  return device_->RegisterAudioCallback(transport);
}

int32_t AudioDeviceModuleWrapper::StereoPlayoutIsAvailable(bool* available) const {
  bool value = false;
  const int32_t result = device_->StereoPlayoutIsAvailable(&value);
  if (available) *available = result == 0 && value;
  return result;
}

int32_t AudioDeviceModuleWrapper::StereoRecordingIsAvailable(bool* available) const {
  bool value = false;
  const int32_t result = device_->StereoRecordingIsAvailable(&value);
  if (available) *available = result == 0 && value;
  return result;
}

}  // namespace zorva::audio
