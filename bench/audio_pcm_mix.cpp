// Application PCM into the engine: cutting blocks of any length into 10 ms
// frames, one mixing round of eight buffered inputs, and the direct send.
// Anchors: GStreamer's GstAdapter taking 10 ms buffers out of the same
// blocks, and its audiomixer element mixing eight 10 ms appsrc buffers
// (scripts/setup-bench); without GStreamer the anchor rows are left out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/nodes/audio_node_mixer_source_set.h"
#include "audio/nodes/audio_pcm_source.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

#ifdef ZP_HAVE_GST_AUDIOMIXER
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstadapter.h>
#include <gst/gst.h>
#endif

namespace {

constexpr int kRate = 48000;
constexpr size_t kChannels = 2;
constexpr size_t kFrameSamples = kRate / 100;
// 480 samples * 2 channels * 2 bytes = 1920 bytes, the unit the adapter benchmark cuts by.
constexpr size_t kFrameBytes = kFrameSamples * kChannels * sizeof(int16_t);

// The phase starts at 0 on each call and the length need not be a whole number of periods: 441
// samples at 1000 Hz hold 9.1875, so a block sent repeatedly has a jump at its seam. That does not
// matter for timing.
std::vector<int16_t> stereoTone(size_t samples, double hz) {
  std::vector<int16_t> pcm(samples * kChannels);
  for (size_t i = 0; i < samples; ++i) {
    const auto v =
        static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
    pcm[i * 2] = v;
    pcm[i * 2 + 1] = v;
  }
  return pcm;
}

class NullSink : public zorva::audio::IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& frame) override {
    benchmark::DoNotOptimize(frame.data()[0]);
    // Counts deliveries; the benchmarks publish it so that a run in which nothing reached the sink
    // can be told from a fast one.
    ++frames;
    return 0;
  }
  uint64_t frames = 0;
};

class NullReceiver : public zorva::rtc::IAudioPcmFrameReceiver {
 public:
  int onPcmFrame(const zorva::rtc::AudioFrame& frame) override {
    benchmark::DoNotOptimize(frame.buffer);
    return 0;
  }
};

// Must follow the timed loop, since it divides by the final iteration count; name is the counter's
// label in the output.
void reportAllocations(benchmark::State& state, uint64_t before, const char* name) {
  state.counters[name] = benchmark::Counter(static_cast<double>(benchAllocations() - before) /
                                            static_cast<double>(state.iterations()));
}

// One block of state.range(0) samples per channel per iteration.
void BM_PcmSourceChunking(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  const std::vector<int16_t> pcm = stereoTone(block, 1000);
  xpal_main_get();
  {
    zorva::audio::AudioPcmSource source(false);
    NullSink sink;
    source.AddAudioSink(&sink, zorva::audio::AudioSinkWants{});
    zorva::rtc::AudioFrame in;
    in.samplesPerChannel = static_cast<int32_t>(block);
    in.channels = static_cast<int32_t>(kChannels);
    in.samplesPerSec = kRate;
    // The field takes a non-const pointer, hence the cast. It points into pcm, which has to
    // outlive the loop.
    in.buffer = const_cast<int16_t*>(pcm.data());
    for (auto _ : state) benchmark::DoNotOptimize(source.onPcmFrame(in));
    // Items are samples per channel, not frames or blocks, so the rates for blocks of 441 and 1000
    // can be compared with each other and with the adapter's.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
    state.counters["frames"] = static_cast<double>(sink.frames);
    // The sink is declared after the source and so dies first; it is detached while both exist.
    source.RemoveAudioSink(&sink);
  }
  xpal_main_put();
}
// Neither length is a multiple of 480: 441 is shorter than one frame, 1000 is two frames and 40
// samples over, so the remainder carried between blocks keeps changing.
BENCHMARK(BM_PcmSourceChunking)->Arg(441)->Arg(1000);

// Eight inputs feeding one source set with a counting sink. Create and destroy it between
// xpal_main_get and xpal_main_put. The set is given raw pointers to the inputs and the sink, which
// this struct owns.
struct MixBench {
  MixBench() : set(zorva::audio::AudioNodeMixerSourceSet::create()) {
    const std::vector<int16_t> pcm = stereoTone(kFrameSamples, 440);
    frame->UpdateFrame(0, pcm.data(), kFrameSamples, kRate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, kChannels, nullptr, 0, nullptr, 0);
    for (int i = 0; i < 8; ++i) {
      inputs.push_back(std::make_unique<zorva::audio::AudioNodeMixerSource>("bench"));
      inputs.back()->setSendDelayMs(0);
      set->addSource(inputs.back().get());
    }
    set->AddAudioSink(&sink, zorva::audio::AudioSinkWants{});
  }
  // Mixing stops before anything is detached, so no round can be running on an input that is going
  // away. Members are destroyed only after this body, when the set no longer refers to them. The
  // round benchmark never calls startMix, so stopMix also runs on a set that was not started.
  ~MixBench() {
    set->stopMix();
    set->RemoveAudioSink(&sink);
    for (auto& input : inputs) set->removeSource(input.get());
  }
  // All inputs get the same 440 Hz frame, so their peaks coincide: a plain sum of eight would come
  // near 64000, beyond the 32767 of int16_t, and the mixer has loud input to deal with.
  void pushAll() {
    for (auto& input : inputs) input->OnFrame(*frame);
  }
  std::shared_ptr<zorva::audio::AudioNodeMixerSourceSet> set;
  std::vector<std::unique_ptr<zorva::audio::AudioNodeMixerSource>> inputs;
  std::unique_ptr<webrtc::AudioFrame> frame = std::make_unique<webrtc::AudioFrame>();
  NullSink sink;
};

// Eight buffered inputs get one frame each, then one round pulls, mixes and
// hands the mix to the set's output, on the calling thread as on the main
// queue: the work of one 10 ms tick.
void BM_MixerSourceSetRound8(benchmark::State& state) {
  xpal_main_get();
  {
    MixBench bench;
    auto out = std::make_unique<webrtc::AudioFrame>();
    const uint64_t before = benchAllocations();
    for (auto _ : state) {
      bench.pushAll();
      // The mix goes into one frame allocated before the count, so the output buffer adds nothing
      // to allocs_per_round.
      bench.set->mixRoundForTest(out.get());
    }
    reportAllocations(state, before, "allocs_per_round");
    state.counters["rounds"] = static_cast<double>(bench.sink.frames);
  }
  xpal_main_put();
}
// Wall time, the same measure as the tick and GStreamer benchmarks use, so that the three can be
// compared.
BENCHMARK(BM_MixerSourceSetRound8)->UseRealTime();

// The same through the timer, the task and the continuation, driven by the
// virtual clock from this thread (so it includes the hand-offs to the main
// queue's thread that production does not make).
void BM_MixerSourceSetTick8(benchmark::State& state) {
  // The virtual clock is enabled before the main queue is acquired, and disabled only after the
  // queue is released and drained.
  xpal_vclock_enable(1000, 1700000000000);
  xpal_main_get();
  {
    MixBench bench;
    bench.set->startMix();
    // A first tick before counting begins keeps start-up work out of the figures.
    xpal_vclock_advance(10);
    const uint64_t before = benchAllocations();
    for (auto _ : state) {
      bench.pushAll();
      // Ten milliseconds is one frame's length, so each push of eight frames is followed by one
      // tick. Advancing before the push would run that tick without the new frames.
      xpal_vclock_advance(10);
    }
    reportAllocations(state, before, "allocs_per_round");
    state.counters["rounds"] = static_cast<double>(bench.sink.frames);
  }
  // Runs what the teardown of the bench left queued while the main queue is still held; the second
  // call does the same for what xpal_main_put leaves. Both need the virtual clock still enabled.
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_run_until_idle();
  xpal_vclock_disable();
}
BENCHMARK(BM_MixerSourceSetTick8)->UseRealTime();

void BM_SendAudioPcmDataDirect(benchmark::State& state) {
  xpal_main_get();
  {
    // Reference counting is switched off: AddRef and Release change nothing and Release never
    // deletes. The unique_ptr below is the sole owner, so a reference taken and dropped during a
    // send cannot free the object.
    struct CountedSender : zorva::audio::AudioPcmDataSenderImpl {
      void AddRef() const override {}
      bool Release() const override { return true; }
      bool HasOneRef() const override { return true; }
    };
    auto owned = std::make_unique<CountedSender>();
    NullReceiver receiver;
    owned->addReceiver(&receiver);
    const std::vector<int16_t> pcm = stereoTone(kFrameSamples, 1000);
    // The first calls of the process write their call lines.
    for (int i = 0; i < 4; ++i) {
      owned->sendAudioPcmDataDirect(pcm.data(), 0, 0, kFrameSamples,
                                    zorva::rtc::TWO_BYTES_PER_SAMPLE, kChannels, kRate);
    }
    const uint64_t before = benchAllocations();
    for (auto _ : state) {
      benchmark::DoNotOptimize(owned->sendAudioPcmDataDirect(
          pcm.data(), 0, 0, kFrameSamples, zorva::rtc::TWO_BYTES_PER_SAMPLE, kChannels, kRate));
    }
    reportAllocations(state, before, "allocs_per_send");
    owned->removeReceiver(nullptr);
  }
  xpal_main_put();
}
BENCHMARK(BM_SendAudioPcmDataDirect);

#ifdef ZP_HAVE_GST_AUDIOMIXER

// gst_init_check reports failure instead of ending the process as gst_init does. The static runs
// it once and keeps the answer for later calls.
bool gstReady() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr);
  return ready;
}

void BM_GstAdapterChunking(benchmark::State& state) {
  if (!gstReady()) {
    state.SkipWithError("GStreamer did not start");
    return;
  }
  const size_t block = static_cast<size_t>(state.range(0));
  const std::vector<int16_t> pcm = stereoTone(block, 1000);
  const size_t bytes = pcm.size() * sizeof(int16_t);
  GstAdapter* adapter = gst_adapter_new();
  uint64_t frames = 0;
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, pcm.data(), bytes);
    // The push takes ownership of the buffer, so it is not unreferenced here.
    gst_adapter_push(adapter, buffer);
    // A block can yield no frame, one or several. With 441 samples the first push leaves 1764
    // bytes, less than 1920, and nothing comes out; the second makes 3528, giving one frame and
    // 1608 bytes kept for the next block.
    while (gst_adapter_available(adapter) >= kFrameBytes) {
      GstBuffer* out = gst_adapter_take_buffer(adapter, kFrameBytes);
      benchmark::DoNotOptimize(out);
      gst_buffer_unref(out);
      ++frames;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
  state.counters["frames"] = static_cast<double>(frames);
  g_object_unref(adapter);
}
BENCHMARK(BM_GstAdapterChunking)->Arg(441)->Arg(1000);

void BM_GstAudioMixer8(benchmark::State& state) {
  if (!gstReady()) {
    state.SkipWithError("GStreamer did not start");
    return;
  }
  GstElement* pipeline = gst_pipeline_new("mix8");
  GstElement* mixer = gst_element_factory_make("audiomixer", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (pipeline == nullptr || mixer == nullptr || sink == nullptr) {
    state.SkipWithError("audiomixer or appsink missing");
    return;
  }
  // The argument list is variadic: G_TYPE_INT reads an int, so the size_t channel count must be
  // cast, and the list must end in nullptr.
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                      G_TYPE_INT, kRate, "channels", G_TYPE_INT,
                                      static_cast<int>(kChannels), "layout", G_TYPE_STRING,
                                      "interleaved", nullptr);
  // With sync off the sink hands over samples as soon as they are mixed. With it on, the loop
  // would be paced by the clock and measure waiting.
  g_object_set(sink, "sync", FALSE, "caps", caps, nullptr);
  // The pipeline takes over the elements, so one unref of it at the end releases them all; the
  // pointers kept in sources are borrowed.
  gst_bin_add_many(GST_BIN(pipeline), mixer, sink, nullptr);
  gst_element_link(mixer, sink);
  std::vector<GstAppSrc*> sources;
  for (int i = 0; i < 8; ++i) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), src);
    gst_element_link(src, mixer);
    sources.push_back(GST_APP_SRC(src));
  }
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const std::vector<int16_t> pcm = stereoTone(kFrameSamples, 440);
  GstClockTime pts = 0;
  for (auto _ : state) {
    for (GstAppSrc* src : sources) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kFrameBytes, nullptr);
      gst_buffer_fill(buffer, 0, pcm.data(), kFrameBytes);
      // All eight buffers of a round carry the same time, so the mixer lays them over each other;
      // pts then moves on by 10 ms, leaving no gap between rounds.
      GST_BUFFER_PTS(buffer) = pts;
      GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
      // The source takes ownership of the buffer.
      gst_app_src_push_buffer(src, buffer);
    }
    pts += 10 * GST_MSECOND;
    // Blocks until a mixed sample is ready; null means that the stream ended or stopped.
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (sample == nullptr) {
      state.SkipWithError("no mixed sample");
      break;
    }
    gst_sample_unref(sample);
  }
  for (GstAppSrc* src : sources) gst_app_src_end_of_stream(src);
  // Elements must be back in the NULL state before the last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}
// The mixing runs on GStreamer's own threads, so this thread's CPU time would miss most of it.
BENCHMARK(BM_GstAudioMixer8)->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();
