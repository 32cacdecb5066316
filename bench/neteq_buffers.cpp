// The jitter buffer's output cycle at 48 kHz stereo: 20 ms of decoded,
// interleaved audio is de-interleaved into a work buffer and appended to the
// sync buffer, then two 10 ms frames are read out interleaved. Beside it the
// same pushes and reads on two boost::circular_buffer<int16_t>, one per
// channel, with the same interleaving. Each reports the heap allocations per
// cycle once warm ("allocs"; the goal is 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"

#if __has_include(<boost/circular_buffer.hpp>)
#include <boost/circular_buffer.hpp>
#define ZP_HAVE_BOOST_CIRCULAR_BUFFER 1
#endif

namespace {

constexpr size_t kRate = 48000;
constexpr size_t kChannels = 2;
constexpr size_t kDecodedPerChannel = kRate / 50;  // 20 ms
constexpr size_t kFramePerChannel = kRate / 100;   // 10 ms
constexpr size_t kSyncLength = kRate / 10;         // 100 ms of history and future

std::vector<int16_t> benchDecoded() {
  std::vector<int16_t> decoded(kDecodedPerChannel * kChannels);
  for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<int16_t>(i * 31);
  return decoded;
}

void BM_SyncBufferCycle(benchmark::State& state) {
  const std::vector<int16_t> decoded = benchDecoded();
  webrtc::neteq0::SyncBuffer sync(kChannels, kSyncLength);
  webrtc::neteq0::AudioMultiVector work(kChannels);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  sync.set_next_index(kSyncLength - kDecodedPerChannel);
  auto cycle = [&] {
    work.Clear();
    work.PushBackInterleaved(decoded);
    sync.PushBack(work);
    sync.GetNextAudioInterleaved(kFramePerChannel, frame.get());
    benchmark::DoNotOptimize(frame->data()[0]);
    sync.GetNextAudioInterleaved(kFramePerChannel, frame.get());
    benchmark::DoNotOptimize(frame->data()[kFramePerChannel]);
  };
  for (int i = 0; i < 4; ++i) cycle();  // warm: the rings reach their size
  const uint64_t before = benchAllocations();
  for (auto _ : state) cycle();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kDecodedPerChannel));
}
BENCHMARK(BM_SyncBufferCycle);

#ifdef ZP_HAVE_BOOST_CIRCULAR_BUFFER
void BM_BoostCircularBuffer(benchmark::State& state) {
  const std::vector<int16_t> decoded = benchDecoded();
  boost::circular_buffer<int16_t> channels[kChannels] = {
      boost::circular_buffer<int16_t>(kSyncLength, kSyncLength, 0),
      boost::circular_buffer<int16_t>(kSyncLength, kSyncLength, 0)};
  auto frame = std::make_unique<webrtc::AudioFrame>();
  size_t next_index = kSyncLength - kDecodedPerChannel;
  auto cycle = [&] {
    // A full circular buffer drops its oldest sample on each push, as the
    // sync buffer does.
    for (size_t c = 0; c < kChannels; ++c) {
      for (size_t i = 0; i < kDecodedPerChannel; ++i) {
        channels[c].push_back(decoded[i * kChannels + c]);
      }
    }
    next_index -= kDecodedPerChannel;
    for (int f = 0; f < 2; ++f) {
      int16_t* out = frame->mutable_data();
      for (size_t c = 0; c < kChannels; ++c) {
        for (size_t i = 0; i < kFramePerChannel; ++i) {
          out[i * kChannels + c] = channels[c][next_index + i];
        }
      }
      next_index += kFramePerChannel;
      benchmark::DoNotOptimize(out[f]);
    }
  };
  for (int i = 0; i < 4; ++i) cycle();
  const uint64_t before = benchAllocations();
  for (auto _ : state) cycle();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kDecodedPerChannel));
}
BENCHMARK(BM_BoostCircularBuffer);
#endif

}  // namespace

BENCHMARK_MAIN();
