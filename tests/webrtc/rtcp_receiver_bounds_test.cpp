// The per-sender state a send stream's RTCP receiver keeps (report blocks,
// CNAMEs, TMMBR requests, FIRs), under made-up senders: two calls talk over
// the simulated RTP link on the virtual clock while RTCP from senders that
// do not exist reaches A's call on the path B's reports take. Whatever those
// senders did, B's reports keep reaching A's round-trip time, and the tables
// stay at their cap and forget the senders once they fall silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "call_rig.h"
#include "fakes/sim_rtp_link.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/audio/channel_proxy.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_impl.h"

namespace rtcp_bounds {

constexpr uint32_t kSsrcA = 0xA0A0000A;
constexpr uint32_t kSsrcB = 0xB0B0000B;
constexpr int64_t kOneWayMs = 30;
constexpr int kRate = 16000;
constexpr size_t kFrameSamples = kRate / 100;
constexpr size_t kCap = webrtc::RtcpReceiver::kMaxRemoteSsrcs;

// One call with one send and one receive stream, on one side of the link.
class Endpoint {
 public:
  Endpoint(fakes::SimRtpLink::Side& side, uint32_t local_ssrc, uint32_t remote_ssrc) : side_(side) {
    webrtc::Call::Config config;
    config.audio_state = audio_state_;
    call_ = webrtc::Call::Create(config, call_rig::MakeTransportController());
    webrtc::NetworkRoute route;
    route.connected = true;
    call_->GetTransportControllerSend()->OnNetworkRouteChanged("audio", route);
    call_->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kUp);
    send_ = static_cast<webrtc::internal::AudioSendStream*>(
        call_->CreateAudioSendStream(call_rig::SendConfig(local_ssrc, &side, kRate)));
    receive_ = static_cast<webrtc::internal::AudioReceiveStream*>(
        call_->CreateAudioReceiveStream(call_rig::ReceiveConfig(remote_ssrc, local_ssrc, &side, kRate)));
    side.SetReceiver([this](std::span<const uint8_t> bytes, bool, int64_t) { Deliver(bytes); });
    send_->Start();
    receive_->Start();
  }
  ~Endpoint() {
    side_.SetReceiver(nullptr);
    call_->DestroyAudioSendStream(send_);
    call_->DestroyAudioReceiveStream(receive_);
    call_.reset();
  }

  // What arrives from the network, B's packets and the made-up ones alike.
  void Deliver(std::span<const uint8_t> bytes) {
    call_->Receiver()->DeliverPacket(webrtc::MediaType::kAudio, rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()),
                                     -1, webrtc::PacketSpecificInfo());
  }
  void Capture() {
    std::vector<int16_t> samples(kFrameSamples, 1000);
    auto frame = std::make_unique<webrtc::AudioFrame>();
    frame->UpdateFrame(0, samples.data(), samples.size(), kRate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    send_->SendAudioData(std::move(frame));
  }
  void Pull() {
    webrtc::AudioFrame out;
    receive_->GetAudioFrameWithInfo(kRate, &out);
  }

  webrtc::internal::AudioSendStream& send() { return *send_; }
  const webrtc::RtcpReceiver& sendRtcp() {
    return send_->ChannelProxyForTest()->RtpRtcpModule()->RtcpReceiverForTest();
  }

 private:
  fakes::SimRtpLink::Side& side_;
  std::shared_ptr<call_rig::RecordingAudioState> audio_state_ = std::make_shared<call_rig::RecordingAudioState>();
  std::unique_ptr<webrtc::Call> call_;
  webrtc::internal::AudioSendStream* send_ = nullptr;
  webrtc::internal::AudioReceiveStream* receive_ = nullptr;
};

// One compound packet of a made-up sender: a receiver report about A's
// stream, its CNAME, a TMMBR for A's stream under `requesting` and a FIR.
std::vector<uint8_t> MadeUpSender(uint32_t ssrc, uint32_t requesting) {
  webrtc::rtcp::ReportBlock block;
  block.SetMediaSsrc(kSsrcA);
  block.SetExtHighestSeqNum(1000);
  block.SetFractionLost(200);
  webrtc::rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(ssrc);
  rr.SetReportBlocks({block});
  webrtc::rtcp::Sdes sdes;
  sdes.AddCName(ssrc, "made-up-" + std::to_string(ssrc));
  webrtc::rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(ssrc);
  tmmbr.SetMediaSsrc(requesting);
  tmmbr.AddTmmbr(webrtc::rtcp::TmmbItem(kSsrcA, 2000000, 40));
  webrtc::rtcp::Fir fir;
  fir.SetSenderSsrc(ssrc);
  fir.AddRequestTo(kSsrcA, 1);
  std::vector<uint8_t> out;
  for (const webrtc::rtcp::RtcpPacket* p : std::initializer_list<const webrtc::rtcp::RtcpPacket*>{&rr, &sdes, &tmmbr, &fir}) {
    const rtc::Buffer built = p->Build();
    out.insert(out.end(), built.data(), built.data() + built.size());
  }
  return out;
}

class RtcpReceiverBounds : public ::testing::Test {
 protected:
  static fakes::SimRtpLink::Options LinkOptions() {
    fakes::SimRtpLink::Options o;
    o.seed = 5;
    o.a_to_b.delay = kOneWayMs * 1000;
    o.b_to_a.delay = kOneWayMs * 1000;
    return o;
  }
  // `ms` of call in 10 ms steps.
  void Run(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 10) {
      a.Capture();
      b.Capture();
      for (int i = 0; i < 10; ++i) {
        xpal_vclock_advance(1);
        link.RunForMs(1);
      }
      a.Pull();
      b.Pull();
    }
  }
  // The made-up senders first, then B's report about A's stream.
  void ExpectBsReportReachesTheRoundTripTime() {
    std::vector<webrtc::RtcpReportBlockData> blocks;
    a.sendRtcp().StatisticsReceived(&blocks);
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(),
                            [](const webrtc::RtcpReportBlockData& b) { return b.sender_ssrc == kSsrcB; }));
    EXPECT_NEAR(static_cast<double>(2 * kOneWayMs), static_cast<double>(a.send().GetStats().rtt_ms), 2.0);
  }

  call_rig::VirtualTime time;
  fakes::SimRtpLink link{LinkOptions()};
  Endpoint a{link.a(), kSsrcA, kSsrcB};
  Endpoint b{link.b(), kSsrcB, kSsrcA};
};

TEST_F(RtcpReceiverBounds, StaleSendersMakeRoomForNewOnesAfterAQuietPeriod) {
  // 200 senders before B's first report fill every table.
  for (uint32_t i = 0; i < kCap; ++i) a.Deliver(MadeUpSender(0x5000 + i, 0x5000 + i));
  webrtc::RtcpReceiver::SsrcTableSizes sizes = a.sendRtcp().SsrcTableSizesForTest();
  EXPECT_EQ(kCap, sizes.report_blocks);
  EXPECT_EQ(kCap, sizes.cnames);
  EXPECT_EQ(kCap, sizes.tmmbr_senders);
  EXPECT_EQ(kCap, sizes.firs);

  // B's reports still count while they are there.
  Run(8000);
  ExpectBsReportReachesTheRoundTripTime();

  // Silent for the timeout, the made-up senders are forgotten; B, which
  // keeps reporting, is not.
  Run(webrtc::RtcpReceiver::kSilentSsrcTimeoutMs);
  sizes = a.sendRtcp().SsrcTableSizesForTest();
  EXPECT_EQ(1u, sizes.report_blocks);
  EXPECT_EQ(0u, sizes.tmmbr_senders);
  EXPECT_EQ(0u, sizes.firs);
  char cname[256];
  EXPECT_EQ(-1, a.sendRtcp().CNAME(0x5000, cname));
  ExpectBsReportReachesTheRoundTripTime();

  // A new sender is recorded in every table.
  constexpr uint32_t kNew = 0x7000;
  a.Deliver(MadeUpSender(kNew, kNew));
  std::vector<webrtc::RtcpReportBlockData> blocks;
  a.sendRtcp().StatisticsReceived(&blocks);
  EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(),
                          [](const webrtc::RtcpReportBlockData& b) { return b.sender_ssrc == kNew; }));
  ASSERT_EQ(0, a.sendRtcp().CNAME(kNew, cname));
  EXPECT_EQ("made-up-" + std::to_string(kNew), std::string(cname));
  EXPECT_TRUE(a.sendRtcp().HasTmmbrRequestForTest(kNew));
  EXPECT_TRUE(a.sendRtcp().HasFirFromForTest(kNew));
}

TEST_F(RtcpReceiverBounds, AFloodOfTenThousandSendersKeepsEveryTableAtItsCap) {
  Run(8000);
  ExpectBsReportReachesTheRoundTripTime();
  // Ten senders per 10 ms of call.
  for (uint32_t i = 0; i < 10000; ++i) {
    // Half of them ask under many requesting SSRCs of one sender.
    a.Deliver(MadeUpSender(i % 2 == 0 ? 0x100000 + i : 0x42, 0x900000 + i));
    if (i % 10 == 9) Run(10);
    if (i % 1000 == 999) {
      const webrtc::RtcpReceiver::SsrcTableSizes sizes = a.sendRtcp().SsrcTableSizesForTest();
      EXPECT_LE(sizes.report_blocks, kCap);
      EXPECT_LE(sizes.cnames, kCap);
      EXPECT_LE(sizes.tmmbr_senders, kCap);
      EXPECT_LE(sizes.largest_tmmbr_request_list, kCap);
      EXPECT_LE(sizes.firs, kCap);
    }
  }
  const webrtc::RtcpReceiver::SsrcTableSizes sizes = a.sendRtcp().SsrcTableSizesForTest();
  EXPECT_EQ(kCap, sizes.report_blocks);
  EXPECT_EQ(kCap, sizes.cnames);
  EXPECT_EQ(kCap, sizes.tmmbr_senders);
  EXPECT_EQ(kCap, sizes.largest_tmmbr_request_list);
  EXPECT_EQ(kCap, sizes.firs);
  // The flood pushed B out; its next report takes a place again.
  Run(8000);
  ExpectBsReportReachesTheRoundTripTime();
}

}  // namespace rtcp_bounds
