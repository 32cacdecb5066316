// The replay dump's recording cost on the audio path. A 200-byte packet
// record into the pre-dump arrays beside a plain memcpy of the same bytes
// into a ring of the same size (the goal: at most 1.5x, no allocation), and a
// direct-mode record beside one fwrite of the same bytes to a buffered stream
// (the goal: at most 1.2x). "allocs" counts heap allocations per record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/api/neteq/neteq_dump_writer.h"

namespace {

constexpr size_t kBenchPayloadBytes = 200;
constexpr size_t kBenchRecordBytes = 21 + kBenchPayloadBytes;

std::string benchDumpPath(const char* name) {
  return "/tmp/bench_neteq_dump_" + std::string(name) + "_" + std::to_string(::getpid());
}

// Records 200-byte packets into `writer` for the benchmark's iterations and
// reports the allocations per record.
void benchRecordPackets(benchmark::State& state, webrtc::NetEqDumpWriter& writer) {
  const std::vector<uint8_t> payload(kBenchPayloadBytes, 0x5A);
  uint64_t time_ms = 0;
  uint16_t seq = 0;
  const uint64_t allocs_before = benchAllocations();
  for (auto _ : state) {
    writer.RecordPacket(time_ms, 96, seq, static_cast<uint32_t>(time_ms * 16), payload);
    time_ms += 20;
    ++seq;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - allocs_before),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBenchRecordBytes));
}

void BM_PreDumpRecordPacket(benchmark::State& state) {
  webrtc::NetEqDumpWriter writer(benchDumpPath("predump"), 1, 1);
  writer.WriteConfig("{}");
  benchRecordPackets(state, writer);
}
BENCHMARK(BM_PreDumpRecordPacket);

void BM_MemcpyRecord(benchmark::State& state) {
  std::vector<uint8_t> record(kBenchRecordBytes, 0x5A);
  std::vector<uint8_t> ring(webrtc::NetEqDumpWriter::kPredumpBytesPerSecond);
  size_t fill = 0;
  for (auto _ : state) {
    if (ring.size() - fill < record.size()) fill = 0;
    std::memcpy(ring.data() + fill, record.data(), record.size());
    fill += record.size();
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBenchRecordBytes));
}
BENCHMARK(BM_MemcpyRecord);

void BM_DirectDumpRecord(benchmark::State& state) {
  // The null device keeps the stream's buffering and write calls without
  // filling the disk.
  webrtc::NetEqDumpWriter writer("/dev/null", 1, -1);
  benchRecordPackets(state, writer);
}
BENCHMARK(BM_DirectDumpRecord);

void BM_Fwrite(benchmark::State& state) {
  const std::vector<uint8_t> record(kBenchRecordBytes, 0x5A);
  std::FILE* file = std::fopen("/dev/null", "wb");
  if (!file) {
    state.SkipWithError("cannot open the stream");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::fwrite(record.data(), 1, record.size(), file));
  }
  std::fclose(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBenchRecordBytes));
}
BENCHMARK(BM_Fwrite);

}  // namespace

BENCHMARK_MAIN();
