// Signalling framing on its hot path: pack one message, split it as a
// receiver does (header, rewind) and dispatch it through a UriHandlerTable to
// a handler, against a plain copy of the same payload bytes. Two ways through
// the table: the virtual message interface with one reused message per uri
// (BM_FramingRoundTrip), and the typed registration that packs through a
// direct call and decodes on the dispatching stack, with the message's
// header and fixed fields checked once each way (BM_FramingTyped).
//
// Run: bench_framing --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"

// Counts every allocation of the program, for the allocs_per_op counter.
#include "alloc_counter.h"

namespace {

using commons::packer;
using commons::packet;
using commons::unpacker;
using commons::UriHandlerTable;

// A message carrying one byte string, the shape of most bulk signalling.
struct BlobMessage : packet {
  static constexpr uint16_t kService = 410;
  static constexpr uint16_t kUri = 100;
  BlobMessage() : packet(kService, kUri) {}

  uint32_t seq = 0;
  // A view: the sender's bytes when packing, the received frame's during the
  // handler's call when dispatched (no copy on receive).
  std::span<const uint8_t> payload;

  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint32(seq);
    pk.pushBytes(payload);
  }
  void unmarshall(commons::unpacker& up) override {
    packet::unmarshall(up);
    seq = up.popUint32();
    payload = up.popBytesView();
  }

  // The checked-once path the typed round trip takes: the same bytes.
  using FixedPrefixClass = BlobMessage;
  static constexpr uint32_t kFixedBytes = 4;
  void marshallFixed(commons::wire::FixedWriter& w) const { w.u32(seq); }
  void unmarshallFixed(commons::wire::FixedReader& r) { seq = r.u32(); }
  void marshallRest(packer& pk) const { pk.pushBytes(payload); }
  void unmarshallRest(commons::unpacker& up) { payload = up.popBytesView(); }
};

std::vector<uint8_t> makePayload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// Packs `out` with `pack` into one reused packer (one per transport), reads
// the header and dispatches, once per iteration; `received` is what the
// handler counted.
template <typename Pack>
void framingLoop(benchmark::State& state, UriHandlerTable& table, BlobMessage& out, size_t n,
                 const uint64_t& received, Pack pack) {
  packer pk;
  const uint64_t allocs_before = benchAllocations();
  for (auto _ : state) {
    pk.reset();
    ++out.seq;
    pack(out, pk);
    unpacker up(pk.message(), pk.length());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri) || !table.dispatch(nullptr, up, service, uri, true)) {
      state.SkipWithError("framing failed");
      break;
    }
  }
  benchmark::DoNotOptimize(received);
  state.counters["allocs_per_op"] =
      static_cast<double>(benchAllocations() - allocs_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_FramingRoundTrip(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> bytes = makePayload(n);
  BlobMessage out;
  out.payload = bytes;

  UriHandlerTable table;
  uint64_t received = 0;
  table.registerMessage<BlobMessage>(BlobMessage::kUri, [&received](packet& m, void*, bool) {
    received += static_cast<BlobMessage&>(m).payload.size();
  });
  framingLoop(state, table, out, n, received, [](BlobMessage& m, packer& pk) { m.pack(pk); });
}

// The same round trip through the typed fast path: the sender packs through
// a direct call of the message's marshall, the table decodes each message on
// its stack and calls the handler directly.
void BM_FramingTyped(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> bytes = makePayload(n);
  BlobMessage out;
  out.payload = bytes;

  UriHandlerTable table;
  uint64_t received = 0;
  table.registerTyped<BlobMessage>(BlobMessage::kUri, [&received](BlobMessage& m, void*, bool) {
    received += m.payload.size();
  });
  framingLoop(state, table, out, n, received,
              [](BlobMessage& m, packer& pk) { commons::packTyped(m, pk); });
}

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> src = makePayload(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(BM_FramingRoundTrip)->Arg(100)->Arg(4096)->Arg(40960);
BENCHMARK(BM_FramingTyped)->Arg(100)->Arg(4096)->Arg(40960);
BENCHMARK(BM_Memcpy)->Arg(100)->Arg(4096)->Arg(40960);

BENCHMARK_MAIN();
