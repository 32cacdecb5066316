// The send side closed over a simulated bottleneck: per sender an audio
// RTP/RTCP module registered with the packet router of a transport
// controller (its pacer and the send-side congestion controller with the
// fallback network controller) and a bitrate allocator whose one send
// stream asks padding up to its maximum, so that an audio stream can
// measure the link. The receiver answers with transport-wide feedback
// every 100 ms. The engine runs on the xpal virtual clock, the wire on the
// rig's SimNet; the loop advances both a millisecond at a time.
//
// Each case prints the RFC 8868 metrics of its RFC 8867 scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/sim_bottleneck_rig.h"
#include "fakes/twcc_feedback_builder.h"
#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_impl.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr uint8_t kCclTransportSeqId = 3;
constexpr int8_t kCclPcmu = 0;
constexpr int64_t kCclFeedbackIntervalMs = 100;

class CclLoop;

// One sender and its receiving end.
class CclFlow final : public webrtc::Transport,
                      public webrtc::TargetTransferRateObserver,
                      public webrtc::BitrateAllocatorObserver {
 public:
  CclFlow(CclLoop* loop, uint32_t ssrc, const webrtc::MediaStreamAllocationConfig& stream);
  ~CclFlow() override;

  // ---- Transport
  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override {
    return SendRtp(packet.data(), packet.size(), options);
  }
  // ---- TargetTransferRateObserver
  void OnTargetTransferRate(webrtc::TargetTransferRate msg) override {
    targets.emplace_back(xpal_tick_now(), msg.target_rate.bps());
    allocator_->OnNetworkChanged(msg);
  }
  // ---- BitrateAllocatorObserver
  uint32_t OnBitrateUpdated(const webrtc::BitrateAllocationUpdate& update) override {
    shares.push_back(update.target_bitrate_bps);
    return 0;
  }

  void SendFrame(int64_t frame_index);
  void OnMedia(const webrtc::RtpPacketReceived& packet, int64_t now_us);
  void SendFeedback();
  void OnFeedback(const webrtc::rtcp::TransportFeedback& feedback) {
    transport_->transport_feedback_observer()->OnTransportFeedback(feedback);
  }
  uint32_t ssrc() const { return ssrc_; }
  webrtc::RtpTransportControllerSend& transport() { return *transport_; }

  // Records: (xpal ms, bps) of every target; every share the stream got;
  // (platform µs, bytes) of every delivery.
  std::vector<std::pair<uint64_t, int64_t>> targets;
  std::vector<uint32_t> shares;
  std::vector<std::pair<int64_t, size_t>> deliveries;

 private:
  CclLoop* const loop_;
  const uint32_t ssrc_;
  std::unique_ptr<webrtc::RtpTransportControllerSend> transport_;
  std::unique_ptr<webrtc::BitrateAllocator> allocator_;
  std::unique_ptr<webrtc::ModuleRtpRtcpImpl> module_;
  // Sender: the rig's index of each transport-wide number sent.
  webrtc::SequenceNumberUnwrapper send_unwrapper_;
  std::vector<size_t> rig_index_;
  // Receiver.
  webrtc::SequenceNumberUnwrapper receive_unwrapper_;
  std::vector<std::optional<int64_t>> arrivals_;
  int64_t highest_received_ = -1;
  int64_t next_unreported_ = -1;
  uint8_t feedback_count_ = 0;
};

class CclLoop {
 public:
  CclLoop(uint32_t seed, const fakes::SimBottleneckLink& link, int flows,
          const webrtc::MediaStreamAllocationConfig& stream)
      : rig_(seed, 0xC1A5, 0xC1A6, link, [this](std::vector<uint8_t> b) { OnBack(b); },
             [this](std::vector<uint8_t> b) { OnForward(b); }) {
    extensions_.RegisterType(kCclTransportSeqId, webrtc::kRtpExtensionTransportSequenceNumber);
    for (int i = 0; i < flows; ++i) flows_.push_back(std::make_unique<CclFlow>(this, 0x00C1A000u + i, stream));
  }
  ~CclLoop() { flows_.clear(); }

  // Both clocks advance together in 1 ms steps: the wire's events first,
  // then every engine timer due. The engine's tasks run on the main queue's
  // thread, so the wire's step runs there too, as one task.
  void RunFor(double seconds) {
    const int64_t steps = static_cast<int64_t>(seconds * 1000);
    for (int64_t i = 0; i < steps; ++i) {
      const int rc = zorva::base::callOnQueue(xpal_mpq_main(), 0, "ccl-step", [this](uint64_t, void*) {
        if (ms_ % 20 == 0)
          for (auto& f : flows_) f->SendFrame(ms_ / 20);
        if (ms_ % kCclFeedbackIntervalMs == 0)
          for (auto& f : flows_) f->SendFeedback();
        rig_.platform().RunFor(1000);
      });
      ASSERT_EQ(rc, 0);
      xpal_vclock_advance(1);
      ++ms_;
    }
  }

  fakes::SimBottleneckRig& rig() { return rig_; }
  CclFlow& flow(size_t i) { return *flows_[i]; }
  size_t flow_count() const { return flows_.size(); }

  // Per phase of the capacity: utilisation and queueing over [from, to] s.
  struct Window {
    double utilisation = 0;
    double mean_target_kbps = 0;
    double queue_p50_ms = 0;
    double queue_p95_ms = 0;
    double loss = 0;
  };
  Window Measure(double from, double to) const {
    Window w;
    const int64_t from_us = rig_.ToUs(from);
    const int64_t to_us = rig_.ToUs(to);
    const fakes::SimBottleneckRig::SentWindow sent = rig_.Sent(from_us, to_us);
    int64_t delivered_bits = 0;
    for (const auto& f : flows_)
      for (const auto& [t, bytes] : f->deliveries)
        if (t >= from_us && t <= to_us) delivered_bits += 8 * static_cast<int64_t>(bytes);
    w.utilisation = static_cast<double>(delivered_bits) / rig_.CapacityBits(from_us, to_us);
    w.queue_p50_ms = fakes::SimBottleneckRig::QueueDelayMs(sent, 0.5);
    w.queue_p95_ms = fakes::SimBottleneckRig::QueueDelayMs(sent, 0.95);
    w.loss = fakes::SimBottleneckRig::Loss(sent);
    double sum = 0;
    int n = 0;
    for (double s = from; s < to; s += 0.1, ++n) sum += static_cast<double>(TargetAt(0, s));
    w.mean_target_kbps = n ? sum / n / 1000 : 0;
    return w;
  }
  // Bits per second flow `i` delivered over [from, to] s.
  double Throughput(size_t i, double from, double to) const {
    int64_t bits = 0;
    for (const auto& [t, bytes] : flows_[i]->deliveries)
      if (t >= rig_.ToUs(from) && t <= rig_.ToUs(to)) bits += 8 * static_cast<int64_t>(bytes);
    return static_cast<double>(bits) / (to - from);
  }
  int64_t TargetAt(size_t i, double seconds) const {
    const uint64_t at = start_tick_ + static_cast<uint64_t>(seconds * 1000);
    int64_t bps = 0;
    for (const auto& [t, rate] : flows_[i]->targets) {
      if (t > at) break;
      bps = rate;
    }
    return bps;
  }
  const webrtc::RtpHeaderExtensionMap& extensions() const { return extensions_; }

 private:
  void OnForward(const std::vector<uint8_t>& bytes) {
    webrtc::RtpPacketReceived packet(&extensions_);
    if (!packet.Parse(bytes.data(), bytes.size())) return;
    for (auto& f : flows_)
      if (f->ssrc() == packet.Ssrc()) f->OnMedia(packet, rig_.platform().now());
  }
  void OnBack(const std::vector<uint8_t>& bytes) {
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    if (!header.Parse(bytes.data(), bytes.size()) || !feedback.Parse(header)) return;
    for (auto& f : flows_)
      if (f->ssrc() == feedback.media_ssrc()) f->OnFeedback(feedback);
  }

  fakes::SimBottleneckRig rig_;
  webrtc::RtpHeaderExtensionMap extensions_;
  const uint64_t start_tick_ = xpal_tick_now();
  int64_t ms_ = 0;
  std::vector<std::unique_ptr<CclFlow>> flows_;

  friend class CclFlow;
};

CclFlow::CclFlow(CclLoop* loop, uint32_t ssrc, const webrtc::MediaStreamAllocationConfig& stream)
    : loop_(loop), ssrc_(ssrc) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  transport_ = std::make_unique<webrtc::RtpTransportControllerSend>(
      clock, nullptr, nullptr, webrtc::BitrateConstraints{30000, 300000, 5000000}, true, 0);
  allocator_ = std::make_unique<webrtc::BitrateAllocator>(transport_.get(), nullptr);
  webrtc::ModuleRtpRtcpImpl::Configuration config;
  config.clock = clock;
  config.outgoing_transport = this;
  config.paced_sender = transport_->packet_sender();
  config.transport_sequence_number_allocator = transport_->packet_router();
  config.send_transport_feedback_observer = transport_->transport_packet_observer();
  module_ = std::make_unique<webrtc::ModuleRtpRtcpImpl>(config);
  module_->SetSSRC(ssrc);
  EXPECT_EQ(0, module_->RegisterSendPayload("PCMU", kCclPcmu, 8000, 1, 64000));
  EXPECT_EQ(0, module_->RegisterSendRtpHeaderExtension(webrtc::kRtpExtensionTransportSequenceNumber,
                                                        kCclTransportSeqId));
  EXPECT_EQ(0, module_->SetSendingStatus(true));
  transport_->packet_router()->AddSendRtpModule(module_.get(), false);
  // The audio sender sends past the pacer, and the pacer pads only once it
  // has paced a packet: one packet of no stream (the router drops it as
  // sent) opens the padding.
  transport_->packet_sender()->InsertPacket(webrtc::RtpPacketSender::kNormalPriority, 0, 0,
                                            clock->TimeInMilliseconds(), 100, false);
  transport_->RegisterTargetTransferRateObserver(this);
  allocator_->AddObserver(this, stream);
  webrtc::NetworkRoute route;
  route.connected = true;
  transport_->OnNetworkRouteChanged("audio", route);
  transport_->OnNetworkAvailability(true);
}

CclFlow::~CclFlow() {
  transport_->packet_router()->RemoveSendRtpModule(module_.get());
  allocator_->RemoveObserver(this);
  module_.reset();
  allocator_.reset();
  transport_.reset();
}

void CclFlow::SendFrame(int64_t frame_index) {
  const std::vector<uint8_t> frame(160, static_cast<uint8_t>(frame_index));
  webrtc::CaptureFrameInfo info;
  info.words[1] = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
  module_->SendOutgoingData(webrtc::kAudioFrameSpeech, kCclPcmu, static_cast<uint32_t>(160 * frame_index), info,
                            frame.data(), frame.size(), nullptr, nullptr);
}

bool CclFlow::SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) {
  fakes::SimBottleneckRig& rig = loop_->rig_;
  if (options.packet_id >= 0) {
    const int64_t seq = send_unwrapper_.Unwrap(static_cast<uint16_t>(options.packet_id));
    if (seq >= 0) {
      if (rig_index_.size() <= static_cast<size_t>(seq)) rig_index_.resize(static_cast<size_t>(seq) + 1, SIZE_MAX);
      rig_index_[static_cast<size_t>(seq)] = rig.sent_count();
    }
  }
  rig.RecordSent(static_cast<uint32_t>(length));
  rig.SendForward(std::vector<uint8_t>(packet, packet + length));
  webrtc::SocketSentPacket sent;
  sent.packet_id = options.packet_id;
  sent.send_time_ms = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
  sent.packet_size = length;
  sent.ssrc = ssrc_;
  transport_->OnSentPacket(sent);
  return true;
}

void CclFlow::OnMedia(const webrtc::RtpPacketReceived& packet, int64_t now_us) {
  deliveries.emplace_back(now_us, packet.size());
  const std::optional<uint16_t> wire_seq = packet.GetTransportSequenceNumber();
  if (!wire_seq) return;
  const int64_t seq = receive_unwrapper_.Unwrap(*wire_seq);
  if (seq < 0 || seq > highest_received_ + 10000) return;
  if (static_cast<size_t>(seq) < rig_index_.size() && rig_index_[static_cast<size_t>(seq)] != SIZE_MAX)
    loop_->rig_.RecordArrival(rig_index_[static_cast<size_t>(seq)]);
  if (arrivals_.size() <= static_cast<size_t>(seq)) arrivals_.resize(static_cast<size_t>(seq) + 1);
  arrivals_[static_cast<size_t>(seq)] = now_us;
  if (next_unreported_ < 0) next_unreported_ = seq;
  highest_received_ = std::max(highest_received_, seq);
}

// Reports every number from the first unreported one up to the highest
// received, lost ones included.
void CclFlow::SendFeedback() {
  if (next_unreported_ < 0 || highest_received_ < next_unreported_) return;
  const std::vector<std::optional<int64_t>> range(arrivals_.begin() + next_unreported_,
                                                  arrivals_.begin() + highest_received_ + 1);
  fakes::TwccFeedbackOptions options;
  options.sender_ssrc = ssrc_ ^ 0x00FF0000u;
  options.media_ssrc = ssrc_;
  options.feedback_sequence_number = feedback_count_++;
  const std::vector<uint8_t> bytes =
      fakes::TwccFeedbackBuilder(options).Build(static_cast<uint16_t>(next_unreported_), range);
  next_unreported_ = highest_received_ + 1;
  if (!bytes.empty()) loop_->rig_.SendBack(bytes);
}

class CongestionClosedLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(100000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
};

using CongestionClosedLoop = CongestionClosedLoopTest;

// The audio stream: its own rate is small, its padding may reach the whole
// link.
webrtc::MediaStreamAllocationConfig cclAudioStream() {
  webrtc::MediaStreamAllocationConfig stream;
  stream.min_bitrate_bps = 32000;
  stream.max_bitrate_bps = 5000000;
  stream.pad_up_bitrate_bps = 5000000;
  stream.track_id = 1;
  stream.has_packet_feedback = true;
  return stream;
}

// An open 2 Mbit/s link, 50 ms each way: the padding the allocator's limits
// allow is what lets the estimate climb; a stream left out of the limits
// gives the controller no padding rate, and the audio alone cannot show the
// link. Metrics of RFC 8868 over 5 to 6.8 s.
TEST_F(CongestionClosedLoop, AllocationLimitsOpenThePaddingThatMeasuresTheLink) {
  struct Case {
    const char* name;
    bool counts_in_limits;
    int64_t min_target_bps;  // at the end
    double min_delivered_bps;
    double max_delivered_bps;
  };
  for (const Case& c : std::vector<Case>{{"in the limits", true, 450000, 350000, 1e9},
                                          {"left out of the limits", false, 0, 0, 120000}}) {
    SCOPED_TRACE(c.name);
    fakes::SimBottleneckLink link;
    link.capacity_bps = 2000000;
    link.one_way_delay_us = 50000;
    link.buffer_ms = 300;
    webrtc::MediaStreamAllocationConfig stream = cclAudioStream();
    stream.counts_in_limits = c.counts_in_limits;
    CclLoop loop(8867, link, 1, stream);
    loop.RunFor(7);
    // Packets of the last 200 ms are still on the wire: they are left out.
    const CclLoop::Window w = loop.Measure(5, 6.8);
    const double delivered = loop.Throughput(0, 5, 7);
    CclFlow& flow = loop.flow(0);
    std::printf("CongestionClosedLoop %s: target %lld bit/s, delivered %.0f bit/s, utilisation %.3f, queueing "
                "p50 %.1f ms p95 %.1f ms, loss %.4f\n",
                c.name, static_cast<long long>(flow.targets.back().second), delivered, w.utilisation, w.queue_p50_ms,
                w.queue_p95_ms, w.loss);
    EXPECT_GE(flow.targets.back().second, c.min_target_bps);
    EXPECT_GE(delivered, c.min_delivered_bps);
    EXPECT_LE(delivered, c.max_delivered_bps);
    // Below the capacity nothing queues or drops.
    EXPECT_LT(w.queue_p95_ms, 100);
    EXPECT_LT(w.loss, 0.01);
    // Every target reached the stream as its share.
    ASSERT_EQ(flow.shares.size(), flow.targets.size());
    EXPECT_EQ(static_cast<int64_t>(flow.shares.back()), flow.targets.back().second);
  }
}

// RFC 8867's variable available capacity: 1, 2.5, 0.6 and 1 Mbit/s for 40,
// 20, 20 and 20 s, 50 ms each way, a drop-tail buffer of 300 ms. After the
// first 10 s of each phase the flow fills at least 0.8 of the link. Where
// the capacity rises or holds, the loss stays under 1 % and the queue
// under 150 ms at p95. After the fall to 0.6 Mbit/s the queue stands full:
// the wire carries the audio and the padding packets' headers on top of a
// target near 0.9 of the link, the full drop-tail queue shows the delay
// detector no growth, and loss under 10 % holds the loss-based estimate.
TEST_F(CongestionClosedLoop, VariableCapacityIsFollowedWithoutStandingQueue) {
  struct Phase {
    double start_s;
    double end_s;
    int64_t capacity_bps;
  };
  const Phase phases[] = {{0, 40, 1000000}, {40, 60, 2500000}, {60, 80, 600000}, {80, 100, 1000000}};
  fakes::SimBottleneckLink link;
  link.capacity_bps = phases[0].capacity_bps;
  link.one_way_delay_us = 50000;
  link.buffer_ms = 300;
  CclLoop loop(8867, link, 1, cclAudioStream());
  for (const Phase& p : phases) {
    loop.rig().SetCapacity(p.capacity_bps);
    loop.RunFor(p.end_s - p.start_s);
  }
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.capacity_bps);
    // Packets of the last 200 ms of a phase may cross into the next one.
    const CclLoop::Window w = loop.Measure(p.start_s + 10, p.end_s - 0.2);
    std::printf("CongestionClosedLoop variable capacity %.1f Mbit/s, %.0f-%.0f s: utilisation %.3f, mean target "
                "%.0f kbit/s, queueing p50 %.1f ms p95 %.1f ms, loss %.4f\n",
                static_cast<double>(p.capacity_bps) / 1e6, p.start_s + 10, p.end_s, w.utilisation,
                w.mean_target_kbps, w.queue_p50_ms, w.queue_p95_ms, w.loss);
    EXPECT_GE(w.utilisation, 0.8);
    if (p.capacity_bps < 1000000) continue;
    EXPECT_LT(w.queue_p95_ms, 150);
    EXPECT_LT(w.loss, 0.01);
  }
  const CclLoop::Window all = loop.Measure(10, 99.8);
  std::printf("CongestionClosedLoop variable capacity 10-100 s: utilisation %.3f, queueing p50 %.1f ms p95 %.1f ms, "
              "loss %.4f\n",
              all.utilisation, all.queue_p50_ms, all.queue_p95_ms, all.loss);
}

// Jain's fairness index of two throughputs.
double cclJain(double x, double y) {
  return x + y > 0 ? (x + y) * (x + y) / (2 * (x * x + y * y)) : 0;
}

// RFC 8867's competing flows: two such senders, starting together, share
// one 2 Mbit/s bottleneck, 50 ms each way, 300 ms of buffer. Over 20 to 30 s
// each delivers about half.
TEST_F(CongestionClosedLoop, TwoFlowsShareOneBottleneckFairly) {
  fakes::SimBottleneckLink link;
  link.capacity_bps = 2000000;
  link.one_way_delay_us = 50000;
  link.buffer_ms = 300;
  CclLoop loop(8868, link, 2, cclAudioStream());
  loop.RunFor(30);
  const double x = loop.Throughput(0, 20, 29.8);
  const double y = loop.Throughput(1, 20, 29.8);
  const CclLoop::Window w = loop.Measure(20, 29.8);
  std::printf("CongestionClosedLoop two flows over 20-30 s: %.0f and %.0f bit/s, Jain %.3f, utilisation %.3f, "
              "queueing p50 %.1f ms p95 %.1f ms, loss %.4f\n",
              x, y, cclJain(x, y), w.utilisation, w.queue_p50_ms, w.queue_p95_ms, w.loss);
  EXPECT_GE(cclJain(x, y), 0.9);
  EXPECT_GE(w.utilisation, 0.8);
}

}  // namespace
