// Between a sound device and the engine's audio transport: the device
// pushes each recorded block and asks for each playout block; the buffer
// keeps the device format per direction, hands the engine at most 48 kHz
// stereo (converting faster or wider devices both ways), measures levels
// and callback rates, and logs statistics every 10 s on its own queue so
// that the audio threads never format a line of them.
//
// Threading: the recording, playout and loopback threads each call their
// own direction, which holds its lock across the call into the engine.
#ifndef ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H
#define ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/rtc_base/critical_section.h"

namespace zorva::base {
class XpalTimer;
}

namespace webrtc {

class AudioTransport;
class AudioLoopbackTransport;
class PushResampler;

class AudioDeviceBuffer {
 public:
  static constexpr uint32_t kMaxEngineRate = 48000;
  static constexpr size_t kMaxEngineChannels = 2;
  static constexpr int64_t kStatsIntervalMs = 10000;
  static constexpr int kLevelEveryNCallbacks = 50;
  // The largest block a device may hand in: 100 ms of 192 kHz, 8 channels.
  static constexpr size_t kMaxBlockSamples = 192000 / 10 * 8;

  AudioDeviceBuffer();
  AudioDeviceBuffer(uint32_t playout_rate_hz, size_t playout_channels);
  virtual ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  // Not owned; null unregisters. Always 0.
  int32_t RegisterAudioCallback(AudioTransport* transport);
  void RegisterLoopbackCallback(AudioLoopbackTransport* transport);

  int32_t SetPlayoutSampleRate(uint32_t rate_hz);
  int32_t SetPlayoutChannels(size_t channels);
  int32_t SetRecordingSampleRate(uint32_t rate_hz);
  int32_t SetRecordingChannels(size_t channels);
  int32_t SetLoopbackSampleRate(uint32_t rate_hz);
  int32_t SetLoopbackChannels(size_t channels);
  uint32_t PlayoutSampleRate() const;
  uint32_t RecordingSampleRate() const;
  size_t PlayoutChannels() const;
  size_t RecordingChannels() const;

  void StartPlayout();
  void StopPlayout();
  void StartRecording();
  void StopRecording();
  bool Playing() const;
  bool Recording() const;

  virtual void SetVQEData(int playout_delay_ms, int recording_delay_ms);
  void SetKeyPressed(bool pressed) { key_pressed_ = pressed; }

  // Holds `samples_per_channel` x recording channels interleaved samples.
  virtual int32_t SetRecordedBuffer(const int16_t* samples, size_t samples_per_channel);
  // Hands the held block to the engine, which reads exactly 10 ms of it: a
  // block of any other length is dropped with a warning and counted.
  virtual int32_t DeliverRecordedData();
  virtual int32_t SetLoopbackRecordedBuffer(const int16_t* samples, size_t samples_per_channel);
  virtual int32_t DeliverLoopbackRecordedData();

  // Asks the engine for 10 ms; the device-format samples per channel made
  // ready (0 when not playing, without a callback, or on a short block).
  virtual int32_t RequestPlayoutData(size_t samples_per_channel);
  // Copies the ready playout block (playout channels interleaved): the
  // destination has room for 10 ms whatever was asked for.
  virtual int32_t GetPlayoutData(int16_t* destination);

  // Recorded blocks dropped for not being 10 ms long.
  uint64_t DroppedRecordedBlocks() const;

 private:
  struct Anchor;
  struct Stats {
    uint64_t recorded_callbacks = 0;
    uint64_t playout_callbacks = 0;
    uint64_t recorded_samples = 0;
    uint64_t played_samples = 0;
    int16_t max_recorded_level = 0;
    int16_t max_playout_level = 0;
  };
  enum class LogState { kStart = 0, kStop = 1, kActive = 2 };

  void Init();
  void Post(const char* name, void (AudioDeviceBuffer::*step)());
  void PostLogStats(LogState state);
  void LogStats(LogState state);
  void ResetPlayoutStats();
  void ResetRecordingStats();
  void LogDirection(const char* tag, uint32_t rate, uint64_t callbacks, uint64_t samples,
                    int16_t level, int64_t elapsed_ms);
  // Delivers `buffer` (device format) or its engine-format conversion.
  const int16_t* ToEngineFormat(const std::vector<int16_t>& buffer, uint32_t rate, size_t channels,
                                std::vector<int16_t>& conversion,
                                std::unique_ptr<PushResampler>& resampler,
                                uint32_t* engine_rate, size_t* engine_channels);

  mutable rtc::CriticalSection stats_lock_;
  AudioTransport* audio_callback_ = nullptr;
  AudioLoopbackTransport* loopback_callback_ = nullptr;
  mutable rtc::CriticalSection playout_lock_;
  mutable rtc::CriticalSection recording_lock_;
  mutable rtc::CriticalSection loopback_lock_;

  uint32_t recording_rate_ = 0;
  uint32_t playout_rate_ = 0;
  uint32_t loopback_rate_ = 0;
  size_t recording_channels_ = 0;
  size_t playout_channels_ = 0;
  size_t loopback_channels_ = 0;
  bool playing_ = false;
  bool recording_ = false;

  std::vector<int16_t> playout_buffer_;
  std::vector<int16_t> recording_buffer_;
  std::vector<int16_t> loopback_buffer_;
  size_t recorded_samples_per_channel_ = 0;
  size_t loopback_samples_per_channel_ = 0;
  std::vector<int16_t> playout_conversion_;
  std::vector<int16_t> recording_conversion_;
  std::vector<int16_t> loopback_conversion_;
  std::unique_ptr<PushResampler> playout_resampler_;
  std::unique_ptr<PushResampler> recording_resampler_;
  std::unique_ptr<PushResampler> loopback_resampler_;

  bool key_pressed_ = false;
  int playout_delay_ms_ = 0;
  int recording_delay_ms_ = 0;

  // Statistics queue only.
  int64_t last_stats_time_ms_ = 0;
  bool stats_logging_ = false;
  uint64_t stats_reports_ = 0;
  Stats last_stats_;

  uint16_t rec_level_count_ = 0;   // recording thread
  uint16_t play_level_count_ = 0;  // playout thread
  int64_t playout_start_ms_ = 0;
  int64_t recording_start_ms_ = 0;
  Stats stats_;                     // guarded by stats_lock_
  uint64_t dropped_recorded_ = 0;   // guarded by stats_lock_
  bool only_zeros_recorded_ = true;

  int queue_ = 0;
  Anchor* anchor_ = nullptr;  // the reference the queue's tasks run under
  std::unique_ptr<zorva::base::XpalTimer> timer_;
};

// Serves device modules whose playout requests are not 10 ms long: keeps
// what a 10 ms block left over for the next request.
class FineAudioBuffer {
 public:
  // The device buffer is borrowed and must outlive this one; its rates and
  // channel counts are read now.
  explicit FineAudioBuffer(AudioDeviceBuffer* device_buffer);

  // Fills `destination` with `samples` interleaved samples; zeros when the
  // engine cannot give a full 10 ms block.
  void GetPlayoutData(int16_t* destination, size_t samples, int playout_delay_ms);
  int lastPlayoutDelayMs() const { return playout_delay_ms_; }
  size_t heldSamples() const { return playout_buffer_.size(); }

 private:
  AudioDeviceBuffer* const device_buffer_;
  const size_t playout_samples_per_10ms_;
  const size_t recording_samples_per_10ms_;
  const size_t playout_channels_;
  const size_t recording_channels_;
  std::vector<int16_t> playout_buffer_;
  std::vector<int16_t> block_;
  int playout_delay_ms_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H
