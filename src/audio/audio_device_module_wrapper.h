// The engine's audio device module: what the voice channels and the audio
// state ask of the sound device, forwarded to the device the adapter runs
// (a null device when there is none), with the configuration record whose
// recording-delay mode the channels read.
#ifndef ZP_AUDIO_AUDIO_DEVICE_MODULE_WRAPPER_H
#define ZP_AUDIO_AUDIO_DEVICE_MODULE_WRAPPER_H

#include <memory>
#include <optional>

#include "webrtc/modules/audio_device/audio_device.h"

namespace zorva::audio {

// A device that accepts every operation and plays and records nothing.
class NullAudioDevice final : public webrtc::AudioDeviceModule {
 public:
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  std::optional<int> RecordingDelayMode() const override { return std::nullopt; }
  int32_t RegisterAudioCallback(webrtc::AudioTransport*) override { return 0; }
  int32_t Init() override { return 0; }
  int32_t SetPlayoutDevice(DeviceSelector) override { return 0; }
  int32_t InitSpeaker() override { return 0; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t SetRecordingDevice(DeviceSelector) override { return 0; }
  int32_t InitMicrophone() override { return 0; }
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool) override { return 0; }
  bool PlayoutIsInitialized() const override { return playout_initialized_; }
  int32_t InitPlayout() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  bool RecordingIsInitialized() const override { return recording_initialized_; }
  int32_t InitRecording() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return recording_; }

 private:
  bool playout_initialized_ = false;
  bool recording_initialized_ = false;
  bool playing_ = false;
  bool recording_ = false;
};

class AudioDeviceModuleWrapper final : public webrtc::AudioDeviceModule {
 public:
  // The configuration record of the device module.
  struct Config {
    std::optional<int> recording_delay_mode;
  };

  // Null `device`: a null device.
  explicit AudioDeviceModuleWrapper(std::shared_ptr<webrtc::AudioDeviceModule> device, Config config = {});

  Config config() const { return config_; }
  webrtc::AudioDeviceModule& device() { return *device_; }

  // -1 (and 0 written) when the device cannot tell.
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  std::optional<int> RecordingDelayMode() const override { return config_.recording_delay_mode; }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t Init() override { return device_->Init(); }
  int32_t SetPlayoutDevice(DeviceSelector device) override { return device_->SetPlayoutDevice(device); }
  int32_t InitSpeaker() override { return device_->InitSpeaker(); }
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override { return device_->SetStereoPlayout(enable); }
  int32_t SetRecordingDevice(DeviceSelector device) override { return device_->SetRecordingDevice(device); }
  int32_t InitMicrophone() override { return device_->InitMicrophone(); }
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override { return device_->SetStereoRecording(enable); }
  bool PlayoutIsInitialized() const override { return device_->PlayoutIsInitialized(); }
  int32_t InitPlayout() override { return device_->InitPlayout(); }
  int32_t StartPlayout() override { return device_->StartPlayout(); }
  int32_t StopPlayout() override { return device_->StopPlayout(); }
  bool Playing() const override { return device_->Playing(); }
  bool RecordingIsInitialized() const override { return device_->RecordingIsInitialized(); }
  int32_t InitRecording() override { return device_->InitRecording(); }
  int32_t StartRecording() override { return device_->StartRecording(); }
  int32_t StopRecording() override { return device_->StopRecording(); }
  bool Recording() const override { return device_->Recording(); }

 private:
  const std::shared_ptr<webrtc::AudioDeviceModule> device_;
  const Config config_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_DEVICE_MODULE_WRAPPER_H
