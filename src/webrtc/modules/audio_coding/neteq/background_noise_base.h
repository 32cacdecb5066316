// The background-noise estimate of the jitter buffer: per channel an
// all-pole model (order 8, Q12) and an excitation gain, learnt from decoded
// audio whenever the post-decode detector does not report speech (or, with
// the detector off, whenever the level stays below an energy threshold that
// creeps upwards). Generated noise is silent until the first model is
// saved. Both generations share it; they differ in the cross-correlation's
// scale rule and in what Update returns. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BACKGROUND_NOISE_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BACKGROUND_NOISE_BASE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"
#include "webrtc/modules/audio_coding/neteq/post_decode_vad_base.h"

namespace webrtc::neteq_shared {

class BackgroundNoiseBase {
 public:
  static constexpr size_t kMaxLpcOrder = 8;
  // The longest noise run one GenerateBackgroundNoise call makes.
  static constexpr size_t kMaxNoiseSamples = 750;

  virtual ~BackgroundNoiseBase();
  BackgroundNoiseBase(const BackgroundNoiseBase&) = delete;
  BackgroundNoiseBase& operator=(const BackgroundNoiseBase&) = delete;

  // Uninitialised; every channel back to its starting model.
  void Reset();
  // Learns from the last 256 samples of every channel of `input` (fewer are
  // taken as zeros before them). True when a channel's model was saved.
  bool UpdateImpl(const AudioMultiVectorBase& input, const PostDecodeVadBase& vad);

  // Writes `num_noise_samples` (at most kMaxNoiseSamples) of noise for
  // `channel` at buffer[kMaxLpcOrder ..] from the excitation
  // `random_vector` (at least as long); buffer[0 .. kMaxLpcOrder - 1] is
  // scratch for the filter state. Zeros while uninitialised. mute_slope and
  // too_many_expands have no effect.
  void GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int mute_slope,
                               bool too_many_expands, size_t num_noise_samples,
                               int16_t* buffer);

  // Per-channel model; `channel` below num_channels() (fatal check).
  int32_t Energy(size_t channel) const;
  void SetMuteFactor(size_t channel, int16_t value);
  int16_t MuteFactor(size_t channel) const;
  const int16_t* Filter(size_t channel) const;
  const int16_t* FilterState(size_t channel) const;
  // Copies at most kMaxLpcOrder samples.
  void SetFilterState(size_t channel, const int16_t* input, size_t length);
  int16_t Scale(size_t channel) const;
  int16_t ScaleShift(size_t channel) const;
  size_t num_channels() const { return num_channels_; }
  bool initialized() const { return initialized_; }

 protected:
  BackgroundNoiseBase(size_t num_channels, bool generation1);

 private:
  static constexpr int32_t kThresholdIncrement = 229;
  static constexpr size_t kVecLen = 256;
  static constexpr int kLogVecLen = 8;
  static constexpr size_t kResidualLength = 64;
  static constexpr int kLogResidualLength = 6;

  struct ChannelParameters {
    void Reset();
    int32_t energy;
    int32_t max_energy;
    int32_t energy_update_threshold;
    int32_t low_energy_update_threshold;
    int16_t filter_state[kMaxLpcOrder];
    int16_t filter[kMaxLpcOrder + 1];
    int16_t mute_factor;
    int16_t scale;
    int16_t scale_shift;
  };

  const ChannelParameters& Params(size_t channel) const;
  ChannelParameters& Params(size_t channel);
  void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
  void SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                      const int16_t* filter_state, int32_t sample_energy,
                      int32_t residual_energy);

  const size_t num_channels_;
  const bool generation1_;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  bool initialized_ = false;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BACKGROUND_NOISE_BASE_H
