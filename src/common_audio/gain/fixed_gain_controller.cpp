/*
 * Applies a fixed gain to float audio on the int16 scale and limits the result.
 * FixedGainController::Process multiplies, hands the frame to the limiter and clamps what is left.
 * The limiter takes a peak per sub-frame, smooths the peaks into an envelope, looks up a gain for
 * each envelope value and interpolates those gains over the samples. The envelope filter and the
 * last gain carry over from one piece to the next, so the audio of a stream must arrive in order.
 */
#include "common_audio/gain/fixed_gain_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common_audio/audio_log.h"

namespace webrtc {

namespace {

// The three tables run in parallel: entry i of the slopes and offsets describes the line that
// starts at knee i. The levels must stay ascending, because the lookup is a binary search.
constexpr std::array<float, LimiterGainCurve::kKnees> kLimiterKneeLevels = {
    30057.296875f,   30148.986328125f, 30240.67578125f,  30424.052734375f, 30607.4296875f,
    30790.806640625f, 30974.18359375f, 31157.560546875f, 31340.939453125f, 31524.31640625f,
    31707.693359375f, 31891.0703125f,  32074.447265625f, 32257.82421875f,  32441.201171875f,
    32624.580078125f, 32807.95703125f, 32991.33203125f,  33174.7109375f,   33358.08984375f,
    33541.46484375f,  33724.84375f,    33819.53515625f,  34009.5390625f,   34200.05859375f,
    34389.81640625f,  34674.48828125f, 35054.375f,       35434.86328125f,  35814.81640625f,
    36195.16796875f,  36575.03125f};

constexpr std::array<float, LimiterGainCurve::kKnees> kLimiterSlopes = {
    -3.515235675877193e-07f, -1.050251626111276e-06f, -2.0852137367910473e-06f,
    -3.4430047435307642e-06f, -4.773849468620028e-06f, -6.0773759287258144e-06f,
    -7.3532578426238615e-06f, -8.601219633419532e-06f, -9.821013009059243e-06f,
    -1.1012433787982445e-05f, -1.2175326446595136e-05f, -1.3309569112607278e-05f,
    -1.4415075384022202e-05f, -1.5491792510147206e-05f, -1.6539706848561764e-05f,
    -1.7558828403707594e-05f, -1.854918446042575e-05f, -1.9510867787175812e-05f,
    -2.044398024736438e-05f, -2.1348627342376858e-05f, -2.222496914328076e-05f,
    -2.26537467824528e-05f, -2.2425709175877273e-05f, -2.2201220417628065e-05f,
    -2.1980209567118436e-05f, -2.1762602045782842e-05f, -2.133731686626561e-05f,
    -2.0924819182255305e-05f, -2.0524596038740128e-05f, -2.0136154489591718e-05f,
    -1.975903069251217e-05f, -1.9392778995097615e-05f};

constexpr std::array<float, LimiterGainCurve::kKnees> kLimiterOffsets = {
    1.0105658769607544f, 1.0316318273544312f, 1.0629297494888306f, 1.1042392253875732f,
    1.1449730396270752f, 1.1851096153259277f, 1.2246290445327759f, 1.2635124921798706f,
    1.3017419576644897f, 1.3393006324768066f, 1.3761732578277588f, 1.4123455286026f,
    1.4478039741516113f, 1.4825365543365479f, 1.5165321826934814f, 1.5497806072235107f,
    1.5822721719741821f, 1.613999366760254f,  1.644955039024353f,  1.675132393836975f,
    1.7045261859893799f, 1.7189866304397583f, 1.71127450466156f,   1.7036397457122803f,
    1.6960811614990234f, 1.6885976791381836f, 1.6738511323928833f, 1.6593912839889526f,
    1.6452094316482544f, 1.6312974691390991f, 1.617647409439087f,  1.604251742362976f};

// The two weights add up to 1, so a steady level passes the filter unchanged. They apply once per
// sub-frame, not per sample.
constexpr float kLimiterDecay = 0.9998849034309387f;
constexpr float kLimiterDecayInput = 0.0001150965690612793f;
// The band reaches 2^-15 to each side of 1. A gain inside it would move a full-scale sample by one
// step at most, and Process skips the multiplication.
constexpr float kFixedGainUnityLow = 0.999969482421875f;
constexpr float kFixedGainUnityHigh = 1.000030517578125f;

}  // namespace

const std::array<float, LimiterGainCurve::kKnees>& LimiterGainCurve::kneeLevels() {
  return kLimiterKneeLevels;
}
const std::array<float, LimiterGainCurve::kKnees>& LimiterGainCurve::slopes() {
  return kLimiterSlopes;
}
const std::array<float, LimiterGainCurve::kKnees>& LimiterGainCurve::offsets() {
  return kLimiterOffsets;
}

float LimiterGainCurve::gain(float level) {
  // This also protects the index below: a level under the first knee would find position 0, and
  // subtracting 1 from that would wrap around.
  if (level <= kFirstKneeLevel) return 1.f;
  // From here up the gain brings the level itself to 32768.
  if (level >= kMaxInputLevel) return 32768.f / level;
  // First knee above the level; the first knee itself is never above it here.
  const auto it = std::upper_bound(kLimiterKneeLevels.begin(), kLimiterKneeLevels.end(), level);
  // A level of 32000 finds knee 12 (32074.4), so i = 11 and the gain is 1.41235 - 0.42591 =
  // 0.98644, which brings the level to about 31566.
  const size_t i = static_cast<size_t>(it - kLimiterKneeLevels.begin()) - 1;
  return kLimiterSlopes[i] * level + kLimiterOffsets[i];
}

void LimiterLevelEstimator::SetSampleRate(int sample_rate_hz) {
  const int rate = std::max(sample_rate_hz, 0);
  // 48000 Hz gives 480 samples per frame and 24 per sub-frame; 44100 Hz gives 441 and 22, the
  // fractions being dropped.
  samples_per_frame_ = static_cast<size_t>(rate * 5 / 500);
  samples_per_sub_frame_ = static_cast<size_t>(rate * 10 / 20000);
}

// Raises values without clearing it, so callers must zero it first; processPiece relies on this to
// gather several channel groups into one array. Ranges past the end of a short frame come out
// empty.
void LimiterLevelEstimator::peaks(const AudioFrameView& frame, size_t sub_frame_length,
                                  std::array<float, kSubFrames>& values) {
  if (sub_frame_length == 0) return;
  for (size_t c = 0; c < frame.num_channels; ++c) {
    const float* samples = frame.channels[c];
    for (size_t k = 0; k < kSubFrames; ++k) {
      const size_t begin = std::min(k * sub_frame_length, frame.samples_per_channel);
      const size_t end = std::min(begin + sub_frame_length, frame.samples_per_channel);
      for (size_t i = begin; i < end; ++i) values[k] = std::max(values[k], std::fabs(samples[i]));
    }
  }
}

void LimiterLevelEstimator::smooth(const std::array<float, kSubFrames>& peaks,
                                   std::array<float, kSubFrames>& envelope) {
  // The loop below runs upwards and reads each next peak before changing it, so a peak spreads
  // back by one sub-frame only and not to the start.
  envelope = peaks;
  // Look one sub-frame ahead so the gain is already down when a peak lands.
  for (size_t k = 0; k + 1 < kSubFrames; ++k) envelope[k] = std::max(envelope[k], envelope[k + 1]);
  float s = filter_state_;
  for (size_t k = 0; k < kSubFrames; ++k) {
    // Rises are taken at once, falls are slow: from 32000, a silent sub-frame leads to about
    // 31996.3.
    if (envelope[k] > s) {
      s = envelope[k];
    } else {
      s = s * kLimiterDecay + envelope[k] * kLimiterDecayInput;
    }
    envelope[k] = s;
  }
  filter_state_ = s;
}

void LimiterLevelEstimator::ComputeEnvelope(const AudioFrameView& frame,
                                            std::array<float, kSubFrames>& envelope) {
  std::array<float, kSubFrames> values{};
  if (frame.channels != nullptr) peaks(frame, samples_per_sub_frame_, values);
  smooth(values, envelope);
}

GainLimiter::GainLimiter(int sample_rate_hz, const std::string& /*name*/)
    : estimator_(sample_rate_hz) {}

void GainLimiter::Process(const AudioFrameView& frame) {
  if (frame.channels == nullptr || frame.num_channels == 0) return;
  for (size_t offset = 0; offset < frame.samples_per_channel; offset += kMaxSamples) {
    const size_t n = std::min(kMaxSamples, frame.samples_per_channel - offset);
    if (n < kMinSamples) break;  // a short frame or tail keeps only the final clamp
    processPiece(frame, offset, n);
  }
}

void GainLimiter::processPiece(const AudioFrameView& frame, size_t offset, size_t n) {
  std::array<float, LimiterLevelEstimator::kSubFrames> envelope;
  std::array<float*, kPieceChannels> shifted{};
  if (frame.num_channels <= kPieceChannels) {
    for (size_t c = 0; c < frame.num_channels; ++c) shifted[c] = frame.channels[c] + offset;
    estimator_.ComputeEnvelope(AudioFrameView{shifted.data(), frame.num_channels, n}, envelope);
  } else {
    // The envelope spans every channel; walk them in groups of pointers and
    // merge, without touching the filter state twice.
    std::array<float, LimiterLevelEstimator::kSubFrames> peaks{};
    for (size_t first = 0; first < frame.num_channels; first += kPieceChannels) {
      const size_t count = std::min(kPieceChannels, frame.num_channels - first);
      for (size_t c = 0; c < count; ++c) shifted[c] = frame.channels[first + c] + offset;
      LimiterLevelEstimator::peaks(AudioFrameView{shifted.data(), count, n},
                                   estimator_.samplesPerSubFrame(), peaks);
    }
    estimator_.smooth(peaks, envelope);
  }

  constexpr size_t kSub = LimiterLevelEstimator::kSubFrames;
  // The array holds the gains at the sub-frame borders. Entry 0 is the previous piece's last gain,
  // so the curve does not jump between pieces.
  scaling_factors_[0] = last_scaling_factor_;
  for (size_t k = 0; k < kSub; ++k) scaling_factors_[k + 1] = LimiterGainCurve::gain(envelope[k]);

  const size_t f = n / kSub;
  size_t first_linear = 0;
  // The look-ahead does not reach across pieces, so a drop in the first sub-frame follows an
  // eighth power, much faster than a line. From 1.0 to 0.8 with f = 24, sample 12 has t = 0.5 and
  // gain 0.8 + 0.2 / 256 = 0.8008, where a line would still be at 0.9.
  if (scaling_factors_[0] > scaling_factors_[1]) {
    const float drop = scaling_factors_[0] - scaling_factors_[1];
    for (size_t i = 0; i < f; ++i) {
      const float t = 1.f - static_cast<float>(i) / static_cast<float>(f);
      const float t2 = t * t;
      const float t4 = t2 * t2;
      per_sample_factors_[i] = t4 * t4 * drop + scaling_factors_[1];
    }
    first_linear = 1;
  }
  // The last sample of a sub-frame stops one step short of the border gain, which the next
  // sub-frame's first sample takes.
  for (size_t k = first_linear; k < kSub; ++k) {
    const float step = (scaling_factors_[k + 1] - scaling_factors_[k]) / static_cast<float>(f);
    for (size_t j = 0; j < f; ++j) {
      per_sample_factors_[k * f + j] = scaling_factors_[k] + static_cast<float>(j) * step;
    }
  }
  // A length that is not a multiple of 20 leaves a few trailing positions
  // outside every sub-frame; they hold the frame's final gain rather than
  // whatever an earlier frame left there.
  for (size_t i = kSub * f; i < n; ++i) per_sample_factors_[i] = scaling_factors_[kSub];

  for (size_t c = 0; c < frame.num_channels; ++c) {
    float* samples = frame.channels[c] + offset;
    for (size_t i = 0; i < n; ++i) samples[i] *= per_sample_factors_[i];
  }
  last_scaling_factor_ = scaling_factors_[kSub];
}

FixedGainController::FixedGainController(const std::string& name_prefix)
    : limiter_(48000, name_prefix) {}

void FixedGainController::SetGain(float gain_to_apply_db) {
  // Unusable input keeps the old gain: infinities, NaN, and values such as 1000 dB, whose factor
  // 10^50 overflows float. 20 dB gives a factor of 10.
  if (!std::isfinite(gain_to_apply_db)) return;
  const float gain = std::pow(10.f, gain_to_apply_db / 20.f);
  if (!std::isfinite(gain)) return;
  AudioLogLine("fixed_gain_controller", std::strlen("fixed_gain_controller"), 59, 2)
      << "Gain to apply: " << static_cast<double>(gain_to_apply_db) << " db.";
  // Setting the current gain again leaves the limiter's state alone.
  if (gain != gain_) limiter_.Reset();
  gain_ = gain;
}

void FixedGainController::Process(const AudioFrameView& frame) {
  if (frame.channels == nullptr || frame.num_channels == 0 || frame.samples_per_channel == 0) {
    return;
  }
  if (gain_ < kFixedGainUnityLow || gain_ > kFixedGainUnityHigh) {
    for (size_t c = 0; c < frame.num_channels; ++c) {
      float* samples = frame.channels[c];
      for (size_t i = 0; i < frame.samples_per_channel; ++i) samples[i] *= gain_;
    }
  }
  // Has to follow the multiplication, so that the limiter measures the levels the gain produces.
  // It runs at unity gain too.
  limiter_.Process(frame);
  for (size_t c = 0; c < frame.num_channels; ++c) {
    float* samples = frame.channels[c];
    for (size_t i = 0; i < frame.samples_per_channel; ++i) {
      // Still needed after the limiter, whose target of 32768 is one above the largest int16 value
      // and which leaves short tails as they are.
      samples[i] = std::clamp(samples[i], -32768.f, 32767.f);
    }
  }
}

}  // namespace webrtc
