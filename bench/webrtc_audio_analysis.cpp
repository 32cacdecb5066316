// Audio analysis hot paths beside established libraries: the 4-lane FFT
// (512, 480 and 960 real points) beside FFTW (measured plan) and KissFFT;
// the voice activity detector (10 ms at 16 kHz) beside speexdsp's
// preprocessor with its detector on; and the mixer's gain controller on
// 48 kHz stereo, and the spectrum of a 16 kHz stereo block, with its heap
// allocations per block ("allocs", none expected). It also prints how often the two detectors
// agree, frame by frame, on a synthetic speech-like signal (voiced syllables in phrases separated
// by 400 ms of silence, with white noise at 20 dB SNR).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "common_audio/audio_power_bins.h"
#include "common_audio/fft/simd_fft.h"
#include "common_audio/gain/fixed_gain_controller.h"
#include "common_audio/vad/webrtc_vad.h"
#include "fakes/audio_generators.h"
#include "fakes/spoken_phrases.h"

#ifdef ZP_HAVE_ANALYSIS_ANCHORS
#include <fftw3.h>
#include <kissfft/kiss_fftr.h>
#include <speex/speex_preprocess.h>
#endif

namespace {

// Times signal-analysis code on inputs built before the timed loops, so that only the transform,
// detector or gain call and any needed refill is measured. Those inputs come from fixed seeds or
// plain sines, which makes runs comparable and gives rival implementations the same samples. The
// third-party rivals and the detector comparison exist only when ZP_HAVE_ANALYSIS_ANCHORS is
// defined. In such a build main first prints the agreement counts, then runs the registered
// benchmarks.
constexpr double kAnalysisPi = 3.14159265358979323846;

// The generator is reseeded on each call, so the FFT benchmarks transform the same values at a
// given size, and the 480-point input is a prefix of the 512-point one.
std::vector<float> analysisNoise(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

void BM_SimdFft512Real(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The transform length is fixed at creation, so one instance serves one Arg value and its setup
  // stays outside the timing.
  webrtc::SimdFft* fft = webrtc::SimdFft::create(n, webrtc::SimdFft::kReal);
  // The three buffers come from the FFT's own aligned allocator and must go back through
  // fftAlignedFree. A real transform of n points is given n floats for the input, for the output
  // and for the scratch area.
  auto* in = static_cast<float*>(webrtc::fftAlignedAlloc(size_t(n) * sizeof(float)));
  auto* out = static_cast<float*>(webrtc::fftAlignedAlloc(size_t(n) * sizeof(float)));
  auto* work = static_cast<float*>(webrtc::fftAlignedAlloc(size_t(n) * sizeof(float)));
  const auto src = analysisNoise(size_t(n));
  std::copy(src.begin(), src.end(), in);
  for (auto _ : state) {
    fft->transform(in, out, work, webrtc::SimdFft::kForward);
    benchmark::DoNotOptimize(out[1]);
  }
  webrtc::fftAlignedFree(in);
  webrtc::fftAlignedFree(out);
  webrtc::fftAlignedFree(work);
  webrtc::SimdFft::destroy(fft);
}
BENCHMARK(BM_SimdFft512Real)->Arg(512)->Arg(480)->Arg(960);

#ifdef ZP_HAVE_ANALYSIS_ANCHORS
void BM_Fftw512Real(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(size_t(n));
  // A real input has a symmetric spectrum, so only n/2 + 1 complex bins are stored: 257 for 512
  // points, 241 for 480.
  fftwf_complex* out = fftwf_alloc_complex(size_t(n) / 2 + 1);
  // Planning with FFTW_MEASURE runs trial transforms that overwrite both arrays, so the input has
  // to be filled after this call. Filled earlier, the noise would be lost.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const auto src = analysisNoise(size_t(n));
  std::copy(src.begin(), src.end(), in);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out[1][0]);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_Fftw512Real)->Arg(512)->Arg(480)->Arg(960);

void BM_KissFftr512(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The 0 selects the forward transform, and the null memory arguments make KissFFT allocate the
  // state itself, which kiss_fftr_free releases. Its real transform needs an even length, which
  // holds for all three sizes below.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  const auto in = analysisNoise(size_t(n));
  std::vector<kiss_fft_cpx> out(size_t(n) / 2 + 1);
  for (auto _ : state) {
    kiss_fftr(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out[1].r);
  }
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFftr512)->Arg(512)->Arg(480)->Arg(960);
#endif

// Voiced syllables (harmonics of a gliding pitch under a rise-and-fall
// envelope) in phrases between 400 ms gaps, plus noise at 20 dB SNR.
std::vector<int16_t> analysisSpeechLike(int rate) {
  // One seeded generator drives syllable lengths, pitches and noise in turn, so adding or
  // reordering a draw changes everything after it and with it the printed agreement.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> noise(0, 1);
  // The signal opens with 400 ms of exact zeros, 6400 samples at 16 kHz, so the detectors meet
  // background noise before the first syllable.
  std::vector<double> s(size_t(rate) * 4 / 10, 0.0);
  for (int p = 0; p < 6; ++p) {
    for (int syl = 0; syl < 5; ++syl) {
      // A syllable lasts 180 to 280 ms, which is 2880 to 4480 samples at 16 kHz.
      const size_t n = size_t((0.18 + 0.1 * u(rng)) * rate);
      const double f0 = 110 + 80 * u(rng);
      double phase = 0;
      for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / double(n);
        // Phase is summed step by step because the pitch falls by 15 % over the syllable.
        // Computing it as frequency times time would give the wrong glide.
        phase += 2 * kAnalysisPi * f0 * (1 - 0.15 * t) / rate;
        double v = 0;
        // Harmonics stop below 3800 Hz and weaken as 1/h. At a pitch of 110 Hz the last one is h =
        // 34 (3740 Hz), since h = 35 would reach 3850 Hz.
        for (int h = 1; h * f0 < 3800; ++h) v += std::sin(phase * h) / h;
        s.push_back(6000 * v * std::sin(kAnalysisPi * t));
      }
    }
    s.insert(s.end(), size_t(rate) * 4 / 10, 0.0);
  }
  double power = 0;
  size_t active = 0;
  for (double v : s) {
    // Gap samples are exactly zero and are left out, so the level is that of the syllables alone.
    // Counting the gaps would lower the measured power and so make the added noise too weak for 20
    // dB.
    if (v != 0) {
      power += v * v;
      ++active;
    }
  }
  // A factor of 0.1 in amplitude is 20 dB in power.
  const double rms = std::sqrt(power / double(active)) * 0.1;
  std::vector<int16_t> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Noise is added to the gaps as well. The clamp comes before the cast because converting an
    // out-of-range double to int16_t is undefined.
    out[i] = int16_t(std::max(-32768.0, std::min(32767.0, std::round(s[i] + rms * noise(rng)))));
  }
  return out;
}

void BM_VadProcess(benchmark::State& state) {
  const auto audio = analysisSpeechLike(16000);
  VadInst* vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  size_t pos = 0;
  for (auto _ : state) {
    // Starts over once fewer than 160 samples remain, so every call gets a full 10 ms frame. The
    // detector is not reset there and carries its state across the seam.
    if (pos + 160 > audio.size()) pos = 0;
    benchmark::DoNotOptimize(WebRtcVad_Process(vad, 16000, audio.data() + pos, 160));
    pos += 160;
  }
  WebRtcVad_Free(vad);
}
BENCHMARK(BM_VadProcess);

#ifdef ZP_HAVE_ANALYSIS_ANCHORS
void BM_SpeexPreprocessVad(benchmark::State& state) {
  const auto audio = analysisSpeechLike(16000);
  SpeexPreprocessState* st = speex_preprocess_state_init(160, 16000);
  int on = 1;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
  std::vector<int16_t> frame(160);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + 160 > audio.size()) pos = 0;
    // speex_preprocess_run writes its processed audio back into the frame, so it works on a copy
    // and the source stays intact for the next lap. The copy is part of the measured time.
    std::copy(audio.begin() + long(pos), audio.begin() + long(pos + 160), frame.begin());
    benchmark::DoNotOptimize(speex_preprocess_run(st, frame.data()));
    pos += 160;
  }
  speex_preprocess_state_destroy(st);
}
BENCHMARK(BM_SpeexPreprocessVad);

// Feeds the same frames to two newly created detectors, in order, since both adapt to what they
// have heard. The audio must hold at least one full frame because the percentage divides by the
// frame count; a shorter tail is ignored.
void printVadAgreementOn(const char* name, const std::vector<int16_t>& audio) {
  VadInst* vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  SpeexPreprocessState* st = speex_preprocess_state_init(160, 16000);
  int on = 1;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
  std::vector<int16_t> frame(160);
  size_t agree = 0, frames = 0, ours = 0, theirs = 0;
  for (size_t pos = 0; pos + 160 <= audio.size(); pos += 160, ++frames) {
    const int a = WebRtcVad_Process(vad, 16000, audio.data() + pos, 160);
    std::copy(audio.begin() + long(pos), audio.begin() + long(pos + 160), frame.begin());
    const int b = speex_preprocess_run(st, frame.data());
    // A frame agrees when both say speech or both say no speech. Only a result of exactly 1 counts
    // as speech on our side, so an error code is tallied as no speech.
    agree += (a == 1) == (b != 0);
    ours += a == 1;
    theirs += b != 0;
  }
  std::printf("VAD agreement on %s: %zu of %zu frames (%.1f%%); "
              "speech frames: ours %zu, speexdsp %zu\n",
              name, agree, frames, 100.0 * double(agree) / double(frames), ours, theirs);
  speex_preprocess_state_destroy(st);
  WebRtcVad_Free(vad);
}

void printVadAgreement() {
  printVadAgreementOn("the speech-like signal", analysisSpeechLike(16000));
  std::string error;
  const auto spoken = fakes::makeSpokenPhrases(16000, fakes::defaultSentences(), 400, 12000, &error);
  // Without synthesized speech the reason is printed and only this second comparison is skipped;
  // the benchmarks still run.
  if (!spoken) {
    std::printf("VAD agreement on espeak-ng speech: not measured (%s)\n", error.c_str());
    return;
  }
  printVadAgreementOn("espeak-ng speech (20 dB SNR)", fakes::toS16(fakes::addNoiseAtSnr(spoken->samples, 20, 11)));
}
#endif

void BM_FixedGainController(benchmark::State& state) {
  webrtc::FixedGainController fgc("AudioMixer");
  fgc.SetGain(6);
  fgc.SetSampleRate(48000);
  std::vector<float> source(480), left(480), right(480);
  for (size_t i = 0; i < 480; ++i) {
    source[i] = float(28000 * std::sin(2 * kAnalysisPi * 440 * double(i) / 48000));
  }
  float* channels[2] = {left.data(), right.data()};
  for (auto _ : state) {
    // Both channels are refilled on every pass so that each one starts from the same samples and
    // gain cannot build up from block to block. The two copies are included in the time.
    std::copy(source.begin(), source.end(), left.begin());
    std::copy(source.begin(), source.end(), right.begin());
    fgc.Process(webrtc::AudioFrameView{channels, 2, 480});
    benchmark::DoNotOptimize(left[0]);
  }
}
BENCHMARK(BM_FixedGainController);

void BM_ComputeSpectrumStereo16k(benchmark::State& state) {
  webrtc::ComputeSpectrum spectrum;
  std::vector<int16_t> block(2 * 160);
  for (size_t i = 0; i < 160; ++i) {
    const auto x = int16_t(12000 * std::sin(2 * kAnalysisPi * 1000 * double(i) / 16000));
    block[2 * i] = x;
    block[2 * i + 1] = x;
  }
  // One block is processed before the counter is read, so that anything allocated on first use is
  // not charged to the steady state.
  spectrum.Process(block.data(), 160, 2, 16000);
  const uint64_t allocs_before = benchAllocations();
  for (auto _ : state) {
    spectrum.Process(block.data(), 160, 2, 16000);
    benchmark::ClobberMemory();
  }
  // kAvgIterations divides the total by the iteration count, so the figure is allocations per
  // block: 1000 allocations over 1000 blocks show as 1.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - allocs_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ComputeSpectrumStereo16k);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
#ifdef ZP_HAVE_ANALYSIS_ANCHORS
  // Runs outside the benchmark registry, so a benchmark filter on the command line does not
  // suppress it.
  printVadAgreement();
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
