// The media engine's hot paths. BM_ServicePullPlayback: the public
// pullPlaybackAudioPcmData of 10 ms at 48 kHz stereo through a started
// service object (a mono playout source on the engine's mix), with the
// allocations per pull; BM_GstAppSinkPull beside it: GStreamer appsrc !
// appsink, one 10 ms buffer pushed and pulled per iteration (left out
// without GStreamer, scripts/setup-bench). BM_BitrateAllocatePriority: the
// priority split of a total among three kinds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "alloc_counter.h"
#include "audio/audio_engine.h"
#include "audio/bitrate_allocator.h"
#include "audio/nodes/audio_node_mixer.h"
#include "commons/config/config_store.h"
#include "rtc/connection/rtc_service_classes.h"
#include "rtc/media_engine_manager.h"
#include "service/globals/rtc_globals.h"
#include "webrtc/api/audio/audio_frame.h"
#include "zorva/zorva_service.h"
#include "zorva/zorva_service_config.h"

#include "table_tone_source.h"

#ifdef ZP_HAVE_GST_APP
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#endif

namespace {

void BM_ServicePullPlayback(benchmark::State& state) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zp-bench-engine-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string logs = dir + "/";
  zorva::rtc::registerRtcServiceClasses();
  zorva::IZorvaService* svc = createZorvaService();
  zorva::ap::ZorvaServiceConfigEx config;
  config.appId = "0123456789abcdef0123456789abcdef";
  config.dataDirectory = dir.c_str();
  config.logConfig.filePath = logs.c_str();
  config.enableRemoteConfig = false;
  config.enableAudioDevice = false;
  zorva::commons::setGlobalParameters("{\"rtc.enable_dns\":false}", zorva::commons::kLocalParameterPriority);
  if (!svc || svc->initializeEx(config) != 0 || svc->setExternalAudioSink(true, 48000, 2) != 0) {
    state.SkipWithError("the service did not start its engine");
    if (svc) svc->release();
    return;
  }
  auto manager = std::dynamic_pointer_cast<zorva::rtc::MediaEngineManager>(
      zorva::rtc::RtcGlobals::instance().mediaEngineManager());
  zorva::bench::TableToneSource tone(440, 8000);
  manager->engine()->GetAudioMixer()->mixer().AddAudioSource(&tone);
  std::vector<int16_t> out(960);
  zorva::rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 480;
  info.channelNum = 2;
  // Warm-up: the mixer sizes its buffers on the first pulls.
  for (int i = 0; i < 10; ++i) svc->pullPlaybackAudioPcmData(out.data(), info);
  // The pulling thread's own: the service's timers allocate on theirs.
  const uint64_t before = benchThreadAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(svc->pullPlaybackAudioPcmData(out.data(), info));
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_pull"] =
      static_cast<double>(benchThreadAllocations() - before) / static_cast<double>(state.iterations());
  manager->engine()->GetAudioMixer()->mixer().RemoveAudioSource(&tone);
  manager.reset();
  svc->release();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ServicePullPlayback)->UseRealTime();

#ifdef ZP_HAVE_GST_APP
void BM_GstAppSinkPull(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! "
      "appsink name=sink sync=false",
      &error);
  if (!pipeline) {
    state.SkipWithError(error ? error->message : "appsrc or appsink missing");
    if (error) g_error_free(error);
    return;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<int16_t> samples(960, 1000);
  std::vector<int16_t> out(960);
  uint64_t n = 0;
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, samples.size() * 2, nullptr);
    gst_buffer_fill(buffer, 0, samples.data(), samples.size() * 2);
    GST_BUFFER_PTS(buffer) = n++ * 10 * GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
    if (!sample) {
      state.SkipWithError("no output buffer");
      break;
    }
    gst_buffer_extract(gst_sample_get_buffer(sample), 0, out.data(), out.size() * 2);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_GstAppSinkPull)->UseRealTime();
#endif

void BM_BitrateAllocatePriority(benchmark::State& state) {
  zorva::audio::BitrateAllocationConfig config;
  config.use_priority = true;
  config.audio_share = 0.1;
  config.keep_ratio = true;
  config.min_ratio = 2.0f;
  zorva::audio::BitrateAllocator allocator(config);
  const zorva::audio::BitrateConstraints constraints{
      {1, {16000, 64000}}, {2, {200000, 1500000}}, {3, {50000, 300000}}};
  uint32_t total = 800000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(allocator.Allocate(total, constraints, false));
    total = total == 800000 ? 1200000 : 800000;
  }
}
BENCHMARK(BM_BitrateAllocatePriority);

}  // namespace

BENCHMARK_MAIN();
