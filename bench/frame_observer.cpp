// The read-write recording tap: 10 ms frames at 48 kHz stereo through the
// uplink processor, whose main stage holds the frame observer's length
// conversion filter set for 16 kHz mono chunks of 480 samples; the observer
// reads each chunk (handed over as the connection's tap hands it, through
// the observer set) and the chunks are rebuilt into the uplink's frames. The
// allocs counter is per frame.
// Anchor BM_SpeexResample2x: speexdsp doing the same conversions there and
// back (downmix, 48 to 16 kHz, 16 to 48 kHz, upmix) on the same frames;
// left out without speexdsp (scripts/setup-bench).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/frame_length_convert_filter.h"
#include "base/xpal_wrappers.h"
#include "webrtc/api/audio/audio_frame.h"
#include "zorva/audio_frame_observer.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_SPEEX_RESAMPLER
#include <speex/speex_resampler.h>
#endif

namespace {

namespace rtc = zorva::rtc;
namespace audio = zorva::audio;
namespace base = zorva::base;
using zorva::zorva_refptr;

constexpr int kRate = 48000;
constexpr int kObserverRate = 16000;
constexpr size_t kFrameSamples = 480;
constexpr size_t kChannels = 2;
constexpr int kSamplesPerCall = 480;

std::vector<int16_t> stereoTone() {
  std::vector<int16_t> s(kFrameSamples * kChannels);
  for (size_t i = 0; i < kFrameSamples; ++i) {
    const auto v =
        static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate));
    s[2 * i] = v;
    s[2 * i + 1] = static_cast<int16_t>(v / 2);
  }
  return s;
}

// Touches each chunk as an application would.
class ChunkObserver : public zorva::media::IAudioFrameObserverBase {
 public:
  bool onRecordingFrame(const char*, zorva::media::ObserverAudioFrame& f) override {
    auto* samples = static_cast<int16_t*>(f.buffer);
    seen += samples[0] + samples[f.samplesPerChannel * f.channels - 1];
    samples[0] = 0;
    return true;
  }
  bool onPlaybackFrame(const char*, zorva::media::ObserverAudioFrame&) override { return true; }
  bool onMixedFrame(const char*, zorva::media::ObserverAudioFrame&) override { return true; }
  bool onEarMonitoringFrame(zorva::media::ObserverAudioFrame&) override { return true; }
  bool onPlaybackFrameBeforeMixing(const char*, const char*, zorva::media::ObserverAudioFrame&) override {
    return true;
  }
  int64_t seen = 0;
};

void BM_ReadWriteTap(benchmark::State& state) {
  xpal_main_get();
  {
    std::shared_ptr<audio::UplinkAudioFrameProcessor> uplink(
        new audio::UplinkAudioFrameProcessor("pre_send_proc"), base::destroyRefObject());
    // The chunks reach the observer as the connection's tap hands them,
    // through the shared observer set.
    ChunkObserver observer;
    auto observers = std::make_shared<audio::AudioFrameObserverSet>();
    observers->add(&observer);
    zorva_refptr<audio::FrameLengthConvertFilter> tap(new audio::FrameLengthConvertFilter(
        [observers](int16_t* samples, int rate, size_t channels, size_t samples_per_channel, int64_t render_ms) {
          audio::deliverObservedChunk(*observers, audio::ObservedFrameKind::kRecording, samples, rate, channels,
                                      samples_per_channel, render_ms);
        }));
    tap->setEnabled(false);
    tap->configure(1, kObserverRate, kSamplesPerCall);
    uplink->AddAudioFilter(zorva_refptr<rtc::IAudioFilter>(tap.get()), 1);
    tap->setEnabled(true);

    const std::vector<int16_t> tone = stereoTone();
    webrtc::AudioFrame frame;
    const auto fill = [&] {
      frame.UpdateFrame(0, tone.data(), kFrameSamples, kRate, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadActive, kChannels, nullptr, 0, nullptr, 0);
    };
    // The chain's frames and the lead-in are made on the first frames.
    for (int i = 0; i < 16; ++i) {
      fill();
      uplink->ProcessFrame(&frame);
    }
    const uint64_t before = benchThreadAllocations();
    for (auto _ : state) {
      fill();
      uplink->ProcessFrame(&frame);
    }
    state.counters["allocs/frame"] = static_cast<double>(benchThreadAllocations() - before) /
                                     static_cast<double>(state.iterations());
    benchmark::DoNotOptimize(observer.seen + frame.data()[0]);
    uplink->RemoveAudioFilter(zorva_refptr<rtc::IAudioFilter>(tap.get()), 1);
    tap = nullptr;
    uplink.reset();
    observers->remove(&observer);
  }
  xpal_main_put();
}
BENCHMARK(BM_ReadWriteTap);

#ifdef ZP_HAVE_SPEEX_RESAMPLER
void BM_SpeexResample2x(benchmark::State& state) {
  int err = 0;
  SpeexResamplerState* down = speex_resampler_init(1, kRate, kObserverRate, 3, &err);
  SpeexResamplerState* up = speex_resampler_init(1, kObserverRate, kRate, 3, &err);
  const std::vector<int16_t> tone = stereoTone();
  std::vector<int16_t> frame(tone.size());
  std::vector<int16_t> mono(kFrameSamples);
  std::vector<int16_t> narrow(kFrameSamples);
  std::vector<int16_t> wide(kFrameSamples);
  int64_t seen = 0;
  for (auto _ : state) {
    std::memcpy(frame.data(), tone.data(), tone.size() * sizeof(int16_t));
    for (size_t i = 0; i < kFrameSamples; ++i) {
      mono[i] = static_cast<int16_t>((frame[2 * i] + frame[2 * i + 1]) / 2);
    }
    spx_uint32_t in_len = kFrameSamples;
    spx_uint32_t out_len = static_cast<spx_uint32_t>(narrow.size());
    speex_resampler_process_int(down, 0, mono.data(), &in_len, narrow.data(), &out_len);
    seen += narrow[0] + narrow[out_len - 1];
    narrow[0] = 0;
    spx_uint32_t back_in = out_len;
    spx_uint32_t back_out = static_cast<spx_uint32_t>(wide.size());
    speex_resampler_process_int(up, 0, narrow.data(), &back_in, wide.data(), &back_out);
    for (size_t i = 0; i < back_out; ++i) {
      frame[2 * i] = wide[i];
      frame[2 * i + 1] = wide[i];
    }
    benchmark::DoNotOptimize(frame.data());
  }
  benchmark::DoNotOptimize(seen);
  speex_resampler_destroy(up);
  speex_resampler_destroy(down);
}
BENCHMARK(BM_SpeexResample2x);
#endif

}  // namespace

BENCHMARK_MAIN();
