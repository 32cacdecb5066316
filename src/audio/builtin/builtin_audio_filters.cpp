/*
 * Turns int16 PCM into float planes, filters them in place through chains of second-order sections
 * and converts them back; sound position instead hands the whole frame to its own processor. The
 * vector loops take groups of four samples and the per-sample forms finish the rest. New headphone
 * gains rewrite coefficients only. The sections' past inputs and outputs carry over between
 * frames, so a channel's frames must reach the same sections in playing order.
 */
#include "audio/builtin/builtin_audio_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "common_audio/audio_util.h"
#include "commons/json_value.h"

namespace zorva::audio {

namespace {

// Four int32 samples to unit floats. The division stays a true division
// (correctly rounded, as the per-sample form), only four lanes at once; the
// int16 -> float conversion before it is exact.
inline __m128 s16LanesToUnit(__m128i s32) {
  const __m128 x = _mm_cvtepi32_ps(s32);
  const __m128 positive = _mm_cmpgt_ps(x, _mm_setzero_ps());
  // And/andnot picks a divisor per lane with plain SSE2. Zero falls on the 32768 side, which still
  // gives 0; 32767 and -32768 land exactly on 1 and -1.
  const __m128 divisor = _mm_or_ps(_mm_and_ps(positive, _mm_set1_ps(32767.f)),
                                   _mm_andnot_ps(positive, _mm_set1_ps(32768.f)));
  return _mm_div_ps(x, divisor);
}

// Four unit floats to int32 in [-32768, 32767], the per-sample form's
// arithmetic lane by lane: clamping first makes +-1 and beyond land on the
// saturated values through the same expressions, NaN lanes end as 0.
inline __m128i unitLanesToS16(__m128 x) {
  // _mm_min_ps returns its second operand when a lane is NaN, so a NaN lane leaves here as 1, not
  // as NaN.
  const __m128 clamped = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(1.f)), _mm_set1_ps(-1.f));
  const __m128 positive = _mm_cmpgt_ps(clamped, _mm_setzero_ps());
  const __m128 up = _mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(32767.f)), _mm_set1_ps(0.5f));
  const __m128 down = _mm_sub_ps(_mm_mul_ps(clamped, _mm_set1_ps(32768.f)), _mm_set1_ps(0.5f));
  __m128 v = _mm_or_ps(_mm_and_ps(positive, up), _mm_andnot_ps(positive, down));
  // Tests x rather than clamped, because the clamp has already turned NaN into 1; without this
  // mask NaN would come out as 32767.
  v = _mm_and_ps(v, _mm_cmpord_ps(x, x));
  // Truncation after the 0.5 offsets rounds half away from zero whatever the current rounding
  // mode: 0.5 gives 16384.0 and so 16384, -1 gives -32768.5 and so -32768.
  return _mm_cvttps_epi32(v);
}

}  // namespace

void builtinStereoS16ToFloat(const int16_t* interleaved, size_t n, float* left, float* right) {
  size_t i = 0;
  // Written as i + 4 <= n because n - 4 would wrap for n below 4. With n = 441 this loop covers
  // 440 samples and the tail takes the last one.
  for (; i + 4 <= n; i += 4) {
    const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(interleaved + 2 * i));
    // Each 32-bit lane holds one left (low half) and one right (high half).
    const __m128i l = _mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16);
    // The arithmetic shift keeps the sign. The right sample already sits in the top half, while
    // the left one first had to be moved up so that its own sign bit gets extended.
    const __m128i r = _mm_srai_epi32(pairs, 16);
    _mm_storeu_ps(left + i, s16LanesToUnit(l));
    _mm_storeu_ps(right + i, s16LanesToUnit(r));
  }
  for (; i < n; ++i) {
    left[i] = builtinS16ToFloat(interleaved[2 * i]);
    right[i] = builtinS16ToFloat(interleaved[2 * i + 1]);
  }
}

void builtinFloatToStereoS16(const float* left, const float* right, size_t n,
                             int16_t* interleaved) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i l = unitLanesToS16(_mm_loadu_ps(left + i));
    const __m128i r = unitLanesToS16(_mm_loadu_ps(right + i));
    // Values are in int16 range already: the saturating pack only narrows.
    const __m128i packed = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
    // The unpacks yield l0 r0 l1 r1 and l2 r2 l3 r3, so the packed eight values are already in
    // interleaved order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(interleaved + 2 * i), packed);
  }
  for (; i < n; ++i) {
    interleaved[2 * i] = builtinFloatToS16(left[i]);
    interleaved[2 * i + 1] = builtinFloatToS16(right[i]);
  }
}

void builtinMonoS16ToFloat(const int16_t* in, size_t n, float* out) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Loads just 8 bytes, the four samples of this group; a full 16-byte load could read past the
    // end of in on the last group.
    const __m128i s16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
    // Pairing each sample with itself puts a copy in the top half of a 32-bit lane, and the shift
    // then sign-extends it: 0xFFFE becomes 0xFFFEFFFE, then -2.
    const __m128i s32 = _mm_srai_epi32(_mm_unpacklo_epi16(s16, s16), 16);
    _mm_storeu_ps(out + i, s16LanesToUnit(s32));
  }
  for (; i < n; ++i) out[i] = builtinS16ToFloat(in[i]);
}

void builtinFloatToMonoS16(const float* in, size_t n, int16_t* out) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i s32 = unitLanesToS16(_mm_loadu_ps(in + i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(s32, s32));
  }
  for (; i < n; ++i) out[i] = builtinFloatToS16(in[i]);
}

namespace {

constexpr int32_t kHeadphonePreset = 0x4000001;
constexpr double kPi = 3.14159265358979323846;

// Four bands, the size of kBands, take the fixed-length cascade; other counts can come from
// setBandsForTest. An empty list leaves the samples as they are, which is how a right channel
// without bands passes through.
void runBands(std::vector<PeakingBand>& bands, float* samples, size_t n) {
  if (bands.size() == 4) {
    runCascadeFixed<4>(bands.data(), samples, n);
  } else if (!bands.empty()) {
    runCascade(bands.data(), bands.size(), samples, n);
  }
}

// The length limit protects the fixed float buffers of the equalizers, which hold
// kBuiltinMaxFrameSamples per channel, so it must be checked before any conversion.
bool isEqualizerFrame(const rtc::AudioPcmFrame& frame) {
  return frame.sample_rate_hz_ == 48000 &&
         (frame.num_channels_ == 1 || frame.num_channels_ == 2) &&
         frame.samples_per_channel_ <= kBuiltinMaxFrameSamples;
}

}  // namespace

std::string BuiltinAudioFilter::propertyText(const void* buf, int size) {
  const char* text = static_cast<const char*>(buf);
  if (text == nullptr) return std::string();
  // A positive size bounds the read, so the text need not be terminated, and a terminator inside
  // it still ends the string: "abc" sent with size 4 gives three characters. With size 0 or less
  // the text must be zero-terminated.
  const size_t length = size > 0 ? strnlen(text, static_cast<size_t>(size)) : std::strlen(text);
  return std::string(text, length);
}

// ---- sound position ---------------------------------------------------------------------

SoundPositionFilter::SoundPositionFilter(std::string name) : BuiltinAudioFilter(std::move(name)) {
  // Pan 0 and gain 1 are also what setProperty applies when the JSON has neither key.
  processor_.setParameters(0.f, 1.f);
  processor_.setEnabled(0);
}

bool SoundPositionFilter::processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  if (!isEnabled()) {
    out.CopyFrom(in);
    return false;
  }
  return processor_.adapt(in, out) == 0;
}

int SoundPositionFilter::setProperty(const char* key, const void* buf, int buf_size) {
  if (key == nullptr || buf == nullptr || std::strcmp(key, "parameter") != 0) return -1;
  const commons::JsonValue json(propertyText(buf, buf_size));
  // Both values are set on every call, so a key left out returns to its default instead of keeping
  // the earlier setting: {"pan": 0.5} also puts the gain back to 1.
  const float pan = static_cast<float>(json.getDouble("pan", 0.0));
  // A percentage: 100 keeps the level.
  const float gain = static_cast<float>(json.getDouble("gain", 100.0) / 100.0);
  processor_.setParameters(pan, gain);
  return 0;
}

// ---- headphone equalizer ----------------------------------------------------------------

void ShelfSection::design(Kind kind, double fc, double gain_db, double q1, double q2) {
  const double fs = sample_rate;
  const double a = std::pow(10.0, gain_db / 20.0);
  // Prewarps fc so that the bilinear transform below puts the corner exactly there. At fc = 12000
  // the tangent is 1 and w equals k, 96000. fc must stay below fs / 2, where the tangent has its
  // pole.
  const double w = 2.0 * fs * std::tan(kPi * fc / fs);
  // The gain is split between numerator and denominator through these roots. With equal Qs the
  // response at fc is then a2r, half the gain in dB: an 8 dB shelf at 80 Hz gives 4 dB there.
  const double a2r = std::sqrt(a);
  const double a4r = std::sqrt(a2r);
  // Analog N(s) = n2 s^2 + n1 s + n0 over D(s) = d2 s^2 + d1 s + d0.
  double n2, n1, n0, d2, d1, d0;
  if (kind == kHighShelf) {
    // For large s the ratio tends to n2 / d2 = a, and at s = 0 it is 1, so only the highs are
    // raised or cut.
    n2 = a2r / (w * w);
    n1 = a4r / (q1 * w);
    n0 = 1.0;
    d2 = 1.0 / (a2r * w * w);
    d1 = 1.0 / (a4r * q2 * w);
    d0 = 1.0;
  } else {
    // The mirror case: n0 / d0 = a at s = 0 and n2 / d2 = 1 for large s.
    n2 = 1.0 / (w * w);
    n1 = a4r / (q1 * w);
    n0 = a2r;
    d2 = 1.0 / (w * w);
    d1 = 1.0 / (a4r * q2 * w);
    d0 = 1.0 / a2r;
  }
  // Bilinear transform, s = k (1 - z^-1) / (1 + z^-1).
  const double k = 2.0 * fs;
  const double k2 = k * k;
  // Both polynomials are multiplied by (1 + z^-1)^2 and sorted by powers of z^-1. Double matters
  // here: at 20 Hz k2 / (w * w) is about 584000 while n0 is near 1.
  const double nb0 = n2 * k2 + n1 * k + n0;
  const double nb1 = 2.0 * (n0 - n2 * k2);
  const double nb2 = n2 * k2 - n1 * k + n0;
  const double da0 = d2 * k2 + d1 * k + d0;
  const double da1 = 2.0 * (d0 - d2 * k2);
  const double da2 = d2 * k2 - d1 * k + d0;
  // Dividing by da0 makes a0 equal 1, so step skips its division. x1, x2, y1 and y2 are left
  // alone, so a redesign during playback continues from the samples already heard.
  b0 = static_cast<float>(nb0 / da0);
  b1 = static_cast<float>(nb1 / da0);
  b2 = static_cast<float>(nb2 / da0);
  a0 = 1.f;
  a1 = static_cast<float>(da1 / da0);
  a2 = static_cast<float>(da2 / da0);
}

void DirectFormSection::run(float* samples, size_t n) { runCascade(this, 1, samples, n); }

EqualizerBank::EqualizerBank() {
  // Must precede design, which returns at once while this is false and would leave every
  // coefficient at 1.
  ready_ = true;
  design(0.3f, 0.5f);
}

void EqualizerBank::design(float low, float high) {
  if (!ready_) return;
  // NaN or huge gains would leave the sections unstable or silent: they
  // are taken as 0 dB.
  auto sane = [](double g) { return std::isfinite(g) && std::fabs(g) <= 60.0 ? g : 0.0; };
  const double l = low;
  const double h = high;
  // The sections pair up with opposite gains, so their effects cancel beyond the outer corner: low
  // = 0.3 gives +2.4 dB at 80 Hz and -2.4 dB at 20 Hz, leaving a hump between them. Both of a pair
  // exceed the 60 dB limit together, so low = 8 (64 dB) flattens both.
  sections_[0].design(ShelfSection::kLowShelf, 80.0, sane(8.0 * l), 0.707, 0.707);
  sections_[1].design(ShelfSection::kLowShelf, 20.0, sane(-8.0 * l), 0.707, 0.707);
  sections_[2].design(ShelfSection::kHighShelf, 3000.0, sane(15.0 * h), 0.707, 0.707);
  sections_[3].design(ShelfSection::kHighShelf, 8000.0, sane(-15.0 * h), 0.707, 0.707);
  // Does not depend on low or high, so gains of (0, 0) still cut the top by 7 dB.
  sections_[4].design(ShelfSection::kHighShelf, 12000.0, -7.0, 0.707, 0.707);
}

void EqualizerBank::run(float* samples, size_t n) {
  runCascadeFixed<5>(sections_.data(), samples, n);
}

void HeadphoneEqualizer::setGains(float low, float high) {
  // One lock covers both redesigns, so process cannot run a frame with new gains on the left and
  // old ones on the right.
  std::lock_guard<std::mutex> lock(mutex_);
  left_.design(low, high);
  right_.design(low, high);
}

int HeadphoneEqualizer::process(rtc::AudioPcmFrame& frame) {
  if (!isEnabled() || !isEqualizerFrame(frame)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = frame.samples_per_channel_;
  int16_t* data = frame.data_;
  if (frame.num_channels_ == 2) {
    builtinStereoS16ToFloat(data, n, left_buffer_, right_buffer_);
    left_.run(left_buffer_, n);
    right_.run(right_buffer_, n);
    builtinFloatToStereoS16(left_buffer_, right_buffer_, n, data);
  } else {
    // Mono uses the left bank alone; the right bank's history stays where the last stereo frame
    // left it.
    builtinMonoS16ToFloat(data, n, left_buffer_);
    left_.run(left_buffer_, n);
    builtinFloatToMonoS16(left_buffer_, n, data);
  }
  return 0;
}

std::array<ShelfSection, 5> HeadphoneEqualizer::sectionsForTest(bool right) {
  std::lock_guard<std::mutex> lock(mutex_);
  return right ? right_.sections() : left_.sections();
}

bool HeadphoneEqualizerFilter::processFrame(const rtc::AudioPcmFrame& in,
                                            rtc::AudioPcmFrame& out) {
  // The equalizer works in place, so the copy comes first; out therefore holds the input even when
  // this returns false.
  out.CopyFrom(in);
  if (!isEnabled()) return false;
  return eq_.process(out) == 0;
}

int HeadphoneEqualizerFilter::setProperty(const char* key, const void* buf, int buf_size) {
  if (key == nullptr || buf == nullptr) return -1;
  if (std::strcmp(key, "parameter") == 0) {
    const commons::JsonValue json(propertyText(buf, buf_size));
    eq_.setGains(static_cast<float>(json.getDouble("param1", 0.0)),
                 static_cast<float>(json.getDouble("param2", 0.0)));
  } else if (std::strcmp(key, "preset") == 0) {
    int32_t preset = 0;
    // Exactly four bytes are taken as the integer itself, in host byte order. The memcpy is needed
    // because buf may not be aligned for int32_t.
    if (buf_size == static_cast<int>(sizeof(preset))) {
      std::memcpy(&preset, buf, sizeof(preset));
    } else {
      // Base 0 accepts decimal as well as 0x-prefixed text, so "67108865" and "0x4000001" both
      // match the preset. Text without a number gives 0 and thus gains of (0, 0).
      preset = static_cast<int32_t>(std::strtol(propertyText(buf, buf_size).c_str(), nullptr, 0));
    }
    if (preset == kHeadphonePreset) {
      eq_.setGains(-0.4f, 0.5f);
    } else {
      eq_.setGains(0.f, 0.f);
    }
  } else {
    eq_.setGains(0.f, 0.f);
  }
  return 0;
}

// ---- peaking equalizer ------------------------------------------------------------------

const std::array<BiquadEqualizerFilter::BandSpec, 4> BiquadEqualizerFilter::kBands = {{
    {4000, 2.0f, -4.0f},
    {7500, 8.0f, -4.0f},
    {8500, 6.0f, -4.0f},
    {9680, 8.0f, -4.9f},
}};

PeakingBand::PeakingBand(int frequency_hz, float q_value, float gain_db)
    : frequency(frequency_hz), q(q_value), gain(gain_db) {
  if (gain == 0.f) return;  // b0 = a0 = 1: an exact pass
  const double k = std::tan(kPi * frequency / 48000.0);
  // Taken from the absolute gain, so v is at least 1 for boost and cut alike: 4 dB and -4 dB both
  // give about 1.585.
  const double v = std::pow(10.0, std::fabs(gain) / 20.0);
  const double qd = q;
  // A boost puts v in the numerator, a cut in the denominator, so a cut is the exact inverse of
  // the same boost. The centre gain is v or 1 / v (-4 dB gives about 0.631), and 0 Hz and 24000 Hz
  // stay at unity. The factor m normalizes a0 to 1.
  if (gain > 0) {
    const double m = 1.0 / (1.0 + k / qd + k * k);
    b0 = static_cast<float>((1.0 + v * k / qd + k * k) * m);
    b1 = static_cast<float>(2.0 * (k * k - 1.0) * m);
    b2 = static_cast<float>((1.0 - v * k / qd + k * k) * m);
    a1 = static_cast<float>(2.0 * (k * k - 1.0) * m);
    a2 = static_cast<float>((1.0 - k / qd + k * k) * m);
  } else {
    const double m = 1.0 / (1.0 + v * k / qd + k * k);
    b0 = static_cast<float>((1.0 + k / qd + k * k) * m);
    b1 = static_cast<float>(2.0 * (k * k - 1.0) * m);
    b2 = static_cast<float>((1.0 - k / qd + k * k) * m);
    a1 = static_cast<float>(2.0 * (k * k - 1.0) * m);
    a2 = static_cast<float>((1.0 - v * k / qd + k * k) * m);
  }
}

void BiquadEqualizerFilter::setBandsForTest(const std::vector<BandSpec>& bands, bool stereo) {
  left_.clear();
  right_.clear();
  for (const BandSpec& b : bands) {
    left_.emplace_back(b.frequency, b.q, b.gain);
    if (stereo) right_.emplace_back(b.frequency, b.q, b.gain);
  }
  // Keeps processFrame from replacing these bands with kBands.
  bands_built_ = true;
}

bool BiquadEqualizerFilter::processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  if (!isEnabled()) {
    out.CopyFrom(in);
    return false;
  }
  if (!isEqualizerFrame(in)) return false;
  // Built on the first accepted frame because the channel count is known only then. The vectors
  // allocate here once; later frames reuse them, and a change of channel count does not rebuild
  // them.
  if (!bands_built_) {
    std::vector<BandSpec> bands(kBands.begin(), kBands.end());
    setBandsForTest(bands, in.num_channels_ == 2);
  }
  const size_t n = in.samples_per_channel_;
  if (in.num_channels_ == 1) {
    out.CopyFrom(in);
    webrtc::S16ToFloat(out.data_, n, left_buffer_);
    runBands(left_, left_buffer_, n);
    webrtc::FloatToS16(left_buffer_, n, out.data_);
    return true;
  }
  builtinStereoS16ToFloat(in.data_, n, left_buffer_, right_buffer_);
  runBands(left_, left_buffer_, n);
  runBands(right_, right_buffer_, n);
  // The copy brings over the frame's format along with the unfiltered samples, so it must come
  // before the conversion that overwrites those samples.
  out.CopyFrom(in);
  builtinFloatToStereoS16(left_buffer_, right_buffer_, n, out.data_);
  return true;
}

}  // namespace zorva::audio
