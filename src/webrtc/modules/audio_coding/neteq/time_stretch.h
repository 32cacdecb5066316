// Time stretching of 30 ms of decoded audio by one pitch period without a
// gap: Accelerate removes a period, PreemptiveExpand repeats one. The pitch
// is found on the first channel at 4 kHz; an energy test against the
// background noise tells speech from passive audio, and the periods'
// similarity decides whether speech may be stretched. Both generations
// share these classes; generation 0 takes a threshold parameter
// (100 - the acceleration or deceleration percentage) that sets the
// similarity threshold. Input is interleaved; output receives the
// stretched audio appended. The background noise is borrowed and must
// outlive the object. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TIME_STRETCH_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TIME_STRETCH_H

#include <cstddef>
#include <cstdint>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"
#include "webrtc/modules/audio_coding/neteq/background_noise_base.h"

namespace webrtc::neteq_shared {

class TimeStretch {
 public:
  enum ReturnCodes { kSuccess = 0, kSuccessLowEnergy = 1, kNoStretch = 2, kError = -1 };

  virtual ~TimeStretch();
  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  int16_t correlation_threshold_for_test() const { return correlation_threshold_; }

 protected:
  static constexpr size_t kCorrelationLen = 50;
  static constexpr size_t kMinLag = 10;
  static constexpr size_t kMaxLag = 60;
  static constexpr size_t kDownsampledLen = kCorrelationLen + kMaxLag;
  static constexpr int kCorrelationThreshold = 14746;  // 0.9 in Q14

  TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoiseBase& background_noise,
              bool generation1, int initial_threshold_param);

  // Analyses and stretches; *length_change_samples gets the samples per
  // channel removed or added (0 unless kSuccess or kSuccessLowEnergy).
  // Input that is not a whole number of sample frames is refused (kError,
  // nothing appended); an unsupported rate passes the input through
  // (kError).
  ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_mode,
                      AudioMultiVectorBase* output, size_t* length_change_samples,
                      int threshold_param);
  // Too short input: appended unchanged, kError.
  ReturnCodes PassThrough(const int16_t* input, size_t input_length, AudioMultiVectorBase* output,
                          size_t* length_change_samples) const;

  virtual void SetParametersForPassiveSpeech(size_t signal_len, int16_t* best_correlation,
                                             size_t* peak_index) const = 0;
  // *peak_index may change (fast mode removes whole periods).
  virtual ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                              size_t* peak_index, int16_t best_correlation,
                                              bool active_speech, bool fast_mode,
                                              AudioMultiVectorBase* output) const = 0;

  // Appends sample frames [from, from + count) of interleaved `input`.
  void AppendFrames(const int16_t* input, size_t from, size_t count,
                    AudioMultiVectorBase* output) const;
  // Stretched audio: frames [0, keep) and the frames from `resume` on,
  // with `fade` frames starting at `fade_from` cross-faded onto the end of
  // the first part.
  void Splice(const int16_t* input, size_t input_length, size_t keep, size_t fade_from,
              size_t fade, size_t resume, AudioMultiVectorBase* output) const;
  // The threshold speech must exceed: generation 1 fixed, generation 0 set
  // by the threshold parameter.
  int16_t SpeechThreshold() const {
    return generation1_ ? static_cast<int16_t>(kCorrelationThreshold) : correlation_threshold_;
  }

  const int sample_rate_hz_;
  const int fs_mult_;
  const size_t num_channels_;
  const bool generation1_;

 private:
  void AutoCorrelation();
  bool SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                       int scaling) const;

  const size_t master_channel_ = 0;
  const BackgroundNoiseBase& background_noise_;
  int16_t max_input_value_ = 0;
  int16_t downsampled_input_[kDownsampledLen] = {0};
  // One zero after the values: the single-peak search reads it.
  int16_t auto_correlation_[kCorrelationLen + 1] = {0};
  int16_t correlation_threshold_;
  int last_threshold_param_ = 0;
};

class AccelerateBase : public TimeStretch {
 public:
  // Removes one period (fast mode: as many whole periods as fit in 15 ms)
  // from at least 239 x fs_mult samples per channel.
  ReturnCodes ProcessAccelerate(const int16_t* input, size_t input_length, bool fast_accelerate,
                                AudioMultiVectorBase* output, size_t* length_change_samples,
                                int threshold_param);

 protected:
  using TimeStretch::TimeStretch;
  void SetParametersForPassiveSpeech(size_t signal_len, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                      size_t* peak_index, int16_t best_correlation,
                                      bool active_speech, bool fast_mode,
                                      AudioMultiVectorBase* output) const override;
};

class PreemptiveExpandBase : public TimeStretch {
 public:
  // Repeats one period after the first max(old_data_length, 15 ms) of at
  // least 239 x fs_mult samples per channel; with more than 15 ms of old
  // data only passive audio is stretched.
  ReturnCodes ProcessPreemptiveExpand(const int16_t* input, size_t input_length,
                                      size_t old_data_length, AudioMultiVectorBase* output,
                                      size_t* length_change_samples, int threshold_param);

 protected:
  PreemptiveExpandBase(int sample_rate_hz, size_t num_channels,
                       const BackgroundNoiseBase& background_noise, size_t overlap_samples,
                       bool generation1, int initial_threshold_param)
      : TimeStretch(sample_rate_hz, num_channels, background_noise, generation1,
                    initial_threshold_param),
        overlap_samples_(overlap_samples) {}
  void SetParametersForPassiveSpeech(size_t signal_len, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                      size_t* peak_index, int16_t best_correlation,
                                      bool active_speech, bool fast_mode,
                                      AudioMultiVectorBase* output) const override;

 private:
  size_t old_data_length_per_channel_ = 0;
  const size_t overlap_samples_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TIME_STRETCH_H
