/*
 * Learns a noise model for each channel from decoded audio and later plays random excitation
 * through it. UpdateImpl measures the energy of the latest block, fits a linear predictor and
 * passes blocks with a noise-like residual to SaveParameters; with the detector off, louder blocks
 * only raise the threshold. GenerateBackgroundNoise scales the excitation, runs it through the
 * saved filter and carries the filter state over to the next call. One initialized_ flag serves
 * all channels.
 */
#include "webrtc/modules/audio_coding/neteq/background_noise_base.h"

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/modules/audio_coding/neteq/dsp_util.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

void BackgroundNoiseBase::ChannelParameters::Reset() {
  energy = 2500;
  max_energy = 0;
  energy_update_threshold = 500000;
  low_energy_update_threshold = 0;
  std::memset(filter_state, 0, sizeof(filter_state));
  std::memset(filter, 0, sizeof(filter));
  // 4096 is 1.0 in Q12, so the starting filter passes its input through unchanged.
  filter[0] = 4096;
  // SaveParameters leaves this factor alone, so even a learnt channel yields zeros until
  // SetMuteFactor raises it.
  mute_factor = 0;
  scale = 20000;
  scale_shift = 24;
}

BackgroundNoiseBase::BackgroundNoiseBase(size_t num_channels, bool generation1)
    : num_channels_(num_channels),
      generation1_(generation1),
      channel_parameters_(new ChannelParameters[num_channels]) {
  // The array is allocated without initial values, so Reset has to fill it before anything reads
  // it.
  Reset();
}

BackgroundNoiseBase::~BackgroundNoiseBase() = default;

void BackgroundNoiseBase::Reset() {
  initialized_ = false;
  for (size_t ch = 0; ch < num_channels_; ++ch) channel_parameters_[ch].Reset();
}

const BackgroundNoiseBase::ChannelParameters& BackgroundNoiseBase::Params(size_t channel) const {
  RTC_CHECK_LT(channel, num_channels_);
  return channel_parameters_[channel];
}

BackgroundNoiseBase::ChannelParameters& BackgroundNoiseBase::Params(size_t channel) {
  RTC_CHECK_LT(channel, num_channels_);
  return channel_parameters_[channel];
}

bool BackgroundNoiseBase::UpdateImpl(const AudioMultiVectorBase& input,
                                     const PostDecodeVadBase& vad) {
  if (vad.running() && vad.active_speech()) return false;
  bool saved = false;
  int32_t auto_correlation[kMaxLpcOrder + 1];
  int16_t filter_output[kResidualLength];
  int16_t reflection_coefficients[kMaxLpcOrder];
  int16_t lpc_coefficients[kMaxLpcOrder + 1];
  const size_t channels = std::min(num_channels_, input.Channels());
  for (size_t ch = 0; ch < channels; ++ch) {
    ChannelParameters& params = channel_parameters_[ch];
    // The zeros serve twice: the first eight are the history that the lagged correlation reads
    // before temp_signal, and the rest stand in for missing input. With 200 samples available, 56
    // zeros come before them.
    int16_t temp_signal_array[kVecLen + kMaxLpcOrder] = {0};
    int16_t* temp_signal = &temp_signal_array[kMaxLpcOrder];
    const size_t available = std::min(kVecLen, input[ch].Size());
    input[ch].CopyTo(available, input[ch].Size() - available, temp_signal + kVecLen - available);
    const int scale = CrossCorrelationWithAutoShift(temp_signal, temp_signal, kVecLen,
                                                    kMaxLpcOrder + 1, -1, auto_correlation,
                                                    generation1_);
    // Takes back the scale of the correlation and divides by 256, which gives the mean energy per
    // sample.
    const int32_t sample_energy = DspShiftW32(auto_correlation[0], scale - kLogVecLen);
    // Active speech has already returned above, so the else branch is reached only with the
    // detector off and the energy at or above the threshold.
    if ((!vad.running() && sample_energy < params.energy_update_threshold) ||
        (vad.running() && !vad.active_speech())) {
      // Leaves the whole update, not just this channel; a model saved for an earlier channel is
      // still reported.
      if (auto_correlation[0] <= 0) return saved;
      if (sample_energy < params.energy_update_threshold) {
        // Small signals can average to 0, and a threshold of 0 would not grow when multiplied,
        // hence the minimum of 1.
        params.energy_update_threshold = std::max(sample_energy, int32_t{1});
        params.low_energy_update_threshold = 0;
      }
      // Any result but 1 means that no stable filter was found, so the old model stays.
      if (WebRtcSpl_LevinsonDurbin(auto_correlation, lpc_coefficients, reflection_coefficients,
                                   kMaxLpcOrder) != 1) {
        return saved;
      }
      // Filters only the last 64 samples; the eight before them, which the filter also reads, lie
      // in the same array.
      WebRtcSpl_FilterMAFastQ12(temp_signal + kVecLen - kResidualLength, filter_output,
                                lpc_coefficients, kMaxLpcOrder + 1, kResidualLength);
      const int32_t residual_energy =
          WebRtcSpl_DotProductWithScale(filter_output, filter_output, kResidualLength, 0);
      // A flat enough residual: the signal is noise-like, keep its model.
      if (sample_energy > 0 &&
          int64_t{5} * residual_energy >= int64_t{16} * sample_energy) {
        // The test compares a sum over 64 residual samples with a mean, so it asks for a mean
        // residual of at least a twentieth of the signal energy: an energy of 1000 needs a sum of
        // 3200, or 50 per sample. The last eight samples become the filter state.
        SaveParameters(ch, lpc_coefficients, temp_signal + kVecLen - kMaxLpcOrder, sample_energy,
                       residual_energy);
        saved = true;
      }
    } else {
      IncrementEnergyThreshold(ch, sample_energy);
    }
  }
  return saved;
}

void BackgroundNoiseBase::GenerateBackgroundNoise(const int16_t* random_vector, size_t channel,
                                                  int /*mute_slope*/, bool /*too_many_expands*/,
                                                  size_t num_noise_samples, int16_t* buffer) {
  RTC_CHECK_LE(num_noise_samples, kMaxNoiseSamples);
  int16_t* noise_samples = &buffer[kMaxLpcOrder];
  if (!initialized_) {
    std::memset(noise_samples, 0, num_noise_samples * sizeof(int16_t));
    return;
  }
  ChannelParameters& params = Params(channel);
  std::memcpy(buffer, params.filter_state, kMaxLpcOrder * sizeof(int16_t));
  int16_t scaled_random_vector[kMaxNoiseSamples];
  const int16_t shift = params.scale_shift;
  // Half of the divisor, so that the shift rounds to nearest; a shift of 24 gives 1 << 23.
  const int32_t dc_offset = shift > 1 ? (int32_t{1} << (shift - 1)) : 0;
  WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, params.scale, dc_offset,
                                  shift, num_noise_samples);
  // The recursive filter reads its past outputs just before noise_samples, which is why the saved
  // state was copied to the start of the buffer.
  WebRtcSpl_FilterARFastQ12(scaled_random_vector, noise_samples, params.filter,
                            kMaxLpcOrder + 1, num_noise_samples);
  // Output starts at index 8, so 80 samples end at index 87 and the last eight start at index 80.
  // The state is taken before muting, so the mute factor does not feed back into the filter.
  std::memcpy(params.filter_state, &buffer[num_noise_samples], kMaxLpcOrder * sizeof(int16_t));
  if (params.mute_factor < 16384) {
    WebRtcSpl_AffineTransformVector(noise_samples, noise_samples, params.mute_factor, 8192, 14,
                                    num_noise_samples);
  }
}

int32_t BackgroundNoiseBase::Energy(size_t channel) const { return Params(channel).energy; }
void BackgroundNoiseBase::SetMuteFactor(size_t channel, int16_t value) {
  Params(channel).mute_factor = value;
}
int16_t BackgroundNoiseBase::MuteFactor(size_t channel) const {
  return Params(channel).mute_factor;
}
const int16_t* BackgroundNoiseBase::Filter(size_t channel) const { return Params(channel).filter; }
const int16_t* BackgroundNoiseBase::FilterState(size_t channel) const {
  return Params(channel).filter_state;
}
void BackgroundNoiseBase::SetFilterState(size_t channel, const int16_t* input, size_t length) {
  std::memcpy(Params(channel).filter_state, input,
              std::min(length, kMaxLpcOrder) * sizeof(int16_t));
}
int16_t BackgroundNoiseBase::Scale(size_t channel) const { return Params(channel).scale; }
int16_t BackgroundNoiseBase::ScaleShift(size_t channel) const {
  return Params(channel).scale_shift;
}

// Multiplies a 32-bit threshold with a 16-bit fraction in parts. From 500000 and fraction 0, the
// low half 41248 gives 9445792, whose carry is 144; the high half 7 gives 1603. The threshold
// becomes 501747 and the fraction 8608.
void BackgroundNoiseBase::IncrementEnergyThreshold(size_t channel, int32_t sample_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  // The threshold grows by 229 / 65536 per call, its fraction kept apart.
  int32_t temp_energy = ((kThresholdIncrement * p.low_energy_update_threshold) >> 16) +
                        kThresholdIncrement * (p.energy_update_threshold & 0xFFFF);
  p.low_energy_update_threshold = DspWrapAdd32(p.low_energy_update_threshold, temp_energy);
  p.energy_update_threshold = DspWrapAdd32(
      p.energy_update_threshold,
      DspWrapAdd32(DspWrapMul32(kThresholdIncrement, p.energy_update_threshold >> 16),
                   p.low_energy_update_threshold >> 16));
  // The whole part has just been carried into the threshold, so only the fraction may stay, or it
  // would be counted twice.
  p.low_energy_update_threshold &= 0xFFFF;
  // The maximum loses about a thousandth per call, so one loud block does not hold the floor up
  // for good.
  p.max_energy -= p.max_energy >> 10;
  p.max_energy = std::max(p.max_energy, sample_energy);
  // Never more than 60 dB below the decaying maximum.
  const int32_t floor = static_cast<int32_t>((int64_t{p.max_energy} + 524288) >> 20);
  p.energy_update_threshold = std::max(p.energy_update_threshold, floor);
}

void BackgroundNoiseBase::SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                                         const int16_t* filter_state, int32_t sample_energy,
                                         int32_t residual_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  std::memcpy(p.filter, lpc_coefficients, (kMaxLpcOrder + 1) * sizeof(int16_t));
  std::memcpy(p.filter_state, filter_state, kMaxLpcOrder * sizeof(int16_t));
  p.energy = std::max(sample_energy, int32_t{1});
  // With the detector off, later blocks must be quieter than this one to be learnt until the
  // threshold has crept up again.
  p.energy_update_threshold = p.energy;
  p.low_energy_update_threshold = 0;
  int norm_shift = WebRtcSpl_NormW32(residual_energy) - 1;
  // The shift must be even because the square root halves it. A residual energy of 6400 gives
  // shift 16, scale 20480 and scale_shift 24; that gain equals 10 / 8192, where 10 is the root
  // mean square of the 64 residual samples.
  if (norm_shift & 1) norm_shift -= 1;
  p.scale = static_cast<int16_t>(WebRtcSpl_SqrtFloor(DspShiftW32(residual_energy, norm_shift)));
  p.scale_shift = static_cast<int16_t>(13 + (kLogResidualLength + norm_shift) / 2);
  initialized_ = true;
}

}  // namespace webrtc::neteq_shared
