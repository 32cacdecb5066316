// Packet-loss concealment: continues the played signal when no packet can be
// decoded. Once per loss period it analyses the last 32 ms of the sync
// buffer (pitch lag at 4 kHz, two pitch-period vectors, an order-6 all-pole
// model of the unvoiced part); each Process call then yields one lag of
// samples mixing the repeated voiced part with filtered noise, rotating
// through three lags and muting progressively.
//
// Both generations share this class. Generation 0 conceals every channel
// from channel 0's history and uses its cross-correlation scale rule;
// generation 1 analyses each channel's own history. What each generation
// reports to its statistics lives in its Expand. The pointers given at
// construction are borrowed and must outlive the object. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_BASE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"
#include "webrtc/modules/audio_coding/neteq/background_noise_base.h"
#include "webrtc/modules/audio_coding/neteq/random_vector.h"

namespace webrtc::neteq_shared {

class ExpandBase {
 public:
  static constexpr int kUnvoicedLpcOrder = 6;
  static constexpr int kMaxConsecutiveExpands = 200;
  static constexpr size_t kNumLags = 3;

  struct ChannelParameters {
    ChannelParameters();
    int16_t mute_factor;               // Q14
    int16_t ar_filter[kUnvoicedLpcOrder + 1];  // Q12
    int16_t ar_filter_state[kUnvoicedLpcOrder];
    int16_t ar_gain;
    int16_t ar_gain_scale;
    int16_t voice_mix_factor;          // Q14
    int16_t current_voice_mix_factor;  // Q14
    AudioVector expand_vector0;
    AudioVector expand_vector1;
    bool onset;
    int mute_slope;  // Q20
  };

  virtual ~ExpandBase();
  ExpandBase(const ExpandBase&) = delete;
  ExpandBase& operator=(const ExpandBase&) = delete;

  // Starts a new loss period at the next Process.
  virtual void Reset();
  // Sizes `output` (Channels() of at least num_channels) to one lag and
  // writes the concealment from position 0. Always 0.
  virtual int Process(AudioMultiVectorBase* output);
  // Freezes the lag at the first and stops muting and mixing.
  virtual void SetParametersForNormalAfterExpand();
  // Restarts the lag sweep at the next call and stops muting.
  virtual void SetParametersForMergeAfterExpand();
  virtual size_t overlap_length() const { return overlap_length_; }
  // True when muting has brought every channel to silence.
  bool Muted() const;

  int16_t MuteFactor(size_t channel) const;
  size_t max_lag() const { return max_lag_; }
  size_t num_channels() const { return num_channels_; }
  const ChannelParameters& ChannelParametersForTest(size_t channel) const;
  int current_lag_index_for_test() const { return current_lag_index_; }
  size_t expand_lag_for_test(size_t i) const { return expand_lags_[i]; }
  int consecutive_expands_for_test() const { return consecutive_expands_; }
  size_t expand_duration_samples() const { return expand_duration_samples_; }
  int fs_hz() const { return fs_hz_; }

 protected:
  ExpandBase(BackgroundNoiseBase* background_noise, AudioMultiVectorBase* sync_buffer,
             RandomVector* random_vector, int fs, size_t num_channels, bool generation1);

  // Noise added under the concealment; generation 0 keeps this step in
  // Expand, generation 1 in BackgroundNoise. Both do the same.
  virtual void GenerateBackgroundNoise(const int16_t* random_vector, size_t channel,
                                       int mute_slope, bool too_many_expands,
                                       size_t num_noise_samples, int16_t* buffer);

  BackgroundNoiseBase* const background_noise_;
  const bool generation1_;

 private:
  static constexpr size_t kMaxSampleRate = 48000;
  static constexpr size_t kMaxFsMult = kMaxSampleRate / 8000;
  static constexpr size_t kRandomVectorLength = kMaxFsMult * 120 + 30;  // 750
  static constexpr size_t kNumCorrelationCandidates = 3;
  static constexpr size_t kDistortionLength = 20;
  static constexpr size_t kLpcAnalysisLength = 160;
  static constexpr size_t kCorrelationStartLag = 10;
  static constexpr size_t kNumCorrelationLags = 54;
  static constexpr size_t kCorrelationLength = 60;
  static constexpr size_t kDownsampledLength = 124;

  void InitializeForAnExpandPeriod();
  void AnalyzeSignal(int16_t* random_vector);
  // The last `length` samples of `channel` of the sync buffer, zeros first
  // when it holds fewer.
  void CopyHistory(size_t channel, size_t length, int16_t* destination) const;
  // 54 normalised correlations of the last 60 4-kHz samples at lags 10..63.
  void Correlation(const int16_t* input, size_t input_length, int16_t* output) const;
  void UpdateLagIndex();
  void GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector);

  RandomVector* const random_vector_;
  AudioMultiVectorBase* const sync_buffer_;
  bool first_expand_ = true;
  const int fs_hz_;
  const size_t num_channels_;
  int consecutive_expands_ = 0;
  const size_t overlap_length_;
  size_t max_lag_ = 0;
  size_t expand_lags_[kNumLags] = {0, 0, 0};
  int lag_index_direction_ = 0;
  int current_lag_index_ = 0;
  bool stop_muting_ = false;
  size_t expand_duration_samples_ = 0;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
};

// Each generation's ExpandFactory: makes that generation's Expand.
template <class ExpandType, class BackgroundNoiseType, class SyncBufferType,
          class RandomVectorType, class StatisticsType>
class ExpandFactoryT {
 public:
  virtual ~ExpandFactoryT() = default;
  virtual std::unique_ptr<ExpandType> Create(BackgroundNoiseType* background_noise,
                                             SyncBufferType* sync_buffer,
                                             RandomVectorType* random_vector,
                                             StatisticsType* statistics, int fs,
                                             size_t num_channels) const {
    return std::make_unique<ExpandType>(background_noise, sync_buffer, random_vector, statistics,
                                        fs, num_channels);
  }
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_BASE_H
