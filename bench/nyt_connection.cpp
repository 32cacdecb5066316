// Bulk transfer between two directly created connections over an in-memory
// link without loss (SimNet, 1 ms each way), sealed with "AESG": 64 MiB of
// stream frames on one path, and on two paths with dynamic scheduling. Each
// row reports the process CPU time per delivered byte (ns/B). Beside them
// the anchor: an ngtcp2 client and server (AES-128-GCM) moving the same
// bytes over the same kind of in-memory link, rows named "Ngtcp2". The
// allocations per delivered frame count every operator new of the run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "ngtcp2_harness.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/connection.h"
#include "nyt/connection_rig.h"

namespace zorva::nyt::sim {
namespace {

constexpr uint64_t kBenchConnTotal = 64ull << 20;
constexpr uint32_t kBenchConnFrame = 950;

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

// One transfer; returns the bytes delivered.
uint64_t BenchConnTransfer(bool two_paths, uint64_t total) {
  SimPlatform platform;
  platform.AddRef();
  SimNet net(platform, 3);
  const Endpoint a1 = Endpoint::FromName(11), a2 = Endpoint::FromName(12);
  const Endpoint b1 = Endpoint::FromName(21), b2 = Endpoint::FromName(22);
  SimHost* ha = net.AddHost({a1, a2});
  SimHost* hb = net.AddHost({b1, b2});
  LinkConfig link;
  link.delay = 1000;
  for (const auto& [x, y] : {std::pair{a1, b1}, std::pair{a2, b2}}) {
    net.SetLink(x, y, link);
    net.SetLink(y, x, link);
  }
  ConnectionHost host_a, host_b;
  ha->SetVisitor(&host_a);
  hb->SetVisitor(&host_b);
  NytConfig config;
  config.congestion_control_type = kCubicBytes;
  config.path_scheduling_strategy = Connection::kDynamic;
  BenchConnSink sink_a, sink_b;
  auto make = [&](SimHost* host, const Endpoint& local, const Endpoint& remote, uint8_t perspective,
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
    platform.RunUntil([&] { return a->paths().size() == 2 && b->paths().size() == 2; }, platform.now() + 1000000);
  }
  std::vector<uint8_t> bytes(kBenchConnFrame, 0x5A);
  BufferSlice payload(BufferBlock::CreateFrom(bytes.data(), kBenchConnFrame));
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
      offered += kBenchConnFrame;
    }
    platform.RunFor(1000);
  }
  const uint64_t delivered = sink_b.bytes;
  a->Abandon(0, "");
  b->Abandon(0, "");
  return delivered;
}

void BM_ConnectionBulk(benchmark::State& state, bool two_paths) {
  uint64_t delivered = 0;
  double cpu = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const double start = BenchConnCpuNs();
    const uint64_t allocated = benchAllocations();
    delivered += BenchConnTransfer(two_paths, kBenchConnTotal);
    allocations += benchAllocations() - allocated;
    cpu += BenchConnCpuNs() - start;
  }
  state.counters["ns_per_byte"] = delivered > 0 ? cpu / static_cast<double>(delivered) : 0;
  state.counters["allocs_per_frame"] =
      delivered > 0 ? static_cast<double>(allocations) / (static_cast<double>(delivered) / kBenchConnFrame) : 0;
  state.counters["delivered_MiB"] = static_cast<double>(delivered) / state.iterations() / (1 << 20);
}
BENCHMARK_CAPTURE(BM_ConnectionBulk, OnePath, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionBulk, TwoPathsDynamic, true)->Iterations(1)->Unit(benchmark::kMillisecond);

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
