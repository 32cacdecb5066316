/*
 * Shortens or lengthens audio by removing or repeating pitch periods. ProcessAccelerate and
 * ProcessPreemptiveExpand check the input and call Process, which estimates the period from a 4
 * kHz copy of one channel and compares the audio on both sides of the 15 ms point. The subclass's
 * CheckCriteriaAndStretch then either appends the input as it is or joins it through Splice, with
 * one decision for all channels so that they stay aligned. Process keeps its work arrays and
 * threshold in the object, so calls on one object must not overlap.
 */
#include "webrtc/modules/audio_coding/neteq/time_stretch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/modules/audio_coding/neteq/dsp_util.h"

namespace webrtc::neteq_shared {

// fs_mult_ is the rate in units of 8 kHz, for example 6 at 48 kHz. The threshold is in Q14, where
// 16384 is 1.0: a parameter of 0 gives 0.9, stored as 14746.
TimeStretch::TimeStretch(int sample_rate_hz, size_t num_channels,
                         const BackgroundNoiseBase& background_noise, bool generation1,
                         int initial_threshold_param)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      generation1_(generation1),
      background_noise_(background_noise),
      correlation_threshold_(static_cast<int16_t>(
          lroundf((static_cast<float>(initial_threshold_param) * 0.001f + 0.9f) * 16384.0f +
                  0.5f))) {}

TimeStretch::~TimeStretch() = default;

void TimeStretch::AppendFrames(const int16_t* input, size_t from, size_t count,
                               AudioMultiVectorBase* output) const {
  if (count == 0) return;
  if (num_channels_ == 1) {
    (*output)[0].PushBack(input + from, count);
    return;
  }
  // Each channel is gathered through a small stack block, so no heap buffer is needed here: 480
  // frames go out as 256 and then 224.
  int16_t chunk[256];
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    for (size_t done = 0; done < count;) {
      const size_t n = std::min<size_t>(count - done, 256);
      for (size_t i = 0; i < n; ++i) chunk[i] = input[(from + done + i) * num_channels_ + ch];
      (*output)[ch].PushBack(chunk, n);
      done += n;
    }
  }
}

void TimeStretch::Splice(const int16_t* input, size_t input_length, size_t keep,
                         size_t fade_from, size_t fade, size_t resume,
                         AudioMultiVectorBase* output) const {
  const size_t frames = input_length / num_channels_;
  AppendFrames(input, 0, keep, output);
  AudioMultiVectorBase temp(num_channels_);
  AppendFrames(input, fade_from, fade, &temp);
  // The fade blends into frames already in the output, so it adds no length. The output grows by
  // keep plus whatever follows resume, and keep must be at least fade for the blend to stay within
  // this call's audio.
  output->CrossFade(temp, fade);
  if (resume < frames) AppendFrames(input, resume, frames - resume, output);
}

TimeStretch::ReturnCodes TimeStretch::PassThrough(const int16_t* input, size_t input_length,
                                                  AudioMultiVectorBase* output,
                                                  size_t* length_change_samples) const {
  *length_change_samples = 0;
  // The zero test comes first because the remainder by zero channels is undefined.
  if (num_channels_ != 0 && input_length % num_channels_ == 0) {
    AppendFrames(input, 0, input_length / num_channels_, output);
  }
  return kError;
}

TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input, size_t input_length,
                                              bool fast_mode, AudioMultiVectorBase* output,
                                              size_t* length_change_samples,
                                              int threshold_param) {
  *length_change_samples = 0;
  const size_t signal_len = input_length / num_channels_;
  std::vector<int16_t> deinterleaved;
  const int16_t* signal = input;
  if (num_channels_ > 1) {
    deinterleaved.resize(signal_len);
    for (size_t i = 0; i < signal_len; ++i) {
      deinterleaved[i] = input[i * num_channels_ + master_channel_];
    }
    // signal now points into the vector, which must stay alive and unresized until the analysis is
    // done.
    signal = deinterleaved.data();
  }
  max_input_value_ = WebRtcSpl_MaxAbsValueW16(signal, signal_len);
  if (DspUtil::DownsampleTo4kHz(signal, signal_len, kDownsampledLen, sample_rate_hz_, true,
                                downsampled_input_) != 0) {
    return PassThrough(input, input_length, output, length_change_samples);
  }
  AutoCorrelation();

  size_t peak_index;
  int16_t peak_value;
  DspUtil::PeakDetection(auto_correlation_, kCorrelationLen, 1, fs_mult_, &peak_index,
                         &peak_value);
  // Entry 0 of the correlation stands for a lag of 10 samples at 4 kHz. At 16 kHz that is 10 * 2 *
  // 2 = 40 samples, the same 2.5 ms, and is added to get the true period.
  peak_index += kMinLag * 2 * static_cast<size_t>(fs_mult_);

  const int32_t max_sq = int32_t{max_input_value_} * max_input_value_;
  // Picks the shift that keeps a sum of peak_index squares within 32 bits. For a peak of 32767 and
  // a period of 80, the norms are 1 and 24, so each product is shifted down by 6.
  const int scaling = std::max(0, 31 - WebRtcSpl_NormW32(max_sq) -
                                      WebRtcSpl_NormW32(static_cast<int32_t>(peak_index)));
  const size_t fs_mult_120 = 120 * static_cast<size_t>(fs_mult_);
  // vec1 is the period that ends at 15 ms and vec2 the one that starts there. At 16 kHz with a
  // period of 100 they cover samples 140 to 239 and 240 to 339.
  const int16_t* vec1 = &signal[fs_mult_120 - peak_index];
  const int16_t* vec2 = &signal[fs_mult_120];
  const int32_t vec1_energy = WebRtcSpl_DotProductWithScale(vec1, vec1, peak_index, scaling);
  const int32_t vec2_energy = WebRtcSpl_DotProductWithScale(vec2, vec2, peak_index, scaling);
  int32_t cross_corr = WebRtcSpl_DotProductWithScale(vec1, vec2, peak_index, scaling);

  bool active_speech = SpeechDetection(vec1_energy, vec2_energy, peak_index, scaling);
  // Above 99 even quiet audio has to pass the similarity test. At 100 the threshold is 16384,
  // which the capped correlation cannot exceed, so outside fast mode nothing is stretched.
  if (!generation1_ && threshold_param > 99) active_speech = true;

  int16_t best_correlation;
  if (!active_speech) {
    SetParametersForPassiveSpeech(signal_len, &best_correlation, &peak_index);
  } else {
    int energy1_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec1_energy));
    const int energy2_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec2_energy));
    // The square root halves the combined shift, so the sum of both shifts must be even to be
    // undone exactly.
    if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;
    const int32_t v1 = static_cast<int16_t>(vec1_energy >> energy1_scale);
    const int32_t v2 = static_cast<int16_t>(vec2_energy >> energy2_scale);
    const int16_t sqrt_energy_prod = static_cast<int16_t>(WebRtcSpl_SqrtFloor(v1 * v2));
    // Gives the normalised correlation in Q14, with negative values taken as 0. Two equal periods
    // of energy 1048576 are each shifted by 6 to 16384; the cross term is shifted up by 14 - 6 =
    // 8, and the division yields 16384, or 1.0.
    cross_corr = std::max(0, DspShiftW32(cross_corr, 14 - (energy1_scale + energy2_scale) / 2));
    best_correlation = static_cast<int16_t>(
        std::min(16384, WebRtcSpl_DivW32W16(cross_corr, sqrt_energy_prod)));
  }

  // Recomputed just when the parameter changes: 50 gives 0.95, stored as 15565.
  if (!generation1_ && threshold_param != last_threshold_param_) {
    correlation_threshold_ = static_cast<int16_t>(std::min<long>(
        16384, lroundf((static_cast<float>(threshold_param) * 0.001f + 0.9f) * 16384.0f)));
    last_threshold_param_ = threshold_param;
  }

  // peak_index goes in as one period and may come back changed, so the reported length change is
  // read after this call.
  const ReturnCodes result = CheckCriteriaAndStretch(input, input_length, &peak_index,
                                                     best_correlation, active_speech, fast_mode,
                                                     output);
  *length_change_samples = (result == kSuccess || result == kSuccessLowEnergy) ? peak_index : 0;
  return result;
}

void TimeStretch::AutoCorrelation() {
  int32_t auto_corr[kCorrelationLen];
  // Compares the last 50 samples with windows that start 10 to 59 samples earlier, so entry i
  // holds the correlation at lag 10 + i.
  CrossCorrelationWithAutoShift(&downsampled_input_[kMaxLag], &downsampled_input_[kMaxLag - kMinLag],
                                kCorrelationLen, kMaxLag - kMinLag, -1, auto_corr, generation1_);
  const int32_t max_corr = WebRtcSpl_MaxAbsValueW32(auto_corr, kCorrelationLen);
  // Brings the largest value below 16384, so that every entry fits in 16 bits.
  const int scaling = std::max(0, 17 - WebRtcSpl_NormW32(max_corr));
  WebRtcSpl_VectorBitShiftW32ToW16(auto_correlation_, kCorrelationLen, auto_corr, scaling);
}

bool TimeStretch::SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                                  int scaling) const {
  // Speech when the mean energy of the two periods exceeds 8 times the
  // background noise's energy per sample.
  const int64_t sum = (int64_t{vec1_energy} + vec2_energy) / 16;
  // The 16 joins the two periods and the factor 8: (e1 + e2) / (2 * P) > 8 * N is the same test as
  // (e1 + e2) / 16 > P * N.
  int32_t left_side = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
  int32_t right_side = background_noise_.initialized()
                           ? background_noise_.Energy(master_channel_)
                           : 75000;
  // Brings the noise energy below 32768 so that its product with the period fits in 32 bits: 75000
  // is shifted by 2 to 18750. The left side gets the same shift to keep the comparison fair.
  const int right_scale = std::max(0, 16 - WebRtcSpl_NormW32(right_side));
  left_side >>= right_scale;
  right_side = static_cast<int32_t>(peak_index) * (right_side >> right_scale);
  // The left side is due 2 * scaling bits upwards. If it has less headroom, the right side goes
  // down by the rest: with scaling 6 and headroom 9, left moves up 9 and right down 3. Shifting a
  // 32-bit value by more than 31 is undefined, hence the cap.
  if (WebRtcSpl_NormW32(left_side) < 2 * scaling) {
    const int temp_scale = WebRtcSpl_NormW32(left_side);
    left_side = DspShiftW32(left_side, temp_scale);
    right_side >>= std::min(31, 2 * scaling - temp_scale);
  } else {
    left_side = DspShiftW32(left_side, 2 * scaling);
  }
  return left_side > right_side;
}

TimeStretch::ReturnCodes AccelerateBase::ProcessAccelerate(const int16_t* input,
                                                           size_t input_length,
                                                           bool fast_accelerate,
                                                           AudioMultiVectorBase* output,
                                                           size_t* length_change_samples,
                                                           int threshold_param) {
  if (num_channels_ == 0 || input_length % num_channels_ != 0 ||
      input_length / num_channels_ < 239 * static_cast<size_t>(fs_mult_)) {
    return PassThrough(input, input_length, output, length_change_samples);
  }
  return Process(input, input_length, fast_accelerate, output, length_change_samples,
                 threshold_param);
}

// The period is left as found; a correlation of 0 does no harm because the criteria ignore it for
// passive audio.
void AccelerateBase::SetParametersForPassiveSpeech(size_t /*signal_len*/,
                                                   int16_t* best_correlation,
                                                   size_t* /*peak_index*/) const {
  *best_correlation = 0;
}

TimeStretch::ReturnCodes AccelerateBase::CheckCriteriaAndStretch(
    const int16_t* input, size_t input_length, size_t* peak_index, int16_t best_correlation,
    bool active_speech, bool fast_mode, AudioMultiVectorBase* output) const {
  // Fast mode accepts a similarity of 0.5 in Q14, so speech is shortened far more readily.
  const int16_t threshold = fast_mode ? 8192 : SpeechThreshold();
  if (best_correlation <= threshold && active_speech) {
    AppendFrames(input, 0, input_length / num_channels_, output);
    return kNoStretch;
  }
  const size_t fs_mult_120 = 120 * static_cast<size_t>(fs_mult_);
  const size_t frames = input_length / num_channels_;
  if (fast_mode) {
    // As many whole periods as fit in 15 ms and in what the input holds
    // after its first 15 ms: the shortest input accepted is a sample short
    // of 30 ms.
    const size_t period = *peak_index;
    *peak_index = (fs_mult_120 / period) * period;
    while (*peak_index > period && fs_mult_120 + *peak_index > frames) *peak_index -= period;
  }
  if (fs_mult_120 + *peak_index > frames) {
    // The period removed must lie within the input.
    AppendFrames(input, 0, frames, output);
    return kNoStretch;
  }
  // At 8 kHz with 240 frames and a period of 50, frames 120 to 169 are faded onto 70 to 119 and
  // the copy resumes at 170, giving 190 frames.
  Splice(input, input_length, fs_mult_120, fs_mult_120, *peak_index, fs_mult_120 + *peak_index,
         output);
  return active_speech ? kSuccess : kSuccessLowEnergy;
}

TimeStretch::ReturnCodes PreemptiveExpandBase::ProcessPreemptiveExpand(
    const int16_t* input, size_t input_length, size_t old_data_length,
    AudioMultiVectorBase* output, size_t* length_change_samples, int threshold_param) {
  // Stored before Process runs because the two overrides below read it and do not receive it as an
  // argument.
  old_data_length_per_channel_ = old_data_length;
  if (num_channels_ == 0 || input_length % num_channels_ != 0 ||
      input_length / num_channels_ < 239 * static_cast<size_t>(fs_mult_) ||
      old_data_length + overlap_samples_ >= input_length / num_channels_) {
    return PassThrough(input, input_length, output, length_change_samples);
  }
  return Process(input, input_length, false, output, length_change_samples, threshold_param);
}

// Limits the repeat to the new audio: with 240 frames, 200 of them old, a period of 60 becomes 40.
// The caller has already refused old data as long as the input, so the subtraction cannot wrap.
void PreemptiveExpandBase::SetParametersForPassiveSpeech(size_t signal_len,
                                                         int16_t* best_correlation,
                                                         size_t* peak_index) const {
  *best_correlation = 0;
  *peak_index = std::min(*peak_index, signal_len - old_data_length_per_channel_);
}

TimeStretch::ReturnCodes PreemptiveExpandBase::CheckCriteriaAndStretch(
    const int16_t* input, size_t input_length, size_t* peak_index, int16_t best_correlation,
    bool active_speech, bool /*fast_mode*/, AudioMultiVectorBase* output) const {
  const size_t fs_mult_120 = 120 * static_cast<size_t>(fs_mult_);
  // Speech was compared around the 15 ms point, so it is stretched just when the repeat falls
  // there, not later behind longer old data.
  if ((best_correlation > SpeechThreshold() && old_data_length_per_channel_ <= fs_mult_120) ||
      !active_speech) {
    const size_t keep = std::max(old_data_length_per_channel_, fs_mult_120);
    // At 8 kHz with 240 frames, 80 old and a period of 50, 170 frames are kept, 70 to 119 are
    // faded onto 120 to 169, and the copy resumes at 120, giving 290 frames.
    Splice(input, input_length, keep + *peak_index, keep - *peak_index, *peak_index, keep, output);
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  AppendFrames(input, 0, input_length / num_channels_, output);
  return kNoStretch;
}

}  // namespace webrtc::neteq_shared
