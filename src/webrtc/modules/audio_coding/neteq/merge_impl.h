// The member definitions of MergeT; included only by the files that
// instantiate it.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_IMPL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_IMPL_H

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/modules/audio_coding/neteq/dsp_util.h"
#include "webrtc/modules/audio_coding/neteq/merge_base.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

template <class S>
MergeT<S>::MergeT(int fs_hz, size_t num_channels, ExpandBase* expand, S* sync_buffer,
                  bool generation1)
    : fs_hz_(fs_hz),
      num_channels_(num_channels),
      fs_mult_(fs_hz / 8000),
      timestamps_per_call_(static_cast<size_t>(fs_hz / 100)),
      expand_(expand),
      sync_buffer_(sync_buffer),
      generation1_(generation1),
      expanded_(num_channels) {
  RTC_CHECK_GT(num_channels, 0u);
  RTC_CHECK(fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000);
}

template <class S>
size_t MergeT<S>::Process(const int16_t* input, size_t input_length, AudioMultiVectorBase* output) {
  // A decoder's odd sample count would be read past the last frame.
  if (input_length % num_channels_ != 0) return 0;
  if (generation1_ && input_length == 0) return 0;
  RTC_CHECK_GE(output->Channels(), num_channels_);

  size_t old_length;
  size_t expand_period;
  const size_t expanded_length = GetExpandedSignal(&old_length, &expand_period);

  const size_t input_length_per_channel = input_length / num_channels_;
  std::vector<int16_t> input_channel(std::max<size_t>(input_length_per_channel, 1), 0);
  std::vector<int16_t> expanded_channel;
  size_t best_correlation_index = 0;
  size_t output_length = 0;

  for (size_t ch = 0; ch < num_channels_; ++ch) {
    for (size_t i = 0; i < input_length_per_channel; ++i) {
      input_channel[i] = input[i * num_channels_ + ch];
    }
    expanded_channel.assign(expanded_length, 0);
    expanded_[ch].CopyTo(expanded_length, 0, expanded_channel.data());

    const int16_t new_mute_factor = std::min<int16_t>(
        16384, SignalScaling(input_channel.data(), input_length_per_channel, expanded_channel.data()));

    if (ch == 0) {
      Downsample(input_channel.data(), input_length_per_channel, expanded_channel.data(),
                 expanded_length);
      best_correlation_index =
          CorrelateAndPeakSearch(old_length, input_length_per_channel, expand_period);
    }
    // The join may lie beyond the concealment made (very short input after
    // a long period): what is missing there is silence, never a read past it.
    if (expanded_channel.size() < best_correlation_index) {
      const size_t have = expanded_channel.size();
      expanded_channel.resize(best_correlation_index, 0);
      const size_t more = std::min(expanded_[ch].Size(), best_correlation_index) - std::min(expanded_[ch].Size(), have);
      if (more > 0) expanded_[ch].CopyTo(more, have, expanded_channel.data() + have);
    }

    temp_data_.resize(input_length_per_channel + best_correlation_index);
    int16_t* decoded_output = temp_data_.data() + best_correlation_index;

    const size_t remaining_expanded =
        expanded_length > best_correlation_index ? expanded_length - best_correlation_index : 0;
    const size_t interpolation_length = std::min(
        {kMaxCorrelationLength * static_cast<size_t>(fs_mult_), remaining_expanded,
         input_length_per_channel});

    int16_t mute_factor = std::max(expand_->MuteFactor(ch), new_mute_factor);
    if (mute_factor < 16384) {
      // Ramp the louder new audio up from the concealment's level.
      const int increment = std::max(
          4194 / fs_mult_,
          (1048576 - 64 * mute_factor) / static_cast<int>(input_length_per_channel));
      mute_factor = static_cast<int16_t>(DspUtil::RampSignal(input_channel.data(),
                                                             interpolation_length, mute_factor,
                                                             increment));
      DspUtil::UnmuteSignal(&input_channel[interpolation_length],
                            input_length_per_channel - interpolation_length, &mute_factor,
                            increment, &decoded_output[interpolation_length]);
    } else if (input_length_per_channel > interpolation_length) {
      std::memmove(&decoded_output[interpolation_length], &input_channel[interpolation_length],
                   sizeof(int16_t) * (input_length_per_channel - interpolation_length));
    }

    const int16_t increment = static_cast<int16_t>(16384 / (interpolation_length + 1));
    int16_t local_mute_factor = static_cast<int16_t>(16384 - increment);
    std::memmove(temp_data_.data(), expanded_channel.data(),
                 sizeof(int16_t) * best_correlation_index);
    DspUtil::CrossFade(&expanded_channel[best_correlation_index], input_channel.data(),
                       interpolation_length, &local_mute_factor, increment, decoded_output);

    output_length = best_correlation_index + input_length_per_channel;
    if (ch == 0) output->AssertSize(output_length);
    (*output)[ch].OverwriteAt(temp_data_.data(), output_length, 0);
  }

  sync_buffer_->ReplaceAtIndex(*output, old_length, sync_buffer_->next_index());
  output->PopFront(old_length);
  return output_length - old_length;
}

template <class S>
size_t MergeT<S>::GetExpandedSignal(size_t* old_length, size_t* expand_period) {
  *old_length = sync_buffer_->FutureLength();
  expand_->SetParametersForMergeAfterExpand();
  if (*old_length >= kMaxOldLength) {
    sync_buffer_->InsertZerosAtIndex(*old_length - kMaxOldLength, sync_buffer_->next_index());
    *old_length = kMaxOldLength;
  }
  AudioMultiVectorBase expanded_temp(num_channels_);
  expand_->Process(&expanded_temp);
  *expand_period = expanded_temp.Size();

  expanded_.Clear();
  expanded_.PushBackFromIndex(*sync_buffer_, sync_buffer_->next_index());
  if (sync_buffer_->next_index() >= sync_buffer_->Size()) expanded_.Clear();
  const size_t required_length = static_cast<size_t>((120 + 80 + 2) * fs_mult_);
  if (expanded_.Size() < required_length) {
    while (expanded_.Size() < required_length) expanded_.PushBack(expanded_temp);
    expanded_.PopBack(expanded_.Size() - required_length);
  }
  return required_length;
}

template <class S>
int16_t MergeT<S>::SignalScaling(const int16_t* input, size_t input_length,
                                 const int16_t* expanded_signal) const {
  size_t n = std::min(static_cast<size_t>(64 * fs_mult_), input_length);
  const int16_t zero = 0;
  if (n == 0) {
    // Generation 0 still merges empty input: as one silent sample.
    n = 1;
    input = &zero;
  }
  auto energy_of = [n](const int16_t* x, int* shift) {
    const int32_t max_abs = WebRtcSpl_MaxAbsValueW16(x, n);
    const int32_t factor = (max_abs * max_abs) / static_cast<int32_t>(2147483647 / n);
    *shift = factor == 0 ? 0 : 31 - WebRtcSpl_NormW32(factor);
    return WebRtcSpl_DotProductWithScale(x, x, n, *shift);
  };
  int expanded_shift, input_shift;
  int32_t energy_expanded = energy_of(expanded_signal, &expanded_shift);
  int32_t energy_input = energy_of(input, &input_shift);
  if (input_shift > expanded_shift) {
    energy_expanded >>= (input_shift - expanded_shift);
  } else {
    energy_input >>= (expanded_shift - input_shift);
  }
  if (energy_input > energy_expanded) {
    const int temp_shift = WebRtcSpl_NormW32(energy_input) - 17;
    energy_input = DspShiftW32(energy_input, temp_shift);
    energy_expanded = DspShiftW32(energy_expanded, temp_shift + 14);
    return static_cast<int16_t>(WebRtcSpl_SqrtFloor((energy_expanded / energy_input) << 14));
  }
  return 16384;
}

template <class S>
void MergeT<S>::Downsample(const int16_t* input, size_t input_length,
                           const int16_t* expanded_signal, size_t expanded_length) {
  DspUtil::Decimator d;
  DspUtil::DecimatorFor(fs_hz_, &d);
  const size_t signal_offset = d.taps - 1;
  WebRtcSpl_DownsampleFast(&expanded_signal[signal_offset], expanded_length - signal_offset,
                           expanded_downsampled_, kExpandDownsampLength, d.coefficients, d.taps,
                           d.factor, 0);
  if (input_length > static_cast<size_t>(fs_hz_ / 100)) {
    WebRtcSpl_DownsampleFast(&input[signal_offset], input_length - signal_offset,
                             input_downsampled_, kInputDownsampLength, d.coefficients, d.taps,
                             d.factor, 0);
    return;
  }
  const size_t length = input_length > signal_offset ? input_length - signal_offset : 0;
  const size_t k = std::min(length / static_cast<size_t>(d.factor), kInputDownsampLength);
  if (k > 0) {
    WebRtcSpl_DownsampleFast(&input[signal_offset], length, input_downsampled_, k, d.coefficients,
                             d.taps, d.factor, 0);
  }
  std::fill(input_downsampled_ + k, input_downsampled_ + kInputDownsampLength, int16_t{0});
}

template <class S>
size_t MergeT<S>::CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                         size_t expand_period) const {
  const size_t stop_position_downsamp = std::min<size_t>(
      kMaxCorrelationLength, expand_->max_lag() / (2 * static_cast<size_t>(fs_mult_)) + 1);
  int32_t correlation[kMaxCorrelationLength];
  CrossCorrelationWithAutoShift(input_downsampled_, expanded_downsampled_, kInputDownsampLength,
                                stop_position_downsamp, 1, correlation, generation1_);

  // Zeros around the correlation so the peak search may look past its ends
  // (one more for the single-peak search's read after the last value).
  const size_t pad_length = expand_->overlap_length() - 1;
  const size_t buffer_length = 2 * pad_length + kMaxCorrelationLength + 1;
  int16_t correlation16[2 * 29 + kMaxCorrelationLength + 1] = {0};
  RTC_CHECK_LE(buffer_length, sizeof(correlation16) / sizeof(correlation16[0]));
  int16_t* correlation_ptr = &correlation16[pad_length];
  const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, stop_position_downsamp);
  const int norm_shift = std::max(0, 17 - WebRtcSpl_NormW32(max_correlation));
  WebRtcSpl_VectorBitShiftW32ToW16(correlation_ptr, stop_position_downsamp, correlation,
                                   norm_shift);

  size_t start_index = std::max(start_position, timestamps_per_call_ + expand_->overlap_length());
  start_index = input_length > start_index ? 0 : start_index - input_length;
  const size_t start_index_downsamp = start_index / (2 * static_cast<size_t>(fs_mult_));
  const size_t limit = kMaxCorrelationLength + pad_length;
  const size_t modified_stop_pos =
      start_index_downsamp < limit ? std::min(stop_position_downsamp, limit - start_index_downsamp)
                                   : 0;
  size_t best_correlation_index = 0;
  int16_t best_correlation = 0;
  if (modified_stop_pos > 0) {
    DspUtil::PeakDetection(&correlation_ptr[start_index_downsamp], modified_stop_pos, 1, fs_mult_,
                           &best_correlation_index, &best_correlation);
  }
  best_correlation_index += start_index;

  // Keep at least 10 ms plus the overlap, and all the old concealment.
  while (best_correlation_index + input_length < timestamps_per_call_ + expand_->overlap_length() ||
         best_correlation_index + input_length < start_position) {
    best_correlation_index += expand_period;
  }
  return best_correlation_index;
}

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_IMPL_H
