// Delay estimation per received packet: generation 0's delay manager (peak
// detector, arrival packet filter and burst jitter filter on), generation 1's (underrun and
// reorder optimizers), and speexdsp's jitter buffer, which keeps its own
// arrival statistics, on the same seeded trace (20 ms packets, gamma jitter
// of a 30 ms mean, 2 % loss with bursts, natural reordering). Before the
// benchmarks the program prints each generation's target against the
// trace's empirical quantile over time. The decision of each 10 ms block
// is timed for both generations' decision logic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "alloc_counter.h"
#include "fakes/packet_trace.h"
#include "webrtc/modules/audio_coding/neteq-new/decision_logic.h"
#include "webrtc/modules/audio_coding/neteq-new/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq/decision_logic.h"
#include "webrtc/modules/audio_coding/neteq/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq/delay_peak_detector.h"

#ifdef ZP_HAVE_SPEEX_JITTER
#include <speex/speex_jitter.h>
#endif

namespace {

fakes::PacketTraceConfig dmTraceConfig(size_t packets) {
  fakes::PacketTraceConfig config = fakes::delayStepTraceConfig(88);
  config.packets = packets;
  config.jitter_step_ms = 0;  // stationary
  return config;
}

const std::vector<fakes::TracePacket>& dmTrace() {
  static const auto trace = fakes::makePacketTrace(dmTraceConfig(1 << 16));
  return trace;
}

// Replays the trace in a loop; the tick timer follows the arrival times
// (a wrap to the start keeps the clock running forward).
struct DmReplay {
  explicit DmReplay(const std::vector<fakes::TracePacket>& t) : trace(t) {}
  const fakes::TracePacket& Next(webrtc::neteq_shared::TickTimer& timer) {
    const fakes::TracePacket& p = trace[next];
    // The clock moves to this packet's arrival before a wrap moves the
    // offset on; the other way round it jumps a whole lap ahead and then
    // stands still while the next lap arrives at once.
    while (now_ms < offset_ms + p.arrival_ms) {
      timer.Increment();
      now_ms += 10;
    }
    if (++next == trace.size()) {
      next = 0;
      offset_ms += trace.back().arrival_ms + 20;
    }
    return p;
  }
  const std::vector<fakes::TracePacket>& trace;
  size_t next = 0;
  int64_t offset_ms = 0;
  int64_t now_ms = 0;
};

void BM_DelayManagerUpdateGen0(benchmark::State& state) {
  webrtc::neteq_shared::TickTimer timer;
  webrtc::neteq0::DelayPeakDetector detector(&timer);
  webrtc::neteq0::DelayManager dm(200, &detector, &timer);
  dm.SetArrivalFilterConfig(6, 50, 1000, 3);
  webrtc::neteq0::BurstJitterConfig burst;
  burst.enable_improve_burst = true;
  dm.SetBurstJitterConfig(burst);
  dm.SetPacketAudioLength(20);
  DmReplay replay(dmTrace());
  for (int i = 0; i < 1000; ++i) {
    const auto& p = replay.Next(timer);
    dm.Update(p.sequence_number, p.timestamp, 16000, false, true);
  }
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const auto& p = replay.Next(timer);
    benchmark::DoNotOptimize(dm.Update(p.sequence_number, p.timestamp, 16000, false, true));
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DelayManagerUpdateGen0);

void BM_DelayManagerUpdateGen1(benchmark::State& state) {
  webrtc::neteq_shared::TickTimer timer;
  webrtc::neteq1::DelayManager dm(webrtc::neteq1::DelayManager::Config(), &timer);
  dm.SetPacketAudioLength(20);
  DmReplay replay(dmTrace());
  for (int i = 0; i < 1000; ++i) {
    const auto& p = replay.Next(timer);
    dm.Update(p.timestamp, 16000, false);
  }
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const auto& p = replay.Next(timer);
    benchmark::DoNotOptimize(dm.Update(p.timestamp, 16000, false));
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DelayManagerUpdateGen1);

// One decision per 10 ms block at 16 kHz, cycling through the buffer
// levels around the target and the cases of the next packet.
void BM_DecisionLogicGetDecisionGen0(benchmark::State& state) {
  namespace n0 = webrtc::neteq0;
  webrtc::neteq_shared::TickTimer timer;
  n0::DelayPeakDetector detector(&timer);
  n0::DelayManager dm(200, &detector, &timer);
  dm.SetPacketAudioLength(20);
  n0::BufferLevelFilter filter;
  n0::DecoderDatabase db(nullptr, std::nullopt);
  n0::PacketBuffer buffer(200, &timer);
  n0::SyncBuffer sync(1, 16000);
  sync.set_end_timestamp(96000);
  n0::DecisionLogic logic(16000, 160, false, &db, &buffer, &dm, &filter, &timer);
  logic.set_packet_length_samples(320);
  webrtc::neteq_shared::Packet packet;
  packet.payload_type = 96;
  const n0::Modes modes[] = {n0::Modes::kModeNormal, n0::Modes::kModeExpand,
                             n0::Modes::kModeAccelerateSuccess, n0::Modes::kModeNormal};
  const uint64_t before = benchAllocations();
  uint64_t i = 0;
  for (auto _ : state) {
    timer.Increment();
    sync.set_next_index(sync.Size() - 320 * (i % 12));
    packet.timestamp = 96000 + 320 * static_cast<uint32_t>(i % 3);
    bool reset = false;
    const n0::Operations op = logic.GetDecision(sync, {}, 320, 16000, (i % 5) ? &packet : nullptr,
                                                modes[i % 4], false, 0, &reset, false, false);
    logic.ExpandDecision(op);
    benchmark::DoNotOptimize(op);
    ++i;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecisionLogicGetDecisionGen0);

void BM_DecisionLogicGetDecisionGen1(benchmark::State& state) {
  namespace n1 = webrtc::neteq1;
  webrtc::neteq_shared::TickTimer timer;
  n1::NetEqController::Config config;
  config.tick_timer = &timer;
  n1::DecisionLogic logic(config);
  logic.SetSampleRate(16000, 160);
  const n1::Modes modes[] = {n1::Modes::kModeNormal, n1::Modes::kModeExpand,
                             n1::Modes::kModeAccelerateSuccess, n1::Modes::kModeNormal};
  n1::NetEqStatus status;
  status.target_timestamp = 96000;
  const uint64_t before = benchAllocations();
  uint64_t i = 0;
  for (auto _ : state) {
    timer.Increment();
    status.packet_buffer_info.span_samples = 320 * (i % 12);
    status.last_mode = modes[i % 4];
    if (i % 5) {
      status.next_packet = n1::NetEqStatus::PacketInfo{96000 + 320 * static_cast<uint32_t>(i % 3),
                                                       false, false};
    } else {
      status.next_packet.reset();
    }
    bool reset = false;
    const n1::Operations op = logic.GetDecision(status, &reset);
    logic.ExpandDecision(op);
    benchmark::DoNotOptimize(op);
    ++i;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecisionLogicGetDecisionGen1);

#ifdef ZP_HAVE_SPEEX_JITTER
// Per packet: put, and for every 20 ms of arrival time that passed, one get
// of 20 ms and one tick (the buffer's own delay statistics run there).
void BM_SpeexJitterPut(benchmark::State& state) {
  JitterBuffer* jb = jitter_buffer_init(320);
  const auto& trace = dmTrace();
  char payload[40] = {1};
  char out_data[64];
  size_t next = 0;
  int64_t played_ms = trace[0].arrival_ms;
  int64_t offset_ms = 0;
  auto step = [&] {
    const fakes::TracePacket& p = trace[next];
    const int64_t arrival = offset_ms + p.arrival_ms;
    if (++next == trace.size()) {
      next = 0;
      offset_ms += trace.back().arrival_ms + 20;
      jitter_buffer_reset(jb);
    }
    JitterBufferPacket packet{};
    packet.data = payload;
    packet.len = sizeof(payload);
    packet.timestamp = p.timestamp;
    packet.span = 320;
    packet.sequence = p.sequence_number;
    jitter_buffer_put(jb, &packet);
    while (played_ms + 20 <= arrival) {
      JitterBufferPacket out{};
      out.data = out_data;
      out.len = sizeof(out_data);
      spx_int32_t start = 0;
      benchmark::DoNotOptimize(jitter_buffer_get(jb, &out, 320, &start));
      jitter_buffer_tick(jb);
      played_ms += 20;
    }
  };
  for (int i = 0; i < 1000; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  jitter_buffer_destroy(jb);
}
BENCHMARK(BM_SpeexJitterPut);
#endif

// The 97th percentile of the inter-arrival times (whole packets) and of the
// in-order relative delays (ms) over the last 20 s of the trace.
void dmPrintTargets() {
  const auto trace = fakes::makePacketTrace(dmTraceConfig(3000));
  webrtc::neteq_shared::TickTimer timer0;
  webrtc::neteq_shared::TickTimer timer1;
  webrtc::neteq0::DelayPeakDetector detector(&timer0);
  webrtc::neteq0::DelayManager dm0(200, &detector, &timer0);
  webrtc::neteq1::DelayManager dm1(webrtc::neteq1::DelayManager::Config(), &timer1);
  dm0.SetPacketAudioLength(20);
  dm1.SetPacketAudioLength(20);
  std::printf("time_s  gen0_base_level  trace_iat_p97  gen1_underrun_ms  trace_delay_p97_ms\n");
  int64_t now = 0;
  std::vector<std::pair<int64_t, int>> iats;
  std::vector<std::pair<int64_t, int>> delays;
  uint32_t newest = 0;
  int64_t next_print = 5000;
  for (size_t i = 0; i < trace.size(); ++i) {
    const auto& p = trace[i];
    while (now < p.arrival_ms) {
      timer0.Increment();
      timer1.Increment();
      now += 10;
    }
    dm0.Update(p.sequence_number, p.timestamp, 16000, false, true);
    dm1.Update(p.timestamp, 16000, false);
    if (i > 0) {
      const auto& q = trace[i - 1];
      const int gap = static_cast<int16_t>(static_cast<uint16_t>(p.sequence_number - q.sequence_number));
      int iat = static_cast<int>((p.arrival_ms / 10 - q.arrival_ms / 10) * 10 / 20);
      if (gap > 1) iat = std::max(0, iat - (gap - 1));
      if (gap < 1) iat += 1 - gap;
      iats.emplace_back(now, iat);
      if (p.send_index > newest) {
        int64_t lowest = now - int64_t{p.send_index} * 20;
        for (size_t k = i; k-- > 0 && p.send_index - trace[k].send_index <= 100;) {
          lowest = std::min(lowest, (trace[k].arrival_ms / 10) * 10 - int64_t{trace[k].send_index} * 20);
        }
        delays.emplace_back(now, static_cast<int>(now - int64_t{p.send_index} * 20 - lowest));
      }
    }
    newest = std::max(newest, p.send_index);
    if (now >= next_print) {
      auto p97 = [now](const std::vector<std::pair<int64_t, int>>& v) {
        std::vector<int> window;
        for (const auto& [t, x] : v) {
          if (now - t <= 20000) window.push_back(x);
        }
        std::sort(window.begin(), window.end());
        return window.empty() ? 0 : window[window.size() * 97 / 100];
      };
      std::printf("%6lld  %15d  %13d  %16d  %18d\n", static_cast<long long>(now / 1000), dm0.base_target_level(),
                  p97(iats), dm1.underrun_target_ms(), p97(delays));
      next_print += 5000;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  dmPrintTargets();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
