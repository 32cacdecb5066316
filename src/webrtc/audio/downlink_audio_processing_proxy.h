// Answers the playout device's request for 10 ms of audio: pulls one mixed
// frame from the mixer, runs the extra processing, meters the level, applies
// the two volume stages, makes dual mono when stereo playout is off and
// resamples into the device's buffer. Requests run on the playout thread;
// the setters may come from any thread and take the proxy lock.
#ifndef ZP_WEBRTC_AUDIO_DOWNLINK_AUDIO_PROCESSING_PROXY_H
#define ZP_WEBRTC_AUDIO_DOWNLINK_AUDIO_PROCESSING_PROXY_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common_audio/resampler/push_resampler.h"
#include "webrtc/audio/audio_level.h"
#include "webrtc/audio/volume_gain.h"
#include "webrtc/rtc_base/critical_section.h"
#include "xpal/xpal.h"

namespace webrtc {

class AudioMixerImpl;
class ExtraAudioProcessing;

class DownlinkAudioProcessingProxy {
 public:
  static constexpr int kSmoothingWeight = 3;
  static constexpr int kStatisticsPeriod = 200;
  static constexpr int64_t kSlowAverageUs = 4999;

  // The mixer is held weakly: once it is gone, requests give silence.
  explicit DownlinkAudioProcessingProxy(std::weak_ptr<AudioMixerImpl> mixer);
  ~DownlinkAudioProcessingProxy();
  DownlinkAudioProcessingProxy(const DownlinkAudioProcessingProxy&) = delete;
  DownlinkAudioProcessingProxy& operator=(const DownlinkAudioProcessingProxy&) = delete;

  // Fills `audio_data` (room for sample_rate_hz / 100 x channels int16
  // samples) and reports the interleaved samples written, or, muted, the
  // samples_per_channel x channels zeros written. Always 0.
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                           uint32_t sample_rate_hz, int16_t* audio_data, size_t* samples_out,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms, bool stereo_request);
  // A mix resampled into `audio_data` without processing or statistics.
  void PullRenderData(int sample_rate_hz, size_t channels, int16_t* audio_data,
                      int64_t* elapsed_time_ms, int64_t* ntp_time_ms);

  // The object stays the adapter's; `ref` is its xpal reference. Null clears.
  void SetExtraAudioProcessing(ExtraAudioProcessing* processing, xpal_ref_t ref);
  void SetStereoPlayout(bool enable);
  void SetMute(bool mute);
  void SetPlayoutGain(float factor);
  void SetSecondPlayoutGain(float factor);

  // Stores `volume` clamped to 0..400 and hands it as given to the extra
  // processing.
  void AdjustPlaybackVolume(int volume);
  // The smoothed level to 0 and the meter cleared.
  void ResetOutputLevel();
  int playoutVolume() const;
  int64_t lastAverageExecutionUs() const;
  const AudioLevel& level() const { return level_; }
  int smoothedLevel() const;

 private:
  mutable rtc::CriticalSection lock_;
  std::weak_ptr<AudioMixerImpl> mixer_;
  const bool parallel_gathering_ = false;
  // Guarded by lock_.
  ExtraAudioProcessing* extra_processing_ = nullptr;
  xpal_ref_t extra_processing_ref_ = 0;
  bool stereo_playout_ = true;
  bool mute_ = false;
  VolumeGain gain_;
  VolumeGain second_gain_;
  int playout_volume_ = 100;
  int64_t last_average_us_ = 0;
  int smoothed_level_ = 0;

  // Guarded by its own lock: the playout thread measures into it and
  // ResetOutputLevel clears it from any thread.
  AudioLevel level_;
  // Playout thread only.
  int64_t total_us_ = 0;
  int requests_ = 0;
  PushResampler resampler_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_DOWNLINK_AUDIO_PROCESSING_PROXY_H
