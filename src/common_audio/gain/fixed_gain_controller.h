// The mixer's output stage: a fixed gain in dB, a look-ahead limiter whose
// level-dependent gain curve keeps the mix below 16-bit full scale, and a
// final clamp to [-32768, 32767]. Samples are floats at 16-bit scale. One
// object per mixer, used by one thread; processing allocates nothing.
#ifndef ZP_COMMON_AUDIO_GAIN_FIXED_GAIN_CONTROLLER_H
#define ZP_COMMON_AUDIO_GAIN_FIXED_GAIN_CONTROLLER_H

#include <array>
#include <cstddef>
#include <string>

namespace webrtc {

// Non-interleaved float audio owned by the caller for the call's duration.
struct AudioFrameView {
  float* const* channels = nullptr;
  size_t num_channels = 0;
  size_t samples_per_channel = 0;
};

// Static gain curve: 1 up to the first knee, 32768 / level from the
// maximum input level on, and 32 linear pieces between.
class LimiterGainCurve {
 public:
  static constexpr int kKnees = 32;
  static constexpr float kFirstKneeLevel = 30057.296875f;
  static constexpr float kEndOfKnee = 33724.84375f;
  static constexpr float kMaxInputLevel = 36766.30078125f;

  static float gain(float level);
  static const std::array<float, kKnees>& kneeLevels();
  static const std::array<float, kKnees>& slopes();
  static const std::array<float, kKnees>& offsets();
};

// Peak envelope of the 20 sub-frames of a 10 ms frame, looked one sub-frame
// ahead, with instant attack and slow decay carried across frames.
class LimiterLevelEstimator {
 public:
  static constexpr size_t kSubFrames = 20;

  explicit LimiterLevelEstimator(int sample_rate_hz) { SetSampleRate(sample_rate_hz); }
  void SetSampleRate(int sample_rate_hz);
  void Reset() { filter_state_ = 0.f; }
  // Fills `envelope`; sub-frames past the end of the frame read as silence.
  void ComputeEnvelope(const AudioFrameView& frame, std::array<float, kSubFrames>& envelope);
  // Raises `values` to each sub-frame's largest magnitude in `frame`.
  static void peaks(const AudioFrameView& frame, size_t sub_frame_length,
                    std::array<float, kSubFrames>& values);
  // Look-ahead and smoothing of sub-frame peaks; advances the filter state.
  void smooth(const std::array<float, kSubFrames>& peaks, std::array<float, kSubFrames>& envelope);

  size_t samplesPerFrame() const { return samples_per_frame_; }
  size_t samplesPerSubFrame() const { return samples_per_sub_frame_; }
  float filterStateForTest() const { return filter_state_; }

 private:
  float filter_state_ = 0.f;
  size_t samples_per_frame_ = 0;
  size_t samples_per_sub_frame_ = 0;
};

class GainLimiter {
 public:
  static constexpr size_t kMaxSamples = 480;
  static constexpr size_t kMinSamples = LimiterLevelEstimator::kSubFrames;

  GainLimiter(int sample_rate_hz, const std::string& name);
  // Clears only the envelope's filter state: the gain trajectory still
  // starts from the last frame's factor.
  void Reset() { estimator_.Reset(); }
  void SetSampleRate(int sample_rate_hz) { estimator_.SetSampleRate(sample_rate_hz); }
  // Frames longer than 480 samples per channel are limited in consecutive
  // pieces of at most 480; frames shorter than 20 are left untouched.
  void Process(const AudioFrameView& frame);

  float lastScalingFactorForTest() const { return last_scaling_factor_; }
  const LimiterLevelEstimator& estimatorForTest() const { return estimator_; }

 private:
  static constexpr size_t kPieceChannels = 8;
  void processPiece(const AudioFrameView& frame, size_t offset, size_t n);

  LimiterLevelEstimator estimator_;
  std::array<float, LimiterLevelEstimator::kSubFrames + 1> scaling_factors_{};
  std::array<float, kMaxSamples> per_sample_factors_{};
  float last_scaling_factor_ = 1.f;
};

class FixedGainController {
 public:
  // `name_prefix` only names the instance; processing ignores it.
  explicit FixedGainController(const std::string& name_prefix);

  // Sets the fixed gain from dB and logs it. A changed gain resets the
  // limiter's envelope; a non-finite value (or one whose linear gain is not
  // finite) leaves the gain as it was.
  void SetGain(float gain_to_apply_db);
  void SetSampleRate(int sample_rate_hz) { limiter_.SetSampleRate(sample_rate_hz); }
  void Process(const AudioFrameView& frame);

  float linearGainForTest() const { return gain_; }
  const GainLimiter& limiterForTest() const { return limiter_; }

 private:
  float gain_ = 1.f;
  GainLimiter limiter_;
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_GAIN_FIXED_GAIN_CONTROLLER_H
