// Cost of the sender of types 4-6 (the delay- and loss-based controller):
// per packet through the whole adapter, and per feedback event split into
// its parts: the send-time history, the sort of the event's records, the
// controller and the pacer. The feedback sequence is the one the anchor in
// bench/anchors/gcc_pion is fed: 1200-byte packets 5 ms apart, one event
// per 10 packets (50 ms), received 20 ms after sending with 0..2 ms jitter.
// The counters give allocations per packet (history) and per event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/webrtc/goog_cc_controller.h"
#include "nyt/congestion/webrtc/paced_sender2.h"
#include "nyt/congestion/webrtc/send_time_history.h"
#include "nyt/congestion/webrtc/webrtc_sender.h"

namespace {

namespace nyt = zorva::nyt;
namespace gcc = zorva::nyt::webrtc;

constexpr int kGccPacketsPerEvent = 10;
constexpr int64_t kGccSpacingUs = 5000;
constexpr uint32_t kGccBytes = 1200;

// Deterministic 0..2 ms jitter.
int64_t GccJitterUs(uint32_t n) { return (n * 2654435761u >> 20) % 2000; }

// One packet through the adapter: the pacer's answer, the send, and one
// acknowledgement per packet (a packet sent 10 packets earlier).
void BM_GccSenderPerPacket(benchmark::State& state) {
  gcc::WebRTCSender sender(0, 0);
  uint32_t n = 1;
  int64_t now = 1000000;
  for (; n <= kGccPacketsPerEvent; ++n, now += kGccSpacingUs) {
    sender.OnPacketSent(now, 0, nyt::PacketNumber::FromWire(n), kGccBytes, true);
  }
  int64_t sink = 0;
  const uint64_t allocations = benchAllocations();
  for (auto _ : state) {
    sink += sender.TimeUntilSend(now, 0, true);
    sender.OnPacketSent(now, 0, nyt::PacketNumber::FromWire(n), kGccBytes, true);
    const uint32_t acked_n = n - kGccPacketsPerEvent;
    const int64_t sent_at = now - kGccPacketsPerEvent * kGccSpacingUs;
    const nyt::AckedPacket acked[] = {
        {nyt::PacketNumber::FromWire(acked_n), kGccBytes, sent_at + 20000 + GccJitterUs(acked_n), 0}};
    sender.OnCongestionEvent(true, 0, now, acked, {});
    ++n;
    now += kGccSpacingUs;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/packet"] = benchmark::Counter(static_cast<double>(benchAllocations() - allocations),
                                                       benchmark::Counter::kAvgIterations);
  state.counters["estimate_kbps"] = static_cast<double>(sender.BandwidthEstimate().ToKBitsPerSecond());
}
BENCHMARK(BM_GccSenderPerPacket);

// One feedback event of 10 packets through the adapter, with the 10 sends
// before it: the anchor's unit of work.
void BM_GccSenderPerEvent(benchmark::State& state) {
  gcc::WebRTCSender sender(0, 0);
  uint32_t n = 1;
  int64_t now = 1000000;
  std::vector<nyt::AckedPacket> acked(kGccPacketsPerEvent);
  const uint64_t allocations = benchAllocations();
  for (auto _ : state) {
    const uint32_t first = n;
    for (int i = 0; i < kGccPacketsPerEvent; ++i, ++n, now += kGccSpacingUs) {
      sender.OnPacketSent(now, 0, nyt::PacketNumber::FromWire(n), kGccBytes, true);
    }
    for (int i = 0; i < kGccPacketsPerEvent; ++i) {
      const uint32_t k = first + static_cast<uint32_t>(i);
      const int64_t sent_at = now - (kGccPacketsPerEvent - i) * kGccSpacingUs;
      acked[static_cast<size_t>(i)] = {nyt::PacketNumber::FromWire(k), kGccBytes, sent_at + 20000 + GccJitterUs(k), 0};
    }
    sender.OnCongestionEvent(true, 0, now + 20000, acked, {});
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations() * kGccPacketsPerEvent),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(benchAllocations() - allocations),
                                                      benchmark::Counter::kAvgIterations);
  state.counters["estimate_kbps"] = static_cast<double>(sender.BandwidthEstimate().ToKBitsPerSecond());
}
BENCHMARK(BM_GccSenderPerEvent);

// The history's part of one event: 10 adds with send times, 10 lookups.
void BM_GccHistoryPerEvent(benchmark::State& state) {
  gcc::SendTimeHistory history(60000);
  uint32_t n = 0;
  int64_t now_ms = 1000;
  const uint64_t allocations = benchAllocations();
  uint64_t sink = 0;
  for (auto _ : state) {
    const uint32_t first = n;
    for (int i = 0; i < kGccPacketsPerEvent; ++i, ++n, now_ms += 5) {
      gcc::PacketFeedback p;
      p.creation_time_ms = now_ms;
      p.sequence_number = static_cast<uint16_t>(n);
      p.payload_size = kGccBytes;
      history.AddAndRemoveOld(now_ms, p);
      history.SetSendTime(p.sequence_number, now_ms);
    }
    for (int i = 0; i < kGccPacketsPerEvent; ++i) {
      gcc::PacketFeedback f(now_ms + 20, static_cast<uint16_t>(first + static_cast<uint32_t>(i)));
      history.GetFeedback(&f, true);
      sink += f.payload_size;
    }
    sink += history.GetOutstandingBytes(0, 0);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/packet"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - allocations) / kGccPacketsPerEvent, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GccHistoryPerEvent);

// The sort of one event's records (already nearly in order, as usual).
void BM_GccSortPerEvent(benchmark::State& state) {
  std::vector<gcc::PacketFeedback> base(kGccPacketsPerEvent);
  for (int i = 0; i < kGccPacketsPerEvent; ++i) {
    base[static_cast<size_t>(i)].arrival_time_ms = 1000 + i * 5 + static_cast<int64_t>(GccJitterUs(i) / 1000);
    base[static_cast<size_t>(i)].send_time_ms = 980 + i * 5;
    base[static_cast<size_t>(i)].sequence_number = static_cast<uint16_t>(i);
  }
  std::vector<gcc::PacketFeedback> records;
  records.reserve(kGccPacketsPerEvent);
  for (auto _ : state) {
    records.assign(base.begin(), base.end());
    std::sort(records.begin(), records.end(), gcc::PacketFeedbackComparator());
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GccSortPerEvent);

// The controller's part of one event: one report of 10 packets.
void BM_GccControllerPerEvent(benchmark::State& state) {
  gcc::ControllerConfig config;
  config.constraints.at_time = 0;
  config.constraints.min_data_rate = 10000;
  config.constraints.max_data_rate = 25000000;
  config.constraints.starting_rate = 300000;
  config.stream_based_config.min_pacing_rate = 10000;
  config.stream_based_config.max_padding_rate = 300000;
  gcc::GoogCcController controller(config, true);
  controller.OnProcessInterval(0);
  gcc::TransportPacketsFeedback report;
  report.packet_feedbacks.resize(kGccPacketsPerEvent);
  int64_t now = 1000000;
  uint32_t n = 0;
  int64_t sink = 0;
  const uint64_t allocations = benchAllocations();
  for (auto _ : state) {
    for (int i = 0; i < kGccPacketsPerEvent; ++i, ++n) {
      gcc::PacketResult& p = report.packet_feedbacks[static_cast<size_t>(i)];
      const int64_t sent_at = now + i * kGccSpacingUs;
      p.sent_packet = gcc::SentPacket{sent_at, kGccBytes};
      p.receive_time = sent_at + 20000 + GccJitterUs(n);
    }
    now += kGccPacketsPerEvent * kGccSpacingUs;
    report.feedback_time = now + 20000;
    const gcc::ControlUpdate u = controller.OnTransportPacketsFeedback(report);
    sink += u.congestion_window.value_or(0);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(benchAllocations() - allocations),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GccControllerPerEvent);

// The pacer's part of one packet: the send answer and the send.
void BM_GccPacerPerPacket(benchmark::State& state) {
  gcc::PacedSender2 pacer(0);
  pacer.SetPacingRates(2500000, 0);
  int64_t now_ms = 0;
  int64_t sink = 0;
  for (auto _ : state) {
    sink += pacer.TimeUntilNextProcess(now_ms);
    pacer.OnPacketSent(now_ms, kGccBytes);
    pacer.UpdateOutstandingData(12000);
    now_ms += 5;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GccPacerPerPacket);

}  // namespace

BENCHMARK_MAIN();
