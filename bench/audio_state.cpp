// The audio state's two 10 ms paths.
//
// - BM_FakeCaptureTick: one 10 ms capture buffer at 48 kHz as the fake
//   device delivers it (through its tee), with 4 sources mixed inline into
//   the uplink and delivered to the voice engine's recording side, without
//   a send format (send48k:0) and with a 48 kHz mono one (send48k:1); beside
//   BM_GstAudioMixer4, GStreamer's audiomixer mixing four appsrc buffers of
//   10 ms into an appsink in the same process.
// - BM_PullPlayback: pullPlaybackAudioPcmData of 10 ms at 48 kHz stereo
//   from a mono playout source in the voice engine's mixer; beside
//   BM_GstConvertPull, appsrc ! audioconvert ! appsink doing the same mono to
//   stereo conversion per 10 ms.
// Both of ours report allocs (operator new calls per 10 ms, every thread).
// The GStreamer rows are left out without its development files
// (scripts/setup-bench).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_state.h"
#include "audio/device_side_doubles.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

#include "alloc_counter.h"
#include "table_tone_source.h"

#ifdef ZP_HAVE_GST_AUDIO_STATE
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#endif

namespace {

constexpr int kRate = 48000;
constexpr size_t kFrame = kRate / 100;

using zorva::audio::device_doubles::makeDeviceSideConfig;

using zorva::bench::TableToneSource;

#ifdef ZP_HAVE_GST_AUDIO_STATE
// The anchor's rows feed it the same tone.
std::vector<int16_t> monoTone(size_t samples, double hz) { return zorva::bench::monoTone(samples, hz, kRate, 8000); }
#endif

void BM_FakeCaptureTick(benchmark::State& state) {
  xpal_vclock_enable(1000, 1700000000000);
  xpal_main_get();
  {
    zorva::zorva_refptr<zorva::audio::AudioState> audio = zorva::audio::AudioState::create(makeDeviceSideConfig());
    // Argument 1: the send format a 48 kHz mono send stream sets. Without
    // one the voice engine captures at its 16 kHz default, so the 48 kHz
    // sources are mixed into a resampled frame and the capture is resampled
    // twice.
    if (state.range(0) == 1) audio->audio_transport()->UpdateSendingStreams({}, kRate, 1);
    std::vector<std::unique_ptr<TableToneSource>> sources;
    for (int i = 0; i < 4; ++i) {
      sources.push_back(std::make_unique<TableToneSource>(300.0 + 200.0 * i, 2000));
      audio->addAudioSource(sources.back().get());
    }
    auto& tee = *audio->configForTest().fake_tee;
    const std::vector<int16_t> silent(kFrame, 0);
    // Warm the chain once so that first-frame set-up is not counted.
    tee.RecordedDataIsAvailable(silent.data(), kFrame, 2, 1, kRate, 100, 0, 0, false, 0, nullptr);
    xpal_vclock_run_until_idle();
    const uint64_t before = benchAllocations();
    for (auto _ : state) {
      benchmark::DoNotOptimize(
          tee.RecordedDataIsAvailable(silent.data(), kFrame, 2, 1, kRate, 100, 0, 0, false, 0, nullptr));
    }
    xpal_vclock_run_until_idle();
    state.counters["allocs"] =
        static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
    for (auto& source : sources) audio->removeAudioSource(source.get());
    audio = nullptr;
    xpal_vclock_run_until_idle();
  }
  xpal_main_put();
  xpal_vclock_run_until_idle();
  xpal_vclock_disable();
}
BENCHMARK(BM_FakeCaptureTick)->ArgName("send48k")->Arg(0)->Arg(1);

void BM_PullPlayback(benchmark::State& state) {
  xpal_vclock_enable(1000, 1700000000000);
  xpal_main_get();
  {
    zorva::zorva_refptr<zorva::audio::AudioState> audio = zorva::audio::AudioState::create(makeDeviceSideConfig());
    TableToneSource remote(440, 8000);
    auto mixer = audio->configForTest().mixer;
    mixer->AddSource(&remote);
    audio->enableExternalAudioSink(true, kRate, 2);
    std::vector<int16_t> out(kFrame * 2);
    zorva::rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = kFrame;
    info.channelNum = 2;
    audio->pullPlaybackAudioPcmData(out.data(), info);
    const uint64_t before = benchAllocations();
    for (auto _ : state) benchmark::DoNotOptimize(audio->pullPlaybackAudioPcmData(out.data(), info));
    state.counters["allocs"] =
        static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
    audio->enableExternalAudioSink(false, 0, 0);
    mixer->RemoveSource(&remote);
    audio = nullptr;
    xpal_vclock_run_until_idle();
  }
  xpal_main_put();
  xpal_vclock_run_until_idle();
  xpal_vclock_disable();
}
BENCHMARK(BM_PullPlayback);

#ifdef ZP_HAVE_GST_AUDIO_STATE

bool gstStarted() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr);
  return ready;
}

GstCaps* rawCaps(int channels) {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, kRate, "channels",
                             G_TYPE_INT, channels, "layout", G_TYPE_STRING, "interleaved", nullptr);
}

GstBuffer* monoBuffer(const std::vector<int16_t>& pcm, GstClockTime pts) {
  const size_t bytes = pcm.size() * sizeof(int16_t);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  gst_buffer_fill(buffer, 0, pcm.data(), bytes);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
  return buffer;
}

void BM_GstAudioMixer4(benchmark::State& state) {
  if (!gstStarted()) {
    state.SkipWithError("GStreamer did not start");
    return;
  }
  GstElement* pipeline = gst_pipeline_new("mix4");
  GstElement* mixer = gst_element_factory_make("audiomixer", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (pipeline == nullptr || mixer == nullptr || sink == nullptr) {
    state.SkipWithError("audiomixer or appsink missing");
    return;
  }
  GstCaps* caps = rawCaps(1);
  g_object_set(sink, "sync", FALSE, "caps", caps, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), mixer, sink, nullptr);
  gst_element_link(mixer, sink);
  std::vector<GstAppSrc*> sources;
  for (int i = 0; i < 4; ++i) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), src);
    gst_element_link(src, mixer);
    sources.push_back(GST_APP_SRC(src));
  }
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const std::vector<int16_t> pcm = monoTone(kFrame, 440);
  GstClockTime pts = 0;
  for (auto _ : state) {
    for (GstAppSrc* src : sources) gst_app_src_push_buffer(src, monoBuffer(pcm, pts));
    pts += 10 * GST_MSECOND;
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (sample == nullptr) {
      state.SkipWithError("no mixed sample");
      break;
    }
    gst_sample_unref(sample);
  }
  for (GstAppSrc* src : sources) gst_app_src_end_of_stream(src);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_GstAudioMixer4)->UseRealTime();

void BM_GstConvertPull(benchmark::State& state) {
  if (!gstStarted()) {
    state.SkipWithError("GStreamer did not start");
    return;
  }
  GstElement* pipeline = gst_pipeline_new("convert");
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (pipeline == nullptr || src == nullptr || convert == nullptr || sink == nullptr) {
    state.SkipWithError("appsrc, audioconvert or appsink missing");
    return;
  }
  GstCaps* in_caps = rawCaps(1);
  GstCaps* out_caps = rawCaps(2);
  g_object_set(src, "caps", in_caps, "format", GST_FORMAT_TIME, "is-live", FALSE, nullptr);
  g_object_set(sink, "sync", FALSE, "caps", out_caps, nullptr);
  gst_caps_unref(in_caps);
  gst_caps_unref(out_caps);
  gst_bin_add_many(GST_BIN(pipeline), src, convert, sink, nullptr);
  gst_element_link_many(src, convert, sink, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const std::vector<int16_t> pcm = monoTone(kFrame, 440);
  GstClockTime pts = 0;
  for (auto _ : state) {
    gst_app_src_push_buffer(GST_APP_SRC(src), monoBuffer(pcm, pts));
    pts += 10 * GST_MSECOND;
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (sample == nullptr) {
      state.SkipWithError("no converted sample");
      break;
    }
    gst_sample_unref(sample);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_GstConvertPull)->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();
