// The send-side congestion controller over a congestion-control proxy
// around the vos controller, in a call with a fake media edge server (the
// vos) and two peers, on the xpal virtual clock:
//   - the sender sends a frame every 20 ms at the target the controller
//     hands out, each packet with a transport-wide sequence number;
//   - the vos measures the uplink (capacity 1500 kbit/s) and answers with
//     acc feedback: a loss report every 500 ms, a frame report every 100 ms;
//   - each peer receives the media through its own downlink (400 and
//     200 kbit/s, drop-tail, 30 ms), answers with transport-wide feedback
//     every 100 ms (every seventh report lost on the way) and reports its
//     downlink to the universal transport every 200 ms.
// Everything runs inside xpal_vclock_advance, one millisecond at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/acc_feedback_builder.h"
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

// One peer's downlink: a drop-tail queue of `kbps` behind a 30 ms delay.
struct E2ePeer {
  uint32_t uid = 0;
  uint32_t ssrc = 0;
  int64_t kbps = 0;
  bool silent = false;
  int64_t busy_until_us = 0;
  uint16_t next_report_seq = 1;  // first transport sequence not yet reported
  std::map<uint16_t, std::optional<int64_t>> arrivals;  // by sequence, µs
  int reports = 0;
  int64_t dropped = 0;
  int64_t received = 0;
};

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
    peers_.resize(2);
    peers_[0].uid = 501;
    peers_[0].ssrc = 0xB0000501;
    peers_[0].kbps = 400;
    peers_[1].uid = 502;
    peers_[1].ssrc = 0xB0000502;
    peers_[1].kbps = 200;
  }

  int64_t NowUs() const { return static_cast<int64_t>(xpal_tick_now() - kE2eStartTick) * 1000; }
  int64_t NowMs() const { return NowUs() / 1000; }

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
      for (E2ePeer& p : peers_) Deliver(p, seq, size);
    }
  }

  // The edge relays each packet to the peer through its downlink.
  void Deliver(E2ePeer& p, uint16_t seq, int64_t size) {
    const int64_t now = NowUs();
    const int64_t start = std::max(now + 30000, p.busy_until_us);
    if (start - (now + 30000) > 200000) {  // the queue holds 200 ms
      p.arrivals[seq] = std::nullopt;
      ++p.dropped;
      return;
    }
    p.busy_until_us = start + size * 8 * 1000 / p.kbps;
    p.arrivals[seq] = p.busy_until_us;
    ++p.received;
  }

  // The peer's transport-wide feedback on everything that arrived by now.
  void PeerFeedback(E2ePeer& p) {
    if (p.silent) {
      p.arrivals.clear();
      p.next_report_seq = static_cast<uint16_t>(sequence_ + 1);
      return;
    }
    const int64_t now = NowUs();
    std::vector<std::optional<int64_t>> arrivals;
    uint16_t seq = p.next_report_seq;
    for (; seq != static_cast<uint16_t>(sequence_ + 1); ++seq) {
      auto it = p.arrivals.find(seq);
      if (it == p.arrivals.end()) break;
      if (it->second && *it->second > now) break;  // still on its way
      arrivals.push_back(it->second);
      p.arrivals.erase(it);
    }
    if (arrivals.empty()) return;
    fakes::TwccFeedbackOptions options;
    options.sender_ssrc = p.ssrc;
    options.media_ssrc = kE2eMediaSsrc;
    options.feedback_sequence_number = static_cast<uint8_t>(p.reports);
    const std::vector<uint8_t> bytes =
        fakes::TwccFeedbackBuilder(options).Build(p.next_report_seq, arrivals);
    p.next_report_seq = seq;
    if (++p.reports % 7 == 0 || bytes.empty()) return;  // lost on the way back
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()) && feedback.Parse(header));
    cc_->OnTransportFeedback(feedback);
  }

  void PeerDownlinkReport(E2ePeer& p) {
    if (p.silent) return;
    webrtc::NytDownlinkFeedbackReport r;
    r.delay_ms = 30;
    const int64_t total = p.received + p.dropped;
    r.loss = total > 0 ? static_cast<float>(p.dropped) / static_cast<float>(total) : 0.0f;
    r.total_bwe_kbps = static_cast<uint16_t>(p.kbps);
    r.total_alloc_kbps = static_cast<uint16_t>(p.kbps);
    r.queueing_ms = static_cast<uint16_t>(
        std::clamp<int64_t>((p.busy_until_us - NowUs() - 30000) / 1000, 0, 1000));
    r.stream_count = 1;
    r.subscription = 0x2;
    r.create = true;
    p.received = p.dropped = 0;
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

  // Runs the call for `ms`, a millisecond at a time.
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
