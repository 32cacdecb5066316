// Between the recording device and the send streams: turns each recorded
// 10 ms block into a frame at one of the engine's rates, picks the better of
// two microphones when a stereo capture feeds a mono stream, runs the
// recorded-path processing (gain, extra processing, level) inline or on its
// own task, and hands every send stream its own copy of the result. While
// capture is stopped and the extra processing still wants frames, a 10 ms
// heartbeat makes silent ones.
//
// Threading: RecordedDataIsAvailable on the device's recording thread;
// frames reach the streams on the main queue; the heartbeat runs there too.
// The proxy lock guards the configuration, the gain stages, the streams and
// the microphone selection.
#ifndef ZP_WEBRTC_AUDIO_UPLINK_AUDIO_PROCESSING_PROXY_H
#define ZP_WEBRTC_AUDIO_UPLINK_AUDIO_PROCESSING_PROXY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common_audio/resampler/push_resampler.h"
#include "webrtc/audio/audio_level.h"
#include "webrtc/audio/volume_gain.h"
#include "webrtc/rtc_base/critical_section.h"
#include "xpal/xpal.h"

namespace zorva::base {
class XpalTask;
class XpalTimer;
}  // namespace zorva::base

namespace webrtc {

class AudioFrame;
class AudioSendStream;
class ExtraAudioProcessing;
struct AudioFrameInfo;

class UplinkAudioProcessingProxy {
 public:
  static constexpr int kMaxWaiting = 100;
  static constexpr int kExecutionPeriod = 200;
  static constexpr int kPickupPeriod = 1000;
  static constexpr int64_t kSlowExecutionUs = 5000;
  static constexpr int64_t kSlowPickupUs = 2000;
  static constexpr int kHeartbeatIntervalMs = 10;

  UplinkAudioProcessingProxy();
  ~UplinkAudioProcessingProxy();
  UplinkAudioProcessingProxy(const UplinkAudioProcessingProxy&) = delete;
  UplinkAudioProcessingProxy& operator=(const UplinkAudioProcessingProxy&) = delete;

  // Always 0. A block that comes while the proxy is stopped is dropped and
  // counted.
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t bytes_per_sample,
                                  size_t channels, uint32_t sample_rate_hz, uint32_t total_delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed, int64_t capture_time,
                                  const AudioFrameInfo* info);

  // The object stays the adapter's; `ref` is its xpal reference. Null clears.
  void SetExtraAudioProcessing(ExtraAudioProcessing* processing, xpal_ref_t ref);
  // The streams are borrowed until the next update without them.
  void UpdateSendingStreams(std::vector<AudioSendStream*> streams, int sample_rate_hz, size_t channels);
  int sendSampleRate() const;
  size_t sendChannels() const;

  // Stores `volume` clamped to 0..400 and sets the recording gain to
  // volume / 100 as given (the gain stage clamps it to 0..4 itself).
  void SetRecordingVolume(int volume);
  int recordingVolume() const;
  // A stage run after the processing; null removes it. Borrowed.
  void SetPostProcessingGain(VolumeGain* gain);

  void SetAsync(bool async);
  bool async() const;
  void Start();
  void Stop();
  bool started() const;
  // Silent frames from the n-th 10 ms tick without capture on; n <= 0 ends
  // the heartbeat.
  void SetHeartbeat(int n);

  // Each send stream in order gets its own copy of the bytes.
  int SendEncodedFrame(const uint8_t* data, size_t length, int payload_type, bool speech,
                       int64_t capture_time_ms, uint32_t rtp_timestamp, size_t samples_per_packet, size_t channels);
  // Handed to the first send stream only.
  void SetFirstFrameCallback(std::function<void()> callback);

  void RequestUplinkProcessing(bool enable);
  bool uplinkProcessingEnabled() const;
  void SetLevelSmoothingWeight(int weight);
  void SetPreProcessingLevel(bool before);
  void SetStereoChannelSwapping(bool enable);
  bool stereoChannelSwapping() const;

  // Microphone selection of a stereo capture for a mono stream.
  void SetForcedMicSelection(bool forced, int index);
  void SetAutoMicSelection(bool enable);
  int currentMicIndex() const;
  std::pair<float, float> micLevels() const;

  uint32_t micLevel() const;
  const AudioLevel& level() const { return level_; }
  int smoothedLevel() const;
  int64_t lastAverageExecutionUs() const;
  uint64_t droppedWhileStopped() const;

 private:
  struct Captured;
  class FramePool;
  int BuildFrame(const int16_t* samples, size_t samples_per_channel, size_t channels, uint32_t rate,
                 int configured_rate, size_t configured_channels, const AudioFrameInfo* info, AudioFrame* frame);
  // Picks the index for this block and rewrites `block` (stereo) to it.
  void SelectMicrophone(int16_t* block, size_t samples_per_channel);
  void ApplySelection(int16_t* block, size_t samples_per_channel, int old_index, int new_index);
  void Process(AudioFrame* frame, bool level_first);
  void ProcessTimed(AudioFrame* frame, bool level_first);
  void Deliver(const std::shared_ptr<AudioFrame>& frame);
  // Posts the delivery of `frame` on the capture input, dropping the oldest
  // waiting when full; false when there is no input (stopped).
  bool PostDelivery(std::shared_ptr<AudioFrame> frame);
  // The same for a frame of the pool: nothing is allocated on the way. The
  // slot is given back once the delivery ran or was dropped.
  bool PostPooledDelivery(int slot);
  // PostPooledDelivery for a frame of the pool (slot >= 0), else PostDelivery.
  void PostFrame(int slot, std::shared_ptr<AudioFrame> frame);
  // Processes `frame` on the processing task and hands it to the streams
  // from there.
  void PostAsyncProcessing(std::shared_ptr<AudioFrame> frame, int64_t capture_us, const char* name);
  void OnHeartbeat();

  mutable rtc::CriticalSection lock_;
  int send_rate_ = 0;
  size_t send_channels_ = 0;
  ExtraAudioProcessing* extra_processing_ = nullptr;
  xpal_ref_t extra_processing_ref_ = 0;
  VolumeGain recording_gain_;
  VolumeGain* post_gain_ = nullptr;
  std::vector<AudioSendStream*> sinks_;
  int uplink_requests_ = 0;
  bool uplink_enabled_ = false;
  int recording_volume_ = 100;
  int smoothing_weight_ = 3;
  int smoothed_level_ = 0;
  bool pre_processing_level_ = false;
  bool stereo_swapping_ = false;
  uint32_t mic_level_ = 0;
  uint64_t dropped_while_stopped_ = 0;

  mutable rtc::CriticalSection async_lock_;
  bool async_ = false;
  int64_t pickup_total_us_ = 0;
  int pickup_count_ = 0;

  // Execution statistics; updated by whichever thread processes.
  mutable rtc::CriticalSection stats_lock_;
  int64_t exec_total_us_ = 0;
  int exec_count_ = 0;
  int64_t exec_average_us_ = 0;

  // Exist between Start and Stop; swapped out under lock_ and destroyed
  // outside it, since destroying one waits for its running step.
  zorva::base::XpalTask* capture_input_ = nullptr;
  zorva::base::XpalTask* processing_task_ = nullptr;
  int heartbeat_n_ = 0;
  int heartbeat_count_ = 0;
  std::unique_ptr<zorva::base::XpalTimer> heartbeat_timer_;

  PushResampler resampler_;  // recording thread
  // Frames of the synchronous capture path, reused once delivered. Shared
  // with the posted deliveries, which may be released after this proxy.
  FramePool* frame_pool_;
  AudioLevel level_;

  // Microphone selection, under lock_.
  bool mic_forced_ = false;
  int mic_forced_index_ = 0;
  bool mic_auto_ = false;
  int mic_index_ = 0;
  int mic_counter_ = 0;
  int mic_state_ = 0;
  float mic_level_smoothed_[2] = {0.0f, 0.0f};
  // Consecutive blocks that were weak on one side, or loud on both.
  int weak_run_ = 0;
  int loud_run_ = 0;
  int64_t weak_log_ms_ = -1;
  int64_t loud_log_ms_ = -1;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_UPLINK_AUDIO_PROCESSING_PROXY_H
