// The device side's hot paths.
//
// - BM_WavDumpWrite: the caller's cost of AsyncWavWriter::WriteSamples for
//   10 ms of 48 kHz stereo, beside BM_SndfileWrite, libsndfile's
//   sf_writef_short of the same block (scripts/setup-bench installs it; the
//   row is left out without it). Both write to /dev/null so that the disk
//   is not measured; the file queue is drained outside the timing every 256
//   blocks so that its backlog stays bounded.
// - BM_UplinkProcessFrame: the uplink processor on one 48 kHz stereo frame
//   with a pass-through filter in each composite, one mixed source and
//   volume 150. Reports allocs (operator new calls per frame).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio/dumper/async_wav_writer.h"
#include "audio/nodes/audio_frame_processor.h"
#include "base/log/log.h"
#include "fakes/pass_through_audio_filter.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

#include "alloc_counter.h"

#ifdef ZP_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

constexpr size_t kFrames = 480;
constexpr size_t kChannels = 2;

std::vector<int16_t> benchBlock() {
  std::vector<int16_t> block(kFrames * kChannels);
  for (size_t i = 0; i < kFrames; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    block[2 * i] = v;
    block[2 * i + 1] = v;
  }
  return block;
}

void BM_WavDumpWrite(benchmark::State& state) {
  xpal_vclock_enable(1000, 1700000000000);
  const std::vector<int16_t> block = benchBlock();
  {
    zorva::audio::AsyncWavWriter writer("/dev/null", 48000, kChannels);
    size_t n = 0;
    for (auto _ : state) {
      writer.WriteSamples(block.data(), block.size());
      if (++n % 256 == 0) {
        state.PauseTiming();
        xpal_vclock_run_until_idle();
        state.ResumeTiming();
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size() * sizeof(int16_t)));
  }
  xpal_vclock_run_until_idle();
  xpal_vclock_disable();
}
BENCHMARK(BM_WavDumpWrite);

#ifdef ZP_HAVE_SNDFILE
void BM_SndfileWrite(benchmark::State& state) {
  const std::vector<int16_t> block = benchBlock();
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open("/dev/null", SFM_WRITE, &info);
  if (file == nullptr) {
    state.SkipWithError("sf_open failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(sf_writef_short(file, block.data(), kFrames));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size() * sizeof(int16_t)));
  sf_close(file);
}
BENCHMARK(BM_SndfileWrite);
#endif

class BenchToneSource final : public webrtc::AudioMixer::Source {
 public:
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    const size_t n = static_cast<size_t>(rate / 100);
    frame->UpdateFrame(0, block_.data(), n, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                       kChannels, nullptr, 0, nullptr, 0);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 7; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  std::vector<int16_t> block_ = benchBlock();
};

void BM_UplinkProcessFrame(benchmark::State& state) {
  xpal_vclock_enable(1000, 1700000000000);
  xpal_main_get();
  {
    std::unique_ptr<zorva::audio::UplinkAudioFrameProcessor, zorva::base::destroyRefObject> up(
        new zorva::audio::UplinkAudioFrameProcessor("pre_send_proc"));
    using zorva::testing::PassThroughAudioFilter;
    up->AddAudioFilter(zorva::zorva_refptr<zorva::rtc::IAudioFilter>(new PassThroughAudioFilter("pre")), 0);
    up->AddAudioFilter(zorva::zorva_refptr<zorva::rtc::IAudioFilter>(new PassThroughAudioFilter("main")), 1);
    BenchToneSource source;
    up->addAudioSource(&source);
    up->SetVolume(150);
    up->SetOutputChannels(kChannels);
    const std::vector<int16_t> block = benchBlock();
    webrtc::AudioFrame frame;
    const auto fill = [&] {
      frame.UpdateFrame(0, block.data(), kFrames, 48000, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadActive, kChannels, nullptr, 0, nullptr, 0);
    };
    for (int i = 0; i < 10; ++i) {
      fill();
      up->ProcessFrame(&frame);
    }
    const uint64_t allocs_before = benchAllocations();
    for (auto _ : state) {
      fill();
      up->ProcessFrame(&frame);
      benchmark::DoNotOptimize(frame.data()[0]);
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - allocs_before) /
                                                  static_cast<double>(state.iterations()));
    up->removeAudioSource(&source);
  }
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_run_until_idle();
  xpal_vclock_disable();
}
BENCHMARK(BM_UplinkProcessFrame);

}  // namespace

BENCHMARK_MAIN();
