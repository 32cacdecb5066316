// Bulk transfer between two directly created connections over an in-memory
// link without loss (1 ms each way), sealed with "AESG": 64 MiB of stream
// frames on one path, and on two paths with dynamic scheduling. Each row
// reports the process CPU time per delivered byte (ns/B). Beside them the
// anchor: an ngtcp2 client and server (AES-128-GCM) moving the same bytes,
// rows named "Ngtcp2". Both sides run over the same kind of link: a FIFO per
// direction holding a copy of each datagram until its arrival time, drained
// by the benchmark's own loop (SimNet, with its loss draws and per-datagram
// scheduling, is what the tests drive; here it would be measured instead of
// the connection). The allocations per delivered frame count every operator
// new of the run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "ngtcp2_harness.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/connection.h"
#include "nyt/connection_rig.h"
#include "nyt_bench_wire.h"

namespace zorva::nyt::sim {
namespace {

constexpr uint64_t kBenchConnTotal = 64ull << 20;
constexpr uint32_t kBenchConnFrame = 950;
constexpr uint32_t kBenchConnFrame1200 = 1166;

double BenchConnCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

class BenchConnSink : public ConnectionVisitor, public ConnectionOwner {
 public:
  void OnStreamFrameReceived(const StreamFrame& frame) override { bytes += frame.payload.total_length(); }
  void OnStreamFramesLost(uint16_t, std::span<const StreamFrame> frames) override {
    for (const StreamFrame& f : frames) lost.push_back(f);
  }
  void OnConnectionClosed(int, uint16_t, const std::string&) override {}
  void OnConnectionFinished(Connection*) override {}
  uint64_t bytes = 0;
  std::vector<StreamFrame> lost;
};

struct BenchConnResult {
  uint64_t delivered = 0;
  uint64_t datagrams = 0;
  uint64_t datagram_bytes = 0;
};

// One transfer of `frame`-byte stream frames in datagrams of at most
// `packet_size` bytes (0: the protocol's default).
BenchConnResult BenchConnTransfer(bool two_paths, uint64_t total, uint32_t frame_size, uint32_t packet_size) {
  SimPlatform platform;
  platform.AddRef();
  const Endpoint a1 = Endpoint::FromName(11), a2 = Endpoint::FromName(12);
  const Endpoint b1 = Endpoint::FromName(21), b2 = Endpoint::FromName(22);
  BenchWire wire(platform, 1000, {a1, a2}, {b1, b2});
  BenchPort* ha = wire.a();
  BenchPort* hb = wire.b();
  ConnectionHost host_a, host_b;
  ha->SetVisitor(&host_a);
  hb->SetVisitor(&host_b);
  NytConfig config;
  config.congestion_control_type = kCubicBytes;
  config.path_scheduling_strategy = Connection::kDynamic;
  if (packet_size != 0) config.max_packet_size = packet_size;
  BenchConnSink sink_a, sink_b;
  auto make = [&](BenchPort* host, const Endpoint& local, const Endpoint& remote, uint8_t perspective,
                  BenchConnSink* sink) {
    ConnectionParams p;
    p.self_initial_sequence = PacketNumber::FromWire(perspective == 0 ? 1000 : 5000);
    p.peer_initial_sequence = PacketNumber::FromWire(perspective == 0 ? 5000 : 1000);
    p.initial_rtt = 2000;
    p.connection_id = 99;
    p.perspective = perspective;
    p.name = perspective == 0 ? "client" : "server";
    p.multipath = two_paths;
    return MakeRigConnection(platform, host, local, remote, p, sink, sink, &config);
  };
  Connection* a = make(ha, a1, b1, 0, &sink_a);
  Connection* b = make(hb, b1, a1, 1, &sink_b);
  host_a.connection = a;
  host_b.connection = b;
  if (two_paths) {
    a->CreatePath(a2, b2);
    const int64_t limit = platform.now() + 1000000;
    while (!(a->paths().size() == 2 && b->paths().size() == 2) && platform.now() < limit) wire.Step(1000);
  }
  std::vector<uint8_t> bytes(frame_size, 0x5A);
  BufferSlice payload(BufferBlock::CreateFrom(bytes.data(), frame_size));
  uint64_t offered = 0;
  size_t lost_seen = 0;
  const int64_t deadline = platform.now() + 600000000;
  while (sink_b.bytes < total && platform.now() < deadline) {
    for (; lost_seen < sink_a.lost.size(); ++lost_seen) {
      if (!a->SendStreamFrame(sink_a.lost[lost_seen])) break;
    }
    while (offered < total) {
      StreamFrame f;
      f.stream_id = 3;
      f.payload.PushBack(payload);
      if (!a->SendStreamFrame(std::move(f))) break;
      offered += frame_size;
    }
    wire.Step(1000);
  }
  BenchConnResult result;
  result.delivered = sink_b.bytes;
  result.datagrams = wire.datagrams();
  result.datagram_bytes = wire.bytes();
  a->Abandon(0, "");
  b->Abandon(0, "");
  return result;
}

void BM_ConnectionBulk(benchmark::State& state, bool two_paths, uint32_t frame_size, uint32_t packet_size) {
  BenchConnResult sum;
  double cpu = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const double start = BenchConnCpuNs();
    const uint64_t allocated = benchAllocations();
    const BenchConnResult r = BenchConnTransfer(two_paths, kBenchConnTotal, frame_size, packet_size);
    allocations += benchAllocations() - allocated;
    cpu += BenchConnCpuNs() - start;
    sum.delivered += r.delivered;
    sum.datagrams += r.datagrams;
    sum.datagram_bytes += r.datagram_bytes;
  }
  const auto delivered = static_cast<double>(sum.delivered);
  state.counters["ns_per_byte"] = sum.delivered > 0 ? cpu / delivered : 0;
  state.counters["allocs_per_frame"] = sum.delivered > 0 ? static_cast<double>(allocations) / (delivered / frame_size) : 0;
  state.counters["delivered_MiB"] = delivered / state.iterations() / (1 << 20);
  state.counters["bytes_per_datagram"] =
      sum.datagrams > 0 ? static_cast<double>(sum.datagram_bytes) / static_cast<double>(sum.datagrams) : 0;
}
// The protocol's default packet size, with frames that fill its packets.
BENCHMARK_CAPTURE(BM_ConnectionBulk, OnePath, false, kBenchConnFrame, 0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionBulk, TwoPathsDynamic, true, kBenchConnFrame, 0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Datagrams of at most the anchor's 1200 bytes, frames filling them: the
// same number of packets to seal, send and open per byte as the anchor.
BENCHMARK_CAPTURE(BM_ConnectionBulk, OnePath1200, false, kBenchConnFrame1200, 1200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionBulk, TwoPathsDynamic1200, true, kBenchConnFrame1200, 1200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Ngtcp2Bulk(benchmark::State& state) {
  uint64_t delivered = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = BenchConnCpuNs();
    delivered += bench_ngtcp2::Transfer(kBenchConnTotal);
    cpu += BenchConnCpuNs() - start;
  }
  state.counters["ns_per_byte"] = delivered > 0 ? cpu / static_cast<double>(delivered) : 0;
  state.counters["delivered_MiB"] = static_cast<double>(delivered) / state.iterations() / (1 << 20);
}
BENCHMARK(BM_Ngtcp2Bulk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorva::nyt::sim

BENCHMARK_MAIN();
