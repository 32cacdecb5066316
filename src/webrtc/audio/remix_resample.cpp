/*
 * Converts a block in a fixed order: reduce the channels if the target has fewer, resample, then
 * widen if it has more, so the resampler runs on the smaller channel count. The frame overload
 * forwards to the one that takes samples and adds the times; the buffer overload repeats the steps
 * with a work buffer in between. Since the resampler keeps history, each stream needs its own and
 * must pass its blocks in order.
 */
#include "webrtc/audio/remix_resample.h"

#include <algorithm>
#include <cstring>

#include "common_audio/channel_remix.h"
#include "common_audio/resampler/push_resampler.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

void RemixAndResample(const AudioFrame& src, PushResampler* resampler, AudioFrame* dst,
                      const char* context) {
  // The times are copied afterwards in any case, so a frame muted by a failed conversion still
  // carries those of its source.
  RemixAndResample(src.data(), src.samples_per_channel_, src.num_channels_, src.sample_rate_hz_,
                   resampler, dst, context);
  dst->timestamp_ = src.timestamp_;
  dst->elapsed_time_ms_ = src.elapsed_time_ms_;
  dst->ntp_time_ms_ = src.ntp_time_ms_;
}

size_t RemixAndResample(const int16_t* src, size_t samples_per_channel, size_t num_channels,
                        int sample_rate_hz, PushResampler* resampler, AudioFrame* dst,
                        const char* context) {
  const size_t dst_channels = dst->num_channels_;
  // The size bound also covers the downmix below, which writes fewer samples than the source has
  // into a stack buffer of that maximum.
  if (src == nullptr || resampler == nullptr || num_channels == 0 || dst_channels == 0 ||
      samples_per_channel * num_channels > AudioFrame::kMaxDataSizeSamples) {
    dst->samples_per_channel_ = 0;
    dst->Mute();
    return 0;
  }
  int16_t downmixed[AudioFrame::kMaxDataSizeSamples];
  const int16_t* audio = src;
  size_t channels = num_channels;
  if (dst_channels < num_channels) {
    DownmixChannels(src, num_channels, samples_per_channel, dst_channels, downmixed);
    audio = downmixed;
    channels = dst_channels;
  }
  // The channel count passed is the one after the downmix; a null context is replaced by an empty
  // string.
  if (resampler->InitializeIfNeeded(sample_rate_hz, dst->sample_rate_hz_, channels,
                                    context ? context : "") != 0) {
    RTC_LOG(Error, "InitializeIfNeeded failed: sample_rate_hz = ", sample_rate_hz,
            ", dst_frame->sample_rate_hz_ = ", dst->sample_rate_hz_,
            ", audio_ptr_num_channels = ", channels);
    dst->samples_per_channel_ = 0;
    dst->Mute();
    return 0;
  }
  const size_t src_length = samples_per_channel * channels;
  const size_t written = resampler->Resample(audio, src_length, dst->mutable_data(),
                                             AudioFrame::kMaxDataSizeSamples);
  // Writing nothing is a failure only when there was input; an empty block passes through and ends
  // with 0 samples per channel.
  if (written == 0 && src_length != 0) {
    RTC_LOG(Error, "Resample failed: audio_ptr = ", static_cast<const void*>(audio),
            ", src_length = ", src_length);
    dst->samples_per_channel_ = 0;
    dst->Mute();
    return 0;
  }
  // The length comes from what was written, not from what dst said before. Example: 960 stereo
  // samples at 48000 Hz become 320 at 16000 Hz, which is 160 per channel.
  dst->samples_per_channel_ = written / channels;
  if (num_channels == 1 && dst_channels == 2) {
    // The data is still mono here, so the frame has to say so before it is widened in place.
    dst->num_channels_ = 1;
    AudioFrameOperations::monoToStereo(*dst);
  } else if (channels != dst_channels) {
    // Only mono to stereo is widened; any other wider layout keeps the
    // source's, so the frame still says what it holds.
    dst->num_channels_ = channels;
  }
  return dst->samples_per_channel_;
}

void RemixAndResample(const int16_t* src, size_t src_samples_per_channel, size_t src_channels,
                      int src_sample_rate_hz, PushResampler* resampler, int16_t* dst,
                      size_t dst_samples_per_channel, size_t dst_channels,
                      int dst_sample_rate_hz, const char* context) {
  if (src == nullptr || resampler == nullptr || dst == nullptr || src_channels == 0 ||
      dst_channels == 0) {
    return;
  }
  // Bounds the larger frame count times the larger channel count, so that source, downmix, work
  // buffer and result all fit the maximum, whichever way the conversion goes.
  const size_t work_frames = std::max(src_samples_per_channel, dst_samples_per_channel);
  const size_t work_channels = std::max(src_channels, dst_channels);
  if (work_frames * work_channels > AudioFrame::kMaxDataSizeSamples) return;
  const size_t dst_length = dst_samples_per_channel * dst_channels;
  int16_t downmixed[AudioFrame::kMaxDataSizeSamples];
  int16_t work[AudioFrame::kMaxDataSizeSamples];
  const int16_t* audio = src;
  size_t channels = src_channels;
  if (dst_channels < src_channels) {
    DownmixChannels(src, src_channels, src_samples_per_channel, dst_channels, downmixed);
    audio = downmixed;
    channels = dst_channels;
  }
  if (resampler->InitializeIfNeeded(src_sample_rate_hz, dst_sample_rate_hz, channels,
                                    context ? context : "") != 0) {
    RTC_LOG(Error, "InitializeIfNeeded failed: src_sample_rate_hz = ", src_sample_rate_hz,
            ", dst_sample_rate_hz = ", dst_sample_rate_hz, ", num_channels = ", channels);
    std::memset(dst, 0, dst_length * sizeof(int16_t));
    return;
  }
  const size_t src_length = src_samples_per_channel * channels;
  // The capacity counts the channels before widening: 480 samples per channel from mono to stereo
  // allow 480 here, and the widening doubles them.
  const size_t written =
      resampler->Resample(audio, src_length, work, dst_samples_per_channel * channels);
  if (written == 0 && src_length != 0) {
    RTC_LOG(Error, "Resample failed: audio_ptr = ", static_cast<const void*>(audio),
            ", src_length = ", src_length);
    std::memset(dst, 0, dst_length * sizeof(int16_t));
    return;
  }
  // Caps the frames at the room in dst, since the widening and the copy below write frames times
  // channels without a further check.
  const size_t frames = std::min(written / channels, dst_samples_per_channel);
  if (dst_channels > channels) {
    if (channels == 2) {
      AudioFrameOperations::stereoIntoChannels(work, frames, dst_channels, dst);
    } else if (channels == 1 && dst_channels == 2) {
      UpmixMonoToStereo(work, frames, dst);
    } else if (channels == 1) {
      AudioFrameOperations::monoIntoChannels(work, frames, dst_channels, dst);
    } else {
      UpmixChannels(work, channels, frames, dst_channels, dst);
    }
  } else {
    // Reached when the resampled channel count already equals that of dst, so the interleaved
    // samples can be copied straight.
    std::memcpy(dst, work, frames * channels * sizeof(int16_t));
  }
}

}  // namespace webrtc
