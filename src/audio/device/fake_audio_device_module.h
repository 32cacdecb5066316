// The two clocks a sound card would give the voice engine, for a system that
// has none:
// - capture: while the timer runs, one silent 10 ms buffer (480 samples,
//   mono, 48 kHz) per 10 ms of wall-clock time goes to the registered
//   recording transport; what the uplink carries is mixed into these frames
//   further on. After a stall the clock catches up by at most 10 buffers and
//   otherwise restarts, so a backlog is dropped rather than sent in a burst;
//   a wall clock that steps backwards restarts it too.
// - playout: pulled by the application through PullPlayoutData, which asks
//   the registered playout transport for as many 10 ms chunks as it needs.
//
// Threading: the timer and the delivery task run on the main queue, so a
// tick and a delivery never overlap. PullPlayoutData runs on the
// application's thread; its owner (the audio state) serialises every call
// into the module under its own mutex.
//
// Lifetime: reference-bound (XpalRefObject); end it with destroy(true) or a
// holder using base::destroyRefObject.
#ifndef ZP_AUDIO_DEVICE_FAKE_AUDIO_DEVICE_MODULE_H
#define ZP_AUDIO_DEVICE_FAKE_AUDIO_DEVICE_MODULE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/xpal_wrappers.h"
#include "service/service_media.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {
class AudioDeviceBuffer;
class AudioTransport;
class FineAudioBuffer;
}  // namespace webrtc

namespace zorva::audio {

class FakeAudioDeviceModule : public base::XpalRefObject {
 public:
  static constexpr int kRecordingRate = 48000;
  static constexpr size_t kRecordingSamples = 480;
  static constexpr int kRecordingDelayMs = 100;
  static constexpr int kMaxLag = 10;

  // A new module held by a shared handle that destroys its reference.
  static std::shared_ptr<FakeAudioDeviceModule> create();

  FakeAudioDeviceModule();
  ~FakeAudioDeviceModule() override;

  // 0. Keeps the playout buffers (and the registered transport) when rate
  // and channels are those in force; otherwise new buffers replace them and
  // the transport must be registered again.
  int SetPlayoutParameters(int sample_rate_hz, int channels);
  // The playout buffer's registration result; -1 without a playout buffer.
  int RegisterPlayoutCallback(webrtc::AudioTransport* transport);
  int StartPlayout();
  int StopPlayout();
  // Fills samplesPerChannel x channels samples of `destination`. 0; -1
  // without playout buffers; -2 (nothing written) when the info's channel
  // count differs from the playout's, the destination is null with a
  // non-zero count, or more than one second is asked for at once.
  int PullPlayoutData(int16_t* destination, const rtc::AudioPcmDataInfo& info);
  // The playout format in force; 0 before SetPlayoutParameters.
  int playoutSampleRate() const;
  int playoutChannels() const;

  // The recording buffer's registration result.
  int RegisterRecordingCallback(webrtc::AudioTransport* transport);
  // 0, or -1 (with a warning) when the timer runs already.
  int StartTimer();
  int StopTimer();
  bool started() const { return started_.load(); }

  uint64_t deliveredForTest() const { return delivered_; }
  webrtc::AudioDeviceBuffer* playoutBufferForTest() const { return playout_buffer_.get(); }

 private:
  void onTimerTick();
  void deliver(uint64_t target);

  // Playout side: touched only under the owner's mutex.
  std::shared_ptr<webrtc::AudioDeviceBuffer> playout_buffer_;
  std::shared_ptr<webrtc::FineAudioBuffer> fine_buffer_;

  // Capture side: main queue.
  std::shared_ptr<webrtc::AudioDeviceBuffer> recording_buffer_;
  const int max_lag_ = kMaxLag;
  std::atomic<bool> started_{false};
  std::unique_ptr<base::XpalTimer> timer_;
  uint64_t delivered_ = 0;   // guarded by mutex_
  int64_t start_time_ms_ = 0;
  int16_t silent_[kRecordingSamples] = {};
  std::unique_ptr<base::XpalTask, base::destroyRefObject> task_;
  ::rtc::CriticalSection mutex_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_FAKE_AUDIO_DEVICE_MODULE_H
