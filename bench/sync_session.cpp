// The sync session on its hot path: a SyncMessage of 1, 10 or 100 items
// packed by the sender's sync provider, framed by its idle tick, received by
// a second session and decoded for its handler; against the same messages
// encoded and decoded with the C++ protobuf library (when built with it).
// Also the cost of a tick with nothing due, and its allocations.
//
// Run: bench_sync_session --benchmark_repetitions=20 --benchmark_min_time=0.1
//        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <protobuf-c/protobuf-c.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "crdt_client/proxy_client/core_proxy_client.h"
#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "xpal/xpal.h"

#ifdef ZP_BENCH_CPP_PROTOBUF
#include "crsync.pb.h"
#endif

// Counts every C++ allocation, so that a benchmark can report how many its
// loop made.
namespace {
std::atomic<uint64_t> g_sync_bench_allocs{0};
}  // namespace

// The replacement pair below is malloc/free underneath on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_sync_bench_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The shared machine disturbs single runs; the least disturbed repetition is
// the figure to compare (run with --benchmark_repetitions).
double syncBenchMin(const std::vector<double>& v) {
  double m = v.empty() ? 0 : v[0];
  for (double x : v) m = x < m ? x : m;
  return m;
}

using zorva::crdt_client::CoreProxyClient;
using zorva::crdt_client::MessageHolder;
using zorva::crdt_client::SessionResult;

// The payload of one item: a collection's CRDT sync bytes.
constexpr size_t kDiffBytes = 64;

struct SyncBenchItems {
  explicit SyncBenchItems(int n) : diff(kDiffBytes, '\x5a') {
    names.reserve(n);
    items.resize(n);
    for (int i = 0; i < n; ++i) names.push_back("collection-" + std::to_string(i));
    for (int i = 0; i < n; ++i) {
      Crsync__Item& item = items[i];
      crsync__item__init(&item);
      item.collection = names[i].data();
      item.database = const_cast<char*>(database.c_str());
      item.index = static_cast<uint32_t>(i);
      item.diff.data = reinterpret_cast<uint8_t*>(diff.data());
      item.diff.len = diff.size();
      item.version = 1000 + i;
      pointers.push_back(&item);
    }
    crsync__sync_message__init(&message);
    message.n_items = pointers.size();
    message.items = pointers.data();
  }

  std::string database = "presence-db";
  std::string diff;
  std::vector<std::string> names;
  std::vector<Crsync__Item> items;
  std::vector<Crsync__Item*> pointers;
  Crsync__SyncMessage message;
};

// A sender made connected by an establish response, and a receiver.
struct SyncBenchPair {
  SyncBenchPair() : sender(15, ""), receiver(15, "") {
    sender.setHeartbeatInterval(0);
    sender.setConnectionTimeout(1000000);
    const SessionResult establish = sender.tick();
    const uint64_t seq = 0;
    (void)establish;
    const std::string response = CoreProxyClient::encodeFrame(true, 204, seq, 0, {});
    sender.receive(reinterpret_cast<const uint8_t*>(response.data()), response.size());
  }
  CoreProxyClient sender;
  CoreProxyClient receiver;
};

void BM_SessionSyncMessage(benchmark::State& state) {
  SyncBenchItems items(static_cast<int>(state.range(0)));
  SyncBenchPair pair;
  if (!pair.sender.connected()) {
    state.SkipWithError("sender not connected");
    return;
  }
  pair.sender.syncMessageProvider = [&](std::string& body) {
    body.resize(crsync__sync_message__get_packed_size(&items.message));
    crsync__sync_message__pack(&items.message, reinterpret_cast<uint8_t*>(body.data()));
  };
  size_t decoded_items = 0;
  pair.receiver.syncMessageHandler = [&](MessageHolder& m) {
    const auto* s = m.as<Crsync__SyncMessage>(crsync__sync_message__descriptor);
    decoded_items += s->n_items;
    benchmark::DoNotOptimize(s->items[s->n_items - 1]->diff.data);
    return SessionResult{0, {}};
  };
  size_t bytes = 0;
  for (auto _ : state) {
    SessionResult out = pair.sender.tick();
    SessionResult in = pair.receiver.receive(reinterpret_cast<const uint8_t*>(out.bytes.data()),
                                             out.bytes.size());
    bytes = out.bytes.size();
    benchmark::DoNotOptimize(in.code);
  }
  if (decoded_items != state.iterations() * items.pointers.size()) state.SkipWithError("lost items");
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionSyncMessage)->Arg(1)->Arg(10)->Arg(100)->ComputeStatistics("min", syncBenchMin);

#ifdef ZP_BENCH_CPP_PROTOBUF
void BM_CppProtobufSyncMessage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  crsync::SyncMessage message;
  const std::string diff(kDiffBytes, '\x5a');
  for (int i = 0; i < n; ++i) {
    crsync::Item* item = message.add_items();
    item->set_collection("collection-" + std::to_string(i));
    item->set_database("presence-db");
    item->set_index(static_cast<uint32_t>(i));
    item->set_diff(diff);
    item->set_version(1000 + i);
  }
  std::string wire;
  size_t decoded_items = 0;
  for (auto _ : state) {
    wire.clear();
    message.SerializeToString(&wire);
    crsync::SyncMessage parsed;
    parsed.ParseFromString(wire);
    decoded_items += static_cast<size_t>(parsed.items_size());
    benchmark::DoNotOptimize(parsed.items(n - 1).diff().data());
  }
  if (decoded_items != state.iterations() * static_cast<size_t>(n)) state.SkipWithError("lost items");
  state.counters["frame_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_CppProtobufSyncMessage)->Arg(1)->Arg(10)->Arg(100)->ComputeStatistics("min", syncBenchMin);

// The library at its fastest: one message parsed into again and again, its
// strings kept. Shown for scale; a session hands each message to its handler
// as a fresh object, as the anchor above does.
void BM_CppProtobufSyncMessageReused(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  crsync::SyncMessage message;
  const std::string diff(kDiffBytes, '\x5a');
  for (int i = 0; i < n; ++i) {
    crsync::Item* item = message.add_items();
    item->set_collection("collection-" + std::to_string(i));
    item->set_database("presence-db");
    item->set_index(static_cast<uint32_t>(i));
    item->set_diff(diff);
    item->set_version(1000 + i);
  }
  std::string wire;
  crsync::SyncMessage parsed;
  for (auto _ : state) {
    wire.clear();
    message.SerializeToString(&wire);
    parsed.ParseFromString(wire);
    benchmark::DoNotOptimize(parsed.items(n - 1).diff().data());
  }
}
BENCHMARK(BM_CppProtobufSyncMessageReused)->Arg(1)->Arg(10)->Arg(100)->ComputeStatistics("min", syncBenchMin);
#endif

void BM_SessionIdleTick(benchmark::State& state) {
  SyncBenchPair pair;
  if (!pair.sender.connected()) {
    state.SkipWithError("sender not connected");
    return;
  }
  const uint64_t before = g_sync_bench_allocs.load();
  for (auto _ : state) {
    SessionResult r = pair.sender.tick();
    benchmark::DoNotOptimize(r.code);
  }
  state.counters["allocs_per_tick"] = benchmark::Counter(
      static_cast<double>(g_sync_bench_allocs.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SessionIdleTick)->ComputeStatistics("min", syncBenchMin);

// One read of the monotonic clock: a sent and received frame costs two (the
// tick's and the receive time's).
void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(xpal_tick_ns());
}
BENCHMARK(BM_ClockRead)->ComputeStatistics("min", syncBenchMin);

}  // namespace

BENCHMARK_MAIN();
