/*
 * Fills gaps in the audio by repeating the last pitch period of the history, mixed with filtered
 * noise and background noise. The first Process call of a period runs AnalyzeSignal, which derives
 * the lags, period vectors, noise filter, gains and muting slope; later calls reuse them and only
 * move on the lag index, mix share and mute factor. Each call outputs one lag's worth of samples,
 * so the output length varies. Reset ends the period and makes the next call analyse again, while
 * the two SetParameters methods freeze the fading so that the caller can blend into real audio.
 */
#include "webrtc/modules/audio_coding/neteq/expand_base.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/modules/audio_coding/neteq/dsp_util.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

// Factors here are Q14, so 16384 is full level. The filter starts as zeros and keeps its earlier
// content whenever an analysis finds no energy in the history.
ExpandBase::ChannelParameters::ChannelParameters()
    : mute_factor(16384),
      ar_filter{},
      ar_filter_state{},
      ar_gain(0),
      ar_gain_scale(0),
      voice_mix_factor(0),
      current_voice_mix_factor(0),
      onset(false),
      mute_slope(0) {}

// The overlap is 0.625 ms: 5 samples at 8 kHz and 30 at 48 kHz. The pointers are stored without
// taking ownership, so the objects must outlive this one.
ExpandBase::ExpandBase(BackgroundNoiseBase* background_noise, AudioMultiVectorBase* sync_buffer,
                       RandomVector* random_vector, int fs, size_t num_channels, bool generation1)
    : background_noise_(background_noise),
      generation1_(generation1),
      random_vector_(random_vector),
      sync_buffer_(sync_buffer),
      fs_hz_(fs),
      num_channels_(num_channels),
      overlap_length_(static_cast<size_t>(fs / 1600)),
      channel_parameters_(new ChannelParameters[num_channels]) {
  RTC_CHECK(fs == 8000 || fs == 16000 || fs == 32000 || fs == 48000);
  RTC_CHECK_GT(num_channels, 0u);
  // Qualified because a virtual call made here could not reach an override in a derived class
  // anyway.
  ExpandBase::Reset();
}

ExpandBase::~ExpandBase() = default;

// The concealed duration is left alone, so it can still be read after a reset; the next first
// Process call zeroes it. Mute and mix factors are likewise restored only when the new period is
// initialised.
void ExpandBase::Reset() {
  first_expand_ = true;
  consecutive_expands_ = 0;
  max_lag_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].expand_vector0.Clear();
    channel_parameters_[ch].expand_vector1.Clear();
  }
}

// Builds each channel in the same order: voiced part, blend into the played tail, unvoiced part,
// mix, muting, background noise. The muting must come before the noise is added, or the noise
// would fade along with the speech.
int ExpandBase::Process(AudioMultiVectorBase* output) {
  RTC_CHECK_GE(output->Channels(), num_channels_);
  int16_t random_vector[kRandomVectorLength];
  int16_t scaled_random_vector[kRandomVectorLength];
  int16_t voiced_vector_storage[kRandomVectorLength + kMaxFsMult * 5];
  int16_t unvoiced_array[kUnvoicedLpcOrder + kRandomVectorLength];
  int16_t noise_array[BackgroundNoiseBase::kMaxLpcOrder + kRandomVectorLength];
  int16_t mixed[kRandomVectorLength];
  const int fs_mult = fs_hz_ / 8000;

  if (first_expand_) {
    // The analysis also supplies the random excitation for this first call, which is why only
    // later calls generate their own.
    AnalyzeSignal(random_vector);
    first_expand_ = false;
    expand_duration_samples_ = 0;
  } else {
    // Generated for the longest lag, because the lag used by this call is chosen only afterwards.
    GenerateRandomVector(2, max_lag_, random_vector);
  }

  UpdateLagIndex();
  const size_t current_lag = expand_lags_[current_lag_index_];
  RTC_CHECK_LE(current_lag, max_lag_);
  // 30 is the overlap at 48 kHz, so a full lag plus overlap fits the fixed buffers at the
  // supported rates.
  RTC_CHECK_LE(max_lag_ + 30, kRandomVectorLength);
  const size_t temp_length = current_lag + overlap_length_;
  // The period vectors hold max_lag_ plus overlap samples, and a shorter lag takes their end. With
  // max_lag_ 100, lag 95 and overlap 5, it copies 100 samples from position 5, which ends at 105.
  const size_t expansion_vector_position = max_lag_ - current_lag;
  // The leading overlap samples of the voiced storage precede the output and serve only to blend
  // into the sync buffer's tail.
  int16_t* voiced_vector = voiced_vector_storage + overlap_length_;
  int16_t* unvoiced_vector = unvoiced_array + kUnvoicedLpcOrder;

  for (size_t ch = 0; ch < num_channels_; ++ch) {
    ChannelParameters& params = channel_parameters_[ch];
    // The voiced part: the history's last period, or a blend with the one
    // before it, depending on the lag in use.
    if (current_lag_index_ == 0) {
      params.expand_vector0.CopyTo(temp_length, expansion_vector_position, voiced_vector_storage);
    } else {
      std::vector<int16_t> vector0(temp_length), vector1(temp_length);
      params.expand_vector0.CopyTo(temp_length, expansion_vector_position, vector0.data());
      params.expand_vector1.CopyTo(temp_length, expansion_vector_position, vector1.data());
      if (current_lag_index_ == 1) {
        // Index 1 weights the two periods 3/4 and 1/4, and index 2 weights them equally, so the
        // waveform drifts towards the earlier period as the lag index rises.
        WebRtcSpl_ScaleAndAddVectorsWithRound(vector0.data(), 3, vector1.data(), 1, 2,
                                              voiced_vector_storage, temp_length);
      } else {
        WebRtcSpl_ScaleAndAddVectorsWithRound(vector0.data(), 1, vector1.data(), 1, 1,
                                              voiced_vector_storage, temp_length);
      }
    }

    // Blend the start of the concealment into the last played samples.
    if (params.mute_factor > 819 && params.current_voice_mix_factor > 8192 &&
        sync_buffer_->Channels() > ch && sync_buffer_->Size() >= overlap_length_) {
      // This rewrites samples already in the sync buffer. It is done only while the level is above
      // 5% (819) and the voiced share above one half (8192); the size test keeps this subtraction
      // from wrapping below zero.
      const size_t start_ix = sync_buffer_->Size() - overlap_length_;
      const DspUtil::OverlapWindow window = DspUtil::OverlapWindowFor(fs_hz_);
      int32_t muting_window = window.mute_start;
      int32_t unmuting_window = window.unmute_start;
      AudioVector& history = (*sync_buffer_)[ch];
      for (size_t i = 0; i < overlap_length_; ++i) {
        const int32_t voiced = (params.mute_factor * voiced_vector_storage[i]) >> 14;
        history[start_ix + i] = static_cast<int16_t>(
            DspWrapAdd32(DspWrapAdd32(history[start_ix + i] * muting_window,
                                      voiced * unmuting_window),
                         16384) >> 15);
        muting_window += window.mute_step;
        unmuting_window += window.unmute_step;
      }
    }

    // The unvoiced part: the excitation through the all-pole model.
    std::memcpy(unvoiced_array, params.ar_filter_state, sizeof(params.ar_filter_state));
    // Half of the divisor, for rounding. A scale of 0 needs no rounding and would otherwise shift
    // by -1.
    const int32_t add_constant =
        params.ar_gain_scale >= 1 ? (int32_t{1} << (params.ar_gain_scale - 1)) : 0;
    WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, params.ar_gain,
                                    add_constant, params.ar_gain_scale, current_lag);
    WebRtcSpl_FilterARFastQ12(scaled_random_vector, unvoiced_vector, params.ar_filter,
                              kUnvoicedLpcOrder + 1, current_lag);
    // The last outputs become the filter memory of the next call, so the unvoiced part continues
    // without a jump at the block border.
    std::memcpy(params.ar_filter_state, &unvoiced_vector[current_lag] - kUnvoicedLpcOrder,
                sizeof(params.ar_filter_state));

    // Mix: the voiced share falls towards voice_mix_factor.
    const int norm_lag = WebRtcSpl_NormW32(static_cast<int32_t>(max_lag_));
    const int temp_shift = std::clamp(26 - norm_lag, 0, 31);
    int16_t mix_factor_increment = static_cast<int16_t>(256 >> temp_shift);
    // With muting stopped the share is held where it is, and the snap to the target below is
    // skipped for the same reason.
    if (stop_muting_) mix_factor_increment = 0;
    const int length_shift = std::clamp(norm_lag - 18, 0, 31);
    const int32_t mix_span =
        std::max<int32_t>(0, (params.current_voice_mix_factor - params.voice_mix_factor) >> length_shift);
    const size_t cross_length = std::min(current_lag, static_cast<size_t>(mix_span));
    DspUtil::CrossFade(voiced_vector, unvoiced_vector, cross_length,
                       &params.current_voice_mix_factor, mix_factor_increment, mixed);
    if (cross_length < current_lag) {
      // The span was rounded down by the shift, so the cross-fade can stop slightly above the
      // target; the rest of the block uses the exact value.
      if (mix_factor_increment != 0) params.current_voice_mix_factor = params.voice_mix_factor;
      const int16_t temp_scale = static_cast<int16_t>(16384 - params.current_voice_mix_factor);
      WebRtcSpl_ScaleAndAddVectorsWithRound(voiced_vector + cross_length,
                                            params.current_voice_mix_factor,
                                            unvoiced_vector + cross_length, temp_scale, 14,
                                            mixed + cross_length, current_lag - cross_length);
    }

    // Faster muting from the 3rd and 7th consecutive call on.
    if (consecutive_expands_ == 3) params.mute_slope = std::max(params.mute_slope, 1049 / fs_mult);
    if (consecutive_expands_ == 7) params.mute_slope = std::max(params.mute_slope, 2097 / fs_mult);

    // A rising signal keeps its level for the first call.
    if (consecutive_expands_ != 0 || !params.onset) {
      // mute_factor carries the level reached by earlier calls, while the ramp below adds this
      // block's own fall from 1.0.
      WebRtcSpl_AffineTransformVector(mixed, mixed, params.mute_factor, 8192, 14, current_lag);
      if (!stop_muting_) {
        DspUtil::MuteSignal(mixed, params.mute_slope, current_lag);
        // The level at the end of the ramp, converted from Q20 to Q14. Lag 100 and slope 1049 give
        // (104900 + 8192) >> 6 = 1767, hence 14617, which is multiplied into mute_factor for the
        // next block.
        int16_t gain = static_cast<int16_t>(
            16384 - (DspWrapAdd32(DspWrapMul32(static_cast<int32_t>(current_lag),
                                               params.mute_slope),
                                  8192) >> 6));
        gain = static_cast<int16_t>((gain * params.mute_factor + 8192) >> 14);
        // Rounding can stop the decay: with a gain of 14617, a factor of 4 rounds back to 4.
        // Forcing 0 then lets the signal become fully silent and Muted report true.
        if (consecutive_expands_ > 3 && gain >= params.mute_factor) {
          params.mute_factor = 0;
        } else {
          params.mute_factor = gain;
        }
      }
    }

    GenerateBackgroundNoise(random_vector, ch, params.mute_slope,
                            consecutive_expands_ >= kMaxConsecutiveExpands - 1, current_lag,
                            noise_array);
    const int16_t* noise = noise_array + BackgroundNoiseBase::kMaxLpcOrder;
    // The sum wraps instead of saturating if both parts are loud.
    for (size_t i = 0; i < current_lag; ++i) mixed[i] = DspWrapAdd16(mixed[i], noise[i]);

    if (ch == 0) output->AssertSize(current_lag);
    (*output)[ch].OverwriteAt(mixed, current_lag, 0);
  }

  // The counter saturates, so the "too many" condition above stays true during a long outage. The
  // duration is capped at two seconds of samples.
  consecutive_expands_ = std::min(consecutive_expands_ + 1, kMaxConsecutiveExpands);
  expand_duration_samples_ =
      std::min(expand_duration_samples_ + output->Size(), static_cast<size_t>(2 * fs_hz_));
  return 0;
}

// The next Process call uses lag index 0 and resumes the usual sweep from there. The analysis is
// kept, since first_expand_ is not touched.
void ExpandBase::SetParametersForNormalAfterExpand() {
  current_lag_index_ = 0;
  lag_index_direction_ = 0;
  stop_muting_ = true;
}

// The index of -1 is stepped to 0 by the next UpdateLagIndex, so the merge starts from the first
// lag, at a held level.
void ExpandBase::SetParametersForMergeAfterExpand() {
  current_lag_index_ = -1;
  lag_index_direction_ = 1;
  stop_muting_ = true;
}

// False before the first call of a period, when the factors may still be those of the previous
// one, and while fading is stopped. Otherwise it needs a factor of exactly 0 in every channel.
bool ExpandBase::Muted() const {
  if (first_expand_ || stop_muting_) return false;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    if (channel_parameters_[ch].mute_factor != 0) return false;
  }
  return true;
}

int16_t ExpandBase::MuteFactor(size_t channel) const {
  RTC_CHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].mute_factor;
}

const ExpandBase::ChannelParameters& ExpandBase::ChannelParametersForTest(size_t channel) const {
  RTC_CHECK_LT(channel, num_channels_);
  return channel_parameters_[channel];
}

void ExpandBase::GenerateBackgroundNoise(const int16_t* random_vector, size_t channel,
                                         int mute_slope, bool too_many_expands,
                                         size_t num_noise_samples, int16_t* buffer) {
  background_noise_->GenerateBackgroundNoise(random_vector, channel, mute_slope, too_many_expands,
                                             num_noise_samples, buffer);
}

// Runs at the start of every analysis. The index of -1 makes the first update land on 0, voiced
// share and level return to full, and fading is enabled again after an earlier stop. The
// background noise restarts from a mute factor of 0.
void ExpandBase::InitializeForAnExpandPeriod() {
  lag_index_direction_ = 1;
  current_lag_index_ = -1;
  stop_muting_ = false;
  random_vector_->set_seed_increment(1);
  consecutive_expands_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].current_voice_mix_factor = 16384;
    channel_parameters_[ch].mute_factor = 16384;
    background_noise_->SetMuteFactor(ch, 0);
  }
}

// With three lags the index runs 0, 1, 2, 1, 0, 1 and so on. The direction is turned at the ends
// before clamping, so neither end is used twice in a row.
void ExpandBase::UpdateLagIndex() {
  current_lag_index_ += lag_index_direction_;
  if (current_lag_index_ <= 0) lag_index_direction_ = 1;
  if (current_lag_index_ >= static_cast<int>(kNumLags) - 1) lag_index_direction_ = -1;
  current_lag_index_ = std::clamp(current_lag_index_, 0, static_cast<int>(kNumLags) - 1);
}

// A request longer than the random table is split into chunks, and the seed increment is changed
// before each one. A length of 0 writes nothing.
void ExpandBase::GenerateRandomVector(int16_t seed_increment, size_t length,
                                      int16_t* random_vector) {
  size_t generated = 0;
  while (generated < length) {
    const size_t chunk = std::min<size_t>(length - generated, RandomVector::kRandomTableSize);
    random_vector_->IncreaseSeedIncrement(seed_increment);
    random_vector_->Generate(chunk, &random_vector[generated]);
    generated += chunk;
  }
}

// Takes the newest samples and pads the front with zeros when the buffer is shorter: for 256
// wanted and 200 available, 56 zeros come first. The newest sample therefore sits at the end of
// the destination either way.
void ExpandBase::CopyHistory(size_t channel, size_t length, int16_t* destination) const {
  const AudioVector& source = (*sync_buffer_)[channel];
  const size_t available = std::min(length, source.Size());
  std::fill(destination, destination + (length - available), int16_t{0});
  source.CopyTo(available, source.Size() - available, destination + (length - available));
}

// Correlates the newest part of the 4 kHz signal with older parts, one lag per output entry, and
// scales the result to 16 bits for the peak search.
void ExpandBase::Correlation(const int16_t* input, size_t input_length, int16_t* output) const {
  // Set for every rate the jitter buffer runs at; zeroed so that no path
  // reads an unset field.
  DspUtil::Decimator decimator{};
  DspUtil::DecimatorFor(fs_hz_, &decimator);
  const size_t signal_length = kDownsampledLength * static_cast<size_t>(decimator.factor);
  int16_t downsampled[kDownsampledLength];
  // The filter reaches taps - 1 samples before the decimated span; the
  // history always holds them.
  WebRtcSpl_DownsampleFast(input + input_length - signal_length, signal_length, downsampled,
                           kDownsampledLength, decimator.coefficients, decimator.taps,
                           decimator.factor, 0);
  const int16_t max_value = WebRtcSpl_MaxAbsValueW16(downsampled, kDownsampledLength);
  // Scales the peak up to 15 bits, as a negative value shifts left: a peak of 1000 has norm 21,
  // giving -5 and a scaled peak of 32000.
  const int16_t norm_shift = static_cast<int16_t>(16 - WebRtcSpl_NormW32(max_value));
  WebRtcSpl_VectorBitShiftW16(downsampled, kDownsampledLength, downsampled, norm_shift);

  int32_t correlation[kNumCorrelationLags];
  const int16_t* seq1 = &downsampled[kDownsampledLength - kCorrelationLength];
  // The second sequence begins kCorrelationStartLag samples earlier and moves back one sample per
  // entry, so entry i belongs to lag kCorrelationStartLag + i.
  CrossCorrelationWithAutoShift(seq1, seq1 - kCorrelationStartLag, kCorrelationLength,
                                kNumCorrelationLags, -1, correlation, generation1_);
  const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, kNumCorrelationLags);
  // Brings the largest value down to 13 bits: 1000000 has norm 11, so it is shifted by 7 to 7812.
  // Smaller values are not scaled up.
  const int norm_shift2 = std::max(18 - WebRtcSpl_NormW32(max_correlation), 0);
  WebRtcSpl_VectorBitShiftW32ToW16(output, kNumCorrelationLags, correlation, norm_shift2);
}

// Works from coarse to fine: correlation peaks at 4 kHz give candidates, the distortion search
// refines them at full rate, and the best candidate fixes the lags. The lags come from channel 0
// and are shared by the other channels; the vectors, filter, gains and slope are then set per
// channel. It fills random_vector for the first Process call.
void ExpandBase::AnalyzeSignal(int16_t* random_vector) {
  const size_t fs_mult = static_cast<size_t>(fs_hz_ / 8000);
  const size_t signal_length = 256 * fs_mult;
  std::vector<int16_t> history(signal_length);
  CopyHistory(0, signal_length, history.data());
  const int16_t* audio_history = history.data();

  InitializeForAnExpandPeriod();

  // Pitch candidates at 4 kHz, refined to full-rate lags.
  int16_t correlation_vector[kNumCorrelationLags + 1] = {0};
  Correlation(audio_history, signal_length, correlation_vector);
  size_t best_correlation_index[kNumCorrelationCandidates];
  int16_t best_correlation[kNumCorrelationCandidates];
  DspUtil::PeakDetection(correlation_vector, 51, kNumCorrelationCandidates,
                         static_cast<int>(fs_mult), best_correlation_index, best_correlation);
  // Entry 0 of the correlation stands for a lag of 20 x fs_mult samples, so this turns entry
  // positions into lags. At 16 kHz, position 30 becomes 70.
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) best_correlation_index[i] += 20 * fs_mult;

  // The distortion around each candidate.
  size_t best_distortion_index[kNumCorrelationCandidates];
  int32_t best_distortion_w32[kNumCorrelationCandidates];
  const size_t distortion_length = kDistortionLength * fs_mult;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // Searches 4 x fs_mult samples either side of the candidate, limited to lags from 2.5 ms to
    // just under 15 ms. At 8 kHz, candidate 22 gives 20 to 26 and candidate 118 gives 114 to 119.
    // The inner test avoids unsigned underflow.
    const size_t min_index =
        std::max(20 * fs_mult, best_correlation_index[i] >= 4 * fs_mult
                                   ? best_correlation_index[i] - 4 * fs_mult
                                   : size_t{0});
    const size_t max_index = std::min(120 * fs_mult - 1, best_correlation_index[i] + 4 * fs_mult);
    best_distortion_index[i] =
        DspUtil::MinDistortion(&audio_history[signal_length - distortion_length], min_index,
                               max_index, distortion_length, &best_distortion_w32[i]);
  }
  int distortion_scale = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // One shift is shared by the candidates so that their distortions stay comparable. A largest
    // value of 100000 has norm 14, is shifted by 2 and becomes 25000, which fits 16 bits.
    distortion_scale = std::max(16 - WebRtcSpl_NormW32(best_distortion_w32[i]), distortion_scale);
  }
  int16_t best_distortion[kNumCorrelationCandidates];
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    best_distortion[i] = static_cast<int16_t>(best_distortion_w32[i] >> distortion_scale);
  }

  // The candidate with the best correlation per distortion.
  int32_t best_ratio = INT32_MIN;
  size_t best_index = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    int32_t ratio;
    if (best_distortion[i] > 0) {
      // The quotient is Q16: correlation 6000 with distortion 500 gives 786432 and beats 8000 with
      // 1000, which gives 524288. A distortion of 0 avoids the division and wins outright unless
      // the correlation is 0 too.
      ratio = (best_correlation[i] * 65536) / best_distortion[i];
    } else if (best_correlation[i] == 0) {
      ratio = 0;
    } else {
      ratio = INT32_MAX;
    }
    // Strictly greater, so the earlier candidate wins a tie.
    if (ratio > best_ratio) {
      best_index = i;
      best_ratio = ratio;
    }
  }
  const size_t distortion_lag = best_distortion_index[best_index];
  const size_t correlation_lag = best_correlation_index[best_index];
  // The larger of the two estimates, so the period vectors are long enough for whichever lag a
  // later call selects.
  max_lag_ = std::max(distortion_lag, correlation_lag);

  // Between 7.5 and 15 ms of signal. At 8 kHz a lag of 50 is raised to 60 samples and a lag of 90
  // gives 100.
  const size_t correlation_length =
      std::max(std::min(distortion_lag + 10, 120 * fs_mult), 60 * fs_mult);
  const size_t start_index = std::min(distortion_lag, correlation_lag);
  // Covers the range between the two estimates inclusively: lags 80 and 84 give a start of 80 and
  // 5 lags. The check below keeps the count within the fixed correlation array.
  const size_t correlation_lags = static_cast<size_t>(std::abs(static_cast<int16_t>(
                                      static_cast<int32_t>(distortion_lag) -
                                      static_cast<int32_t>(correlation_lag)))) +
                                  1;
  RTC_CHECK_LE(correlation_lags, 99u);

  for (size_t ch = 0; ch < num_channels_; ++ch) {
    ChannelParameters& params = channel_parameters_[ch];
    // Generation 1 analyses each channel's own history, overwriting the same buffer so that
    // audio_history stays valid. Generation 0 keeps channel 0's samples here.
    if (generation1_ && ch > 0) CopyHistory(ch, signal_length, history.data());

    // Similarity of the last period with the one before.
    const size_t span_start =
        signal_length - correlation_length - start_index - correlation_lags;
    const int32_t signal_max = WebRtcSpl_MaxAbsValueW16(
        &audio_history[span_start], correlation_length + start_index + correlation_lags - 1);
    // Adds the bits of the squared peak and of the length, and shifts by what exceeds 31. A peak
    // of 10000 (27 bits squared) over 100 samples (7 bits) gives 3, so the sum stays at or below
    // 1.25e9.
    const int correlation_scale =
        std::max(0, (31 - WebRtcSpl_NormW32(signal_max * signal_max)) +
                        (31 - WebRtcSpl_NormW32(static_cast<int32_t>(correlation_length))) - 31);
    int32_t correlation_vector2[100];
    WebRtcSpl_CrossCorrelation(correlation_vector2, &audio_history[signal_length - correlation_length],
                               &audio_history[signal_length - correlation_length - start_index],
                               correlation_length, correlation_lags, correlation_scale, -1);
    const size_t best = WebRtcSpl_MaxIndexW32(correlation_vector2, correlation_lags);
    int32_t max_correlation = correlation_vector2[best];
    const size_t best_lag = best + start_index;

    const int32_t energy1 = WebRtcSpl_DotProductWithScale(
        &audio_history[signal_length - correlation_length],
        &audio_history[signal_length - correlation_length], correlation_length, correlation_scale);
    const int32_t energy2 = WebRtcSpl_DotProductWithScale(
        &audio_history[signal_length - correlation_length - best_lag],
        &audio_history[signal_length - correlation_length - best_lag], correlation_length,
        correlation_scale);
    int16_t corr_coefficient = 0;
    if (energy1 > 0 && energy2 > 0) {
      int energy1_scale = std::max(16 - WebRtcSpl_NormW32(energy1), 0);
      const int energy2_scale = std::max(16 - WebRtcSpl_NormW32(energy2), 0);
      // The shift later applied to the root is half the sum of the two scales, so that sum has to
      // be even.
      if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;
      const int32_t scaled1 = static_cast<int16_t>(energy1 >> energy1_scale);
      const int32_t scaled2 = static_cast<int16_t>(energy2 >> energy2_scale);
      const int16_t sqrt_energy_product =
          static_cast<int16_t>(WebRtcSpl_SqrtFloor(scaled1 * scaled2));
      // Puts the quotient in Q14. With both energies 1000000 the scales are 5 and 5 and the root
      // is 31250; a correlation of 900000 shifted left by 9 and divided gives 14745, or 0.9.
      max_correlation =
          DspShiftW32(max_correlation, 14 - (energy1_scale + energy2_scale) / 2);
      corr_coefficient = static_cast<int16_t>(
          std::min(16384, WebRtcSpl_DivW32W16(max_correlation, sqrt_energy_product)));
    }

    // The two period vectors, the earlier one matched in energy when the
    // level changed by less than a factor of 4.
    const size_t expansion_length = max_lag_ + overlap_length_;
    // The newest period plus overlap, and the same span one distortion_lag earlier. Both end at
    // points one period apart, so they can be mixed sample by sample.
    const int16_t* vector1 = &audio_history[signal_length - expansion_length];
    const int16_t* vector2 = vector1 - distortion_lag;
    const int32_t venergy1 =
        WebRtcSpl_DotProductWithScale(vector1, vector1, expansion_length, correlation_scale);
    const int32_t venergy2 =
        WebRtcSpl_DotProductWithScale(vector2, vector2, expansion_length, correlation_scale);
    int16_t amplitude_ratio;
    params.expand_vector0.Clear();
    params.expand_vector0.PushBack(vector1, expansion_length);
    // These are energies, so a factor of 4 here is a factor of 2 in amplitude. Dividing instead of
    // multiplying avoids overflow.
    if (venergy1 / 4 < venergy2 && venergy2 / 4 < venergy1) {
      const int scaled_energy2 = std::max(16 - WebRtcSpl_NormW32(venergy2), 0);
      // The scale difference of 13 makes the quotient Q13, and the further shift by 13 makes the
      // root Q13 as well. Energies in the ratio 2.25 give 18432, and the root of 18432 << 13 is
      // 12288, or 1.5.
      const int scaled_energy1 = scaled_energy2 - 13;
      const int32_t ratio = WebRtcSpl_DivW32W16(DspShiftW32(venergy1, -scaled_energy1),
                                                static_cast<int16_t>(venergy2 >> scaled_energy2));
      amplitude_ratio = static_cast<int16_t>(WebRtcSpl_SqrtFloor(DspShiftW32(ratio, 13)));
      std::vector<int16_t> scaled(expansion_length);
      WebRtcSpl_AffineTransformVector(scaled.data(), vector2, amplitude_ratio, 4096, 13,
                                      expansion_length);
      params.expand_vector1.Clear();
      params.expand_vector1.PushBack(scaled.data(), expansion_length);
    } else {
      params.expand_vector0.CopyTo(&params.expand_vector1);
      // The earlier period is unusable, so both vectors are the same and the ratio is pinned to
      // 2.0 or 0.5. A silent earlier period also gives 0.5 and so takes the falling branch of the
      // slope calculation.
      amplitude_ratio = (venergy1 / 4 >= venergy2 && venergy2 != 0) ? 16384 : 4096;
    }

    if (distortion_lag == correlation_lag) {
      expand_lags_[0] = expand_lags_[1] = expand_lags_[2] = distortion_lag;
    } else {
      // Index 0 uses the distortion estimate and the others move towards the correlation estimate:
      // 84 and 80 give 84, 82 and 81. None exceeds max_lag_, as Process checks.
      expand_lags_[0] = distortion_lag;
      expand_lags_[1] = (distortion_lag + correlation_lag) / 2;
      expand_lags_[2] = distortion_lag > correlation_lag
                            ? (distortion_lag + correlation_lag - 1) / 2
                            : (distortion_lag + correlation_lag + 1) / 2;
    }

    // The unvoiced model.
    const size_t lpc_length = kLpcAnalysisLength * fs_mult;
    // The zeros in front are what the correlation reads when it steps back past the start, so no
    // samples from outside the analysis span enter it.
    std::vector<int16_t> lpc_signal(kUnvoicedLpcOrder + lpc_length, 0);
    std::memcpy(&lpc_signal[kUnvoicedLpcOrder], &audio_history[signal_length - lpc_length],
                lpc_length * sizeof(int16_t));
    int32_t auto_correlation[kUnvoicedLpcOrder + 1];
    CrossCorrelationWithAutoShift(&lpc_signal[kUnvoicedLpcOrder], &lpc_signal[kUnvoicedLpcOrder],
                                  lpc_length, kUnvoicedLpcOrder + 1, -1, auto_correlation,
                                  generation1_);
    if (auto_correlation[0] > 0) {
      int16_t reflection_coeff[kUnvoicedLpcOrder];
      // A result other than 1 means the filter is unstable. It is replaced by 4096, 0, 0 and so
      // on, which is 1.0 in Q12 and passes the excitation through unchanged.
      if (WebRtcSpl_LevinsonDurbin(auto_correlation, params.ar_filter, reflection_coeff,
                                   kUnvoicedLpcOrder) != 1) {
        params.ar_filter[0] = 4096;
        std::fill(params.ar_filter + 1, params.ar_filter + kUnvoicedLpcOrder + 1, int16_t{0});
      }
    }

    // The excitation is shared by the channels, so it is made once. The first Process call uses
    // lag index 0, which is distortion_lag, so the length always covers it: lag 35 gives 100
    // samples and lag 100 gives 130.
    if (ch == 0) {
      const size_t noise_length =
          distortion_lag < 40 ? 2 * distortion_lag + 30 : distortion_lag + 30;
      RTC_CHECK_LE(noise_length, kRandomVectorLength);
      if (noise_length <= RandomVector::kRandomTableSize) {
        std::memcpy(random_vector, RandomVector::kRandomTable, noise_length * sizeof(int16_t));
      } else {
        std::memcpy(random_vector, RandomVector::kRandomTable,
                    RandomVector::kRandomTableSize * sizeof(int16_t));
        random_vector_->IncreaseSeedIncrement(2);
        random_vector_->Generate(noise_length - RandomVector::kRandomTableSize,
                                 &random_vector[RandomVector::kRandomTableSize]);
      }
    }

    // The excitation gain from the residual of the last 16 ms at 8 kHz.
    std::memcpy(params.ar_filter_state, &audio_history[signal_length - kUnvoicedLpcOrder],
                sizeof(params.ar_filter_state));
    int16_t unvoiced_vector[128];
    // Runs the history through the inverse of the all-pole model, leaving the residual that the
    // random excitation has to match in level.
    WebRtcSpl_FilterMAFastQ12(&audio_history[signal_length - 128], unvoiced_vector,
                              params.ar_filter, kUnvoicedLpcOrder + 1, 128);
    int32_t unvoiced_max_abs = WebRtcSpl_MaxAbsValueW16(unvoiced_vector, 128);
    // The library saturates the magnitude of -32768 to 32767, so the larger value is assumed when
    // counting bits.
    if (unvoiced_max_abs == 32767) unvoiced_max_abs = 32768;
    int bits = 0;
    while (bits < 32 && (unvoiced_max_abs >> bits) != 0) ++bits;
    // Keeps the sum of 128 squares within 31 bits. A peak of 5000 has 13 bits, so each square is
    // shifted by 2.
    const int unvoiced_prescale = std::max(0, 2 * bits - 24);
    int32_t unvoiced_energy =
        WebRtcSpl_DotProductWithScale(unvoiced_vector, unvoiced_vector, 128, unvoiced_prescale);
    int16_t unvoiced_scale = static_cast<int16_t>(WebRtcSpl_NormW32(unvoiced_energy) - 3);
    // 128 samples contribute a factor of 2^7 and the prescale is even, so an odd scale makes the
    // total exponent even and the root exact in its power of two.
    if ((unvoiced_scale & 1) == 0) unvoiced_scale += 1;
    unvoiced_energy = DspShiftW32(unvoiced_energy, unvoiced_scale);
    // A residual of constant magnitude 64 has energy 2^19 and scale 9, so the gain is 16384 and
    // its scale 13 + 8 = 21. An excitation sample of 8192 then comes out as 64.
    params.ar_gain = static_cast<int16_t>(WebRtcSpl_SqrtFloor(unvoiced_energy));
    params.ar_gain_scale =
        static_cast<int16_t>(13 + (unvoiced_scale + 7 - unvoiced_prescale) / 2);

    // The voiced share from the correlation (a third-order fit).
    if (corr_coefficient > 7875) {
      const int32_t x1 = corr_coefficient;
      const int32_t x2 = (x1 * x1) >> 14;
      const int32_t x3 = (x1 * x2) >> 14;
      // Q14 in and out after the division by 4096. Full correlation gives 16424, capped to 16384;
      // just above the threshold of 0.48 the share starts at about 0.3.
      int32_t sum = 19931 * x1 - 16422 * x2 + 5776 * x3 - 84852736;
      sum = std::min(sum / 4096, int32_t{16384});
      params.voice_mix_factor = static_cast<int16_t>(sum) < 0 ? 0 : static_cast<int16_t>(sum);
    } else {
      params.voice_mix_factor = 0;
    }

    // The muting slope from the change in level.
    const int32_t slope = amplitude_ratio;
    // The ratio is Q13, so this branch handles a level that grew by more than 1.5 times.
    if (slope > 12288) {
      const int32_t denominator = std::min<int32_t>(
          (static_cast<int32_t>(distortion_lag) * slope) >> 8, 32767);
      // The quotient is the Q20 step that would undo the rise within one lag; above a ratio of 1.8
      // half of it is used, otherwise an eighth. Ratio 16384 and lag 100 give 33554432 / 6400 =
      // 5242 and a slope of 2621. The denominator is capped because the divisor is 16 bits wide.
      const int32_t r =
          WebRtcSpl_DivW32W16((slope - 8192) << 12, static_cast<int16_t>(denominator));
      params.mute_slope = slope > 14746 ? (r + 1) / 2 : (r + 4) / 8;
      params.onset = true;
    } else {
      // Continues the measured fall: a ratio of 4096 with lag 100 gives 5242, which halves the
      // level within one lag. The result is negative for a slightly rising level, and the two
      // cases below then replace it.
      params.mute_slope = WebRtcSpl_DivW32W16((8192 - slope) * 128,
                                              static_cast<int16_t>(distortion_lag));
      if (params.voice_mix_factor <= 13107) {
        // With a voiced share of at most 0.8 the signal fades by at least 0.005 per sample at 8
        // kHz, scaled for higher rates.
        params.mute_slope = std::max(params.mute_slope, 5243 / static_cast<int>(fs_mult));
      } else if (slope > 8028) {
        // A strongly voiced signal at a steady or slightly rising level is not faded at first;
        // Process raises the slope if the outage goes on.
        params.mute_slope = 0;
      }
      params.onset = false;
    }
  }
}

}  // namespace webrtc::neteq_shared
