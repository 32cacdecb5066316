// One 10 ms block through the push resampler beside established resamplers
// (speexdsp quality 3, soxr quick and high quality, libsamplerate's fastest
// sinc), mono and stereo, and a quality table of all of them: tone SNR, the
// alias rejection of a 10 kHz tone at 48 -> 16 kHz and the pass-band ripple
// over 50 Hz - 7 kHz at 48 -> 16 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "common_audio/resampler/push_resampler.h"

#ifdef ZP_HAVE_RESAMPLER_ANCHORS
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#endif

namespace {

// Wraps each resampler as a function that takes one interleaved int16 block, so the same timing
// and quality code can drive them all. An Engine makes such a function for a rate pair and channel
// count, and the function owns the stream state, which carries over from block to block. The
// benchmarks pick engines by their position in the list from engines(). After they finish, main
// prints a table for which tones are pushed through newly made streams and the output is fitted or
// its level measured.
constexpr double kBenchPi = 3.14159265358979323846;

// Processes one interleaved int16 block; returns the samples written.
using BlockFn = std::function<size_t(const int16_t* in, size_t in_len, int16_t* out, size_t cap)>;

// Each call of make starts a separate stream with its own history, so measurements do not affect
// one another.
struct Engine {
  const char* name;
  std::function<BlockFn(int src, int dst, int channels)> make;
};

BlockFn makeOurs(int src, int dst, int channels) {
  // Held by shared_ptr because std::function requires a copyable callable; copies of the returned
  // function share one stream.
  auto r = std::make_shared<webrtc::PushResampler>();
  r->InitializeIfNeeded(src, dst, static_cast<size_t>(channels), "");
  return [r](const int16_t* in, size_t in_len, int16_t* out, size_t cap) {
    return r->Resample(in, in_len, out, cap);
  };
}

#ifdef ZP_HAVE_RESAMPLER_ANCHORS
BlockFn makeSpeex(int src, int dst, int channels) {
  int err = 0;
  std::shared_ptr<SpeexResamplerState> st(
      speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(src),
                           static_cast<spx_uint32_t>(dst), 3, &err),
      speex_resampler_destroy);
  return [st, channels](const int16_t* in, size_t in_len, int16_t* out, size_t cap) {
    // Speex counts frames per channel, while the block lengths here count samples over all
    // channels: 960 stereo samples are 480 frames. Both counters are in-out, and after the call
    // out_frames holds the frames actually written.
    spx_uint32_t in_frames = static_cast<spx_uint32_t>(in_len / channels);
    spx_uint32_t out_frames = static_cast<spx_uint32_t>(cap / channels);
    speex_resampler_process_interleaved_int(st.get(), in, &in_frames, out, &out_frames);
    return static_cast<size_t>(out_frames) * channels;
  };
}

BlockFn makeSoxr(int src, int dst, int channels, unsigned long recipe) {
  soxr_error_t err = nullptr;
  // Interleaved int16 on both sides, so soxr converts the samples itself and needs no scratch
  // buffers here.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  std::shared_ptr<soxr> s(soxr_create(src, dst, static_cast<unsigned>(channels), &err, &io, &q, nullptr),
                          soxr_delete);
  return [s, channels](const int16_t* in, size_t in_len, int16_t* out, size_t cap) {
    size_t idone = 0;
    size_t odone = 0;
    soxr_process(s.get(), in, in_len / channels, &idone, out, cap / channels, &odone);
    // soxr holds samples back in its filters, so a call may produce fewer frames than the nominal
    // block, even none at the start. Only the reported count is valid output.
    return odone * channels;
  };
}

BlockFn makeSrc(int src, int dst, int channels) {
  int err = 0;
  std::shared_ptr<SRC_STATE> st(src_new(SRC_SINC_FASTEST, channels, &err), src_delete);
  // libsamplerate works on floats, so each block is converted on the way in and out, and that is
  // part of its time. The scratch buffers live as long as the stream and are not allocated per
  // block. They hold 3840 and 7680 samples, while the largest blocks used here are 960 in and 1920
  // out.
  auto fin = std::make_shared<std::vector<float>>(480 * 8);
  auto fout = std::make_shared<std::vector<float>>(480 * 8 * 2);
  const double ratio = static_cast<double>(dst) / src;
  return [st, fin, fout, channels, ratio](const int16_t* in, size_t in_len, int16_t* out,
                                          size_t cap) {
    src_short_to_float_array(in, fin->data(), static_cast<int>(in_len));
    // Zeroing the struct leaves end_of_input at 0, which tells the library that more blocks follow
    // and the filter must not be flushed.
    SRC_DATA d{};
    d.data_in = fin->data();
    d.input_frames = static_cast<long>(in_len / channels);
    d.data_out = fout->data();
    d.output_frames = static_cast<long>(cap / channels);
    d.src_ratio = ratio;
    src_process(st.get(), &d);
    const size_t n = static_cast<size_t>(d.output_frames_gen) * channels;
    src_float_to_short_array(fout->data(), out, static_cast<int>(n));
    return n;
  };
}
#endif

// The order is relied on: the benchmarks index this list with 0 for PushResampler, 1 for Speex, 2
// and 3 for the two soxr recipes and 4 for libsamplerate. Add new engines at the end.
std::vector<Engine> engines() {
  std::vector<Engine> list = {{"PushResampler", makeOurs}};
#ifdef ZP_HAVE_RESAMPLER_ANCHORS
  list.push_back({"SpeexResampler", makeSpeex});
  list.push_back({"SoxrQuick", [](int s, int d, int c) { return makeSoxr(s, d, c, SOXR_QQ); }});
  list.push_back({"SoxrHigh", [](int s, int d, int c) { return makeSoxr(s, d, c, SOXR_HQ); }});
  list.push_back({"SrcSincFastest", makeSrc});
#endif
  return list;
}

void runBlocks(benchmark::State& state, const Engine& engine) {
  const int src = static_cast<int>(state.range(0));
  const int dst = static_cast<int>(state.range(1));
  const int channels = static_cast<int>(state.range(2));
  BlockFn fn = engine.make(src, dst, channels);
  // Samples in 10 ms over all channels: 44100 Hz stereo gives 441 * 2 = 882.
  const size_t in_len = static_cast<size_t>(src / 100 * channels);
  std::vector<int16_t> in(in_len);
  for (size_t i = 0; i < in_len; ++i) {
    // The integer division turns a sample index into a frame index, so both channels carry the
    // same value. A 1 kHz tone completes exactly 10 cycles in 10 ms, so feeding this block again
    // and again gives a continuous tone.
    in[i] = static_cast<int16_t>(8000 * std::sin(2 * kBenchPi * 1000 * (i / channels) / src));
  }
  // Twice the nominal output, since an engine that buffers may return more than one block's worth
  // in a call.
  std::vector<int16_t> out(static_cast<size_t>(dst / 100 * channels) * 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(in.data(), in_len, out.data(), out.size()));
  }
}

void pairs(benchmark::internal::Benchmark* b) {
  for (int channels : {1, 2}) {
    b->Args({16000, 48000, channels});
    b->Args({48000, 16000, channels});
    b->Args({44100, 48000, channels});
    b->Args({48000, 44100, channels});
  }
}

void BM_PushResampler(benchmark::State& s) { runBlocks(s, engines()[0]); }
BENCHMARK(BM_PushResampler)->Apply(pairs);
#ifdef ZP_HAVE_RESAMPLER_ANCHORS
void BM_SpeexResampler(benchmark::State& s) { runBlocks(s, engines()[1]); }
BENCHMARK(BM_SpeexResampler)->Apply(pairs);
// The fourth argument selects the recipe, 0 for quick and 1 for high. runBlocks reads only the
// first three.
void BM_Soxr(benchmark::State& s) { runBlocks(s, engines()[s.range(3) == 0 ? 2 : 3]); }
BENCHMARK(BM_Soxr)->Apply([](benchmark::internal::Benchmark* b) {
  for (int q : {0, 1}) {
    for (int channels : {1, 2}) {
      for (auto [src, dst] : {std::pair{16000, 48000}, {48000, 16000}, {44100, 48000}, {48000, 44100}}) {
        b->Args({src, dst, channels, q});
      }
    }
  }
});
void BM_SrcSincFastest(benchmark::State& s) { runBlocks(s, engines()[4]); }
BENCHMARK(BM_SrcSincFastest)->Apply(pairs);
#endif

// Mono signal through an engine in 10 ms blocks; all outputs.
std::vector<double> through(const Engine& e, int src, int dst, const std::vector<int16_t>& x) {
  BlockFn fn = e.make(src, dst, 1);
  const size_t block = static_cast<size_t>(src / 100);
  std::vector<double> y;
  std::vector<int16_t> out(static_cast<size_t>(dst / 100) * 2);
  // Only whole blocks are fed, so a shorter tail of x is dropped. Nothing is flushed at the end,
  // so y may be shorter than the nominal length by what the engine still holds.
  for (size_t b = 0; b + block <= x.size(); b += block) {
    const size_t n = fn(x.data() + b, block, out.data(), out.size());
    y.insert(y.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  return y;
}

// The amplitude must stay within the int16 range because nothing clamps the rounded value.
std::vector<int16_t> benchTone(double hz, int rate, size_t n, double amplitude) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kBenchPi * hz * i / rate)));
  }
  return x;
}

// Least-squares fit of a sine at `hz` over y[from..to): amplitude and the
// residual power ratio in dB.
std::pair<double, double> fitTone(const std::vector<double>& y, size_t from, size_t to, double hz,
                                  int rate) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t n = from; n < to; ++n) {
    const double s = std::sin(2 * kBenchPi * hz * n / rate);
    const double c = std::cos(2 * kBenchPi * hz * n / rate);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += y[n] * s;
    yc += y[n] * c;
  }
  // Solves the two normal equations a*ss + b*sc = ys and a*sc + b*cc = yc by determinants. Over
  // whole cycles sc is near 0 and ss and cc near half the sample count, so a is about 2*ys/N.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double noise = 0, signal = 0;
  for (size_t n = from; n < to; ++n) {
    const double fit = a * std::sin(2 * kBenchPi * hz * n / rate) + b * std::cos(2 * kBenchPi * hz * n / rate);
    noise += (y[n] - fit) * (y[n] - fit);
    signal += fit * fit;
  }
  // The hypotenuse of the sine and cosine parts is the amplitude whatever the phase, so an
  // engine's delay does not affect the result. The floor on the noise avoids dividing by zero on a
  // perfect fit.
  return {std::hypot(a, b), 10 * std::log10(signal / std::max(noise, 1e-9))};
}

void printQualityTable() {
  std::printf("\n%-16s %10s %10s %10s %12s %12s\n", "engine", "SNR16>48", "SNR44>48", "SNR48>44",
              "alias10k dB", "ripple dB");
  for (const Engine& e : engines()) {
    auto snr = [&](int src, int dst) {
      const auto y = through(e, src, dst, benchTone(1000, src, static_cast<size_t>(src) / 100 * 40, 16000));
      const size_t block = static_cast<size_t>(dst) / 100;
      // Leaves out the first 10 blocks, where the filter is still filling, and the last 2. At 48
      // kHz output the fit starts at sample 4800 and stops 960 before the end.
      return fitTone(y, 10 * block, y.size() - 2 * block, 1000, dst).second;
    };
    // 10 kHz lies above the 8 kHz limit of a 16 kHz output, so whatever comes out is leakage,
    // folded down to 6 kHz. It is measured as plain RMS after skipping the first 100 ms (1600
    // samples).
    const auto alias = through(e, 48000, 16000, benchTone(10000, 48000, 480 * 40, 16000));
    double e2 = 0;
    for (size_t n = 1600; n < alias.size(); ++n) e2 += alias[n] * alias[n];
    // Relative to the RMS of the input sine, 16000 / sqrt(2), or about 11314, so a more negative
    // figure is better. The 1e-3 floor keeps the logarithm finite: complete silence reads about
    // -141 dB.
    const double alias_db =
        20 * std::log10(std::max(std::sqrt(e2 / (alias.size() - 1600)), 1e-3) / (16000 / std::sqrt(2.0)));
    double lo = 1e9, hi = -1e9;
    for (int k = 0; k < 20; ++k) {
      // Twenty frequencies spaced evenly on a logarithmic scale, each about 1.3 times the one
      // before, from 50 Hz at k = 0 to 7000 Hz at k = 19.
      const double hz = 50 * std::pow(7000.0 / 50, k / 19.0);
      const auto y = through(e, 48000, 16000, benchTone(hz, 48000, 480 * 60, 16000));
      // The fitted amplitude over the input's 16000, so unity gain is 0 dB. The column shows the
      // highest minus the lowest gain, so a constant level offset cancels out: -0.05 and 0.01 dB
      // give 0.06.
      const double gain_db = 20 * std::log10(fitTone(y, 1600, y.size() - 320, hz, 16000).first / 16000);
      lo = std::min(lo, gain_db);
      hi = std::max(hi, gain_db);
    }
    std::printf("%-16s %10.1f %10.1f %10.1f %12.1f %12.2f\n", e.name, snr(16000, 48000),
                snr(44100, 48000), snr(48000, 44100), alias_db, hi - lo);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Not a registered benchmark, so it is printed after the timings whatever filter was given.
  printQualityTable();
  return 0;
}
