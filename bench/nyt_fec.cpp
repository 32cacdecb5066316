// Block FEC: the block-coding writer (writer type 2, Reed-Solomon) turning
// 1200-byte frames into data and repair shards for a fake session, every
// shard acknowledged; and the decoder rebuilding the first m data shards of
// a block. Anchor: ISA-L's ec_encode_data on the same padded shards with the
// same parity matrix, and its decode (matrix inversion plus ec_encode_data).
//
// Rates are source bytes per second. Counters: allocs_per_block.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "isal_rebuild.h"
#include "nyt/fec/reed_solomon.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/block_coding_writer.h"
#include "nyt/stream/stream_base.h"
#include "nyt_bench_stream_owner.h"

namespace zorva::nyt {
namespace {

constexpr uint32_t kFecFrame = 1200;

using FecBenchClock = bench::BenchClock;
using FecBenchSession = bench::BenchStreamOwner;

void BM_BlockWriterType2(benchmark::State& state) {
  const auto k = static_cast<uint16_t>(state.range(0));
  const auto m = static_cast<uint16_t>(state.range(1));
  FecBenchClock clock;
  FecBenchSession session;
  session.wire.reserve(4 * (k + m));
  auto* out = new PlainStream(1, &session, 5, {}, &clock, 2, uint64_t{2} << 32, 0xFF);
  std::vector<uint8_t> bytes(kFecFrame);
  std::mt19937 rng(k);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  BufferSlice data(BufferBlock::CreateFrom(bytes.data(), kFecFrame));
  // The opening handshake acknowledged first.
  StreamBase::WriteSlice(*out, data, 0, 0, 0);
  out->OnOpenAcked(session.wire, clock.now);
  out->writer()->OnFramesAcked(session.wire, clock.now);
  session.wire.clear();
  FecParameters p;
  p.has_fec = true;
  p.num_unique = k;
  p.num_redundancy = m;
  if (!out->writer()->SetFecParameters(p)) state.SkipWithError("parameters");
  uint64_t blocks = 0, allocations = 0, repairs = 0;
  for (auto _ : state) {
    const uint64_t before = benchAllocations();
    for (uint16_t i = 0; i < k; ++i) StreamBase::WriteSlice(*out, data, 0, 0, i);
    if (session.ready) {
      session.ready = false;
      out->writer()->OnCanWrite();
    }
    for (const StreamFrame& f : session.wire) repairs += !f.sequence.has_value();
    out->writer()->OnFramesAcked(session.wire, clock.now);
    session.wire.clear();
    clock.now += 1000;
    allocations += benchAllocations() - before;
    ++blocks;
  }
  if (repairs != blocks * m) state.SkipWithError("repair shards missing");
  state.SetBytesProcessed(static_cast<int64_t>(blocks * k * kFecFrame));
  state.counters["allocs_per_block"] = static_cast<double>(allocations) / static_cast<double>(blocks);
  out->Release();
}
// m = 0: the same frames without FEC, the cost of the stream path alone.
BENCHMARK(BM_BlockWriterType2)->ArgsProduct({{10, 20}, {0, 2, 3, 4}});

// k data shards of one padded length (the writer's data shard: 1200 bytes,
// its 2-byte sequence header and the 2-byte length), m parity shards.
struct FecBenchShards {
  static constexpr uint32_t kPadded = kFecFrame + 2 + 2;
  int k;
  int m;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<uint8_t*> pointers;
  FecBenchShards(int data, int parity) : k(data), m(parity), shards(data + parity, std::vector<uint8_t>(kPadded)) {
    std::mt19937 rng(data * 31 + parity);
    for (int i = 0; i < k; ++i) {
      for (uint32_t j = 0; j < kPadded - 2; ++j) shards[i][j] = static_cast<uint8_t>(rng());
      shards[i][kPadded - 2] = static_cast<uint8_t>(kPadded - 2);
      shards[i][kPadded - 1] = static_cast<uint8_t>((kPadded - 2) >> 8);
    }
    for (auto& s : shards) pointers.push_back(s.data());
  }
};

void BM_IsalEncodeSameShards(benchmark::State& state) {
  FecBenchShards rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> tables(32 * rig.k * rig.m);
  ec_init_tables(rig.k, rig.m, const_cast<uint8_t*>(ReedSolomon::ParityMatrix(rig.k, rig.m)), tables.data());
  for (auto _ : state) {
    ec_encode_data(FecBenchShards::kPadded, rig.k, rig.m, tables.data(), rig.pointers.data(),
                   rig.pointers.data() + rig.k);
    benchmark::DoNotOptimize(rig.pointers[rig.k]);
  }
  // The writer's coder makes the same parity bytes from the same shards.
  std::vector<FrameChunk> chunks(rig.k);
  for (int i = 0; i < rig.k; ++i) {
    chunks[i].chain = BufferChain(BufferSlice(BufferBlock::CreateFrom(rig.pointers[i], FecBenchShards::kPadded - 2)));
  }
  ReedSolomonBlockCoder coder;
  const std::vector<BufferChain> parity = coder.Encode(chunks, static_cast<uint16_t>(rig.m));
  for (int i = 0; i < rig.m; ++i) {
    if (parity.size() != static_cast<size_t>(rig.m) || parity[i].Flatten() != rig.shards[rig.k + i]) {
      state.SkipWithError("parity differs from ISA-L's");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rig.k * kFecFrame));
}
BENCHMARK(BM_IsalEncodeSameShards)->ArgsProduct({{10, 20}, {2, 3, 4}});

// The decoder given a block whose first m data shards were lost.
void BM_BlockDecoderRebuild(benchmark::State& state) {
  const auto k = static_cast<uint16_t>(state.range(0));
  const auto m = static_cast<uint16_t>(state.range(1));
  ReedSolomonBlockCoder coder;
  FecBlockEncoder encoder(&coder);
  encoder.SetParameters(k, m);
  FecEncoderOutput block;
  std::vector<uint8_t> bytes(kFecFrame + 2);
  std::mt19937 rng(k);
  for (uint16_t i = 0; i < k; ++i) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    encoder.AddFrame(BufferChain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), kFecFrame + 2))), 0, 1000, &block);
  }
  if (block.shards.size() != static_cast<size_t>(k + m)) state.SkipWithError("block");
  uint64_t blocks = 0, allocations = 0;
  for (auto _ : state) {
    const uint64_t before = benchAllocations();
    FecBlockDecoder decoder(&coder);
    size_t rebuilt = 0;
    for (size_t i = m; i < block.shards.size(); ++i) rebuilt += decoder.DecodeFrames(block.shards[i]).size();
    if (rebuilt != k) state.SkipWithError("rebuild");
    allocations += benchAllocations() - before;
    ++blocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(blocks * k * kFecFrame));
  state.counters["allocs_per_block"] = static_cast<double>(allocations) / static_cast<double>(blocks);
}
BENCHMARK(BM_BlockDecoderRebuild)->ArgsProduct({{10, 20}, {2, 3, 4}});

void BM_IsalDecodeSameShards(benchmark::State& state) {
  FecBenchShards rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int k = rig.k, m = rig.m;
  ReedSolomon::EncodeShards(rig.pointers.data(), FecBenchShards::kPadded, k, m);
  const std::vector<uint8_t> original = rig.shards[0];
  bench::IsalRebuild isal(k, m, ReedSolomon::ParityMatrix(k, m));
  for (auto _ : state) {
    isal.rebuildFirstData(rig.pointers.data(), FecBenchShards::kPadded);
    benchmark::DoNotOptimize(rig.pointers[0]);
  }
  if (rig.shards[0] != original) state.SkipWithError("ISA-L decode differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * kFecFrame));
}
BENCHMARK(BM_IsalDecodeSameShards)->ArgsProduct({{10, 20}, {2, 3, 4}});

}  // namespace
}  // namespace zorva::nyt

BENCHMARK_MAIN();
