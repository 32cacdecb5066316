// The GStreamer side of the per-10 ms anchors: a pipeline from appsrc
// "src" to appsink "sink", fed one buffer per iteration and drained of one
// sample before the next. Only for benchmarks built with ZP_HAVE_GST_APP.
#ifndef ZP_BENCH_GST_APP_PIPELINE_H
#define ZP_BENCH_GST_APP_PIPELINE_H

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdint>

namespace bench_gst_app {

// The pipeline `description`, or null with the benchmark skipped when an
// element is missing.
inline GstElement* launch(benchmark::State& state, const char* description) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description, &error);
  if (!pipeline) {
    state.SkipWithError(error ? error->message : "an element is missing (gstreamer1.0-plugins-good)");
    if (error) g_error_free(error);
  }
  return pipeline;
}

// Pushes `push(n)` once per iteration and pulls one sample; takes the
// pipeline.
template <typename Push>
void run(benchmark::State& state, GstElement* pipeline, Push push) {
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  uint64_t n = 0;
  for (auto _ : state) {
    gst_app_src_push_buffer(GST_APP_SRC(src), push(n++));
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
    if (!sample) {
      state.SkipWithError("no output buffer");
      break;
    }
    benchmark::DoNotOptimize(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

}  // namespace bench_gst_app

#endif  // ZP_BENCH_GST_APP_PIPELINE_H
