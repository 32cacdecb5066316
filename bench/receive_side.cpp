// The receive side of a call per packet, on a seeded trace with 2% loss
// (half of it in bursts) and 3% reordering: a data-stream packet through
// its peer's cache and statistics (with the 50 ms resend timer and the
// 1000 ms housekeeping run on the trace's clock), and an audio packet
// through the receiver-report statistics with the loss-burst tracker
// (evaluated once a second). Each reports heap allocations per packet once
// warm ("allocs"). The anchor is libre's jitter buffer on the same trace
// (scripts/setup-bench).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "fakes/packet_trace.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/peer_receive.h"
#include "rtc/media_transport/sequence_window_tracker.h"

#include "re_jbuf_anchor.h"

namespace {

std::vector<fakes::TracePacket> rsTrace() {
  fakes::PacketTraceConfig config;
  config.seed = 21;
  config.packets = 65536;
  config.jitter_mean_ms = 20;
  config.loss_percent = 1;
  config.burst_start_percent = 0.25;
  config.burst_length = 4;
  config.reorder_percent = 3;
  return fakes::makePacketTrace(config);
}

class RsPort : public zorva::rtc::PeerReceivePort {
 public:
  void deliverStreamMessage(const zorva::rtc::DataStreamPacket& p) override { bytes += p.payload.size(); }
  void reportStreamError(const zorva::rtc::StreamErrorRecord&) override { ++errors; }
  void sendDataStreamRexferReq(uint32_t, uint16_t, const std::vector<uint32_t>& seqs) override {
    requested += seqs.size();
  }
  uint64_t bytes = 0;
  uint64_t errors = 0;
  uint64_t requested = 0;
};

// Replays the trace round after round with the numbers and times moved on,
// so that every round continues the stream.
struct RsReplay {
  explicit RsReplay(const std::vector<fakes::TracePacket>& t) : trace(t) {
    span = static_cast<uint64_t>(trace.back().arrival_ms) + 1000;
  }
  const fakes::TracePacket& next(uint32_t& seq, uint64_t& time) {
    const fakes::TracePacket& p = trace[index];
    seq = static_cast<uint32_t>(round * trace.size() + p.send_index + 1);
    time = 100000 + round * span + static_cast<uint64_t>(p.arrival_ms);
    if (++index == trace.size()) {
      index = 0;
      ++round;
    }
    return p;
  }
  const std::vector<fakes::TracePacket>& trace;
  size_t index = 0;
  uint64_t round = 0;
  uint64_t span = 0;
};

void BM_PeerDataReceive(benchmark::State& state) {
  const auto trace = rsTrace();
  RsReplay replay(trace);
  RsPort port;
  zorva::rtc::Peer peer(port, 7, true);
  zorva::rtc::DataStreamPacket packet;
  packet.uid = 7;
  packet.streamWord = 0xC001;
  packet.payload.assign(120, 'd');
  uint64_t nextNak = 0;
  uint64_t nextHouseKeeping = 0;
  auto step = [&] {
    uint64_t now = 0;
    replay.next(packet.seq, now);
    packet.receiveTs = now;
    packet.sentTime = packet.seq * 20;
    benchmark::DoNotOptimize(peer.onDataStreamPacket(packet));
    if (now >= nextNak) {
      peer.onNakTimer(now, 40);
      nextNak = now + 50;
    }
    if (now >= nextHouseKeeping) {
      peer.onHouseKeeping(now, false);
      nextHouseKeeping = now + 1000;
    }
  };
  for (int i = 0; i < 20000; ++i) step();
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerDataReceive);

void BM_PeerAudioReceive(benchmark::State& state) {
  const auto trace = rsTrace();
  RsReplay replay(trace);
  zorva::rtc::StreamReceiveStats stats([] { return uint16_t{40}; });
  stats.enableBurstTracker(true);
  zorva::rtc::MediaPacket packet;
  packet.payload.assign(60, 'a');
  packet.source = 2;
  uint64_t nextEvaluation = 0;
  zorva::rtc::ReceiveQualityStats out;
  auto step = [&] {
    uint64_t now = 0;
    const fakes::TracePacket& p = replay.next(packet.seq, now);
    packet.seq = p.sequence_number;
    packet.receiveTs = now;
    packet.sentTime = p.send_index * 20;
    stats.onPacket(packet);
    if (now >= nextEvaluation) {
      benchmark::DoNotOptimize(stats.calculate(now, out));
      benchmark::DoNotOptimize(stats.burst());
      nextEvaluation = now + 1000;
    }
  };
  for (int i = 0; i < 20000; ++i) step();
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerAudioReceive);

#ifdef ZP_HAVE_LIBRE
// The same packets through libre's jitter buffer: each payload in a
// reference-counted block put in, and one frame taken once more than 50
// are held.
void BM_ReJbufPutGet(benchmark::State& state) {
  zorva::bench::runReJbufOverTrace(state, rsTrace(), 60, 1000);
}
BENCHMARK(BM_ReJbufPutGet);
#endif

}  // namespace

BENCHMARK_MAIN();
