// Send-side congestion control in the loop, per packet: the RTP sender's
// AddPacket, the socket's OnSentPacket (history, in-flight bytes, the
// controller's sent-packet step and the pacer's outstanding data), one
// hundredth of a 100-packet transport-wide feedback (parse, match, sort,
// conversion, estimate, the answer applied to the pacer and the observer),
// and the 25 ms pacer-queue update that falls to each packet. The packets
// are 1200 bytes 5 ms apart; feedback arrives 20 ms after sending with
// 0..2 ms jitter, as the anchor program in bench/anchors/gcc_pion is fed.
// Then the bitrate allocator's answer to a new target with 1, 4 and 16
// observers. Counters give allocations per packet and per call, and for the
// packets the time of this thread's own calls beside the whole iteration.
//
// The engine runs on the xpal virtual clock: its timers fire only when the
// loop advances it, on the main queue's thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "alloc_counter.h"
#include "fakes/twcc_feedback_builder.h"
#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/modules/congestion_controller/rtp/send_side_congestion_controller.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr uint32_t kSsccBenchBytes = 1200;
constexpr int64_t kSsccBenchSpacingMs = 5;
constexpr int kSsccBenchFeedbackPackets = 100;

int64_t ssccBenchJitterUs(uint32_t n) { return (n * 2654435761u >> 20) % 2000; }

class SsccBenchObserver final : public webrtc::TargetTransferRateObserver {
 public:
  void OnTargetTransferRate(webrtc::TargetTransferRate msg) override { last_bps = msg.target_rate.bps(); }
  int64_t last_bps = 0;
};

void BM_SendSideCcPerPacket(benchmark::State& state) {
  xpal_vclock_enable(1000, 1700000000000);
  xpal_main_get();
  {
    webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
    webrtc::PacketRouter router;
    std::unique_ptr<webrtc::PacedSender> pacer = webrtc::createPacedSender(clock, &router, nullptr);
    webrtc::SendSideCongestionController cc(clock, nullptr, pacer.get(), 1000000, 30000, 5000000, nullptr);
    SsccBenchObserver observer;
    cc.RegisterNetworkObserver(&observer);
    cc.SignalNetworkState(webrtc::NetworkState::kUp);

    // Feedback packets are built ahead of the timed loop for the same
    // sequence numbers the loop sends, so that building them is not timed.
    uint16_t seq = 0;
    uint32_t n = 0;
    std::vector<std::optional<int64_t>> arrivals;
    arrivals.reserve(kSsccBenchFeedbackPackets);
    uint16_t base = 0;
    uint8_t feedback_count = 0;
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    std::vector<uint8_t> bytes;
    // The virtual clock's own driver (its walk over the queues and timers
    // on every advance) and the feedback builder allocate on this thread;
    // neither exists in a real call, so their allocations are taken out of
    // the count. The timers' work runs on the main queue's thread and is
    // counted.
    uint64_t harness_allocations = 0;
    // The calls on this thread alone (packet, sent packet, feedback), by the
    // steady clock: the virtual clock's hand-over to the main queue costs
    // wake-ups that dwarf them in the CPU figure.
    std::chrono::steady_clock::duration own_ns{0};
    const uint64_t allocations = benchAllocations();
    for (auto _ : state) {
      const int64_t now_ms = clock->TimeInMilliseconds() + kSsccBenchSpacingMs * (n % 5);
      const auto own_start = std::chrono::steady_clock::now();
      cc.AddPacket(0x5E4D0002, seq, kSsccBenchBytes, webrtc::PacedPacketInfo());
      webrtc::SocketSentPacket sent;
      sent.packet_id = seq;
      sent.send_time_ms = now_ms;
      sent.packet_size = kSsccBenchBytes;
      cc.OnSentPacket(sent);
      own_ns += std::chrono::steady_clock::now() - own_start;
      if (arrivals.empty()) base = seq;
      arrivals.emplace_back((now_ms + 20) * 1000 + ssccBenchJitterUs(n));
      ++seq;
      ++n;
      if (arrivals.size() == kSsccBenchFeedbackPackets) {
        // The feedback comes 20 ms after the last packet; the packet loop
        // keeps its own pace on the same clock.
        state.PauseTiming();
        const uint64_t before_build = benchThreadAllocations();
        fakes::TwccFeedbackOptions options;
        options.feedback_sequence_number = feedback_count++;
        bytes = fakes::TwccFeedbackBuilder(options).Build(base, arrivals);
        arrivals.clear();
        harness_allocations += benchThreadAllocations() - before_build;
        state.ResumeTiming();
        const auto feedback_start = std::chrono::steady_clock::now();
        if (header.Parse(bytes.data(), bytes.size()) && feedback.Parse(header)) cc.OnTransportFeedback(feedback);
        own_ns += std::chrono::steady_clock::now() - feedback_start;
      }
      // The timers (pacer queue every 25 ms, the controller every 25 ms,
      // clean-up every 500 ms) run as the clock passes them; the clock
      // moves 25 ms per 5 packets, so that the queue hand-over of each
      // advance is paid once per timer period rather than per packet.
      if (n % 5 == 0) {
        const uint64_t before_advance = benchThreadAllocations();
        xpal_vclock_advance(5 * kSsccBenchSpacingMs);
        harness_allocations += benchThreadAllocations() - before_advance;
      }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/packet"] = benchmark::Counter(
        static_cast<double>(benchAllocations() - allocations - harness_allocations), benchmark::Counter::kAvgIterations);
    state.counters["own_ns/packet"] = benchmark::Counter(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(own_ns).count()),
        benchmark::Counter::kAvgIterations);
    state.counters["target_kbps"] = static_cast<double>(observer.last_bps) / 1000;
  }
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_disable();
}
BENCHMARK(BM_SendSideCcPerPacket);

class AllocBenchObserver final : public webrtc::BitrateAllocatorObserver {
 public:
  uint32_t OnBitrateUpdated(const webrtc::BitrateAllocationUpdate& update) override {
    last = update.target_bitrate_bps;
    return 0;
  }
  uint32_t last = 0;
};

void BM_AllocatorOnNetworkChanged(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  webrtc::BitrateAllocator allocator(nullptr, nullptr);
  std::vector<AllocBenchObserver> observers(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    webrtc::MediaStreamAllocationConfig config;
    config.min_bitrate_bps = 10000 + 1000 * static_cast<uint32_t>(i);
    config.max_bitrate_bps = 100000 + 50000 * static_cast<uint32_t>(i);
    config.track_id = i + 1;
    config.bitrate_priority = 1.0 + (i % 3);
    config.enforce_min_bitrate = i % 2 == 0;
    allocator.AddObserver(&observers[static_cast<size_t>(i)], config);
  }
  // Targets through the normal and max rules in turn: the steady state. A
  // target that pauses or resumes a stream logs it, which allocates.
  const int64_t targets[] = {300000, 600000, 900000, 2000000, 20000000};
  webrtc::TargetTransferRate rate;
  rate.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(80);
  rate.network_estimate.bwe_period = webrtc::TimeDelta::Millis(3000);
  size_t i = 0;
  for (int warm = 0; warm < 10; ++warm) {
    rate.target_rate = webrtc::DataRate::BitsPerSec(targets[i++ % 5]);
    allocator.OnNetworkChanged(rate);
  }
  const uint64_t allocations = benchAllocations();
  for (auto _ : state) {
    rate.target_rate = webrtc::DataRate::BitsPerSec(targets[i++ % 5]);
    rate.network_estimate.bandwidth = rate.target_rate;
    allocator.OnNetworkChanged(rate);
  }
  benchmark::DoNotOptimize(observers.back().last);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(benchAllocations() - allocations),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AllocatorOnNetworkChanged)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
