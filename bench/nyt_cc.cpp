// Per-packet cost of the congestion controllers: for CUBIC, Reno, ZorvaCC,
// LEDBAT and Copa one packet's OnPacketSent, its share of OnCongestionEvent
// (one ack per packet) and the pacer's TimeUntilSend; for BBR the same with
// path statistics, so that every sample goes through the sampler's snapshot,
// SampleAck, the limiter and the filters; BBRv2 and PCC likewise through
// their sampler, model or interval queue; and one loss-detection walk over
// 1000 packets in flight. The anchor, when ns-3 is installed, is its CUBIC,
// Linux Reno, LEDBAT and BBR per ack, in nyt_cc_ns3.cxx (BBRv2 is set
// beside its BBR; Copa and PCC, which ns-3 lacks, beside its CUBIC).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "nyt/congestion/bandwidth_sampler.h"
#include "nyt/congestion/bbr_sender.h"
#include "nyt/congestion/loss_detection.h"
#include "nyt/congestion/pacing_sender.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/tcp_cubic_sender_bytes.h"
#include "nyt/congestion/zorva_cc_sender.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"


namespace {

using namespace zorva::nyt;  // NOLINT: benchmark program

// A steady flow: one packet sent and the packet a window earlier acked at
// each step, 100 µs apart, with a loss every 2000 packets so that the
// window keeps moving through cutback, recovery and growth.
void CcSteadyFlow(benchmark::State& state, int type) {
  RttStats rtt;
  rtt.UpdateRtt(40000, 0, 1);
  uint32_t window = 100;
  std::unique_ptr<SendAlgorithm> sender =
      CreateSendAlgorithm(0, &rtt, nullptr, type, nullptr, nullptr, &window, nullptr);
  PacingSender pacer(1000, 10, Bandwidth::FromBitsPerSecond(50000));
  pacer.set_sender(sender.get());
  pacer.SetEnabled(sender->SupportsPacing());
  constexpr uint32_t kInFlightPackets = 100;
  uint32_t n = 1;
  int64_t now = 1000000;
  for (; n <= kInFlightPackets; ++n) sender->OnPacketSent(now, (n - 1) * 1460, PacketNumber::FromWire(n), 1460, true);
  const uint32_t in_flight = kInFlightPackets * 1460;
  int64_t sink = 0;
  for (auto _ : state) {
    now += 100;
    sink += pacer.TimeUntilSend(now, in_flight - 1460, true);
    sender->OnPacketSent(now, in_flight - 1460, PacketNumber::FromWire(n), 1460, true);
    pacer.OnPacketSent(now, in_flight - 1460, 1460, true);
    const AckedPacket acked[] = {{PacketNumber::FromWire(n - kInFlightPackets), 1460, now - 20000, 0}};
    if (n % 2000 == 0) {
      const LostPacket lost[] = {{PacketNumber::FromWire(n - kInFlightPackets + 1), 1460}};
      sender->OnCongestionEvent(true, in_flight, now, acked, lost);
    } else {
      sender->OnCongestionEvent(true, in_flight, now, acked, {});
    }
    ++n;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["window"] = sender->GetCongestionWindow() == 0xFFFFFFFFu ? -1.0 : sender->GetCongestionWindow();
}

void BM_CubicPerPacket(benchmark::State& state) { CcSteadyFlow(state, kCubicBytes); }
void BM_RenoPerPacket(benchmark::State& state) { CcSteadyFlow(state, kRenoBytes); }
void BM_ZorvaCCPerPacket(benchmark::State& state) { CcSteadyFlow(state, kZorvaCC); }
BENCHMARK(BM_CubicPerPacket);
BENCHMARK(BM_RenoPerPacket);
BENCHMARK(BM_ZorvaCCPerPacket);
void BM_LedbatPerPacket(benchmark::State& state) { CcSteadyFlow(state, kLEDBAT); }
void BM_CopaPerPacket(benchmark::State& state) { CcSteadyFlow(state, kCopa); }
BENCHMARK(BM_LedbatPerPacket);
BENCHMARK(BM_CopaPerPacket);

// The two figures BBR reads from the path's map, set by the benchmark so
// that the map's own bookkeeping stays out of the figure.
class CcBenchUnackedMap : public UnackedPacketMap {
 public:
  uint32_t bytes_in_flight() const override { return in_flight; }
  PacketNumber least_unacked() const override { return least; }
  uint32_t in_flight = 0;
  PacketNumber least;
};

// A model-based sender in steady state: 100 packets in flight, one sent
// and the packet 100 earlier acked (with a receive timestamp) at each step,
// 100 µs apart, a loss every 2000 packets. Reports allocations per packet
// after warm-up. BBR runs with path statistics; BBRv2 and PCC read none.
void CcModelFlow(benchmark::State& state, int type) {
  RttStats rtt;
  rtt.UpdateRtt(40000, 0, 1);
  PathStats stats;
  CcBenchUnackedMap map;
  SeededRandomSource random(7);
  uint32_t window = 100;
  std::unique_ptr<SendAlgorithm> sender =
      CreateSendAlgorithm(0, &rtt, &map, type, &random, &stats, &window, nullptr);
  constexpr uint32_t kInFlightPackets = 100;
  map.in_flight = kInFlightPackets * 1460;
  int64_t now = 1000000;
  uint32_t n = 1;
  auto step = [&] {
    now += 100;
    map.least = PacketNumber::FromWire(n - kInFlightPackets);
    int64_t wait = sender->TimeUntilSend(now, map.in_flight - 1460, true);
    sender->OnPacketSent(now, map.in_flight - 1460, PacketNumber::FromWire(n), 1460, true);
    const AckedPacket acked[] = {{PacketNumber::FromWire(n - kInFlightPackets), 1460, now - 5000, 0}};
    if (n % 2000 == 0) {
      const LostPacket lost[] = {{PacketNumber::FromWire(n - kInFlightPackets + 1), 1460}};
      sender->OnCongestionEvent(true, map.in_flight, now, acked, lost);
    } else {
      sender->OnCongestionEvent(true, map.in_flight, now, acked, {});
    }
    wait += sender->PacingRate().ToBitsPerSecond();
    benchmark::DoNotOptimize(wait);
    ++n;
  };
  for (; n <= kInFlightPackets; ++n) sender->OnPacketSent(now, (n - 1) * 1460, PacketNumber::FromWire(n), 1460, true);
  for (int i = 0; i < 20000; ++i) step();
  // Counted over a fixed run outside the timed loop, where the benchmark
  // library allocates for itself.
  constexpr int kCountedPackets = 200000;
  const uint64_t allocations = benchAllocations();
  for (int i = 0; i < kCountedPackets; ++i) step();
  const uint64_t counted = benchAllocations() - allocations;
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(counted) / kCountedPackets;
  state.counters["bandwidth"] = static_cast<double>(sender->BandwidthEstimate().ToBitsPerSecond());
  state.counters["window"] = sender->GetCongestionWindow();
}
void BM_BbrPerPacket(benchmark::State& state) { CcModelFlow(state, kBBRv1); }
void BM_Bbr2PerPacket(benchmark::State& state) { CcModelFlow(state, kBBRv2); }
void BM_PccPerPacket(benchmark::State& state) { CcModelFlow(state, kPCC); }
BENCHMARK(BM_BbrPerPacket);
BENCHMARK(BM_Bbr2PerPacket);
BENCHMARK(BM_PccPerPacket);

class CcBenchClock : public TransportClock {
 public:
  int64_t Now() const override { return 0; }
  int64_t GetGranularity() const override { return 1000; }
};

// 1000 packets in flight, none lost: the walk visits every one.
void CcLossWalk(benchmark::State& state, int type, int64_t delay_override) {
  CcBenchClock clock;
  RttStats rtt;
  rtt.UpdateRtt(40000, 0, 1);
  UnackedPacketMap map(1500);
  std::vector<uint8_t> payload(1200, 0x11);
  BufferSlice slice(BufferBlock::CreateFrom(payload.data(), 1200));
  for (uint32_t n = 1; n <= 1000; ++n) {
    DataPacket* p = map.NewPacket();
    StreamFrame f;
    f.stream_id = 1;
    f.payload = BufferChain(slice);
    p->AddStreamFrame(std::move(f));
    p->SetPacketNumber(PacketNumber::FromWire(n));
    map.OnPacketSent(*p, 1000000 + n, 0);
  }
  auto algo = CreateLossDetectionAlgorithm(type, clock, nullptr, nullptr);
  std::vector<PacketNumber> lost;
  lost.reserve(1000);
  for (auto _ : state) {
    lost.clear();
    algo->FindLosses(map, 1010000, rtt, PacketNumber::FromWire(1000), &delay_override, &lost);
    benchmark::DoNotOptimize(lost.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["lost"] = static_cast<double>(lost.size());
}

void BM_LossWalkTime1000(benchmark::State& state) { CcLossWalk(state, 1, -1); }
void BM_LossWalkSequenceAllLost1000(benchmark::State& state) { CcLossWalk(state, 0, 0); }
BENCHMARK(BM_LossWalkTime1000);
BENCHMARK(BM_LossWalkSequenceAllLost1000);


// The bandwidth sampler per packet in steady state: the snapshot of one
// sent packet, SampleAck of the packet a window earlier (with a receive
// timestamp), the windowed bandwidth filter and the snapshot queue trimmed
// behind the acks. The queue grows in place: no allocation per packet.
void BM_SamplerPerPacket(benchmark::State& state) {
  BandwidthSampler sampler(nullptr, 10);
  WindowedMaxFilter<int64_t> max_bandwidth(10, 0);
  constexpr uint32_t kInFlightPackets = 100;
  int64_t now = 1000000;
  uint32_t n = 1;
  for (; n <= kInFlightPackets; ++n) sampler.OnPacketSent(now, PacketNumber::FromWire(n), 1460, (n - 1) * 1460, true);
  int64_t round = 0;
  for (auto _ : state) {
    now += 100;
    sampler.OnPacketSent(now, PacketNumber::FromWire(n), 1460, kInFlightPackets * 1460, true);
    const PacketNumber acked = PacketNumber::FromWire(n - kInFlightPackets);
    const BandwidthSample s = sampler.SampleAck(now, now / 1000 * 1000 - 20000, acked, nullptr);
    if (n % kInFlightPackets == 0) ++round;
    max_bandwidth.Update(s.bandwidth.ToBitsPerSecond(), round);
    sampler.UpdateAckAggregation(Bandwidth::FromBitsPerSecond(max_bandwidth.GetBest()), round);
    sampler.DropPacketsBefore(acked.Next());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bandwidth"] = static_cast<double>(max_bandwidth.GetBest());
}
BENCHMARK(BM_SamplerPerPacket);

}  // namespace

BENCHMARK_MAIN();
