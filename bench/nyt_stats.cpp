// The universal transport's statistics update of one path: every 500 ms the
// link figures over 2000 unacked slots (five value distributions), the
// interval rates and the snapshot copy. Beside it, the value distribution's
// Add and Summary on 1000 samples against Boost.Accumulators'
// extended_p_square at 0.8, 0.9 and 0.95 with min, max and mean ("Boost"
// rows) on the same samples.
//
// Setup: scripts/setup-bench (Boost headers).
// Run: bench_nyt_stats --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/extended_p_square.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/mean.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <cstdint>
#include <random>
#include <vector>

#include "nyt/base/value_distribution.h"
#include "nyt/network/link_stats.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/path_watchdogs.h"
#include "nyt/network/unacked_packet_map.h"

namespace {

using zorva::nyt::ValueDistribution;

// RTT-like samples in ms: 30 to 70 with a tail up to 400.
std::vector<int32_t> BenchSamples(size_t n) {
  std::mt19937 gen(42);
  std::uniform_int_distribution<int32_t> body(30, 70);
  std::uniform_int_distribution<int32_t> tail(70, 400);
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 20 == 0 ? tail(gen) : body(gen);
  return v;
}

void BM_DistributionAddSummary(benchmark::State& state) {
  const std::vector<int32_t> samples = BenchSamples(1000);
  const uint32_t expected = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    ValueDistribution d(0, 100, 5, expected);
    for (int32_t v : samples) d.Add(v);
    ValueDistribution::Summary s = d.GetSummary();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
// 0: the first 300 samples kept raw, then bucketed; 1000: buckets at once,
// as the path lays them out from its last snapshot.
BENCHMARK(BM_DistributionAddSummary)->Arg(0)->Arg(1000);

void BM_BoostExtendedPSquare(benchmark::State& state) {
  namespace acc = boost::accumulators;
  const std::vector<int32_t> samples = BenchSamples(1000);
  const std::vector<double> probs = {0.8, 0.9, 0.95};
  for (auto _ : state) {
    acc::accumulator_set<double, acc::stats<acc::tag::extended_p_square, acc::tag::min, acc::tag::max, acc::tag::mean>>
        a(acc::extended_p_square_probabilities = probs);
    for (int32_t v : samples) a(static_cast<double>(v));
    double out[6] = {acc::extended_p_square(a)[0], acc::extended_p_square(a)[1], acc::extended_p_square(a)[2],
                     acc::min(a), acc::max(a), acc::mean(a)};
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_BoostExtendedPSquare);

// A path's map after 500 ms of 4000 packets/s: 2000 slots, 3 % lost in
// bursts, every tenth acknowledged as the largest of its ack (an RTT
// sample) and every slot with a peer receive time.
struct BenchPath {
  BenchPath() {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int32_t> jitter(0, 20000);
    const int64_t start = 10000000;
    for (uint32_t n = 1; n <= 2000; ++n) {
      zorva::nyt::DataPacket* p = map.NewPacket();
      zorva::nyt::StreamFrame f;
      f.stream_id = 3;
      p->AddStreamFrame(f);
      p->SetPacketNumber(zorva::nyt::PacketNumber::FromWire(n));
      map.OnPacketSent(*p, start + n * 250, n);
    }
    for (uint32_t n = 1; n <= 2000; ++n) {
      const int64_t send = start + n * 250;
      const int64_t forward = 10000 + jitter(gen);
      if (n % 33 == 0 || n % 33 == 1) {
        map.MarkLost(zorva::nyt::PacketNumber::FromWire(n), send + 60000);
      } else {
        map.MarkAcked(zorva::nyt::PacketNumber::FromWire(n), send + forward + 15000, n % 10 == 0 ? 5000 : -1,
                      send + forward);
      }
    }
    now = start + 2000 * 250 + 100000;
    live.bytes_sent = 2400000;
    live.packets_sent = 2000;
    live.stream_sent[3].bytes = 2000000;
    live.stream_sent[0xFFFF].bytes = 20000;
    // A snapshot that already holds a full update, as in steady state.
    zorva::nyt::ComputeLinkStats(map, now, 1100000, live, previous, 600000, 0xFFFFFFFFu, link_state);
    previous = live;
  }
  zorva::nyt::UnackedPacketMap map{1200};
  zorva::nyt::PathStats live;
  zorva::nyt::PathStats previous;
  zorva::nyt::LinkStatsState link_state;
  int64_t now = 0;
};

void BM_StatisticsUpdate2000Slots(benchmark::State& state) {
  BenchPath path;
  for (auto _ : state) {
    zorva::nyt::ComputeLinkStats(path.map, path.now, 1100000, path.live, path.previous, 600000, 0xFFFFFFFFu,
                                 path.link_state);
    path.live.bytes_sent += 1200;
    path.live.stream_sent[3].bytes += 1000;
    zorva::nyt::UpdateRates(path.live, path.previous, 500000);
    path.previous = path.live;
    benchmark::DoNotOptimize(path.previous);
  }
  state.counters["rtt_count"] = static_cast<double>(path.live.rtt_delays.count.value_or(0));
  state.counters["forward_count"] = static_cast<double>(path.live.forward_delays.count.value_or(0));
}
BENCHMARK(BM_StatisticsUpdate2000Slots)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
