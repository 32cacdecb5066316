// The synchronised message buffer of data channels: one message in, polled
// out at its render time with the jitter estimator's update, for messages
// sent every 20 ms that arrive with up to 15 ms of jitter. Beside it,
// speexdsp's jitter buffer doing put, get and tick on the same timestamps.
// Counters: operator-new allocations per message (the message itself needs
// its payload block and its place in the buffer; nothing else may allocate).
// speexdsp copies each payload with malloc, which this counter does not see.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "nyt/base/buffer.h"
#include "rtc/facilities/message_buffer.h"
#include "rtc/facilities/message_delay_estimator.h"
#include "webrtc/system_wrappers/clock.h"

#ifdef ZP_HAVE_SPEEX_JITTER
#include <speex/speex_jitter.h>
#endif

namespace {

constexpr uint32_t kPayloadBytes = 100;

// Arrival offsets (ms) of one period of the seeded trace.
const std::vector<int64_t>& arrivalJitter() {
  static const std::vector<int64_t> jitter = [] {
    std::mt19937 rng(71);
    std::vector<int64_t> v(4096);
    for (int64_t& j : v) j = static_cast<int64_t>(rng() % 15);
    return v;
  }();
  return jitter;
}

// Remembers the render time the buffer computes, so that the benchmark can
// poll exactly then.
class RecordingTiming final : public zorva::rtc::MessageTiming {
 public:
  using MessageTiming::MessageTiming;
  int64_t renderTime(uint32_t ts, int64_t now) override {
    last = MessageTiming::renderTime(ts, now);
    return last;
  }
  int64_t last = 0;
};

void BM_MessageBufferInsertNext(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  zorva::rtc::MessageDelayEstimator estimator(&clock, 0, 0);
  RecordingTiming timing(&clock);
  zorva::rtc::MessageBuffer buffer(&clock, &estimator, &timing);
  const std::vector<int64_t>& jitter = arrivalJitter();
  const uint8_t payload[kPayloadBytes] = {7};
  const int64_t start = clock.TimeInMilliseconds();
  uint32_t seq = 0;
  uint64_t delivered = 0;
  zorva::rtc::SyncMessage out;
  auto moveTo = [&](int64_t ms) {
    const int64_t now = clock.TimeInMilliseconds();
    if (ms > now) clock.AdvanceTimeMilliseconds(ms - now);
  };
  auto step = [&] {
    const int64_t arrival = start + 20 * int64_t{seq} + jitter[seq % jitter.size()];
    moveTo(arrival);
    zorva::rtc::SyncMessage m;
    m.seq = seq;
    m.captureTimestamp = 20 * seq + 1;
    m.receiveTime = arrival;
    m.frame.sequence = seq;
    m.frame.payload = zorva::nyt::BufferSlice(zorva::nyt::BufferBlock::CreateFrom(payload, kPayloadBytes));
    buffer.insert(std::move(m));
    if (buffer.nextMessage(&out) != zorva::rtc::MessageBuffer::kDeliver) {
      moveTo(timing.last);
      delivered += buffer.nextMessage(&out) == zorva::rtc::MessageBuffer::kDeliver;
    } else {
      ++delivered;
    }
    ++seq;
  };
  for (int i = 0; i < 1000; ++i) step();
  delivered = 0;
  const uint64_t allocs_before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(benchAllocations() - allocs_before), benchmark::Counter::kAvgIterations);
  state.counters["delivered_share"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
  state.counters["jitter_ms"] = estimator.getJitterEstimate();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageBufferInsertNext);

#ifdef ZP_HAVE_SPEEX_JITTER
// The same timestamps: put, then one 20 ms get and one tick per message.
void BM_SpeexJitterPutGet(benchmark::State& state) {
  JitterBuffer* jb = jitter_buffer_init(20);
  const std::vector<int64_t>& jitter = arrivalJitter();
  char payload[kPayloadBytes] = {7};
  char out_data[kPayloadBytes + 16];
  uint32_t seq = 0;
  uint64_t delivered = 0;
  auto step = [&] {
    benchmark::DoNotOptimize(jitter[seq % jitter.size()]);
    JitterBufferPacket packet{};
    packet.data = payload;
    packet.len = kPayloadBytes;
    packet.timestamp = 20 * seq + 1;
    packet.span = 20;
    packet.sequence = static_cast<spx_uint16_t>(seq);
    jitter_buffer_put(jb, &packet);
    JitterBufferPacket out{};
    out.data = out_data;
    out.len = sizeof(out_data);
    spx_int32_t offset = 0;
    delivered += jitter_buffer_get(jb, &out, 20, &offset) == JITTER_BUFFER_OK;
    jitter_buffer_tick(jb);
    ++seq;
  };
  for (int i = 0; i < 1000; ++i) step();
  delivered = 0;
  const uint64_t allocs_before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(benchAllocations() - allocs_before), benchmark::Counter::kAvgIterations);
  state.counters["delivered_share"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  jitter_buffer_destroy(jb);
}
BENCHMARK(BM_SpeexJitterPutGet);
#endif

}  // namespace

BENCHMARK_MAIN();
