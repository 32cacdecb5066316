// The hold-back queues of synced stream messages: 10 streams of one sender,
// 1000 messages each, one every 5 ms on the sender's clock and arriving at
// that pace, 5 % of them swapped with their successor on the way; a 20 ms
// tick delivers what is due behind a 100 ms delay until every queue is
// empty. Beside it the same work on a boost d_ary_heap per stream, ordered
// by sent time (the oldest on top), with the same time origin and due rule.
#include <benchmark/benchmark.h>

#include <boost/heap/d_ary_heap.hpp>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rtc/local_user/stream_sync_queues.h"

namespace {

constexpr int kStreams = 10;
constexpr int kPerStream = 1000;
constexpr int64_t kSpacingMs = 5;
constexpr int64_t kTickMs = 20;
constexpr int64_t kDelayMs = 100;
constexpr uint16_t kSyncFlag = 0x800;

struct Arrival {
  uint16_t stream = 0;
  int64_t sentMs = 0;
  int64_t arrivalMs = 0;
};

// Every stream's messages in arrival order, the swapped ones included.
const std::vector<Arrival>& arrivals() {
  static const std::vector<Arrival> all = [] {
    std::mt19937 rng(12);
    std::vector<Arrival> out;
    out.reserve(kStreams * kPerStream);
    for (int i = 0; i < kPerStream; ++i) {
      for (int s = 0; s < kStreams; ++s) {
        out.push_back(Arrival{static_cast<uint16_t>(kSyncFlag | s), i * kSpacingMs, i * kSpacingMs});
      }
    }
    // Swapping a message with the next one of its stream (kStreams places
    // on) leaves arrival times in place and the sent times out of order.
    for (size_t k = 0; k + kStreams < out.size(); ++k) {
      if (rng() % 100 < 5) std::swap(out[k].sentMs, out[k + kStreams].sentMs);
    }
    return out;
  }();
  return all;
}

const std::string kUser = "1001";
const std::string kPayload(64, 'p');

void BM_StreamSyncQueue(benchmark::State& state) {
  uint64_t delivered = 0;
  for (auto _ : state) {
    zorva::rtc::StreamSyncQueues queues;
    auto refresh = [](const zorva::rtc::StreamSyncQueues::Key&, zorva::rtc::StreamSyncQueues::Queue& q) {
      q.delayMs = kDelayMs;
      q.lastRefreshMs = 1;
    };
    auto deliver = [&](const zorva::rtc::StreamSyncQueues::Key&, const zorva::rtc::StreamSyncQueues::Queue&,
                       const zorva::rtc::StreamSyncQueues::Message& m) {
      benchmark::DoNotOptimize(m.data.data());
      ++delivered;
    };
    int64_t nextTick = kTickMs;
    for (const Arrival& a : arrivals()) {
      while (a.arrivalMs >= nextTick) {
        queues.tick(nextTick, INT64_MAX, refresh, deliver);
        nextTick += kTickMs;
      }
      queues.insert(kUser, a.stream, kPayload.data(), kPayload.size(), a.sentMs, a.arrivalMs);
    }
    while (queues.heldCount() > 0) {
      queues.tick(nextTick, INT64_MAX, refresh, deliver);
      nextTick += kTickMs;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kStreams * kPerStream);
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamSyncQueue)->Unit(benchmark::kMicrosecond);

struct HeapMessage {
  int64_t sentMs = 0;
  int64_t arrivalMs = 0;
  uint64_t order = 0;  // arrival count: of equal sent times the later goes first
  std::string data;
};
struct OlderOnTop {
  bool operator()(const HeapMessage& a, const HeapMessage& b) const {
    if (a.sentMs != b.sentMs) return a.sentMs > b.sentMs;
    return a.order < b.order;
  }
};
using Heap = boost::heap::d_ary_heap<HeapMessage, boost::heap::arity<4>, boost::heap::compare<OlderOnTop>>;
struct HeapQueue {
  bool hasOrigin = false;
  int64_t baseSentMs = 0;
  int64_t baseLocalMs = 0;
  Heap heap;
};

void BM_BoostHeapQueue(benchmark::State& state) {
  uint64_t delivered = 0;
  for (auto _ : state) {
    std::map<std::pair<std::string, uint16_t>, HeapQueue> queues;
    uint64_t order = 0;
    size_t held = 0;
    auto tick = [&](int64_t now) {
      for (auto& [key, q] : queues) {
        while (!q.heap.empty()) {
          const HeapMessage& oldest = q.heap.top();
          if (!q.hasOrigin) {
            q.hasOrigin = true;
            q.baseLocalMs = oldest.arrivalMs;
            q.baseSentMs = oldest.sentMs;
          }
          const int64_t offset = oldest.sentMs - q.baseSentMs;
          int64_t elapsed = now - q.baseLocalMs;
          if (offset > elapsed) {
            q.baseLocalMs = now - offset;
            elapsed = offset;
          }
          if (offset >= 0 && elapsed <= kDelayMs + offset) break;
          benchmark::DoNotOptimize(oldest.data.data());
          q.heap.pop();
          --held;
          ++delivered;
        }
      }
    };
    int64_t nextTick = kTickMs;
    for (const Arrival& a : arrivals()) {
      while (a.arrivalMs >= nextTick) {
        tick(nextTick);
        nextTick += kTickMs;
      }
      HeapQueue& q = queues[std::make_pair(kUser, a.stream)];
      q.heap.push(HeapMessage{a.sentMs, a.arrivalMs, order++, std::string(kPayload.data(), kPayload.size())});
      ++held;
    }
    while (held > 0) {
      tick(nextTick);
      nextTick += kTickMs;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kStreams * kPerStream);
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BoostHeapQueue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
