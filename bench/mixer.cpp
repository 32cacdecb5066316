// The playout mix: AudioMixerImpl pulling N sources of 48 kHz stereo in
// top-limit mode (every source admitted), serially and on its worker
// queues, and the downlink playout request (a mix of 3, two volume stages,
// 48 -> 44.1 kHz). Beside them, when its headers are installed
// (scripts/setup-bench), GStreamer's audiomixer element in-process: one
// appsrc per source and an appsink, one 10 ms buffer each per mix.
// Allocations per mix are reported; none are expected on our side.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/downlink_audio_processing_proxy.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

#ifdef ZP_HAVE_GST
#include <gst/gst.h>
#endif

namespace {

constexpr int kRate = 48000;
constexpr size_t kChannels = 2;
// At 48000 Hz this is 480 samples per channel, so one 10 ms stereo block holds 960 interleaved
// values.
constexpr size_t kPerChannel = kRate / 100;

// Fills one 10 ms stereo block whose pitch depends on the index: 200 Hz for 0, 237 Hz for 1, 274
// Hz for 2. The peak of 6000 leaves headroom in a single source, but six peaks that coincide add
// up to 36000, which is beyond 16 bits.
std::vector<int16_t> mixerBenchTone(int index) {
  std::vector<int16_t> v(kPerChannel * kChannels);
  const double freq = 200.0 + 37.0 * index;
  for (size_t i = 0; i < kPerChannel; ++i) {
    const auto s = static_cast<int16_t>(std::lround(6000 * std::sin(2 * M_PI * freq * i / kRate)));
    v[2 * i] = s;
    // The right channel is the left one inverted. Negation cannot overflow here because s stays
    // within 6000 of zero.
    v[2 * i + 1] = static_cast<int16_t>(-s);
  }
  return v;
}

// A decoded stream: hands over its prepared 10 ms each call.
class MixerBenchSource : public webrtc::AudioMixer::Source {
 public:
  // Adding one makes the ssrc differ for each index and keeps it from being 0.
  explicit MixerBenchSource(int index) : ssrc_(index + 1), samples_(mixerBenchTone(index)) {}
  // Passes the same samples on every call, with only the timestamp moving. The rate must not
  // exceed 48000, since rate / 100 samples per channel are read from a block that holds 480 of
  // them.
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    frame->UpdateFrame(ts_, samples_.data(), static_cast<size_t>(rate / 100), rate,
                       webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                       kChannels, nullptr, 0, nullptr, 0);
    // The timestamp counts samples per channel, so it grows by 480 per call at 48 kHz and wraps as
    // an unsigned value.
    ts_ += static_cast<uint32_t>(rate / 100);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return ssrc_; }
  int PreferredSampleRate() const override { return kRate; }

 private:
  const int ssrc_;
  uint32_t ts_ = 0;
  const std::vector<int16_t> samples_;
};

// Must be called after the timing loop, when state.iterations() is the full count. The division is
// done here, so the counter is a plain value without an averaging flag.
void mixerBenchAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_mix"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}

// Args: sources, parallel gathering.
void BM_AudioMixerMix(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto mixer = webrtc::AudioMixerImpl::Create(
      std::make_unique<webrtc::FixedRateCalculator>(kRate), true);
  // The limit equals the number of sources added below, so a larger n really means more streams to
  // mix.
  mixer->SetMaxMixerNumber(n);
  mixer->SetParallelGathering(state.range(1) != 0);
  // The vector owns the sources while the mixer gets raw pointers. Holding them through unique_ptr
  // keeps each address fixed when the vector grows.
  std::vector<std::unique_ptr<MixerBenchSource>> sources;
  for (int i = 0; i < n; ++i) {
    sources.push_back(std::make_unique<MixerBenchSource>(i));
    mixer->AddSource(sources.back().get());
  }
  auto out = std::make_unique<webrtc::AudioFrame>();
  for (int i = 0; i < 3; ++i) mixer->Mix(kChannels, out.get());  // ramps and scratch settle
  // Read after the warm-up mixes, so allocations made by setup and by the first calls stay out of
  // the result.
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    mixer->Mix(kChannels, out.get());
    benchmark::DoNotOptimize(out->data());
  }
  mixerBenchAllocations(state, before);
}
// Wall time is used because parallel gathering puts work on other threads, which the CPU time of
// the benchmark thread would not include.
BENCHMARK(BM_AudioMixerMix)
    ->ArgNames({"sources", "parallel"})
    ->Args({3, 0})
    ->Args({10, 0})
    ->Args({20, 0})
    ->Args({3, 1})
    ->Args({10, 1})
    ->Args({20, 1})
    ->UseRealTime();

void BM_DownlinkPlayout(benchmark::State& state) {
  std::shared_ptr<webrtc::AudioMixerImpl> mixer = webrtc::AudioMixerImpl::Create(
      std::make_unique<webrtc::FixedRateCalculator>(kRate), true);
  std::vector<std::unique_ptr<MixerBenchSource>> sources;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(std::make_unique<MixerBenchSource>(i));
    mixer->AddSource(sources.back().get());
  }
  webrtc::DownlinkAudioProcessingProxy proxy(mixer);
  // Both gains differ from 1, so neither volume stage is asked for a plain pass-through; together
  // they scale by 0.96.
  proxy.SetPlayoutGain(0.8f);
  proxy.SetSecondPlayoutGain(1.2f);
  constexpr uint32_t kDeviceRate = 44100;
  // 44100 / 100 gives 441 samples per channel, so the buffer holds 882 values. The 4 passed to
  // each request is the size in bytes of one stereo 16-bit sample pair.
  std::vector<int16_t> device(kDeviceRate / 100 * kChannels);
  size_t written = 0;
  int64_t elapsed = 0;
  int64_t ntp = 0;
  for (int i = 0; i < 3; ++i) {
    proxy.NeedMorePlayData(kDeviceRate / 100, 4, kChannels, kDeviceRate, device.data(), &written,
                           &elapsed, &ntp, true);
  }
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    proxy.NeedMorePlayData(kDeviceRate / 100, 4, kChannels, kDeviceRate, device.data(), &written,
                           &elapsed, &ntp, true);
    benchmark::DoNotOptimize(device.data());
  }
  mixerBenchAllocations(state, before);
}
BENCHMARK(BM_DownlinkPlayout);

#ifdef ZP_HAVE_GST
// audiomixer with N appsrc inputs and an appsink, driven through the
// elements' action signals: push one 10 ms buffer per source, pull the mix.
class GstMixerPipeline {
 public:
  explicit GstMixerPipeline(int n) {
    pipeline_ = gst_pipeline_new("bench");
    GstElement* mixer = gst_element_factory_make("audiomixer", nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    // A missing plugin ends construction here with ok_ still false, which the caller must check
    // before mixing.
    if (!pipeline_ || !mixer || !sink_) return;
    // Without sync the sink releases buffers as soon as they are ready instead of waiting for the
    // pipeline clock, so the loop measures processing and not real-time pacing.
    g_object_set(sink_, "sync", FALSE, "max-buffers", 4u, nullptr);
    // The bin takes over the elements, so sink_ and the entries of sources_ are borrowed pointers
    // that stay valid as long as pipeline_ does.
    gst_bin_add_many(GST_BIN(pipeline_), mixer, sink_, nullptr);
    gst_element_link(mixer, sink_);
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                        G_TYPE_INT, kRate, "channels", G_TYPE_INT,
                                        static_cast<int>(kChannels), "layout", G_TYPE_STRING,
                                        "interleaved", nullptr);
    for (int i = 0; i < n; ++i) {
      GstElement* src = gst_element_factory_make("appsrc", nullptr);
      // The time format matches the nanosecond timestamps that mixOnce puts on its buffers.
      g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, nullptr);
      gst_bin_add(GST_BIN(pipeline_), src);
      gst_element_link(src, mixer);
      sources_.push_back(src);
      samples_.push_back(mixerBenchTone(i));
    }
    gst_caps_unref(caps);
    // The state change may still be in progress when this returns, so ok_ only rules out an
    // immediate failure. The first mixOnce shows whether data flows.
    ok_ = gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  ~GstMixerPipeline() {
    if (!pipeline_) return;
    // GStreamer requires elements to be in the NULL state before their last reference goes; this
    // also stops the streaming threads.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  bool ok() const { return ok_; }

  // One mix; false when the pipeline gave nothing.
  bool mixOnce() {
    const GstClockTime duration = 10 * GST_MSECOND;
    const size_t bytes = kPerChannel * kChannels * sizeof(int16_t);
    // Each source needs its buffer before the pull below, because the mixer waits for data on all
    // its non-live inputs. All buffers of one round share a timestamp and so land in the same
    // output interval.
    for (size_t i = 0; i < sources_.size(); ++i) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
      gst_buffer_fill(buffer, 0, samples_[i].data(), bytes);
      GST_BUFFER_PTS(buffer) = pts_;
      GST_BUFFER_DURATION(buffer) = duration;
      GstFlowReturn ret = GST_FLOW_OK;
      g_signal_emit_by_name(sources_[i], "push-buffer", buffer, &ret);
      // The push-buffer signal does not take over the caller's reference, unlike the C function
      // gst_app_src_push_buffer. Releasing it before the check avoids a leak on the early return.
      gst_buffer_unref(buffer);
      if (ret != GST_FLOW_OK) return false;
    }
    pts_ += duration;
    GstSample* sample = nullptr;
    // Blocks until a sample is ready and yields null at end of stream or when the sink is stopped.
    // The caller owns the returned sample.
    g_signal_emit_by_name(sink_, "pull-sample", &sample);
    if (!sample) return false;
    gst_sample_unref(sample);
    return true;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  std::vector<GstElement*> sources_;
  std::vector<std::vector<int16_t>> samples_;
  GstClockTime pts_ = 0;
  bool ok_ = false;
};

void BM_GstAudioMixer(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  GstMixerPipeline pipeline(static_cast<int>(state.range(0)));
  // The first mix runs outside the timing, so pipeline start-up and caps negotiation are not
  // measured.
  if (!pipeline.ok() || !pipeline.mixOnce()) {
    state.SkipWithError("audiomixer pipeline did not start");
    return;
  }
  for (auto _ : state) {
    if (!pipeline.mixOnce()) {
      state.SkipWithError("audiomixer gave no output");
      break;
    }
  }
}
BENCHMARK(BM_GstAudioMixer)->ArgName("sources")->Arg(3)->Arg(10)->Arg(20)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
