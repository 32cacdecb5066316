/*
 * Shifts a voice's spectral envelope by changing the level of each frequency bin while the
 * harmonics stay in place. setProperty turns JSON into stress and ratio on both changers;
 * processFrame splits stereo into one work array per channel and runs process on each. Under the
 * changer's mutex, frameStep slides the analysis window and overlap-adds, and formantChange leaves
 * the altered frame in y. prepare must have made the buffers first, which both entry points see to
 * through prepareOnce.
 */
#include "audio/builtin/audio_filter_formant.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log/log.h"
#include "common_audio/audio_util.h"
#include "common_audio/fft/simd_fft.h"
#include "commons/json_value.h"

namespace zorva::audio {

// Named, not anonymous: FormantChanger2::Buffers holds these types.
namespace formant_internal {

constexpr int kBins = FormantChanger2::kFftSize / 2;
// The gain exponent is bounded so that absurd stress values saturate rather
// than overflow into inf and NaN (about +-170 dB).
constexpr float kMaxLogGain = 20.f;

struct FftDeleter {
  void operator()(webrtc::SimdFft* fft) const { webrtc::SimdFft::destroy(fft); }
};

struct AlignedDeleter {
  void operator()(float* p) const { webrtc::fftAlignedFree(p); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedDeleter>;

AlignedFloats alignedZeros(size_t n) {
  auto* p = static_cast<float*>(webrtc::fftAlignedAlloc(n * sizeof(float)));
  if (p != nullptr) std::fill(p, p + n, 0.f);
  return AlignedFloats(p);
}

// The symmetric Hann window of the analysis frame.
const float* hannWindow() {
  // Built once, shared by all changers and never freed. It is applied once per frame, and halves
  // 480 samples apart add up to nearly 1: weight 0 at i = 0 meets about 1 at i = 480.
  static const auto* window = [] {
    auto* w = new float[FormantChanger2::kWindow];
    for (int i = 0; i < FormantChanger2::kWindow; ++i) {
      w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (FormantChanger2::kWindow - 1)));
    }
    return w;
  }();
  return window;
}

}  // namespace formant_internal

using namespace formant_internal;

// Only the aligned arrays go to the FFT. analysis and overlap carry state from hop to hop; the
// other sample arrays are rewritten as frames are processed.
struct FormantChanger2::Buffers {
  std::unique_ptr<webrtc::SimdFft, FftDeleter> fft;
  const float* window = nullptr;
  float analysis[kWindow] = {};
  float overlap[kHop] = {};
  float hop[kHop] = {};
  float y[kFftSize] = {};
  AlignedFloats frame = alignedZeros(kFftSize);     // windowed input, then output
  AlignedFloats spectrum = alignedZeros(kFftSize);  // X, then Y
  AlignedFloats scratch = alignedZeros(kFftSize);   // C, envelope spectrum
  AlignedFloats cepstrum = alignedZeros(kFftSize);
  AlignedFloats work = alignedZeros(kFftSize);
  float env[kBins + 1] = {};
  float gain[kBins + 1] = {};
};

FormantChanger2::FormantChanger2() = default;
FormantChanger2::~FormantChanger2() = default;

int FormantChanger2::SetFormantStress(int stress) {
  std::lock_guard<std::mutex> lock(mutex_);
  stress_ = stress;
  base::log(base::kLogDebug, "FormantChanger2::SetFormantStress stress_:%d", stress);
  return 0;
}

int FormantChanger2::SetFormantRatio(float ratio) {
  std::lock_guard<std::mutex> lock(mutex_);
  ratio_ = ratio;
  base::log(base::kLogDebug, "FormantChanger2::SetFormantRatio ratio_:%f", static_cast<double>(ratio));
  return 0;
}

void FormantChanger2::prepare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!buffers_) {
    // Built in a local first, so a failed allocation leaves buffers_ null and process answers -1
    // instead of meeting a half-made set.
    auto buffers = std::make_unique<Buffers>();
    buffers->fft.reset(webrtc::SimdFft::create(kFftSize, webrtc::SimdFft::kReal));
    buffers->window = hannWindow();
    if (!buffers->fft || !buffers->frame || !buffers->spectrum || !buffers->scratch ||
        !buffers->cepstrum || !buffers->work) {
      return;
    }
    buffers_ = std::move(buffers);
  }
  std::fill(std::begin(buffers_->analysis), std::end(buffers_->analysis), 0.f);
  std::fill(std::begin(buffers_->overlap), std::end(buffers_->overlap), 0.f);
  frames_done_ = 0;
}

bool FormantChanger2::prepared() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_ != nullptr;
}

void FormantChanger2::setEnabled(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag blocks changes in both directions; clearing it does not switch off a changer that is
  // already enabled.
  if (can_enable_) enabled_ = enable;
}

bool FormantChanger2::isEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void FormantChanger2::setCanEnable(bool can_enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  can_enable_ = can_enable;
}

int FormantChanger2::process(const int16_t* in, size_t samples, int sample_rate, int16_t* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!buffers_) return -1;
  if (!enabled_) return 0;
  if (sample_rate != 48000 || samples != static_cast<size_t>(kHop)) return -1;
  // The whole hop is converted before out is written, which is what lets in and out be the same
  // array.
  webrtc::S16ToFloat(in, samples, buffers_->hop);
  frameStep(buffers_->hop);
  webrtc::FloatToS16(buffers_->hop, samples, out);
  return 0;
}

void FormantChanger2::frameStep(float* hop) {
  Buffers& b = *buffers_;
  std::memmove(b.analysis, b.analysis + kHop, kHop * sizeof(float));
  std::memcpy(b.analysis + kHop, hop, kHop * sizeof(float));
  // The first two frames are windowed but not altered. Call 1 sees 480 zeros and hop 1 and outputs
  // silence; call 2 outputs hop 1, rebuilt from two window halves; call 3 fades from the plain
  // signal into the altered one.
  if (frames_done_ < 2) {
    ++frames_done_;
    for (int i = 0; i < kWindow; ++i) b.y[i] = b.window[i] * b.analysis[i];
    std::fill(b.y + kWindow, b.y + kFftSize, 0.f);
    for (int i = 0; i < kHop; ++i) b.overlap[i] += b.y[i];
  } else {
    formantChange();
    float peak = 0.f;
    for (int i = 0; i < kHop; ++i) {
      b.overlap[i] += b.y[i];
      peak = std::max(peak, std::fabs(b.overlap[i]));
    }
    // Raised bins can push the sum past full scale. A peak of 1.5 gives a scale of 0.6, so the hop
    // tops out at 0.9.
    if (peak > 1.f) {
      const float scale = 0.9f / peak;
      for (int i = 0; i < kHop; ++i) b.overlap[i] *= scale;
    }
  }
  // Each sum is read out before its slot takes the frame's second half for the next hop.
  for (int i = 0; i < kHop; ++i) {
    hop[i] = b.overlap[i];
    b.overlap[i] = b.y[kHop + i];
  }
}

void FormantChanger2::formantChange() {
  Buffers& b = *buffers_;
  float* frame = b.frame.get();
  float* x = b.spectrum.get();
  float* c = b.scratch.get();
  float* cep = b.cepstrum.get();
  float* work = b.work.get();
  constexpr float kInverse = 1.f / kFftSize;

  for (int i = 0; i < kWindow; ++i) frame[i] = b.analysis[i] * b.window[i];
  std::fill(frame + kWindow, frame + kFftSize, 0.f);
  b.fft->transform(frame, x, work, webrtc::SimdFft::kForward);

  // Log magnitude in the packed layout.
  c[0] = std::log(std::fabs(x[0]) + 1e-5f);
  // The packed spectrum keeps the real-valued bins 0 and kBins in elements 0 and 1, then real and
  // imaginary pairs. The small added constants keep log finite on silence.
  c[1] = std::log(std::fabs(x[1]) + 1e-5f);
  for (int k = 1; k < kBins; ++k) {
    const float re = x[2 * k];
    const float im = x[2 * k + 1];
    c[2 * k] = 0.5f * std::log(re * re + im * im + 1e-9f);
    c[2 * k + 1] = 0.f;
  }
  b.fft->transform(c, cep, work, webrtc::SimdFft::kBackward);
  // Keeping the first coefficients leaves the slow variation over frequency, which is the
  // envelope, and drops the harmonic detail. The transforms are unscaled, so the round trip needs
  // one factor of 1/1024, applied here.
  const int lifter = std::clamp(lifter_, 0, kFftSize);
  for (int i = 0; i < lifter; ++i) cep[i] *= kInverse;
  std::fill(cep + lifter, cep + kFftSize, 0.f);
  b.fft->transform(cep, c, work, webrtc::SimdFft::kForward);
  b.env[0] = c[0];
  b.env[kBins] = c[1];
  for (int k = 1; k < kBins; ++k) b.env[k] = c[2 * k];

  // Bin i takes the envelope of bin i / ratio.
  const double ratio = ratio_;
  // The cepstrum's mirrored upper half was cleared too, so differences within env are half those
  // of a symmetrically cut envelope; the factor 2 makes up for it. Stress 100 gives 2, stress 50
  // gives 1.
  const float strength = 2.f * static_cast<float>(stress_) / 100.f;
  for (int i = 0; i <= kBins; ++i) {
    // With ratio 2, bin 100 gives 100.195 / 2 and reads bin 50. With ratio 1 the result floors
    // back to i, so the gain is 1. With ratio 0.5, bin 300 would read past the end and takes
    // kBins.
    const double t = std::floor(i * 513.0 / 512.0 / ratio);
    const int m = t >= 0 && t < kBins ? static_cast<int>(t) : kBins;  // NaN and inf: kBins
    float e = (b.env[m] - b.env[i]) * strength;
    // NaN is unequal to itself and would pass through clamp; here it becomes a gain of 1.
    if (!(e == e)) e = 0.f;
    b.gain[i] = std::exp(std::clamp(e, -kMaxLogGain, kMaxLogGain));
  }
  x[0] *= b.gain[0];
  x[1] *= b.gain[kBins];
  for (int k = 1; k < kBins; ++k) {
    x[2 * k] *= b.gain[k];
    x[2 * k + 1] *= b.gain[k];
  }
  b.fft->transform(x, frame, work, webrtc::SimdFft::kBackward);
  for (int i = 0; i < kFftSize; ++i) b.y[i] = frame[i] * kInverse;
}

// ---- the filter -------------------------------------------------------------------------

AudioFilterFormant::AudioFilterFormant(std::string name) : BuiltinAudioFilter(std::move(name)) {}

AudioFilterFormant::~AudioFilterFormant() = default;

void AudioFilterFormant::prepareOnce() {
  // Only the first caller prepares, so later calls cannot clear the overlap history of a running
  // stream.
  if (prepared_.exchange(true)) return;
  left_.prepare();
  right_.prepare();
}

void AudioFilterFormant::setEnabled(bool enable) {
  left_.setEnabled(enable);
  right_.setEnabled(enable);
}

bool AudioFilterFormant::isEnabled() { return left_.isEnabled() && right_.isEnabled(); }

int AudioFilterFormant::SetFormantStress(int stress) {
  base::log(base::kLogDebug, "AudioFilterFormant::SetFormantStress formantStress:%d", stress);
  return left_.SetFormantStress(stress) | right_.SetFormantStress(stress);
}

int AudioFilterFormant::SetFormant(double formant) {
  // Formant 0 gives ratio 1, 0.5 gives 2 and -0.5 gives 0.5.
  const double ratio = std::pow(2.0, 2.0 * formant);
  int result = 0;
  for (FormantChanger2* changer : {&left_, &right_}) {
    result |= changer->SetFormantRatio(static_cast<float>(ratio));
    // Must come before setEnabled, which is ignored while the flag is clear.
    changer->setCanEnable(true);
    changer->setEnabled(true);
  }
  base::log(base::kLogDebug, "AudioFilterFormant::SetFormant formantRatio:%f", ratio);
  return result;
}

int AudioFilterFormant::setProperty(const char* key, const void* buf, int buf_size) {
  if (key == nullptr || buf == nullptr) return -1;
  prepareOnce();
  if (std::strcmp(key, "parameter") != 0) return -1;
  const commons::JsonValue json(propertyText(buf, buf_size));
  const int stress = json.getInt("param1", -2);
  int result = stress == -2 ? -1 : SetFormantStress(stress);
  const double formant = json.getDouble("param2", -2.0);
  // A formant of exactly -2 counts as absent. Stress 50 with formant 0.5 sets the stress, then
  // ratio 2, and returns 0.
  if (formant != -2.0) result = SetFormant(formant);
  return result;
}

bool AudioFilterFormant::processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  out.CopyFrom(in);
  if (!isEnabled()) return false;
  prepareOnce();
  const size_t n = in.samples_per_channel_;
  const size_t channels = in.num_channels_;
  if (n != static_cast<size_t>(FormantChanger2::kHop) || (channels != 1 && channels != 2)) {
    return false;
  }
  if (channels == 1) return left_.process(in.data_, n, in.sample_rate_hz_, out.data_) == 0;
  for (size_t i = 0; i < n; ++i) {
    left_work_[i] = in.data_[2 * i];
    right_work_[i] = in.data_[2 * i + 1];
  }
  const int l = left_.process(left_work_, n, in.sample_rate_hz_, left_work_);
  const int r = right_.process(right_work_, n, in.sample_rate_hz_, right_work_);
  // out still holds the input copy here, so a failure in one channel cannot leave a half-altered
  // pair. A changer disabled since the check above returns 0 with its work array still the plain
  // input.
  if (l != 0 || r != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    out.data_[2 * i] = left_work_[i];
    out.data_[2 * i + 1] = right_work_[i];
  }
  return true;
}

}  // namespace zorva::audio
