// A sound device for tests: drives a device buffer from a 10 ms timer on the
// xpal main queue, so on the virtual clock. Each tick pushes the next 10 ms
// of its recording source (interleaved, at any rate and channel count;
// silence once the source ends) while recording, and pulls 10 ms of playout
// into its played buffer while playing. The source can come from a 16-bit
// WAV file and what was played can be written to one. Device events go to
// the registered observer from a thread of the device's own, as a real
// device raises them.
#ifndef ZP_TESTS_FAKES_FAKE_AUDIO_DEVICE_H
#define ZP_TESTS_FAKES_FAKE_AUDIO_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "webrtc/modules/audio_device/audio_device.h"
#include "webrtc/modules/audio_device/audio_device_buffer.h"

namespace zorva::base {
class XpalTimer;
}

namespace fakes {

class FakeAudioDevice final : public webrtc::AudioDeviceModule {
 public:
  struct Format {
    uint32_t rate = 48000;
    size_t channels = 1;
  };

  FakeAudioDevice(Format recording, Format playout);
  ~FakeAudioDevice() override;
  FakeAudioDevice(const FakeAudioDevice&) = delete;
  FakeAudioDevice& operator=(const FakeAudioDevice&) = delete;

  // Interleaved samples at the recording format; replaces what is left.
  void SetRecordingSource(std::vector<int16_t> samples);
  // Everything played so far, interleaved at the playout format.
  std::vector<int16_t> Played() const;
  size_t Ticks() const;
  webrtc::AudioDeviceBuffer& buffer() { return buffer_; }

  // Takes the samples of a 16-bit PCM WAV file at the recording format as
  // the source. False (source unchanged) when the file cannot be read or
  // its format differs.
  bool SetRecordingSourceWav(const std::string& path);
  // Writes everything played so far as a 16-bit PCM WAV file. False when
  // the file cannot be written.
  bool WritePlayedWav(const std::string& path) const;

  // Runs `raise` with the registered observer on a new thread and waits for
  // it; false (nothing run) without an observer.
  bool RaiseEvents(const std::function<void(webrtc::AudioDeviceEventCallback&)>& raise);
  webrtc::AudioDeviceEventCallback* eventObserver() const;
  int MalfunctionChecks() const;
  int Terminations() const;

  // ---- AudioDeviceModule
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  std::optional<int> RecordingDelayMode() const override { return std::nullopt; }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t Init() override;
  int32_t Terminate() override;
  int32_t RegisterAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) override;
  void AudioDeviceMalfunctionCheck() override;
  int32_t Reconfigure(int32_t recording_rate_hz, int32_t playout_rate_hz) override;
  using webrtc::AudioDeviceModule::Reconfigure;
  int32_t SetPlayoutDevice(DeviceSelector) override { return 0; }
  int32_t InitSpeaker() override { return 0; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t SetRecordingDevice(DeviceSelector) override { return 0; }
  int32_t InitMicrophone() override { return 0; }
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool) override { return 0; }
  bool PlayoutIsInitialized() const override;
  int32_t InitPlayout() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  bool RecordingIsInitialized() const override;
  int32_t InitRecording() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;

 private:
  void Tick();

  const Format rec_format_;
  const Format play_format_;
  webrtc::AudioDeviceBuffer buffer_;
  mutable std::mutex mutex_;
  std::vector<int16_t> source_;
  size_t source_pos_ = 0;
  std::vector<int16_t> played_;
  std::vector<int16_t> block_;
  bool playout_initialized_ = false;
  bool recording_initialized_ = false;
  bool playing_ = false;
  bool recording_ = false;
  size_t ticks_ = 0;
  webrtc::AudioDeviceEventCallback* observer_ = nullptr;
  int malfunction_checks_ = 0;
  int terminations_ = 0;
  std::unique_ptr<zorva::base::XpalTimer> timer_;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_FAKE_AUDIO_DEVICE_H
