// The built-in audio effects on 10 ms of 48 kHz stereo, beside libraries
// doing the same work: the plate reverb beside the CAPS "Plate" LADSPA plugin
// (bandwidth, tail and damping set alike), the formant shifter beside Rubber
// Band (real-time, formant scale), and both equalizers beside liquid-dsp's
// second-order-section IIR filter with the same sections. An anchor row is
// left out when its library is missing (scripts/setup-bench installs them).
// allocs_per_frame counts operator new per 10 ms frame.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio/builtin/audio_filter_formant.h"
#include "audio/builtin/builtin_audio_filters.h"
#include "audio/builtin/builtin_ref_counted.h"
#include "audio/builtin/local_voice_reverb.h"

#ifdef ZP_HAVE_LADSPA
#include <ladspa.h>
#endif
#ifdef ZP_HAVE_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif
#ifdef ZP_HAVE_LIQUID
#include <complex.h>
#include <liquid/liquid.h>
#endif

namespace {

using zorva::rtc::AudioPcmFrame;
// 480 samples per channel is 10 ms at 48 kHz. The interleaved stereo buffers advance by 2 * kFrame
// = 960 values per frame, the mono float buffers by 480.
constexpr size_t kFrame = 480;

// The fixed seed gives the same samples on each run, so rows and runs stay comparable.
std::vector<int16_t> noise(size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<double> d(0, 4000);
  std::vector<int16_t> out(n);
  // Converting an out-of-range double to int16_t is undefined, so the tail of the distribution is
  // clamped first.
  for (auto& s : out) s = static_cast<int16_t>(std::clamp(d(rng), -32768.0, 32767.0));
  return out;
}

// Built on the first call and then shared: 100 stereo frames, 96000 interleaved values or one
// second. Wideband noise keeps the filters working on a signal that never falls silent.
const std::vector<int16_t>& input() {
  static const std::vector<int16_t> samples = noise(100 * 2 * kFrame);
  return samples;
}

#if defined(ZP_HAVE_LADSPA) || defined(ZP_HAVE_RUBBERBAND) || defined(ZP_HAVE_LIQUID)
// One channel of the input as floats, as the anchors take it.
std::vector<float> inputFloats(size_t channel) {
  std::vector<float> out;
  // Starts at the channel's own offset and steps over the other one, so channel 1 takes values 1,
  // 3, 5 and so on, 48000 in all. Dividing by 32768 maps the samples into [-1, 1): 16384 becomes
  // 0.5.
  for (size_t i = channel; i < input().size(); i += 2) out.push_back(input()[i] / 32768.f);
  return out;
}
#endif

// Times processFrame on a filter that the caller has already configured. The input copy and the
// CopyFrom into the output frame run inside the timed loop, so their cost is part of the row.
template <typename F>
void runFilter(benchmark::State& state, F& filter) {
  auto in = std::make_unique<AudioPcmFrame>();
  auto out = std::make_unique<AudioPcmFrame>();
  in->sample_rate_hz_ = 48000;
  in->num_channels_ = 2;
  in->samples_per_channel_ = kFrame;
  size_t at = 0;
  // Warm-up frames make every lazily built part.
  for (int i = 0; i < 3; ++i) filter.processFrame(*in, *out);
  // Read after the warm-up, so that one-time allocations stay out of the per-frame figure.
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    std::memcpy(in->data_, input().data() + at, 2 * kFrame * sizeof(int16_t));
    // The input length is an exact multiple of 960, so the offset goes from 95040 back to 0 and
    // the copy never reads past the end.
    at = (at + 2 * kFrame) % input().size();
    out->CopyFrom(*in);
    benchmark::DoNotOptimize(filter.processFrame(*in, *out));
  }
  // 2000 allocations over 1000 iterations would show as 2.
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}

template <typename T>
zorva::zorva_refptr<T> make(const char* name) {
  return zorva::zorva_refptr<T>(new zorva::audio::BuiltinRefCounted<T>(name));
}

void setText(zorva::rtc::IAudioFilter& f, const std::string& text) {
  f.setProperty("parameter", text.c_str(), static_cast<int>(text.size()));
}

void BM_PlateReverb(benchmark::State& state) {
  auto f = make<zorva::audio::LocalVoiceReverbFilter>("local_voice_reverb_post");
  // bandwidth 0.5, damping 0.5, decay 0.5, no wet delay.
  setText(*f, R"({"param1": 2, "param2": 50})");
  setText(*f, R"({"param1": 4, "param2": 75})");
  f->setEnabled(true);
  runFilter(state, *f);
}
BENCHMARK(BM_PlateReverb);

void BM_FormantShift(benchmark::State& state) {
  auto f = make<zorva::audio::AudioFilterFormant>("formant_post");
  setText(*f, R"({"param1": 100, "param2": 0.5})");
  runFilter(state, *f);
}
BENCHMARK(BM_FormantShift);

void BM_HeadphoneEq(benchmark::State& state) {
  auto f = make<zorva::audio::HeadphoneEqualizerFilter>("headphone_equalizer_remote_mixed_playback");
  f->setEnabled(true);
  runFilter(state, *f);
}
BENCHMARK(BM_HeadphoneEq);

void BM_BiquadEq(benchmark::State& state) {
  auto f = make<zorva::audio::BiquadEqualizerFilter>("audio_filter_name_biquard");
  f->setEnabled(true);
  runFilter(state, *f);
}
BENCHMARK(BM_BiquadEq);

#ifdef ZP_HAVE_LADSPA
void BM_CapsPlate(benchmark::State& state) {
  // RTLD_NOW resolves the symbols at load time, so an unresolved one fails here and no lazy
  // binding falls into the timed loop.
  void* lib = dlopen("/usr/lib/ladspa/caps.so", RTLD_NOW);
  if (lib == nullptr) {
    state.SkipWithError("caps.so not found");
    return;
  }
  auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib, "ladspa_descriptor"));
  const LADSPA_Descriptor* d = nullptr;
  // A LADSPA library returns null past its last plugin. d is therefore null after the loop when
  // nothing matched, and also when the entry symbol was not found.
  for (unsigned long i = 0; entry != nullptr && (d = entry(i)) != nullptr; ++i) {
    if (std::strcmp(d->Label, "Plate") == 0) break;
  }
  if (d == nullptr) {
    state.SkipWithError("no Plate in caps.so");
    return;
  }
  LADSPA_Handle h = d->instantiate(d, 48000);
  // The plugin keeps the addresses of these elements, so the vector has its final size before any
  // port is connected and must not grow afterwards.
  std::vector<float> controls(d->PortCount, 0.f);
  std::vector<float> in = inputFloats(0);
  std::vector<float> out_l(kFrame), out_r(kFrame);
  int audio_out = 0;
  for (unsigned long p = 0; p < d->PortCount; ++p) {
    const LADSPA_PortDescriptor pd = d->PortDescriptors[p];
    const std::string name = d->PortNames[p];
    if (LADSPA_IS_PORT_CONTROL(pd)) {
      // bandwidth 0.5, tail 0.5, damping 0.5 as the reverb is set; a
      // quarter wet.
      controls[p] = name.find("blend") != std::string::npos ? 0.25f : 0.5f;
      d->connect_port(h, p, &controls[p]);
    } else if (LADSPA_IS_PORT_INPUT(pd)) {
      d->connect_port(h, p, in.data());
    } else {
      // The first audio output port goes to the left buffer, any later one to the right.
      d->connect_port(h, p, audio_out++ == 0 ? out_l.data() : out_r.data());
    }
  }
  // activate and deactivate are optional in LADSPA and may be null.
  if (d->activate) d->activate(h);
  size_t at = 0;
  for (auto _ : state) {
    for (unsigned long p = 0; p < d->PortCount; ++p) {
      const LADSPA_PortDescriptor pd = d->PortDescriptors[p];
      // run reads from whatever address the port holds, so moving on to the next 10 ms means
      // connecting the input again.
      if (LADSPA_IS_PORT_AUDIO(pd) && LADSPA_IS_PORT_INPUT(pd)) d->connect_port(h, p, in.data() + at);
    }
    d->run(h, kFrame);
    benchmark::DoNotOptimize(out_l.data());
    // Wrapping at 48000 - 480 = 47520 makes 47040 the last offset, so each block of 480 lies
    // wholly inside the input.
    at = (at + kFrame) % (in.size() - kFrame);
  }
  if (d->deactivate) d->deactivate(h);
  // The descriptor and its functions live in the library, so the instance is cleaned up before
  // dlclose.
  d->cleanup(h);
  dlclose(lib);
}
BENCHMARK(BM_CapsPlate);
#endif

#ifdef ZP_HAVE_RUBBERBAND
void BM_RubberbandFormant(benchmark::State& state) {
  using RubberBand::RubberBandStretcher;
  RubberBandStretcher rb(48000, 2,
                         RubberBandStretcher::OptionProcessRealTime |
                             RubberBandStretcher::OptionEngineFiner |
                             RubberBandStretcher::OptionFormantPreserved);
  rb.setFormantScale(2.0);
  std::vector<float> l = inputFloats(0), r = inputFloats(1);
  std::vector<float> ol(8192), orr(8192);
  size_t at = 0;
  for (auto _ : state) {
    const float* ins[2] = {l.data() + at, r.data() + at};
    // false says that more input follows, so the stretcher keeps streaming from block to block.
    rb.process(ins, kFrame, false);
    float* outs[2] = {ol.data(), orr.data()};
    const int available = rb.available();
    // Output does not come in step with input, and nothing may be ready after a block. The request
    // is capped at the size of the output buffers.
    if (available > 0) rb.retrieve(outs, std::min<size_t>(available, 8192));
    at = (at + kFrame) % (l.size() - kFrame);
  }
}
BENCHMARK(BM_RubberbandFormant);
#endif

#ifdef ZP_HAVE_LIQUID
// One channel pair of filters with the given sections, run per 10 ms frame.
void runLiquid(benchmark::State& state, const std::vector<std::array<float, 6>>& sections) {
  std::vector<float> b, a;
  // liquid takes flat arrays with three values per section, so two sections give six in b and six
  // in a. The leading denominator coefficient is always written as 1, and s[3] is not read.
  for (const auto& s : sections) {
    b.insert(b.end(), {s[0], s[1], s[2]});
    a.insert(a.end(), {1.f, s[4], s[5]});
  }
  // Each channel has its own filter object, because the delay state carries over from one block to
  // the next.
  iirfilt_rrrf left = iirfilt_rrrf_create_sos(b.data(), a.data(), sections.size());
  iirfilt_rrrf right = iirfilt_rrrf_create_sos(b.data(), a.data(), sections.size());
  std::vector<float> l = inputFloats(0), r = inputFloats(1);
  std::vector<float> ol(kFrame), orr(kFrame);
  size_t at = 0;
  for (auto _ : state) {
    iirfilt_rrrf_execute_block(left, l.data() + at, kFrame, ol.data());
    iirfilt_rrrf_execute_block(right, r.data() + at, kFrame, orr.data());
    benchmark::DoNotOptimize(ol.data());
    at = (at + kFrame) % (l.size() - kFrame);
  }
  iirfilt_rrrf_destroy(left);
  iirfilt_rrrf_destroy(right);
}

void BM_LiquidIirEq(benchmark::State& state) {
  std::vector<std::array<float, 6>> sections;
  if (state.range(0) == 0) {
    zorva::audio::EqualizerBank bank;
    for (const auto& s : bank.sections()) sections.push_back({s.b0, s.b1, s.b2, 1.f, s.a1, s.a2});
  } else {
    // The coefficients come from the equalizer's own band table through PeakingBand, so a change
    // to kBands reaches this row too.
    for (const auto& spec : zorva::audio::BiquadEqualizerFilter::kBands) {
      const zorva::audio::PeakingBand band(spec.frequency, spec.q, spec.gain);
      sections.push_back({band.b0, band.b1, band.b2, 1.f, band.a1, band.a2});
    }
  }
  runLiquid(state, sections);
}
// 0: the headphone equalizer's five shelves; 1: the four peaking bands.
BENCHMARK(BM_LiquidIirEq)->Arg(0)->Arg(1);
#endif

}  // namespace

BENCHMARK_MAIN();
