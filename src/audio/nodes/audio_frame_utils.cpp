#include "audio/nodes/audio_frame_utils.h"

#include <algorithm>
#include <cstring>

#include "common_audio/resampler/push_resampler.h"
#include "commons/clock.h"
#include "commons/json_value.h"
#include "webrtc/api/audio/audio_frame.h"

namespace zorva::audio {

namespace {

constexpr size_t kMaxSamples = AudioPcmFrame::kMaxDataSizeSamples;

// Samples per channel that fit `capacity` samples at `channels` channels.
size_t fittingFrames(size_t samples_per_channel, size_t channels, size_t capacity) {
  if (channels == 0) return 0;
  return std::min(samples_per_channel, capacity / channels);
}

void downmixStereoToMono(const int16_t* stereo, size_t frames, int16_t* mono) {
  for (size_t i = 0; i < frames; ++i) {
    mono[i] = static_cast<int16_t>((int32_t{stereo[2 * i]} + stereo[2 * i + 1]) >> 1);
  }
}

void upmixMonoToStereo(const int16_t* mono, size_t frames, int16_t* stereo) {
  // Backwards, so that mono and stereo may share a buffer.
  for (size_t i = frames; i-- > 0;) {
    const int16_t s = mono[i];
    stereo[2 * i] = s;
    stereo[2 * i + 1] = s;
  }
}

}  // namespace

int checkAudioFrameParams(size_t /*samples_per_channel*/, size_t bytes_per_sample, size_t channels,
                          int sample_rate_hz) {
  if (channels != 1 && channels != 2) return 1;
  if (bytes_per_sample != 2) return 2;
  if (sample_rate_hz < 8000 || sample_rate_hz > 192000 || sample_rate_hz % 100 != 0) return 4;
  return 0;
}

int16_t* silenceAudioFrame(webrtc::AudioFrame& frame) {
  frame.Mute();
  return frame.mutable_data();
}

bool codecHasRateVariants(int codec_type) {
  return codec_type == 8 || codec_type == 9 || codec_type == 11;
}

void copyAudioPcmFrame(const AudioPcmFrame& src, AudioPcmFrame& dst, bool copy_samples) {
  if (&src == &dst && copy_samples) return;
  dst.capture_timestamp = src.capture_timestamp;
  dst.sample_rate_hz_ = src.sample_rate_hz_;
  dst.num_channels_ = src.num_channels_;
  dst.bytes_per_sample = src.bytes_per_sample;
  dst.samples_per_channel_ =
      fittingFrames(src.samples_per_channel_, src.num_channels_, kMaxSamples);
  const size_t length = dst.samples_per_channel_ * dst.num_channels_;
  if (copy_samples) {
    std::memmove(dst.data_, src.data_, length * sizeof(int16_t));
  } else {
    std::memset(dst.data_, 0, length * sizeof(int16_t));
  }
}

void convertAudioFrame(const webrtc::AudioFrame& frame, AudioPcmFrame& pcm) {
  pcm.capture_timestamp = static_cast<int64_t>(commons::currentTimeMs());
  pcm.samples_per_channel_ = fittingFrames(frame.samples_per_channel_, frame.num_channels_, kMaxSamples);
  pcm.sample_rate_hz_ = frame.sample_rate_hz_;
  pcm.num_channels_ = frame.num_channels_;
  std::memcpy(pcm.data_, frame.data(), pcm.samples_per_channel_ * pcm.num_channels_ * sizeof(int16_t));
}

void convertAudioFrame(webrtc::AudioFrame& frame, AudioPcmFrame& pcm, ConvertDirection direction) {
  if (direction == ConvertDirection::kToPcmFrame) {
    convertAudioFrame(static_cast<const webrtc::AudioFrame&>(frame), pcm);
  } else {
    frame.samples_per_channel_ = fittingFrames(pcm.samples_per_channel_, pcm.num_channels_,
                                               webrtc::AudioFrame::kMaxDataSizeSamples);
    frame.sample_rate_hz_ = pcm.sample_rate_hz_;
    frame.num_channels_ = pcm.num_channels_;
    std::memcpy(frame.mutable_data(), pcm.data_,
                frame.samples_per_channel_ * frame.num_channels_ * sizeof(int16_t));
  }
}

void extractChannel(AudioPcmFrame& frame, bool right) {
  if (frame.num_channels_ != 2) return;
  const size_t n = fittingFrames(frame.samples_per_channel_, 2, kMaxSamples);
  const size_t offset = right ? 1 : 0;
  for (size_t i = 0; i < n; ++i) frame.data_[i] = frame.data_[2 * i + offset];
  frame.samples_per_channel_ = n;
  frame.num_channels_ = 1;
}

void interleaveChannels(const AudioPcmFrame& left, const AudioPcmFrame& right, AudioPcmFrame& out) {
  if (left.num_channels_ != 1 || right.num_channels_ != 1 ||
      left.samples_per_channel_ != right.samples_per_channel_ ||
      right.samples_per_channel_ > kMaxSamples / 2 || &out == &left || &out == &right) {
    return;
  }
  const size_t n = right.samples_per_channel_;
  out.capture_timestamp = right.capture_timestamp;
  out.samples_per_channel_ = n;
  out.sample_rate_hz_ = right.sample_rate_hz_;
  out.bytes_per_sample = right.bytes_per_sample;
  for (size_t i = 0; i < n; ++i) {
    out.data_[2 * i] = left.data_[i];
    out.data_[2 * i + 1] = right.data_[i];
  }
  out.num_channels_ = 2;
}

void spatialAudioParamsToJson(const SpatialAudioParams& p, std::string& out) {
  commons::JsonValue json("{\"Dummy\": \"holder\"}");
  bool any = false;
  auto number = [&](const char* name, const std::optional<double>& v) {
    if (!v) return;
    json.setDouble(name, *v);
    any = true;
  };
  auto flag = [&](const char* name, const std::optional<bool>& v) {
    if (!v) return;
    json.setBool(name, *v);
    any = true;
  };
  number("speaker_azimuth", p.speaker_azimuth);
  number("speaker_elevation", p.speaker_elevation);
  number("speaker_distance", p.speaker_distance);
  if (p.speaker_orientation) {
    json.setInt("speaker_orientation", *p.speaker_orientation);
    any = true;
  }
  flag("enable_blur", p.enable_blur);
  flag("enable_air_absorb", p.enable_air_absorb);
  flag("enable_doppler", p.enable_doppler);
  number("speaker_attenuation", p.speaker_attenuation);
  json.setBool("_params_seted", any);
  out = json.toString(false);
}

int resampleFrame(size_t channels, int src_rate, int dst_rate, const int16_t* src,
                  size_t samples_per_channel, webrtc::PushResampler& resampler, int16_t* dst,
                  size_t dst_capacity) {
  if (resampler.InitializeIfNeeded(src_rate, dst_rate, channels, "") != 0) return -1;
  const size_t room = std::min(channels * static_cast<size_t>(dst_rate / 100), dst_capacity);
  return static_cast<int>(resampler.Resample(src, channels * samples_per_channel, dst, room));
}

int remixAndResample(size_t a, int b, size_t c, int d, const int16_t* src, size_t n,
                     webrtc::PushResampler& resampler, int16_t* dst) {
  if (a == 0 || n > kMaxSamples / a) return 0;
  if (a == c && b == d) {
    std::memcpy(dst, src, a * n * sizeof(int16_t));
    return static_cast<int>(a * n);
  }
  if (a == c) return resampleFrame(a, b, d, src, n, resampler, dst, kMaxSamples);
  if (b == d) {
    if (a == 2) {
      downmixStereoToMono(src, n, dst);
      return static_cast<int>(n);
    }
    if (a == 1 && 2 * n <= kMaxSamples) {
      upmixMonoToStereo(src, n, dst);
      return static_cast<int>(2 * n);
    }
    return 0;
  }
  if (a != 1 && a != 2) return 0;
  int16_t scratch[kMaxSamples] = {};
  const int m = resampleFrame(a, b, d, src, n, resampler, scratch, kMaxSamples);
  if (m <= 0) return m;
  const size_t got = static_cast<size_t>(m);
  if (a == 2) {
    downmixStereoToMono(scratch, got / 2, dst);
    return m / 2;
  }
  if (2 * got > kMaxSamples) return 0;
  upmixMonoToStereo(scratch, got, dst);
  return 2 * m;
}

long changeChannelCount(size_t n, size_t from, size_t to, int16_t* buffer) {
  if (from == to || from == 0 || to == 0) return 0;
  if (from < to) {
    // From the last frame back, so that no input is overwritten before use.
    for (size_t i = n; i-- > 0;) {
      for (size_t k = to; k-- > 0;) buffer[i * to + k] = buffer[i * from + k % from];
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < to; ++k) buffer[i * to + k] = buffer[i * from + k];
    }
    std::memset(buffer + n * to, 0, n * (from - to) * sizeof(int16_t));
  }
  return static_cast<long>(n) * (static_cast<long>(to) - static_cast<long>(from));
}

NamedOutputRateCalculator::NamedOutputRateCalculator(std::string name, std::shared_ptr<void> source,
                                                     std::shared_ptr<IOutputRateListener> listener)
    : name_(std::move(name)), source_(std::move(source)), listener_(std::move(listener)) {}

int NamedOutputRateCalculator::CalculateOutputRate(const std::vector<int>& rates) {
  const int rate = default_.CalculateOutputRate(rates);
  if (listener_ && !rates.empty()) listener_->onOutputRate(rate);
  ++calls_;
  return rate;
}

}  // namespace zorva::audio
