// The pacer's hot paths: the round-robin queue's push and two-phase pop,
// one pacer step with a standing queue, and the transport-wide sequence
// number. The queue's anchor is ns-3's FQ-CoDel queue disc (flow-queue
// round robin, pacer_ns3.cxx) when libns3-dev is installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "alloc_counter.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/pacing/round_robin_packet_queue.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"

namespace {

// The packet sizes every queue benchmark (ours and the anchor) uses: stream
// i sends packets of pacerBenchPacketSize(i) bytes.
size_t pacerBenchPacketSize(int stream) { return 200 + static_cast<size_t>(stream % 4) * 300; }
constexpr int kPacerBenchPerStream = 8;

// A standing queue of 8 packets per stream; each operation pushes one
// packet and pops one (BeginPop, FinalizePop), so the queue stays full.
void BM_RoundRobinQueuePushPop(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  webrtc::SimulatedClock clock(1000000);
  webrtc::RoundRobinPacketQueue queue(&clock);
  uint64_t order = 0;
  for (int i = 0; i < kPacerBenchPerStream; ++i) {
    for (int s = 0; s < streams; ++s) {
      webrtc::RoundRobinPacketQueue::Packet packet;
      packet.priority = 2;
      packet.ssrc = 1000 + static_cast<uint32_t>(s);
      packet.bytes = pacerBenchPacketSize(s);
      packet.enqueue_time_ms = clock.TimeInMilliseconds();
      packet.enqueue_order = order++;
      queue.Push(packet);
    }
  }
  const uint64_t allocations_before = benchAllocations();
  for (auto _ : state) {
    const webrtc::RoundRobinPacketQueue::Packet& popped = queue.BeginPop();
    webrtc::RoundRobinPacketQueue::Packet again = popped;
    queue.FinalizePop(popped);
    again.enqueue_order = order++;
    queue.Push(again);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - allocations_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RoundRobinQueuePushPop)->Arg(1)->Arg(4)->Arg(16);

class PacerBenchSender final : public webrtc::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t ssrc, uint16_t, int64_t, bool,
                        const webrtc::PacedPacketInfo&) override {
    sent += ssrc != 0;
    return true;
  }
  size_t TimeToSendPadding(size_t bytes, const webrtc::PacedPacketInfo&) override { return bytes; }
  uint64_t sent = 0;
};

// One 5 ms step with `queued` packets of 1200 bytes waiting across four
// streams, at a rate that lets one packet go per step; the step is followed
// by one InsertPacket so that the queue stays at its size.
void BM_PacedSenderProcess(benchmark::State& state) {
  const int queued = static_cast<int>(state.range(0));
  webrtc::SimulatedClock clock(1000000000);
  PacerBenchSender sender;
  std::unique_ptr<webrtc::PacedSender> pacer = webrtc::createPacedSender(&clock, &sender, nullptr);
  pacer->SetPacingRates(1920000, 0);  // 1200 bytes per 5 ms
  // A short queue limit would let the drain rule speed a standing queue up.
  pacer->SetQueueTimeLimit(1 << 30);
  uint16_t seq = 0;
  for (int i = 0; i < queued; ++i) {
    pacer->InsertPacket(2, 1000 + static_cast<uint32_t>(i % 4), seq++, clock.TimeInMilliseconds(),
                        1200, false);
  }
  const uint64_t allocations_before = benchAllocations();
  for (auto _ : state) {
    clock.AdvanceTimeMilliseconds(5);
    pacer->Process();
    pacer->InsertPacket(2, 1000 + seq % 4, seq, clock.TimeInMilliseconds(), 1200, false);
    ++seq;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sent_per_step"] =
      benchmark::Counter(static_cast<double>(sender.sent), benchmark::Counter::kAvgIterations);
  state.counters["allocs_per_step"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - allocations_before), benchmark::Counter::kAvgIterations);
  state.counters["queued_after"] = static_cast<double>(pacer->QueueSizePackets());
}
BENCHMARK(BM_PacedSenderProcess)->Arg(10)->Arg(100)->Arg(1000);

void BM_AllocateSequenceNumber(benchmark::State& state) {
  webrtc::PacketRouter router;
  for (auto _ : state) benchmark::DoNotOptimize(router.AllocateSequenceNumber());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateSequenceNumber);

}  // namespace

int main(int argc, char** argv) {
  // The pacer is a process module: it needs the main loop.
  if (xpal_main_get() <= 0) {
    std::fprintf(stderr, "no main loop\n");
    return EXIT_FAILURE;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xpal_main_put();
  return EXIT_SUCCESS;
}
