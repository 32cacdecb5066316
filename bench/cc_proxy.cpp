// Cost of the congestion-control proxy per event: one transport-wide
// feedback through its sender's own delay- and loss-based controller and
// then the aggregation with the peer records, for 1, 4 and 16 peers; the
// peer bitrate controller's records of 16 peers and their aggregation
// alone; and one received RTP packet through the A/V sync tracker.
// Each peer's feedback is the sequence the anchor in bench/anchors/gcc_pion
// is fed: 1200-byte packets 5 ms apart, one event per 10 packets, received
// 20 ms after sending with 0..2 ms jitter. The counters give allocations
// per event once every peer exists.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/call/av_sync_tracker.h"
#include "webrtc/modules/congestion_controller/cc_proxy/cc_proxy_controller.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

constexpr int kProxyPacketsPerEvent = 10;
constexpr int64_t kProxySpacingMs = 5;
constexpr int64_t kProxyBytes = 1200;

int64_t ProxyJitterUs(uint32_t n) { return (n * 2654435761u >> 20) % 2000; }

// A main controller standing at 2 Mbit/s, so that the peers decide.
class BenchMain final : public webrtc::NetworkControllerInterface {
 public:
  webrtc::NetworkControlUpdate Answer() const {
    webrtc::NetworkControlUpdate u;
    webrtc::TargetTransferRate t;
    t.target_rate = webrtc::DataRate::BitsPerSec(2000000);
    t.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(60);
    u.target_rate = t;
    return u;
  }
  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability) override { return {}; }
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange) override { return {}; }
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval) override { return Answer(); }
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport) override { return {}; }
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate) override { return {}; }
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket) override { return {}; }
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig) override { return {}; }
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints) override { return {}; }
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport) override { return {}; }
  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(const webrtc::TransportPacketsFeedback&) override {
    return {};
  }
  webrtc::NetworkControlUpdate OnAccFeedback(const webrtc::AccFeedbackReport&) override { return {}; }
  webrtc::NetworkControlUpdate OnPeerRateReport(const webrtc::PeerRateReport&) override { return {}; }
  webrtc::NetworkControlUpdate OnNytFeedback(webrtc::Timestamp, uint32_t,
                                             const webrtc::NytDownlinkFeedbackReport&) override {
    return {};
  }
  void OnReservedNotification(bool) override {}
  void SetPeerRateLimits(std::optional<int32_t>, std::optional<int32_t>) override {}
  webrtc::NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t, const webrtc::RemoteVosFeedbackReport&,
                                                      webrtc::Timestamp) override {
    return {};
  }
  void SetEnd2EndBwe(bool) override {}
};

webrtc::NytDownlinkFeedbackReport BenchDownlink(uint16_t alloc_kbps) {
  webrtc::NytDownlinkFeedbackReport r;
  r.delay_ms = 30;
  r.loss = 0.01f;
  r.total_bwe_kbps = static_cast<uint16_t>(alloc_kbps + 100);
  r.total_alloc_kbps = alloc_kbps;
  r.queueing_ms = 10;
  r.stream_count = 1;
  r.subscription = 0x2;
  r.create = true;
  return r;
}

// The proxy with `peers` feedback senders and as many peers' downlink
// records, each sender's flow advancing 50 ms of packets per event.
class ProxyRig {
 public:
  explicit ProxyRig(int peers) : peers_(peers), flows_(static_cast<size_t>(peers)) {
    webrtc::CcConfig config;
    config.end2end_bwe = true;
    config.encode_level_cap = 6;
    config.fix_encode_peer_limit = 20;
    webrtc::NetworkControllerConfig nc;
    nc.constraints.min_data_rate = webrtc::DataRate::BitsPerSec(30000);
    nc.constraints.max_data_rate = webrtc::DataRate::BitsPerSec(5000000);
    nc.starting_bandwidth = webrtc::DataRate::BitsPerSec(300000);
    proxy_ = std::make_unique<webrtc::CcProxyController>(&clock_, nullptr, nc,
                                                         std::make_unique<BenchMain>(), 1, config);
    proxy_->SetPeerRateLimits(3000000, 1500000);
    Tick();
    for (int p = 0; p < peers_; ++p) {
      proxy_->OnNytFeedback(Now(), static_cast<uint32_t>(100 + p),
                            BenchDownlink(static_cast<uint16_t>(800 + 40 * p)));
    }
    clock_.AdvanceTimeMilliseconds(600);
    for (int p = 0; p < peers_; ++p) {
      proxy_->OnNytFeedback(Now(), static_cast<uint32_t>(100 + p),
                            BenchDownlink(static_cast<uint16_t>(800 + 40 * p)));
    }
    // Every sender's controller exists and has warmed up.
    for (int i = 0; i < 40 * peers_; ++i) Event(Next());
  }

  webrtc::Timestamp Now() const { return webrtc::Timestamp::Micros(clock_.TimeInMicroseconds()); }
  void Tick() {
    webrtc::ProcessInterval tick;
    tick.at_time = Now();
    proxy_->OnProcessInterval(tick);
  }

  // The next event's feedback, of peer (counter mod peers).
  webrtc::TransportPacketsFeedback Next() {
    const size_t p = static_cast<size_t>(counter_++ % static_cast<uint64_t>(peers_));
    if (p == 0) clock_.AdvanceTimeMilliseconds(kProxyPacketsPerEvent * kProxySpacingMs);
    Flow& f = flows_[p];
    webrtc::TransportPacketsFeedback fb;
    fb.feedback_ssrc = static_cast<uint32_t>(0x5000 + p);
    fb.feedback_time = Now();
    fb.packet_feedbacks.reserve(kProxyPacketsPerEvent);
    for (int i = 0; i < kProxyPacketsPerEvent; ++i) {
      const int64_t send_us = (f.sent * kProxySpacingMs) * 1000 + 1000000;
      webrtc::PacketResult r;
      webrtc::SentPacket sent;
      sent.send_time = webrtc::Timestamp::Micros(send_us);
      sent.size = webrtc::DataSize::Bytes(kProxyBytes);
      sent.sequence_number = f.sent;
      r.sent_packet = sent;
      r.receive_time =
          webrtc::Timestamp::Micros(send_us + 20000 + ProxyJitterUs(static_cast<uint32_t>(f.sent)));
      fb.packet_feedbacks.push_back(r);
      ++f.sent;
    }
    return fb;
  }
  int64_t Event(webrtc::TransportPacketsFeedback fb) {
    const webrtc::NetworkControlUpdate u = proxy_->OnTransportPacketsFeedback(std::move(fb));
    return u.target_rate ? u.target_rate->target_rate.bps() : 0;
  }
  webrtc::CcProxyController& proxy() { return *proxy_; }

 private:
  struct Flow {
    int64_t sent = 0;
  };
  const int peers_;
  webrtc::SimulatedClock clock_{1000000};
  std::unique_ptr<webrtc::CcProxyController> proxy_;
  std::vector<Flow> flows_;
  uint64_t counter_ = 0;
};

void BM_ProxyTransportFeedback(benchmark::State& state) {
  ProxyRig rig(static_cast<int>(state.range(0)));
  // Feedback records are built ahead, outside the measured time, in rounds.
  constexpr size_t kRound = 1024;
  std::vector<webrtc::TransportPacketsFeedback> ahead;
  ahead.reserve(kRound);
  size_t next = kRound;
  int64_t sink = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    if (next == kRound) {
      state.PauseTiming();
      ahead.clear();
      for (size_t i = 0; i < kRound; ++i) ahead.push_back(rig.Next());
      next = 0;
      state.ResumeTiming();
    }
    const uint64_t before = benchAllocations();
    sink += rig.Event(std::move(ahead[next++]));
    allocations += benchAllocations() - before;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["final_kbps"] = static_cast<double>(rig.proxy().final_target_bps()) / 1000;
}
BENCHMARK(BM_ProxyTransportFeedback)->Arg(1)->Arg(4)->Arg(16);

// The peer bitrate controller's records of 16 peers with downlink records.
void BM_PbcBuildPeerRecords(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  webrtc::CcConfig config;
  webrtc::PeerBitrateController pbc(config);
  pbc.SetAccBitrates(5000000, 30000, 2500000);
  pbc.SetUplinkRates(3000, 1500);
  for (int p = 0; p < peers; ++p) {
    pbc.OnNytFeedback(static_cast<uint32_t>(p), BenchDownlink(static_cast<uint16_t>(800 + 40 * p)), 1000);
    pbc.OnNytFeedback(static_cast<uint32_t>(p), BenchDownlink(static_cast<uint16_t>(800 + 40 * p)), 1600);
  }
  webrtc::PeerBitrateRecords records;
  pbc.BuildPeerRecords(1600, records);
  const uint64_t before = benchAllocations();
  int64_t now = 1600;
  for (auto _ : state) {
    pbc.BuildPeerRecords(++now, records);
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["allocs/build"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PbcBuildPeerRecords)->Arg(16);

// The type 1 aggregation of 16 peer records into the main update.
void BM_PeerUpdateAggregate(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  webrtc::CcConfig config;
  config.encode_level_cap = 6;
  config.fix_encode_peer_limit = 20;
  webrtc::PeerUpdateAggregator aggregator(config);
  webrtc::PeerBitrateRecords records;
  for (int p = 0; p < peers; ++p) {
    webrtc::PeerBitrateRecord r;
    r.bitrate_bps = static_cast<uint32_t>(800000 + 40000 * p);
    r.rtt_ms = 60;
    r.loss_255 = 3;
    r.max_loss_255 = 3;
    r.remote_bwe_kbps = 900 + 40 * p;
    r.dlink_limited = true;
    records.emplace_back(static_cast<uint32_t>(p), r);
  }
  webrtc::NetworkControlUpdate main;
  main.target_rate.emplace();
  main.target_rate->target_rate = webrtc::DataRate::BitsPerSec(2000000);
  const webrtc::PeerControllerMap no_peers;
  const uint64_t before = benchAllocations();
  int64_t sink = 0;
  for (auto _ : state) {
    const webrtc::NetworkControlUpdate out = aggregator.Aggregate(main, no_peers, records);
    sink += out.target_rate->target_rate.bps();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/aggregation"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PeerUpdateAggregate)->Arg(16);

class NullReceiver final : public webrtc::PacketReceiver {
 public:
  int DeliverPacket(webrtc::MediaType, rtc::CopyOnWriteBuffer, int64_t,
                    const webrtc::PacketSpecificInfo&) override {
    ++delivered;
    return 0;
  }
  int64_t delivered = 0;
};

// One received packet of a registered sync group through the tracker.
void BM_AvSyncOnRtpPacket(benchmark::State& state) {
  NullReceiver receiver;
  webrtc::AvSyncTracker tracker(&receiver);
  const std::string group = "zorva_avsync_123456";
  tracker.Register(group, 0x1234);
  tracker.Register(group, 0x5678);
  webrtc::RtpPacketReceived packet;
  packet.SetSsrc(0x1234);
  webrtc::PacketSpecificInfo info;
  info.sync_group = group;
  uint32_t ts = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    ts += 960;
    packet.SetTimestamp(ts);
    info.capture_time_ms += 20;
    tracker.OnRtpPacket(packet, info);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/packet"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AvSyncOnRtpPacket);

}  // namespace

BENCHMARK_MAIN();
