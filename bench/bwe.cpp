// Send-side bandwidth estimation on its hot paths: a transport-wide feedback
// of 100 statuses from its bytes to the controller's update (parse, adapter
// match, sort, conversion, delay- and loss-based estimates), and the
// bookkeeping of one sent packet (history entry, in-flight bytes, the
// controller's ALR detector). Rows report time per feedback and, through
// items, per packet, with allocations per packet.
//
// No other implementation is measured here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "alloc_counter.h"
#include "fakes/twcc_feedback_builder.h"
#include "webrtc/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "webrtc/modules/congestion_controller/rtp/transport_feedback_adapter.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

constexpr uint32_t kBweBenchPacketBytes = 1200;

struct BweBench {
  BweBench() {
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
    config.constraints.min_data_rate = webrtc::DataRate::BitsPerSec(10000);
    config.starting_bandwidth = webrtc::DataRate::BitsPerSec(1000000);
    controller = factory.Create(config);
    webrtc::ProcessInterval first;
    first.at_time = config.constraints.at_time;
    controller->OnProcessInterval(first);
  }

  // `count` packets of 1 Mbit/s media: one each 9.6 ms.
  void Send(int count) {
    for (int i = 0; i < count; ++i) {
      adapter.AddPacket(1, next_seq, kBweBenchPacketBytes, webrtc::PacedPacketInfo());
      adapter.OnSentPacket(next_seq, clock.TimeInMilliseconds());
      webrtc::SentPacket sent;
      sent.send_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
      sent.size = webrtc::DataSize::Bytes(kBweBenchPacketBytes);
      controller->OnSentPacket(sent);
      arrivals_us.push_back(clock.TimeInMicroseconds() + 50000);
      ++next_seq;
      clock.AdvanceTimeMicroseconds(9600);
    }
  }

  // The receiver's feedback on the last `count` packets, one in 50 lost.
  std::vector<uint8_t> Feedback(int count) {
    std::vector<std::optional<int64_t>> arrivals;
    for (size_t i = arrivals_us.size() - static_cast<size_t>(count); i < arrivals_us.size(); ++i) {
      arrivals.push_back(i % 50 == 7 ? std::nullopt : std::optional<int64_t>(arrivals_us[i]));
    }
    return fakes::TwccFeedbackBuilder().Build(static_cast<uint16_t>(next_seq - count), arrivals);
  }

  // What the send-side congestion controller does with a feedback packet.
  size_t OnFeedback(const std::vector<uint8_t>& bytes) {
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    if (!header.Parse(bytes.data(), bytes.size()) || !feedback.Parse(header)) return 0;
    vector = adapter.OnTransportFeedback(feedback);
    std::sort(vector.begin(), vector.end(), webrtc::packetFeedbackLess);
    report.feedback_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
    report.packet_feedbacks.clear();
    for (const webrtc::PacketFeedback& p : vector) {
      webrtc::PacketResult r;
      if (p.send_time_ms >= 0) {
        webrtc::SentPacket sent;
        sent.send_time = webrtc::Timestamp::Millis(p.send_time_ms);
        sent.size = webrtc::DataSize::Bytes(static_cast<int64_t>(p.payload_size));
        sent.pacing_info = p.pacing_info;
        r.sent_packet = sent;
      }
      if (p.arrival_time_ms >= 0) r.receive_time = webrtc::Timestamp::Millis(p.arrival_time_ms);
      report.packet_feedbacks.push_back(r);
    }
    const webrtc::NetworkControlUpdate update = controller->OnTransportPacketsFeedback(report);
    benchmark::DoNotOptimize(update);
    return vector.size();
  }

  webrtc::SimulatedClock clock{int64_t{1000} * 1000000};
  webrtc::GoogCcNetworkControllerFactory factory{nullptr, &clock};
  std::unique_ptr<webrtc::NetworkControllerInterface> controller;
  webrtc::TransportFeedbackAdapter adapter{&clock};
  uint16_t next_seq = 0;
  std::vector<int64_t> arrivals_us;
  std::vector<webrtc::PacketFeedback> vector;
  webrtc::TransportPacketsFeedback report;
};

void BM_FeedbackToUpdate(benchmark::State& state) {
  const int statuses = static_cast<int>(state.range(0));
  BweBench bench;
  // Warm up: the estimators past their first windows.
  for (int i = 0; i < 50; ++i) {
    bench.Send(statuses);
    bench.OnFeedback(bench.Feedback(statuses));
  }
  uint64_t allocations = 0;
  size_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.Send(statuses);
    const std::vector<uint8_t> bytes = bench.Feedback(statuses);
    const uint64_t before = benchAllocations();
    state.ResumeTiming();
    records += bench.OnFeedback(bytes);
    state.PauseTiming();
    allocations += benchAllocations() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(std::max<size_t>(records, 1));
}
BENCHMARK(BM_FeedbackToUpdate)->Arg(100);

void BM_OnSentPacket(benchmark::State& state) {
  BweBench bench;
  bench.Send(10000);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    bench.Send(1);
    if (bench.arrivals_us.size() > 1 << 16) bench.arrivals_us.clear();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OnSentPacket);

}  // namespace

BENCHMARK_MAIN();
