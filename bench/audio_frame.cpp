// Passing 10 ms audio frames between stages: copying a frame with samples
// beside a plain memcpy of the same samples, copying a muted frame (which
// must not touch the samples at all, whatever the frame's size), and filling
// a frame from a sample array. Allocations per frame are reported; none are
// expected.
#include "webrtc/api/audio/audio_frame.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"

namespace {

constexpr int kRate = 48000;
constexpr size_t kChannels = 2;

std::vector<int16_t> benchSamples(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i * 37);
  return v;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}

// Arg: samples per channel (stereo).
void BM_AudioFrameCopyFrom(benchmark::State& state) {
  const size_t per_channel = static_cast<size_t>(state.range(0));
  const bool muted = state.range(1) != 0;
  auto src = std::make_unique<webrtc::AudioFrame>();
  auto dst = std::make_unique<webrtc::AudioFrame>();
  const std::vector<int16_t> samples = benchSamples(per_channel * kChannels);
  src->UpdateFrame(0, muted ? nullptr : samples.data(), per_channel, kRate,
                   webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, kChannels,
                   nullptr, 0, nullptr, 0);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    dst->CopyFrom(*src);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(per_channel * kChannels * sizeof(int16_t)));
}
BENCHMARK(BM_AudioFrameCopyFrom)
    ->ArgNames({"per_channel", "muted"})
    ->Args({480, 0})
    ->Args({960, 0})
    ->Args({160, 1})
    ->Args({480, 1})
    ->Args({1920, 1});

void BM_AudioFrameUpdateFrame(benchmark::State& state) {
  const size_t per_channel = static_cast<size_t>(state.range(0));
  auto frame = std::make_unique<webrtc::AudioFrame>();
  const std::vector<int16_t> samples = benchSamples(per_channel * kChannels);
  uint32_t ts = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    frame->UpdateFrame(ts, samples.data(), per_channel, kRate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, kChannels, nullptr, 0, nullptr, 0);
    ts += static_cast<uint32_t>(per_channel);
    benchmark::DoNotOptimize(frame.get());
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(per_channel * kChannels * sizeof(int16_t)));
}
BENCHMARK(BM_AudioFrameUpdateFrame)->ArgName("per_channel")->Arg(480)->Arg(960);

// The anchor: the same samples copied with memcpy between two arrays of the
// frame's storage size, aligned as the frame's samples are (an anchor left
// to wherever the heap puts it varies by a third from run to run).
void BM_Memcpy(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0)) * kChannels;
  constexpr size_t kBytes = webrtc::AudioFrame::kMaxDataSizeBytes;
  std::unique_ptr<void, decltype(&std::free)> src_area(std::aligned_alloc(64, kBytes), &std::free);
  std::unique_ptr<void, decltype(&std::free)> dst_area(std::aligned_alloc(64, kBytes), &std::free);
  auto* src = static_cast<int16_t*>(src_area.get());
  auto* dst = static_cast<int16_t*>(dst_area.get());
  const std::vector<int16_t> samples = benchSamples(webrtc::AudioFrame::kMaxDataSizeSamples);
  std::memcpy(src, samples.data(), kBytes);
  std::memset(dst, 0, kBytes);
  for (auto _ : state) {
    std::memcpy(dst, src, count * sizeof(int16_t));
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count * sizeof(int16_t)));
}
BENCHMARK(BM_Memcpy)->ArgName("per_channel")->Arg(480)->Arg(960);

}  // namespace

BENCHMARK_MAIN();
