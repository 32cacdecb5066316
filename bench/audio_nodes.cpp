// The audio node graph's hot paths on 48 kHz stereo 10 ms frames: the
// broadcaster fanning one frame out to four sinks in four formats (beside
// speexdsp resamplers and plain copies doing the same conversions), a filter
// composite of eight pass-through filters of which one prefers 16 kHz, and an
// inline mixer adding two sources. Allocations per frame are reported; none
// are expected.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_node_base.h"
#include "audio/nodes/audio_node_mixer.h"
#include "fakes/pass_through_audio_filter.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_SPEEX_RESAMPLER
#include <speex/speex_resampler.h>
#endif

namespace {

constexpr int kRate = 48000;
constexpr size_t kChannels = 2;
// Samples per channel in 10 ms: 48000 / 100 = 480, so a stereo frame holds 960 values.
constexpr size_t kSamples = kRate / 100;

// Writes one sine value into every channel of a sample slot, interleaved, so averaging the
// channels gives back the same tone. At 1000 Hz the period is 48 samples and i = 12 reaches the
// peak of 8000; 480 samples hold ten whole periods, so sending the same frame again and again
// leaves no jump at the seams. At 440 Hz a frame holds 4.4 periods and does jump.
void fillTone(webrtc::AudioFrame& frame, size_t channels, double hz) {
  std::vector<int16_t> pcm(kSamples * channels);
  for (size_t i = 0; i < kSamples; ++i) {
    const auto v =
        static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
    for (size_t c = 0; c < channels; ++c) pcm[i * channels + c] = v;
  }
  // pcm dies on return, so the frame has to take its own copy of the samples here.
  frame.UpdateFrame(0, pcm.data(), kSamples, kRate, webrtc::AudioFrame::kNormalSpeech,
                    webrtc::AudioFrame::kVadActive, channels, nullptr, 0, nullptr, 0);
}

// Call it after the loop, when iterations() is the full count, with a reading taken just before
// the loop. The division is done in double so that rare allocations still show: 500 over 1000
// frames gives 0.5, not 0.
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}

class NullSink : public zorva::audio::IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& frame) override {
    // Reading a sample keeps the delivery from being optimised away.
    benchmark::DoNotOptimize(frame.data()[0]);
    return 0;
  }
};

// Nodes run deferred work on the main queue, which must exist.
struct MainLoopHold {
  MainLoopHold() { xpal_main_get(); }
  ~MainLoopHold() { xpal_main_put(); }
};

void BM_BroadcasterFanOut(benchmark::State& state) {
  zorva::audio::AudioBroadcaster broadcaster;
  NullSink sinks[4];
  // Only the first entry matches the 48 kHz stereo input. The second needs a down-mix and 160
  // samples, the third a down-mix and 320, and the fourth a down-mix alone.
  const zorva::audio::AudioSinkWants wants[4] = {{48000, 2}, {16000, 1}, {32000, 1}, {48000, 1}};
  for (int i = 0; i < 4; ++i) broadcaster.addOrUpdate(&sinks[i], wants[i]);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  fillTone(*frame, kChannels, 1000);
  broadcaster.OnFrame(*frame);  // the resamplers' set-up
  const uint64_t before = benchAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(broadcaster.OnFrame(*frame));
  reportAllocations(state, before);
}
BENCHMARK(BM_BroadcasterFanOut);

#ifdef ZP_HAVE_SPEEX_RESAMPLER
// The same four deliveries: a copy, two mono resamplings and a down-mix.
void BM_SpeexFanOut(benchmark::State& state) {
  int err = 0;
  // One channel, because the resamplers are fed the down-mix. The states live across iterations,
  // so their set-up is not timed.
  SpeexResamplerState* to16 = speex_resampler_init(1, kRate, 16000, 3, &err);
  SpeexResamplerState* to32 = speex_resampler_init(1, kRate, 32000, 3, &err);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  fillTone(*frame, kChannels, 1000);
  std::vector<int16_t> copy(kSamples * kChannels);
  std::vector<int16_t> mono(kSamples);
  std::vector<int16_t> out16(160);
  std::vector<int16_t> out32(320);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const int16_t* in = frame->data();
    std::memcpy(copy.data(), in, copy.size() * sizeof(int16_t));
    benchmark::DoNotOptimize(copy.data());
    for (size_t i = 0; i < kSamples; ++i) {
      // The sum is taken in 32 bits: 30000 + 30000 = 60000 does not fit int16_t, but its half
      // does. The shift rounds down, so a sum of -3 gives -2.
      mono[i] = static_cast<int16_t>((int32_t{in[2 * i]} + in[2 * i + 1]) >> 1);
    }
    spx_uint32_t in_len = kSamples;
    spx_uint32_t out_len = 160;
    speex_resampler_process_int(to16, 0, mono.data(), &in_len, out16.data(), &out_len);
    // The resampler overwrites both lengths with what it consumed and wrote, so they are set again
    // before the second call.
    in_len = kSamples;
    out_len = 320;
    speex_resampler_process_int(to32, 0, mono.data(), &in_len, out32.data(), &out_len);
    benchmark::DoNotOptimize(out16.data());
    benchmark::DoNotOptimize(out32.data());
    // The fourth sink's mono frame is the down-mix itself.
    benchmark::DoNotOptimize(mono.data());
  }
  reportAllocations(state, before);
  speex_resampler_destroy(to16);
  speex_resampler_destroy(to32);
}
BENCHMARK(BM_SpeexFanOut);
#endif

void BM_FilterComposite8(benchmark::State& state) {
  // Declared before everything that uses the main queue, so it is released last, after the block
  // below has destroyed the composite.
  MainLoopHold hold;
  {
    zorva::zorva_refptr<zorva::audio::AudioFilterComposite> composite(
        new zorva::audio::AudioFilterComposite("bench"));
    for (int i = 0; i < 8; ++i) {
      // Only filter f3 asks for 16 kHz; the other seven pass 0. The 48 kHz frame therefore meets a
      // rate change in the middle of the chain.
      composite->addAudioFilter(zorva::zorva_refptr<zorva::rtc::IAudioFilter>(
          new zorva::testing::PassThroughAudioFilter("f" + std::to_string(i), i == 3 ? 16000 : 0)));
    }
    composite->setEnabled(true);
    auto in = std::make_unique<zorva::rtc::AudioPcmFrame>();
    auto out = std::make_unique<zorva::rtc::AudioPcmFrame>();
    in->sample_rate_hz_ = kRate;
    in->num_channels_ = kChannels;
    in->samples_per_channel_ = kSamples;
    for (size_t i = 0; i < kSamples * kChannels; ++i) {
      // The ramp wraps within the frame: i = 885 gives 32745, and i = 886 gives 32782, which is
      // stored as -32754.
      in->data_[i] = static_cast<int16_t>(i * 37);
    }
    // One untimed pass, so that first-use allocations stay out of the count.
    composite->processFrame(*in, *out);
    const uint64_t before = benchAllocations();
    for (auto _ : state) benchmark::DoNotOptimize(composite->processFrame(*in, *out));
    reportAllocations(state, before);
  }
}
BENCHMARK(BM_FilterComposite8);

class ToneSource : public webrtc::AudioMixer::Source {
 public:
  explicit ToneSource(double hz) : frame_(std::make_unique<webrtc::AudioFrame>()) {
    fillTone(*frame_, kChannels, hz);
  }
  // Ignores the requested rate and hands out the prebuilt 48 kHz stereo frame, the rate
  // PreferredSampleRate announces. The cost of a pull is one frame copy.
  AudioFrameInfo GetAudioFrameWithInfo(int, webrtc::AudioFrame* frame) override {
    frame->CopyFrom(*frame_);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 1; }
  int PreferredSampleRate() const override { return kRate; }

 private:
  std::unique_ptr<webrtc::AudioFrame> frame_;
};

void BM_InlineMixer2(benchmark::State& state) {
  MainLoopHold hold;
  {
    auto mixer = std::make_shared<webrtc::SimpleAudioMixerImpl>();
    zorva::audio::AudioNodeInlineMixer node(mixer, false);
    ToneSource a(440);
    ToneSource b(660);
    node.mixer().AddAudioSource(&a);
    node.mixer().AddAudioSource(&b);
    NullSink sink;
    node.AddAudioSink(&sink, {});
    auto frame = std::make_unique<webrtc::AudioFrame>();
    fillTone(*frame, kChannels, 1000);
    node.OnFrame(*frame);
    const uint64_t before = benchAllocations();
    for (auto _ : state) benchmark::DoNotOptimize(node.OnFrame(*frame));
    reportAllocations(state, before);
    // The mixer was given plain pointers, and a and b are destroyed before node and mixer, so they
    // are taken out first.
    node.mixer().RemoveAudioSource(&a);
    node.mixer().RemoveAudioSource(&b);
  }
}
BENCHMARK(BM_InlineMixer2);

}  // namespace

BENCHMARK_MAIN();
