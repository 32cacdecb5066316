// The local audio track's per-frame paths on 48 kHz stereo 10 ms frames: a
// PCM track carrying a frame from the sender's direct push to the uplink
// mixer's pull, the delay filter's processFrame, and the frame dump's
// producer. Beside them, a jack ring buffer writing and reading the same
// frame, and libsndfile writing it at once (scripts/setup-bench); the
// anchor rows are left out when their library is missing. Allocations per
// frame are reported.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio/nodes/audio_delay_filter.h"
#include "audio/nodes/audio_frame_dump.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio/tracks/local_audio_track_pcm_impl.h"
#include "audio/tracks/local_track_engine.h"
#include "base/xpal_wrappers.h"
#include "service/ref_counted_object.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_JACK
#include <jack/ringbuffer.h>
#endif
#ifdef ZP_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

using zorva::audio::AudioNodeMixerSource;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kSamples = kRate / 100;
constexpr size_t kFrameBytes = kSamples * kChannels * sizeof(int16_t);
// Within the mixer sources' dump budget (120000000 bytes): every frame of a
// dump row is written, none refused for the budget.
constexpr int kDumpFrames = 30000;

std::vector<int16_t> toneBlock() {
  std::vector<int16_t> pcm(kSamples * kChannels);
  for (int i = 0; i < kSamples; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  return pcm;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}

std::string scratchPath(const char* name) {
  return "/tmp/bench_local_audio_track_" + std::to_string(getpid()) + "_" + name;
}

// Tracks run their bodies on the main queue, which must exist.
struct MainLoopHold {
  MainLoopHold() { xpal_main_get(); }
  ~MainLoopHold() { xpal_main_put(); }
};

void onMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); });
}

// An uplink that keeps the sources the track adds; the benchmark pulls them
// as the mixer would.
class BenchAudioState final : public zorva::audio::ITrackAudioState {
 public:
  bool addAudioSource(const std::shared_ptr<AudioNodeMixerSource>& source) override {
    sources.push_back(source);
    return true;
  }
  void removeAudioSource(AudioNodeMixerSource* source) override {
    std::erase_if(sources, [&](const auto& s) { return s.get() == source; });
  }
  void setPlayout(bool, bool) override {}
  zorva::audio::ITrackPlaybackProcessing* playbackProcessing() override { return nullptr; }
  zorva::audio::AudioProcessingModule* audioProcessing() override { return nullptr; }
  std::vector<std::shared_ptr<AudioNodeMixerSource>> sources;
};

class BenchEngine final : public zorva::audio::ITrackEngine {
 public:
  std::shared_ptr<zorva::audio::ITrackAudioState> defaultAudioState() override { return state; }
  bool hasDeviceModule() override { return true; }
  std::shared_ptr<BenchAudioState> state = std::make_shared<BenchAudioState>();
};

void BM_PcmTrackFrame(benchmark::State& state) {
  MainLoopHold main;
  auto engine = std::make_shared<BenchEngine>();
  zorva::audio::setTrackEngine(engine);
  {
    zorva::zorva_refptr<zorva::audio::AudioPcmDataSenderImpl> sender(
        new zorva::service::RefCountedObject<zorva::audio::AudioPcmDataSenderImpl>());
    zorva::zorva_refptr<zorva::audio::LocalAudioTrackPcmImpl> track(
        new zorva::service::RefCountedObject<zorva::audio::LocalAudioTrackPcmImpl>(
            zorva::zorva_refptr<zorva::rtc::IAudioPcmDataSender>(sender.get())));
    auto uplink = std::make_shared<BenchAudioState>();
    onMain([&] { track->attach(uplink, nullptr, 7); });
    AudioNodeMixerSource* source = track->sendSourceForTest();
    const std::vector<int16_t> pcm = toneBlock();
    webrtc::AudioFrame mixed;
    // Fill the send delay, then run in steady state: one push, one pull.
    for (int i = 0; i < 40; ++i) {
      sender->sendAudioPcmDataDirect(pcm.data(), 0, 0, kSamples, zorva::rtc::TWO_BYTES_PER_SAMPLE,
                                     kChannels, kRate);
      source->GetAudioFrameWithInfo(kRate, &mixed);
    }
    const uint64_t before = benchAllocations();
    for (auto _ : state) {
      sender->sendAudioPcmDataDirect(pcm.data(), 0, 0, kSamples, zorva::rtc::TWO_BYTES_PER_SAMPLE,
                                     kChannels, kRate);
      benchmark::DoNotOptimize(source->GetAudioFrameWithInfo(kRate, &mixed));
      benchmark::DoNotOptimize(mixed.data()[0]);
    }
    reportAllocations(state, before);
    onMain([&] { track->detach(zorva::rtc::DetachReason::kUnpublished); });
    track = nullptr;
    sender = nullptr;
  }
  zorva::audio::setTrackEngine(nullptr);
}
BENCHMARK(BM_PcmTrackFrame);

void BM_DelayFilterFrame(benchmark::State& state) {
  MainLoopHold main;
  zorva::zorva_refptr<zorva::audio::AudioDelayFilter> filter(
      new zorva::audio::AudioDelayFilter("post_audio_processing"));
  filter->setDelay(100);
  filter->setEnabled(true);
  auto in = std::make_unique<zorva::rtc::AudioPcmFrame>();
  auto out = std::make_unique<zorva::rtc::AudioPcmFrame>();
  const std::vector<int16_t> pcm = toneBlock();
  in->samples_per_channel_ = kSamples;
  in->sample_rate_hz_ = kRate;
  in->num_channels_ = kChannels;
  std::copy(pcm.begin(), pcm.end(), in->data_);
  for (int i = 0; i < 20; ++i) filter->processFrame(*in, *out);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter->processFrame(*in, *out));
    benchmark::DoNotOptimize(out->data_[0]);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DelayFilterFrame);

#ifdef ZP_HAVE_JACK
// The anchor of both rows above: the same frame written into and read back
// out of a lock-free ring.
void BM_JackRingFrame(benchmark::State& state) {
  jack_ringbuffer_t* ring = jack_ringbuffer_create(kFrameBytes * 32);
  const std::vector<int16_t> pcm = toneBlock();
  std::vector<int16_t> out(pcm.size());
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(pcm.data()), kFrameBytes);
    benchmark::DoNotOptimize(jack_ringbuffer_read(ring, reinterpret_cast<char*>(out.data()), kFrameBytes));
    benchmark::DoNotOptimize(out[0]);
  }
  reportAllocations(state, before);
  jack_ringbuffer_free(ring);
}
BENCHMARK(BM_JackRingFrame);
#endif

// The producer's cost: the copy and the post; the file is written on the
// dump's own queue.
void BM_FrameDumpProducer(benchmark::State& state) {
  const int queue = xpal_mpq_create_flags(1, 0, 10000, "frame-dump", nullptr, nullptr, nullptr);
  const std::string path = scratchPath("dump.wav");
  {
    auto dump = zorva::audio::createAudioFrameDump(path, 120000000, queue);
    if (!dump) {
      state.SkipWithError("no dump file");
      return;
    }
    dump->WriteInitMessage({kChannels, kRate, 3});
    webrtc::AudioFrame frame;
    const std::vector<int16_t> pcm = toneBlock();
    frame.UpdateFrame(0, pcm.data(), kSamples, kRate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, kChannels, nullptr, 0, nullptr, 0);
    const uint64_t before = benchAllocations();
    for (auto _ : state) dump->AddCaptureStreamInput(frame);
    reportAllocations(state, before);
  }
  xpal_mpq_destroy_wait(queue);
  std::remove(path.c_str());
}
BENCHMARK(BM_FrameDumpProducer)->Iterations(kDumpFrames);

#ifdef ZP_HAVE_SNDFILE
void BM_SndfileWriteFrame(benchmark::State& state) {
  const std::string path = scratchPath("sndfile.wav");
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    state.SkipWithError("sf_open failed");
    return;
  }
  const std::vector<int16_t> pcm = toneBlock();
  const uint64_t before = benchAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(sf_writef_short(file, pcm.data(), kSamples));
  reportAllocations(state, before);
  sf_close(file);
  std::remove(path.c_str());
}
BENCHMARK(BM_SndfileWriteFrame)->Iterations(kDumpFrames);
#endif

}  // namespace

BENCHMARK_MAIN();
