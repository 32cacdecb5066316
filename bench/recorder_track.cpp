// The microphone track's capture path: one 10 ms frame at 48 kHz stereo
// through the uplink processor as the track sets it up (its post-processing
// composite with the extra-delay filter switched off at filter position 0)
// and two application sinks at position 0, wanting {16000, 1} and
// {48000, 2}. The allocs counter is per frame.
// Anchor BM_SpeexTwoSinks: speexdsp doing the same conversions and copies
// (a stereo-to-mono downmix and a 48 to 16 kHz resample for the first sink,
// a copy for the second, each into its sink's record); left out without
// speexdsp (scripts/setup-bench).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_delay_filter.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_frame_processor.h"
#include "base/xpal_wrappers.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "zorva/audio_track.h"

#ifdef ZP_HAVE_SPEEX_RESAMPLER
#include <speex/speex_resampler.h>
#endif

namespace {

namespace rtc = zorva::rtc;
namespace audio = zorva::audio;
namespace base = zorva::base;
using zorva::zorva_refptr;

constexpr int kRate = 48000;
constexpr size_t kFrameSamples = 480;
constexpr size_t kChannels = 2;

// An application sink that reads what it is given.
class CountingSink : public rtc::IAudioSinkBase {
 public:
  bool onAudioFrame(const rtc::AudioPcmFrame& frame) override {
    sum += frame.data_[0] + frame.data_[frame.samples_per_channel_ * frame.num_channels_ - 1];
    return true;
  }
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return false; }
  int64_t sum = 0;
};

std::vector<int16_t> stereoTone() {
  std::vector<int16_t> s(kFrameSamples * kChannels);
  for (size_t i = 0; i < kFrameSamples; ++i) {
    const auto v = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate));
    s[2 * i] = v;
    s[2 * i + 1] = static_cast<int16_t>(v / 2);
  }
  return s;
}

void BM_RecorderTrackCapture(benchmark::State& state) {
  xpal_main_get();
  {
    std::shared_ptr<audio::UplinkAudioFrameProcessor> uplink(
        new audio::UplinkAudioFrameProcessor("pre_send_proc"), base::destroyRefObject());
    zorva_refptr<audio::AudioFilterCompositeBase> post(
        new audio::AudioFilterCompositeWithExtension("post_audio_processing", {0, 10001}, nullptr));
    zorva_refptr<audio::AudioDelayFilter> delay(new audio::AudioDelayFilter("post_audio_processing"));
    post->addAudioFilter(zorva_refptr<rtc::IAudioFilter>(delay.get()));
    post->setEnabled(true);
    delay->setEnabled(false);
    uplink->AddAudioFilter(zorva_refptr<rtc::IAudioFilter>(post.get()), 0);
    CountingSink narrow_app;
    CountingSink wide_app;
    audio::AudioSinkAdaptor narrow{zorva_refptr<rtc::IAudioSinkBase>(&narrow_app)};
    audio::AudioSinkAdaptor wide{zorva_refptr<rtc::IAudioSinkBase>(&wide_app)};
    uplink->AddOrUpdateSink(&narrow, audio::AudioSinkWants{16000, 1}, 0);
    uplink->AddOrUpdateSink(&wide, audio::AudioSinkWants{48000, 2}, 0);

    const std::vector<int16_t> tone = stereoTone();
    webrtc::AudioFrame frame;
    const auto fill = [&] {
      frame.UpdateFrame(0, tone.data(), kFrameSamples, kRate, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadActive, kChannels, nullptr, 0, nullptr, 0);
    };
    // The resamplers of the sinks are made on the first frames.
    for (int i = 0; i < 4; ++i) {
      fill();
      uplink->ProcessFrame(&frame);
    }
    const uint64_t before = benchThreadAllocations();
    for (auto _ : state) {
      fill();
      uplink->ProcessFrame(&frame);
    }
    state.counters["allocs/frame"] =
        static_cast<double>(benchThreadAllocations() - before) / static_cast<double>(state.iterations());
    benchmark::DoNotOptimize(narrow_app.sum + wide_app.sum);
    uplink->RemoveSink(&narrow, 0);
    uplink->RemoveSink(&wide, 0);
    uplink->RemoveAudioFilter(zorva_refptr<rtc::IAudioFilter>(post.get()), 0);
  }
  xpal_main_put();
}
BENCHMARK(BM_RecorderTrackCapture);

#ifdef ZP_HAVE_SPEEX_RESAMPLER
void BM_SpeexTwoSinks(benchmark::State& state) {
  int err = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, kRate, 16000, 3, &err);
  const std::vector<int16_t> tone = stereoTone();
  std::vector<int16_t> frame(tone.size());
  std::vector<int16_t> mono(kFrameSamples);
  auto narrow_record = std::make_unique<rtc::AudioPcmFrame>();
  auto wide_record = std::make_unique<rtc::AudioPcmFrame>();
  CountingSink narrow_app;
  CountingSink wide_app;
  for (auto _ : state) {
    std::memcpy(frame.data(), tone.data(), tone.size() * sizeof(int16_t));
    for (size_t i = 0; i < kFrameSamples; ++i) {
      mono[i] = static_cast<int16_t>((frame[2 * i] + frame[2 * i + 1]) / 2);
    }
    spx_uint32_t in_len = kFrameSamples;
    spx_uint32_t out_len = rtc::AudioPcmFrame::kMaxDataSizeSamples;
    speex_resampler_process_int(resampler, 0, mono.data(), &in_len, narrow_record->data_, &out_len);
    narrow_record->samples_per_channel_ = out_len;
    narrow_record->num_channels_ = 1;
    narrow_record->sample_rate_hz_ = 16000;
    narrow_app.onAudioFrame(*narrow_record);
    std::memcpy(wide_record->data_, frame.data(), frame.size() * sizeof(int16_t));
    wide_record->samples_per_channel_ = kFrameSamples;
    wide_record->num_channels_ = kChannels;
    wide_record->sample_rate_hz_ = kRate;
    wide_app.onAudioFrame(*wide_record);
  }
  benchmark::DoNotOptimize(narrow_app.sum + wide_app.sum);
  speex_resampler_destroy(resampler);
}
BENCHMARK(BM_SpeexTwoSinks);
#endif

}  // namespace

BENCHMARK_MAIN();
