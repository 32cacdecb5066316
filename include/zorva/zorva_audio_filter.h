// The PCM frame that audio filters see and the counted audio filter that
// extension providers create. Both are implemented by extension code, so
// their layout and slot order are fixed.
#ifndef ZORVA_ZORVA_AUDIO_FILTER_H
#define ZORVA_ZORVA_AUDIO_FILTER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

// 10 ms (or any block) of interleaved 16-bit PCM. A plain value: copy it
// with CopyFrom, which never reads or writes past data_.
struct AudioPcmFrame {
  static constexpr size_t kMaxDataSizeSamples = 3840;

  // Copies the header and min(samples_per_channel_ x num_channels_, 3840)
  // samples; samples_per_channel_ is clamped with the data, so the copy
  // never claims more samples than it holds. The samples behind the copied
  // ones keep their old content. Copying a frame onto itself does nothing.
  void CopyFrom(const AudioPcmFrame& src) {
    if (&src == this) return;
    capture_timestamp = src.capture_timestamp;
    samples_per_channel_ = src.samples_per_channel_;
    sample_rate_hz_ = src.sample_rate_hz_;
    bytes_per_sample = src.bytes_per_sample;
    num_channels_ = src.num_channels_;
    size_t length = 0;
    if (num_channels_ != 0) {
      if (samples_per_channel_ > kMaxDataSizeSamples / num_channels_) {
        samples_per_channel_ = kMaxDataSizeSamples / num_channels_;
      }
      length = samples_per_channel_ * num_channels_;
    }
    std::memcpy(data_, src.data_, length * sizeof(int16_t));
  }

  int64_t capture_timestamp = 0;  // ms
  size_t samples_per_channel_ = 0;
  int32_t sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  int32_t bytes_per_sample = 2;
  int16_t data_[kMaxDataSizeSamples] = {};
};

// Layout (x86-64): capture_timestamp @0, samples_per_channel_ @8,
// sample_rate_hz_ @16, num_channels_ @24, bytes_per_sample @32, data_ @36.
static_assert(offsetof(AudioPcmFrame, num_channels_) == 24);
static_assert(offsetof(AudioPcmFrame, data_) == 36);
static_assert(sizeof(AudioPcmFrame) == 7720);

// A named PCM filter. The engine calls processFrame on an audio thread and
// the other operations on any thread; an implementation guards its own
// state.
class IAudioFilter : public RefCountInterface {
 public:
  // Turns `in` into `out`; false when the filter failed (the engine then
  // passes the frame on unprocessed). `out` arrives as a copy of `in`.
  virtual bool processFrame(const AudioPcmFrame& in, AudioPcmFrame& out) = 0;
  // The rate and channel count the filter wants its input in; 0 = any.
  virtual int getPreferredSampleRate() = 0;
  virtual int getPreferredChannelCount() = 0;
  virtual void setEnabled(bool enable) = 0;
  virtual bool isEnabled() = 0;
  // 0 on success, negative on a key or value the filter does not take.
  virtual int setProperty(const char* key, const void* buf, int buf_size) = 0;
  virtual int getProperty(const char* key, void* buf, int buf_size) = 0;
  // The filter's name; stays valid while the filter lives.
  virtual const char* getName() const = 0;

 protected:
  ~IAudioFilter() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_ZORVA_AUDIO_FILTER_H
