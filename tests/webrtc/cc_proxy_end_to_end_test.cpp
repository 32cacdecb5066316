// The send-side congestion controller over a congestion-control proxy
// around the vos controller, in a call with a fake media edge server (the
// vos) and two peers, on the xpal virtual clock and a seeded SimNet:
//   - the sender sends a frame every 20 ms at the target the controller
//     hands out, each packet with a transport-wide sequence number;
//   - the vos measures the uplink (capacity 1500 kbit/s) and answers with
//     acc feedback: a loss report every 500 ms, a frame report every 100 ms;
//   - the edge relays each packet to each peer over its own SimNet downlink
//     (400 and 200 kbit/s bottlenecks, 200 ms drop-tail queues, 30 ms; a
//     little random loss, reordering and duplication); each peer answers
//     with transport-wide feedback every 100 ms over a link back that
//     loses, reorders and duplicates, and reports its downlink to the
//     universal transport every 200 ms.
// Both clocks advance together, one millisecond at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fakes/acc_feedback_builder.h"
#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "fakes/twcc_feedback_builder.h"
#include "webrtc/modules/congestion_controller/cc_proxy/cc_proxy_controller.h"
#include "webrtc/modules/congestion_controller/rtp/send_side_congestion_controller.h"
#include "webrtc/modules/congestion_controller/vos/vos_network_controller.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/pacing/round_robin_packet_queue.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr uint64_t kE2eStartTick = 9000;
constexpr uint32_t kE2eMediaSsrc = 0xA0D10001;
constexpr int64_t kE2eUplinkKbps = 1500;

// The proxy factory, keeping a view of the proxy it made for the test.
class E2eProxyFactory final : public webrtc::NetworkControllerFactoryInterface {
 public:
  explicit E2eProxyFactory(const webrtc::CcConfig& config)
      : inner_(nullptr, nullptr, std::make_unique<webrtc::VosNetworkControllerFactory>(config), 1,
               config) {}
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(
      webrtc::NetworkControllerConfig config) override {
    auto made = inner_.Create(config);
    proxy = static_cast<webrtc::CcProxyController*>(made.get());
    return made;
  }
  webrtc::TimeDelta GetProcessInterval() const override { return inner_.GetProcessInterval(); }
  webrtc::CcProxyController* proxy = nullptr;

 private:
  webrtc::CcProxyControllerFactory inner_;
};

class E2eTargets final : public webrtc::TargetTransferRateObserver {
 public:
  void OnTargetTransferRate(webrtc::TargetTransferRate msg) override {
    last_bps = msg.target_rate.bps();
  }
  int64_t last_bps = 0;
};

// A SimNet host's datagrams, handed to a callback.
class E2eVisitor final : public zorva::nyt::PacketVisitor {
 public:
  using Receive = std::function<void(std::vector<uint8_t>)>;
  explicit E2eVisitor(Receive receive) : receive_(std::move(receive)) {}
  void OnPacketReceived(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&, const zorva::nyt::Endpoint&,
                        zorva::nyt::BufferChain packet) override {
    receive_(packet.Flatten());
  }
  const zorva::nyt::Endpoint* LookupEndpoint(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&,
                                             const zorva::nyt::Endpoint&, const zorva::nyt::BufferChain&) override {
    return nullptr;
  }

 private:
  Receive receive_;
};

// A media packet on the downlink: its transport sequence number and send
// time, padded to its size.
std::vector<uint8_t> e2eMediaPacket(uint16_t seq, int64_t send_us, int64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 10)), 0);
  bytes[0] = static_cast<uint8_t>(seq >> 8);
  bytes[1] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 8; ++i) bytes[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(send_us) >> (8 * i));
  return bytes;
}

// One peer: its downlink from the edge and its link back to the sender.
struct E2ePeer {
  uint32_t uid = 0;
  uint32_t ssrc = 0;
  int64_t kbps = 0;
  bool silent = false;
  zorva::nyt::Endpoint address;
  std::unique_ptr<E2eVisitor> visitor;
  uint16_t next_report_seq = 1;  // first transport sequence not yet reported
  std::optional<uint16_t> highest;  // highest sequence received, in wrap order
  std::map<uint16_t, int64_t> arrivals;  // first arrival by sequence, µs
  int reports = 0;
  int64_t last_queueing_ms = 0;  // of the latest packet to arrive
  uint64_t counted_offered = 0;   // the downlink's counters at the last report
  uint64_t counted_dropped = 0;
};

zorva::nyt::sim::SimPlatformOptions e2ePlatformOptions() {
  zorva::nyt::sim::SimPlatformOptions o;
  o.seed = 0xE2E5EED;
  return o;
}

class CcProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kE2eStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    cc_.reset();
    pacer_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void Start(bool end2end) {
    webrtc::CcConfig config;
    config.end2end_bwe = end2end;
    config.aggressive_level = 3;
    config.downlink_factor_pct = 100;
    config.encode_level_cap = 6;
    config.fix_encode_peer_limit = 4;
    factory_ = std::make_unique<E2eProxyFactory>(config);
    pacer_ = std::make_unique<webrtc::PacedSender>(
        clock_, &router_, nullptr, std::make_unique<webrtc::RoundRobinPacketQueue>(clock_));
    cc_ = std::make_unique<webrtc::SendSideCongestionController>(clock_, nullptr, pacer_.get(),
                                                                 1000000, 50000, 2000000,
                                                                 factory_.get());
    cc_->RegisterNetworkObserver(&targets_);
    ASSERT_NE(factory_->proxy, nullptr);
    cc_->SetPeerRateLimits(1500000, 800000);

    edge_host_ = net_.AddHost({edge_});
    sender_visitor_ = std::make_unique<E2eVisitor>([this](std::vector<uint8_t> b) { OnFeedbackArrived(b); });
    net_.AddHost({sender_})->SetVisitor(sender_visitor_.get());
    peers_.resize(2);
    const uint32_t uids[] = {501, 502};
    const int64_t kbps[] = {400, 200};
    for (size_t i = 0; i < peers_.size(); ++i) {
      E2ePeer& p = peers_[i];
      p.uid = uids[i];
      p.ssrc = 0xB0000000 | uids[i];
      p.kbps = kbps[i];
      p.address = zorva::nyt::Endpoint::FromName(0xE2E0 + i);
      p.visitor = std::make_unique<E2eVisitor>([this, &p](std::vector<uint8_t> b) { OnMediaArrived(p, b); });
      net_.AddHost({p.address})->SetVisitor(p.visitor.get());
      zorva::nyt::sim::LinkConfig down;
      down.delay = 30000;
      down.bottleneck_bps = p.kbps * 1000;
      down.queue_bytes = static_cast<uint32_t>(p.kbps * 200 / 8);  // 200 ms at its rate
      down.loss = 0.002;
      down.reorder = 0.01;
      down.reorder_delay = 3000;
      down.duplicate = 0.005;
      net_.SetLink(edge_, p.address, down);
      zorva::nyt::sim::LinkConfig back;
      back.delay = 30000;
      back.loss = 0.1;
      back.reorder = 0.1;
      back.reorder_delay = 60000;  // past the next report
      back.duplicate = 0.05;
      net_.SetLink(p.address, sender_, back);
    }
  }

  int64_t NowUs() const { return static_cast<int64_t>(xpal_tick_now() - kE2eStartTick) * 1000; }
  int64_t NowMs() const { return NowUs() / 1000; }
  int64_t WireUs() const { return platform_.now(); }

  void SendFrame() {
    const int64_t target = std::max<int64_t>(targets_.last_bps, 50000);
    int64_t bytes = target * 20 / 8000;
    ++frame_;
    webrtc::SocketSentPacket frame_sent;
    frame_sent.send_time_ms = clock_->TimeInMilliseconds();
    frame_sent.packet_size = static_cast<size_t>(bytes);
    frame_sent.media_packet_id = frame_;
    cc_->OnSentPacket(frame_sent);
    while (bytes > 0) {
      const int64_t size = std::min<int64_t>(bytes, 1200);
      bytes -= size;
      const uint16_t seq = ++sequence_;
      cc_->AddPacket(kE2eMediaSsrc, seq, static_cast<size_t>(size), webrtc::PacedPacketInfo());
      webrtc::SocketSentPacket sent;
      sent.packet_id = seq;
      sent.send_time_ms = clock_->TimeInMilliseconds();
      sent.packet_size = static_cast<size_t>(size);
      cc_->OnSentPacket(sent);
      uplink_bits_ += size * 8;
      // The edge relays each packet to every peer through its downlink.
      const std::vector<uint8_t> packet = e2eMediaPacket(seq, WireUs(), size);
      for (E2ePeer& p : peers_) {
        const zorva::nyt::BufferChain chain(
            zorva::nyt::BufferBlock::CreateFrom(packet.data(), static_cast<uint32_t>(packet.size())));
        net_.Transmit(edge_, p.address, chain);
      }
    }
  }

  void OnMediaArrived(E2ePeer& p, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 10) return;
    const auto seq = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    uint64_t send_us = 0;
    for (int i = 0; i < 8; ++i) send_us |= uint64_t{bytes[2 + i]} << (8 * i);
    const int64_t now = WireUs();
    // A duplicate keeps the first arrival.
    if (!p.arrivals.emplace(seq, now).second) return;
    if (!p.highest || static_cast<int16_t>(seq - *p.highest) > 0) p.highest = seq;
    const int64_t serialisation_us = static_cast<int64_t>(bytes.size()) * 8 * 1000 / p.kbps;
    p.last_queueing_ms =
        std::clamp<int64_t>((now - static_cast<int64_t>(send_us) - 30000 - serialisation_us) / 1000, 0, 1000);
  }

  // The peer's transport-wide feedback on everything up to the highest
  // sequence that arrived; what is missing below it counts as lost.
  void PeerFeedback(E2ePeer& p) {
    if (p.silent) {
      p.arrivals.clear();
      p.highest.reset();
      p.next_report_seq = static_cast<uint16_t>(sequence_ + 1);
      return;
    }
    if (!p.highest || static_cast<int16_t>(*p.highest - p.next_report_seq) < 0) return;
    std::vector<std::optional<int64_t>> arrivals;
    const auto end = static_cast<uint16_t>(*p.highest + 1);
    for (uint16_t seq = p.next_report_seq; seq != end; ++seq) {
      auto it = p.arrivals.find(seq);
      if (it == p.arrivals.end()) {
        arrivals.emplace_back(std::nullopt);
      } else {
        arrivals.emplace_back(it->second);
        p.arrivals.erase(it);
      }
    }
    fakes::TwccFeedbackOptions options;
    options.sender_ssrc = p.ssrc;
    options.media_ssrc = kE2eMediaSsrc;
    options.feedback_sequence_number = static_cast<uint8_t>(p.reports++);
    const std::vector<uint8_t> bytes = fakes::TwccFeedbackBuilder(options).Build(p.next_report_seq, arrivals);
    p.next_report_seq = end;
    // A late packet of a range already reported is not reported again.
    std::erase_if(p.arrivals, [&p](const auto& entry) {
      return static_cast<int16_t>(entry.first - p.next_report_seq) < 0;
    });
    if (bytes.empty()) return;
    const zorva::nyt::BufferChain chain(
        zorva::nyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
    net_.Transmit(p.address, sender_, chain);
  }

  void OnFeedbackArrived(const std::vector<uint8_t>& bytes) {
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()) && feedback.Parse(header));
    for (const E2ePeer& p : peers_) {
      if (p.ssrc == feedback.sender_ssrc() && p.silent) return;  // it went quiet after sending this
    }
    cc_->OnTransportFeedback(feedback);
  }

  void PeerDownlinkReport(E2ePeer& p) {
    if (p.silent) return;
    const zorva::nyt::sim::LinkCounters& c = net_.Counters(edge_, p.address);
    const uint64_t offered = c.offered - p.counted_offered;
    const uint64_t dropped = c.lost + c.queue_drops - p.counted_dropped;
    p.counted_offered = c.offered;
    p.counted_dropped = c.lost + c.queue_drops;
    webrtc::NytDownlinkFeedbackReport r;
    r.delay_ms = 30;
    r.loss = offered > 0 ? static_cast<float>(dropped) / static_cast<float>(offered) : 0.0f;
    r.total_bwe_kbps = static_cast<uint16_t>(p.kbps);
    r.total_alloc_kbps = static_cast<uint16_t>(p.kbps);
    r.queueing_ms = static_cast<uint16_t>(p.last_queueing_ms);
    r.stream_count = 1;
    r.subscription = 0x2;
    r.create = true;
    cc_->OnNytFeedback(p.uid, r);
  }

  void VosLossReport() {
    const int64_t kbps = std::min<int64_t>(uplink_bits_ / 500, kE2eUplinkKbps);
    uplink_bits_ = 0;
    cc_->OnAccFeedback(0, fakes::AccFeedbackBuilder::LossReport(static_cast<uint16_t>(kbps))
                              .LossRate(0)
                              .Build());
  }
  void VosFrameReport() {
    const int32_t first = last_reported_frame_ + 1;
    if (frame_ < first) return;
    std::vector<bool> received(static_cast<size_t>(frame_ - first + 1), true);
    last_reported_frame_ = frame_;
    cc_->OnAccFeedback(0, fakes::AccFeedbackBuilder::FrameReport(static_cast<uint32_t>(first),
                                                                 received, {}, 0)
                              .Build());
  }

  // Runs the call for `ms`, a millisecond at a time: the engine's timers
  // due, the call's own events, then the wire's millisecond.
  void RunFor(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      xpal_vclock_advance(1);
      const int64_t now = NowMs();
      if (now % 20 == 0) SendFrame();
      if (now % 100 == 0) {
        for (E2ePeer& p : peers_) PeerFeedback(p);
        VosFrameReport();
      }
      if (now % 200 == 0) {
        for (E2ePeer& p : peers_) PeerDownlinkReport(p);
      }
      if (now % 500 == 0) VosLossReport();
      platform_.RunFor(1000);
    }
  }

  int64_t MainTargetBps() const {
    const webrtc::NetworkControlUpdate& main = factory_->proxy->main_update();
    return main.target_rate ? main.target_rate->target_rate.bps() : 0;
  }
  int64_t AllocBps(uint32_t uid) const {
    const auto& channels = factory_->proxy->pbc().channels();
    auto it = channels.find(uid);
    if (it == channels.end() || !it->second.downlink) return 0;
    return int64_t{it->second.downlink->alloc_kbps} * 1000;
  }

  zorva::nyt::sim::SimPlatform platform_{e2ePlatformOptions()};
  zorva::nyt::sim::SimNet net_{platform_, 0xE2E5EED};
  const zorva::nyt::Endpoint edge_ = zorva::nyt::Endpoint::FromName(0xE2ED);
  const zorva::nyt::Endpoint sender_ = zorva::nyt::Endpoint::FromName(0xE25D);
  zorva::nyt::sim::SimHost* edge_host_ = nullptr;
  std::unique_ptr<E2eVisitor> sender_visitor_;
  webrtc::Clock* clock_ = webrtc::Clock::GetRealTimeClock();
  webrtc::PacketRouter router_;
  std::unique_ptr<E2eProxyFactory> factory_;
  std::unique_ptr<webrtc::PacedSender> pacer_;
  std::unique_ptr<webrtc::SendSideCongestionController> cc_;
  E2eTargets targets_;
  std::vector<E2ePeer> peers_;
  int32_t frame_ = 0;
  int32_t last_reported_frame_ = 0;
  uint16_t sequence_ = 0;
  int64_t uplink_bits_ = 0;
};

TEST_F(CcProxyEndToEnd, End2EndOnFollowsTheLimitedPeersAllocation) {
  Start(true);
  RunFor(15000);
  const int64_t alloc_400 = AllocBps(501);
  const int64_t alloc_200 = AllocBps(502);
  ASSERT_GT(alloc_400, alloc_200);
  ASSERT_GT(MainTargetBps(), alloc_400) << "the vos alone would allow more";
  // Both peers are limited; the stronger one's allocation decides, the
  // weaker one takes a lower share downstream.
  EXPECT_NEAR(static_cast<double>(targets_.last_bps), static_cast<double>(alloc_400),
              0.2 * static_cast<double>(alloc_400));
  EXPECT_NEAR(static_cast<double>(targets_.last_bps), 400000.0, 80000.0);
  EXPECT_EQ(factory_->proxy->peers().size(), 2u);
  // The feedback came over links that lost, reordered and duplicated it,
  // and the media met the bottlenecks' queues.
  for (const E2ePeer& p : peers_) {
    SCOPED_TRACE(p.uid);
    const zorva::nyt::sim::LinkCounters& back = net_.Counters(p.address, sender_);
    EXPECT_GT(back.lost, 0u);
    EXPECT_GT(back.reordered, 0u);
    EXPECT_GT(back.duplicated, 0u);
    const zorva::nyt::sim::LinkCounters& down = net_.Counters(edge_, p.address);
    EXPECT_GT(down.reordered + down.duplicated, 0u);
    EXPECT_GT(down.delivered, 0u);
  }
}

TEST_F(CcProxyEndToEnd, End2EndOffFollowsTheVos) {
  Start(false);
  RunFor(15000);
  EXPECT_EQ(targets_.last_bps, MainTargetBps());
  EXPECT_GT(targets_.last_bps, AllocBps(501)) << "the peers do not limit";
  // Switched on during the call, the peers limit from the next event on.
  cc_->SetEnd2EndBwe(true);
  RunFor(3000);
  EXPECT_NEAR(static_cast<double>(targets_.last_bps), static_cast<double>(AllocBps(501)),
              0.2 * static_cast<double>(AllocBps(501)));
}

TEST_F(CcProxyEndToEnd, ASilentPeerStopsLimitingAndItsControllerGoes) {
  Start(true);
  RunFor(12000);
  ASSERT_NEAR(static_cast<double>(targets_.last_bps), static_cast<double>(AllocBps(501)),
              0.2 * static_cast<double>(AllocBps(501)));
  peers_[0].silent = true;
  const int64_t silent_from = NowMs();
  RunFor(3500);
  EXPECT_TRUE(factory_->proxy->pbc().channels().contains(501)) << "still within 4 s";
  RunFor(2000);
  EXPECT_FALSE(factory_->proxy->pbc().channels().contains(501));
  EXPECT_NEAR(static_cast<double>(targets_.last_bps), static_cast<double>(AllocBps(502)),
              0.2 * static_cast<double>(AllocBps(502)));
  EXPECT_NEAR(static_cast<double>(targets_.last_bps), 200000.0, 60000.0);

  // Its own controller stays until the first interval 30001 ms or more
  // after its last feedback (which came at most 100 ms before it fell silent).
  RunFor(silent_from + 29900 - NowMs() - 100);
  EXPECT_TRUE(factory_->proxy->peers().contains(peers_[0].ssrc));
  RunFor(1200);
  EXPECT_FALSE(factory_->proxy->peers().contains(peers_[0].ssrc));
  EXPECT_TRUE(factory_->proxy->peers().contains(peers_[1].ssrc));
}

}  // namespace
