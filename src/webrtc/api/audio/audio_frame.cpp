#include "webrtc/api/audio/audio_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

namespace {

const int16_t* audioFrameZeros() {
  // Never freed: muted frames may be read during exit.
  static const int16_t* const zeros = new int16_t[AudioFrame::kMaxDataSizeSamples]();
  return zeros;
}

// samples x channels, or SIZE_MAX when the product wraps: a wrapped product
// would pass the length check with a huge real length. No division, which
// would cost more than the header copy of a frame.
size_t checkedProduct(size_t samples_per_channel, size_t num_channels) {
  size_t length = 0;
  return __builtin_mul_overflow(samples_per_channel, num_channels, &length) ? SIZE_MAX : length;
}

// The length check bounds the size; knowing that bound, the compiler inlines
// the copy as a string instruction, which costs about twice the library's
// vector copy for a 10 ms stereo frame. Hiding the bound keeps the call.
void copySamples(int16_t* dst, const int16_t* src, size_t count) {
  size_t bytes = count * sizeof(int16_t);
  asm("" : "+r"(bytes));
  std::memcpy(dst, src, bytes);
}

}  // namespace

AudioFrame::AudioFrame() { Reset(); }

void AudioFrame::Reset() {
  ResetHeader();
  muted_ = true;
}

void AudioFrame::ResetHeader() {
  timestamp_ = 0;
  elapsed_time_ms_ = -1;
  ntp_time_ms_ = -1;
  samples_per_channel_ = 0;
  sample_rate_hz_ = 0;
  num_channels_ = 0;
  extra_value_c_ = 0;
  speech_type_ = kUndefined;
  vad_activity_ = kVadUnknown;
  creation_time_ms_ = 0;
  source_ = nullptr;
}

void AudioFrame::CheckLength(size_t length, int line) const {
  if (length > kMaxDataSizeSamples) [[unlikely]] {
    rtc::rtcCheckOpFailed("api/audio/audio_frame", line, "length <= kMaxDataSizeSamples", length,
                          kMaxDataSizeSamples);
  }
}

void AudioFrame::UpdateFrame(uint32_t timestamp, const int16_t* data, size_t samples_per_channel,
                             int sample_rate_hz, SpeechType speech_type,
                             VADActivity vad_activity, size_t num_channels, const void* source,
                             uint64_t extra_value_b, const AudioFrameInfo* frame_info,
                             int32_t extra_value_c) {
  timestamp_ = timestamp;
  samples_per_channel_ = samples_per_channel;
  sample_rate_hz_ = sample_rate_hz;
  speech_type_ = speech_type;
  vad_activity_ = vad_activity;
  num_channels_ = num_channels;
  source_ = source;
  extra_value_b_ = extra_value_b;
  extra_value_c_ = extra_value_c;
  if (frame_info != nullptr) frame_info_ = *frame_info;
  const size_t length = checkedProduct(samples_per_channel, num_channels);
  CheckLength(length, 104);
  if (data != nullptr) {
    copySamples(data_, data, length);
    muted_ = false;
  } else {
    muted_ = true;
  }
}

void AudioFrame::CopyFrom(const AudioFrame& src) {
  if (this == &src) return;
  frame_info_ = src.frame_info_;
  timestamp_ = src.timestamp_;
  elapsed_time_ms_ = src.elapsed_time_ms_;
  ntp_time_ms_ = src.ntp_time_ms_;
  muted_ = src.muted();
  samples_per_channel_ = src.samples_per_channel_;
  sample_rate_hz_ = src.sample_rate_hz_;
  speech_type_ = src.speech_type_;
  vad_activity_ = src.vad_activity_;
  num_channels_ = src.num_channels_;
  extra_value_c_ = src.extra_value_c_;
  extra_value_b_ = src.extra_value_b_;
  extra_value_a_ = src.extra_value_a_;
  source_ = src.source_;
  const size_t length = checkedProduct(samples_per_channel_, num_channels_);
  CheckLength(length, 132);
  if (!src.muted()) {
    copySamples(data_, src.data_, length);
    muted_ = false;
  }
}

const int16_t* AudioFrame::data() const { return muted_ ? audioFrameZeros() : data_; }

int16_t* AudioFrame::mutable_data() {
  if (muted_) {
    std::memset(data_, 0, sizeof(data_));
    muted_ = false;
  }
  return data_;
}

void AudioFrame::ClearSamples() { std::memset(data_, 0, sizeof(data_)); }

void AudioFrame::ScaleSamples(float gain) {
  if (num_channels_ != 1 && num_channels_ != 2) return;
  const size_t length = std::min(samples_per_channel_ * num_channels_, kMaxDataSizeSamples);
  for (size_t i = 0; i < length; ++i) {
    // Truncated toward zero, then held to the int16 range: a gain above 1
    // clips loud samples instead of wrapping them round into clicks. NaN
    // (a NaN gain) gives silence.
    const float v = std::trunc(data_[i] * gain);
    int16_t out = 0;
    if (v >= 32767.f) {
      out = 32767;
    } else if (v <= -32768.f) {
      out = -32768;
    } else if (v == v) {
      out = static_cast<int16_t>(v);
    }
    data_[i] = out;
  }
}

void AudioFrame::StampCreationTime() { creation_time_ms_ = rtc::TimeMillis(); }

int64_t AudioFrame::TimeSinceCreation() const {
  return creation_time_ms_ == 0 ? -1 : rtc::TimeMillis() - creation_time_ms_;
}

void PcmFrame::init() {
  timestamp = 0;
  elapsed_time_ms = -1;
  ntp_time_ms = -1;
  value_a = 0;
  value_b = 0;
  samples_per_channel = 0;
  value_c = 0;
  speech_type = AudioFrame::kUndefined;
  vad_activity = AudioFrame::kVadUnknown;
  std::memset(area, 0, sizeof(area));
  muted = true;
}

}  // namespace webrtc
