// The universal transport's packet-number set on its receive path: Add of
// 100k numbers in order, reordered (every 10th three places late) and gapped
// (1% holes), with the acknowledged prefix dropped by RemoveUpTo as it
// goes; beside Boost.ICL interval_set<uint32_t> doing the same ("Icl" rows).
// Also VarInt62 write+read of a mixed table of values.
//
// Setup: scripts/setup-bench (Boost headers).
// Run: bench_nyt_codec --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/icl/interval_set.hpp>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/base/packet_number_queue.h"

// Counts heap allocations, to show that Add allocates nothing once the ring
// has grown.
#include "alloc_counter.h"

namespace {

using zorva::nyt::PacketNumber;
using zorva::nyt::PacketNumberQueue;

constexpr uint32_t kNumbers = 100000;
constexpr uint32_t kFirst = 1000;
// Every kAckEvery arrivals the receiver drops what lies kKeep numbers below
// the newest arrival.
constexpr uint32_t kAckEvery = 64;
constexpr uint32_t kKeep = 256;

enum class Pattern { kInOrder, kReordered, kGapped };

std::vector<uint32_t> benchArrivals(Pattern pattern) {
  std::vector<uint32_t> out;
  out.reserve(kNumbers);
  for (uint32_t i = 0; i < kNumbers; ++i) {
    if (pattern == Pattern::kGapped && i % 100 == 50) continue;
    out.push_back(kFirst + i);
  }
  if (pattern == Pattern::kReordered) {
    // Every 10th packet arrives three places late.
    for (size_t i = 0; i + 3 < out.size(); i += 10) {
      const uint32_t late = out[i];
      out[i] = out[i + 1];
      out[i + 1] = out[i + 2];
      out[i + 2] = out[i + 3];
      out[i + 3] = late;
    }
  }
  return out;
}

void benchQueue(benchmark::State& state, Pattern pattern) {
  const std::vector<uint32_t> arrivals = benchArrivals(pattern);
  PacketNumberQueue queue;
  uint64_t allocations = 0;
  for (auto _ : state) {
    queue.Clear();
    const uint64_t before = benchAllocations();
    uint32_t newest = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      queue.Add(PacketNumber::FromWire(arrivals[i]));
      if (arrivals[i] > newest) newest = arrivals[i];
      if (i % kAckEvery == kAckEvery - 1 && newest > kFirst + kKeep) {
        queue.RemoveUpTo(PacketNumber::FromWire(newest - kKeep));
      }
    }
    allocations += benchAllocations() - before;
    benchmark::DoNotOptimize(queue.NumIntervals());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * arrivals.size()));
  state.counters["allocs_per_add"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * arrivals.size());
}

void benchIcl(benchmark::State& state, Pattern pattern) {
  const std::vector<uint32_t> arrivals = benchArrivals(pattern);
  using Set = boost::icl::interval_set<uint32_t>;
  using Interval = boost::icl::discrete_interval<uint32_t>;
  uint64_t allocations = 0;
  for (auto _ : state) {
    Set set;
    const uint64_t before = benchAllocations();
    uint32_t newest = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      set.add(arrivals[i]);
      if (arrivals[i] > newest) newest = arrivals[i];
      if (i % kAckEvery == kAckEvery - 1 && newest > kFirst + kKeep) {
        set.erase(Interval::right_open(0, newest - kKeep));
      }
    }
    allocations += benchAllocations() - before;
    benchmark::DoNotOptimize(boost::icl::interval_count(set));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * arrivals.size()));
  state.counters["allocs_per_add"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * arrivals.size());
}

void BM_PacketNumberQueueAdd_InOrder(benchmark::State& s) { benchQueue(s, Pattern::kInOrder); }
void BM_PacketNumberQueueAdd_Reordered(benchmark::State& s) { benchQueue(s, Pattern::kReordered); }
void BM_PacketNumberQueueAdd_Gapped(benchmark::State& s) { benchQueue(s, Pattern::kGapped); }
void BM_IclIntervalSetAdd_InOrder(benchmark::State& s) { benchIcl(s, Pattern::kInOrder); }
void BM_IclIntervalSetAdd_Reordered(benchmark::State& s) { benchIcl(s, Pattern::kReordered); }
void BM_IclIntervalSetAdd_Gapped(benchmark::State& s) { benchIcl(s, Pattern::kGapped); }
BENCHMARK(BM_PacketNumberQueueAdd_InOrder);
BENCHMARK(BM_IclIntervalSetAdd_InOrder);
BENCHMARK(BM_PacketNumberQueueAdd_Reordered);
BENCHMARK(BM_IclIntervalSetAdd_Reordered);
BENCHMARK(BM_PacketNumberQueueAdd_Gapped);
BENCHMARK(BM_IclIntervalSetAdd_Gapped);

// Values of every VarInt62 length, in the proportions a frame stream shows
// (mostly short).
std::vector<uint64_t> benchVarIntTable() {
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 1024; ++i) {
    switch (i % 8) {
      case 0: case 1: case 2: case 3: values.push_back(i % 64); break;
      case 4: case 5: values.push_back(64 + i * 13); break;
      case 6: values.push_back(16384 + i * 100003); break;
      default: values.push_back((uint64_t{1} << 30) + i * 0x9E3779B97F4Aull); break;
    }
  }
  return values;
}

void BM_VarInt62WriteRead(benchmark::State& state) {
  const std::vector<uint64_t> values = benchVarIntTable();
  std::vector<uint8_t> buffer(values.size() * 8);
  uint64_t sum = 0;
  for (auto _ : state) {
    zorva::nyt::DataWriter writer(buffer.data(), buffer.size());
    for (uint64_t v : values) writer.WriteVarInt62(v);
    zorva::nyt::DataReader reader(buffer.data(), writer.length());
    uint64_t v = 0;
    while (reader.ReadVarInt62(&v)) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VarInt62WriteRead);

}  // namespace

BENCHMARK_MAIN();
