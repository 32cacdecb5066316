// The jitter buffer's packet path: packets inserted into and taken from the
// packet buffer 50 deep, in order and with 5% reordering and 2% duplicates
// from a seeded trace; the NACK list updated per packet at 10% loss with a
// request list for rtt 100 ms; and the statistics' per-block counting. Each
// reports heap allocations per iteration once warm ("allocs"). The anchor is
// libre's jitter buffer on the same reordered sequence (scripts/setup-bench).
#include "webrtc/modules/audio_coding/neteq/packet_buffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "alloc_counter.h"
#include "fakes/packet_trace.h"
#include "webrtc/modules/audio_coding/neteq-new/nack_tracker.h"
#include "webrtc/modules/audio_coding/neteq-new/statistics_calculator.h"

#include "re_jbuf_anchor.h"

namespace {

// 20 ms packets at 16 kHz near the 16- and 32-bit wraps, in arrival order.
std::vector<fakes::TracePacket> pbTrace(size_t n, double reorder_percent, double duplicate_percent,
                                        double loss_percent, uint32_t seed) {
  fakes::PacketTraceConfig config;
  config.seed = seed;
  config.packets = n;
  config.reorder_percent = reorder_percent;
  config.duplicate_percent = duplicate_percent;
  config.loss_percent = loss_percent;
  return fakes::makePacketTrace(config);
}

struct NullStats : webrtc::neteq_shared::DiscardStatistics {
  void PacketsDiscarded(size_t n) override { discarded += n; }
  void SecondaryPacketsDiscarded(size_t n) override { discarded += n; }
  size_t discarded = 0;
};

void BM_PacketBufferInsertGet(benchmark::State& state) {
  const bool shuffled = state.range(0) != 0;
  const auto trace = pbTrace(4096, shuffled ? 5 : 0, shuffled ? 2 : 0, 0, 7);
  webrtc::neteq0::TickTimer timer;
  webrtc::neteq0::DecoderDatabase db(nullptr, std::nullopt);
  webrtc::neteq0::PacketBuffer buffer(200, &timer);
  NullStats stats;
  const uint8_t payload[40] = {1};
  size_t next = 0;
  auto step = [&] {
    const fakes::TracePacket& t = trace[next];
    next = (next + 1) % trace.size();
    // The trace starts over: its timestamps go back, and the packets of the
    // old round would stay ahead of every new one.
    if (next == 0) buffer.Flush();
    webrtc::neteq0::Packet p;
    p.timestamp = t.timestamp;
    p.sequence_number = t.sequence_number;
    p.payload_type = 96;
    p.payload = rtc::Buffer(payload, sizeof(payload));
    buffer.InsertPacket(std::move(p), &stats, db);
    if (buffer.NumPacketsInBuffer() > 50) benchmark::DoNotOptimize(buffer.GetNextPacket());
  };
  for (int i = 0; i < 100; ++i) step();
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketBufferInsertGet)->Arg(0)->Arg(1)->ArgName("reordered");

#ifdef ZP_HAVE_LIBRE
// The same steps through libre: each payload in a reference-counted block
// (the counterpart of the packet's own payload buffer), put into a buffer of
// at most 200 frames, and one frame taken once more than 50 are held.
void BM_LibreJbuf(benchmark::State& state) {
  const bool shuffled = state.range(0) != 0;
  const auto trace = pbTrace(4096, shuffled ? 5 : 0, shuffled ? 2 : 0, 0, 7);
  zorva::bench::runReJbufOverTrace(state, trace, 40, 100);
}
BENCHMARK(BM_LibreJbuf)->Arg(0)->Arg(1)->ArgName("reordered");
#endif

void BM_NackListUpdate(benchmark::State& state) {
  const auto trace = pbTrace(65536, 0, 0, 10, 11);
  webrtc::neteq1::NackTracker nack;
  nack.UpdateSampleRate(16000);
  size_t next = 0;
  auto step = [&] {
    const fakes::TracePacket& t = trace[next];
    next = (next + 1) % trace.size();
    nack.UpdateLastReceivedPacket(t.sequence_number, t.timestamp);
    nack.UpdateLastDecodedPacket(static_cast<uint16_t>(t.sequence_number - 5), t.timestamp - 5 * 320);
    benchmark::DoNotOptimize(nack.GetNackList(100));
  };
  for (int i = 0; i < 100; ++i) step();
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NackListUpdate);

void BM_StatisticsPerBlock(benchmark::State& state) {
  webrtc::neteq1::StatisticsCalculator stats;
  int block = 0;
  auto step = [&] {
    stats.IncreaseCounter(160, 16000);
    if (++block % 10 == 0) stats.ExpandedVoiceSamples(160, true);
    stats.JitterBufferDelay(160, 40, 60);
    stats.StoreWaitingTime(40);
  };
  for (int i = 0; i < 200; ++i) step();
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatisticsPerBlock);

}  // namespace

BENCHMARK_MAIN();
