/*
 * Produces the audio the playout device asks for, by mixing the sources and converting the result
 * to the device's rate. NeedMorePlayData runs the full path: mix, optional extra processing, level
 * metering, two gains, an optional fold to mono, then silence or resampling. PullRenderData takes
 * a shorter path with only the mix and the resampling. The setters may run on other threads and
 * share their settings with the audio path through lock_. The mixer is held weakly, so it can go
 * away while this object still receives requests.
 */
#include "webrtc/audio/downlink_audio_processing_proxy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/xpal_wrappers.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

namespace {

// The playout resampling: samples written, or -1 when the rate pair is
// refused.
int downlinkResample(const AudioFrame& frame, int destination_rate, PushResampler* resampler,
                     int16_t* destination, size_t channels) {
  // Made once: a name built per request would allocate on every 10 ms.
  static const std::string kContext = "AudioTransport_Renderer";
  // The resampler keeps state between calls and is set up again only when the rates or channel
  // count change, so passing the same one each time keeps consecutive blocks continuous.
  if (resampler->InitializeIfNeeded(frame.sample_rate_hz_, destination_rate, frame.num_channels_,
                                    kContext) != 0) {
    RTC_LOG(Error, "InitializeIfNeeded(", frame.sample_rate_hz_, ", ", destination_rate, ", ",
            frame.num_channels_, ") failed.");
    return -1;
  }
  // One block is 10 ms, a hundredth of the rate: 48000 Hz with two channels gives 480 * 2 = 960
  // samples. The destination must have room for that many.
  const size_t capacity = static_cast<size_t>(destination_rate / 100) * channels;
  return static_cast<int>(resampler->Resample(
      frame.data(), frame.samples_per_channel_ * frame.num_channels_, destination, capacity));
}

}  // namespace

DownlinkAudioProcessingProxy::DownlinkAudioProcessingProxy(std::weak_ptr<AudioMixerImpl> mixer)
    : mixer_(std::move(mixer)) {}

DownlinkAudioProcessingProxy::~DownlinkAudioProcessingProxy() = default;

int32_t DownlinkAudioProcessingProxy::NeedMorePlayData(
    size_t samples_per_channel, size_t /*bytes_per_sample*/, size_t channels,
    uint32_t sample_rate_hz, int16_t* audio_data, size_t* samples_out, int64_t* elapsed_time_ms,
    int64_t* ntp_time_ms, bool stereo_request) {
  const int64_t start_us = rtc::TimeMicros();
  AudioFrame frame;
  // The lock() result keeps the mixer alive for the whole mix. If it is already gone, the frame
  // stays as constructed and the request is still answered.
  if (auto mixer = mixer_.lock()) {
    mixer->SetParallelGathering(parallel_gathering_);
    mixer->Mix(channels, &frame);
  }

  ExtraAudioProcessing* processing = nullptr;
  xpal_ref_t processing_ref = 0;
  {
    // The pointer and its reference are copied together, and the processing then runs outside the
    // lock, so a slow frame does not block the setters.
    rtc::CritScope cs(&lock_);
    processing = extra_processing_;
    processing_ref = extra_processing_ref_;
  }
  if (processing != nullptr && processing_ref > 0) {
    // The read hold keeps the adapter from freeing the object meanwhile; a
    // dead reference skips the processing.
    zorva::base::readRefObject(processing_ref, [processing, &frame](void*) {
      processing->ProcessDownlinkFrame(&frame);
      processing->ProcessDownlinkFramePost(&frame);
    });
  }

  // Measured after the extra processing but before both gains, so the reported level does not
  // follow the playout volume. The 0.01 is the block length in seconds.
  level_.ComputeLevel(frame, 0.01);
  {
    rtc::CritScope cs(&lock_);
    level_.SmoothLevel(smoothed_level_, kSmoothingWeight);
    gain_.Apply(frame);
  }
  {
    rtc::CritScope cs(&lock_);
    second_gain_.Apply(frame);
  }
  if (elapsed_time_ms) *elapsed_time_ms = frame.elapsed_time_ms_;
  if (ntp_time_ms) *ntp_time_ms = frame.ntp_time_ms_;

  bool stereo_playout = true;
  bool mute = false;
  {
    rtc::CritScope cs(&lock_);
    stereo_playout = stereo_playout_;
    mute = mute_;
  }
  // Applies when the device wants stereo but stereo playout is off. Folding to mono and back gives
  // both sides the same signal while the frame keeps the two channels the device expects.
  if (channels == 2 && stereo_request && !stereo_playout && frame.num_channels_ == 2) {
    AudioFrameOperations::stereoToMono(frame);
    AudioFrameOperations::monoToStereo(frame);
  }

  size_t written = 0;
  // Muting comes this late so that mixing and metering continue while the output is silent.
  // Silence still counts as delivered samples: 480 per channel in stereo reports 960.
  if (mute || frame.muted()) {
    written = samples_per_channel * channels;
    std::memset(audio_data, 0, written * sizeof(int16_t));
  } else {
    const int count = downlinkResample(frame, static_cast<int>(sample_rate_hz), &resampler_,
                                       audio_data, channels);
    // A refused rate pair returns -1, which would become an enormous count if cast to size_t, so
    // it is reported as zero samples.
    written = count > 0 ? static_cast<size_t>(count) : 0;
  }
  if (samples_out) *samples_out = written;

  total_us_ += rtc::TimeMicros() - start_us;
  // These two counters are used without the lock because only this method touches them, so
  // requests must not overlap. The finished average is stored under the lock for
  // lastAverageExecutionUs.
  if (++requests_ >= kStatisticsPeriod) {
    const int64_t average = std::llround(static_cast<double>(total_us_) / kStatisticsPeriod);
    total_us_ = 0;
    requests_ = 0;
    {
      rtc::CritScope cs(&lock_);
      last_average_us_ = average;
    }
    if (average > kSlowAverageUs) {
      RTC_LOG(Warning, "[DAPMAP] Average downlink execution time is (", average,
              ") micro-seconds in 2s period.");
    }
  }
  return 0;
}

// Leaves out the extra processing, metering, gains and mute flag that NeedMorePlayData applies.
// The caller's buffer must hold 10 ms for all channels, since no count is returned.
void DownlinkAudioProcessingProxy::PullRenderData(int sample_rate_hz, size_t channels,
                                                  int16_t* audio_data, int64_t* elapsed_time_ms,
                                                  int64_t* ntp_time_ms) {
  AudioFrame frame;
  if (auto mixer = mixer_.lock()) mixer->Mix(channels, &frame);
  if (elapsed_time_ms) *elapsed_time_ms = frame.elapsed_time_ms_;
  if (ntp_time_ms) *ntp_time_ms = frame.ntp_time_ms_;
  rtc::CritScope cs(&lock_);
  if (frame.muted()) {
    // A rate of zero or less clears nothing, which keeps a negative length from reaching memset.
    // At 16000 Hz mono it clears 160 samples, or 320 bytes.
    std::memset(audio_data, 0,
                static_cast<size_t>(sample_rate_hz > 0 ? sample_rate_hz / 100 : 0) * channels *
                    sizeof(int16_t));
    return;
  }
  downlinkResample(frame, sample_rate_hz, &resampler_, audio_data, channels);
}

void DownlinkAudioProcessingProxy::SetExtraAudioProcessing(ExtraAudioProcessing* processing,
                                                           xpal_ref_t ref) {
  rtc::CritScope cs(&lock_);
  extra_processing_ = processing;
  // Clearing the pointer also clears the reference, so the two change as a pair. The readers
  // require a non-null pointer and a positive reference before they use either.
  extra_processing_ref_ = processing ? ref : 0;
}

void DownlinkAudioProcessingProxy::SetStereoPlayout(bool enable) {
  rtc::CritScope cs(&lock_);
  stereo_playout_ = enable;
}

void DownlinkAudioProcessingProxy::SetMute(bool mute) {
  rtc::CritScope cs(&lock_);
  mute_ = mute;
}

void DownlinkAudioProcessingProxy::SetPlayoutGain(float factor) {
  rtc::CritScope cs(&lock_);
  gain_.SetGain(factor);
}

void DownlinkAudioProcessingProxy::SetSecondPlayoutGain(float factor) {
  rtc::CritScope cs(&lock_);
  second_gain_.SetGain(factor);
}

void DownlinkAudioProcessingProxy::AdjustPlaybackVolume(int volume) {
  ExtraAudioProcessing* processing = nullptr;
  xpal_ref_t ref = 0;
  {
    rtc::CritScope cs(&lock_);
    // The clamped volume is kept for playoutVolume() even when no processing is attached.
    // SetExtraAudioProcessing does not pass it on, so set the volume again after attaching.
    playout_volume_ = std::clamp(volume, 0, 400);
    processing = extra_processing_;
    ref = extra_processing_ref_;
  }
  if (processing == nullptr || ref <= 0) {
    RTC_LOG(Info, "invalid playback_data_extra_processing_.");
    return;
  }
  zorva::base::readRefObject(ref, [processing, volume](void*) { processing->SetPlaybackVolume(volume); });
  RTC_LOG(Info, "adjust playback volume to ", volume);
}

void DownlinkAudioProcessingProxy::ResetOutputLevel() {
  rtc::CritScope cs(&lock_);
  // Both the smoothed value and the meter are cleared in one locked step, so old loudness does not
  // carry over into the next smoothing.
  smoothed_level_ = 0;
  level_.Clear();
}

int DownlinkAudioProcessingProxy::playoutVolume() const {
  rtc::CritScope cs(&lock_);
  return playout_volume_;
}

int64_t DownlinkAudioProcessingProxy::lastAverageExecutionUs() const {
  rtc::CritScope cs(&lock_);
  return last_average_us_;
}

int DownlinkAudioProcessingProxy::smoothedLevel() const {
  rtc::CritScope cs(&lock_);
  return smoothed_level_;
}

}  // namespace webrtc
