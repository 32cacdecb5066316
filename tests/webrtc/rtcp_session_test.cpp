// Two endpoints, each with receive statistics, an RTCP sender and an RTCP
// receiver, exchange audio RTP and RTCP over a simulated network with 40 ms
// each way: round-trip times (SR/RR and XR), loss, jitter and the remote
// NTP time estimate must come out as the network makes them; the compound
// packets must decode cleanly in tshark.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/pcap_writer.h"
#include "fakes/scratch_dir.h"
#include "fakes/sim_rtp_link.h"
#include "fakes/tshark_run.h"
#include "webrtc/modules/rtp_rtcp/receive_statistics.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/rtcp_sender.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/system_wrappers/remote_ntp_time_estimator.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr uint32_t kSessionSsrcA = 0xA0A0A0A0;
constexpr uint32_t kSessionSsrcB = 0xB0B0B0B0;
constexpr uint8_t kSessionPt = 111;
// Step of both the Tick calls and the link's time. Tick sends audio when the clock reads a
// multiple of 20 ms, so a step that jumps over such readings would drop packets from the stream.
constexpr int64_t kSessionTickMs = 10;

struct SessionEndOptions {
  // Sets the sending status and whether Tick produces audio. The XR exchange hangs on receive_only
  // alone, so a listening end has to set both fields.
  bool send_media = true;
  bool receive_only = false;  // sends RRTR, takes its round trip from DLRR
};

// One endpoint: its statistics, sender and receiver, driven every 10 ms.
class SessionEnd : public webrtc::RtcpReceiverOwner {
 public:
  // Order matters here. Statistics exist before the sender that reads them, and SetSendingStatus
  // calls Feedback() while receiver_ is still null, which Feedback() allows for. The link's
  // callback holds this object's address, so the end must stay where it was built; SessionRig
  // keeps it behind a unique_ptr.
  SessionEnd(fakes::SimRtpLink::Side& side, uint32_t local, uint32_t remote, const SessionEndOptions& options)
      : side_(side), local_(local), remote_(remote), options_(options),
        stats_(webrtc::ReceiveStatistics::Create(&side.clock())), ntp_estimator_(&side.clock()) {
    webrtc::RtcpSender::Config config;
    config.audio = true;
    config.clock = &side.clock();
    config.receive_statistics = stats_.get();
    config.outgoing_transport = &side;
    config.audio_report_interval_ms = 1000;
    sender_ = std::make_unique<webrtc::RtcpSender>(config);
    sender_->SetSSRC(local);
    sender_->SetRemoteSSRC(remote);
    sender_->SetRtpClockRate(kSessionPt, 48000);
    sender_->SetRTCPStatus(webrtc::RtcpMode::kCompound);
    sender_->SetRtcpXrRrtrStatus(options.receive_only);
    sender_->SetSendingStatus(Feedback(), options.send_media);
    receiver_ = std::make_unique<webrtc::RtcpReceiver>(&side.clock(), options.receive_only,
                                                        webrtc::RtcpReceiver::Observers{}, this);
    receiver_->SetSsrcs(local, {local});
    receiver_->SetRemoteSSRC(remote);
    receiver_->SetRtcpXrRrtrStatus(options.receive_only);
    side.SetReceiver([this](std::span<const uint8_t> bytes, bool rtcp, int64_t arrival_us) {
      OnPacket(bytes, rtcp, arrival_us);
    });
  }

  // Audio goes first, so a report due in the same step already counts the new packet. Feedback()
  // is called only when a report is due, because it uses up the reference times it collects.
  void Tick() {
    const int64_t now_ms = side_.clock().TimeInMilliseconds();
    if (options_.send_media && now_ms % 20 == 0) SendAudio(now_ms);
    if (sender_->TimeToSendRTCPReport()) sender_->SendRTCP(Feedback(), webrtc::kRtcpReport);
  }

  // RtcpReceiverOwner
  void SetTmmbnSet(const std::vector<webrtc::rtcp::TmmbItem>&) override {}
  void RequestSenderReport() override {}
  void HandleNack(const std::vector<uint16_t>&) override {}
  // Appends in order of arrival, so back() is the newest block.
  void HandleReportBlocks(const std::vector<webrtc::RtcpReportBlockData>& blocks) override {
    for (const auto& b : blocks) received_blocks.push_back(b);
  }

  webrtc::RtcpReceiver& receiver() { return *receiver_; }
  webrtc::ReceiveStatistics& stats() { return *stats_; }
  webrtc::RemoteNtpTimeEstimator& ntp_estimator() { return ntp_estimator_; }

  std::vector<webrtc::RtcpReportBlockData> received_blocks;
  // Per sent RTP timestamp: the virtual time (µs) it was captured.
  std::map<uint32_t, int64_t> capture_us;
  // The RFC 3550 A.8 estimate over the received packets, after each
  // sequence number (extended).
  std::map<uint32_t, double> reference_jitter;

 private:
  webrtc::RtcpSender::FeedbackState Feedback() {
    webrtc::RtcpSender::FeedbackState state;
    state.packets_sent = packets_sent_;
    state.media_bytes_sent = media_bytes_sent_;
    uint32_t secs = 0, frac = 0, arrival_secs = 0, arrival_frac = 0;
    // Stays false until a sender report has arrived; the fields then keep their defaults and the
    // reports have no SR to refer to.
    if (receiver_ && receiver_->NTP(&secs, &frac, &arrival_secs, &arrival_frac, nullptr)) {
      state.last_rr_ntp_secs = arrival_secs;
      state.last_rr_ntp_frac = arrival_frac;
      // The compact form used for the last SR: the middle 32 bits of the NTP time. Seconds
      // 0x12345678 and fraction 0x9ABCDEF0 give 0x56789ABC.
      state.remote_sr = ((secs & 0xFFFF) << 16) | (frac >> 16);
    }
    // Takes the reference times out of the receiver, so each is answered in one report. This is
    // how a receive-only peer gets the DLRR for its RRTR.
    if (receiver_) state.last_xr_rtis = receiver_->ConsumeReceivedXrReferenceTimeInfo();
    return state;
  }

  void SendAudio(int64_t now_ms) {
    webrtc::RtpPacketToSend packet;
    packet.SetPayloadType(kSessionPt);
    packet.SetSequenceNumber(seq_++);
    packet.SetTimestamp(timestamp_);
    packet.SetSsrc(local_);
    packet.AllocatePayload(60);
    capture_us[timestamp_] = side_.clock().TimeInMicroseconds();
    // Gives the sender the timestamp together with the time at which it was captured. Its SRs
    // extend this pair to their own NTP time, and the capture time test relies on the same pairing
    // in capture_us.
    sender_->SetLastRtpTime(timestamp_, now_ms, kSessionPt);
    side_.SendRtp(packet, webrtc::PacketOptions());
    ++packets_sent_;
    media_bytes_sent_ += 60;
    // 20 ms at 48 kHz, matching the pace in Tick.
    timestamp_ += 960;
  }

  // RTCP goes to the receiver and then, if possible, to the NTP estimator. RTP goes to the
  // statistics and to a second jitter calculation that the tests compare with the reported one.
  void OnPacket(std::span<const uint8_t> bytes, bool rtcp, int64_t arrival_us) {
    if (rtcp) {
      receiver_->IncomingPacket(bytes.data(), bytes.size());
      uint32_t secs = 0, frac = 0, rtp = 0;
      if (receiver_->NTP(&secs, &frac, nullptr, nullptr, &rtp)) {
        int64_t rtt = 0;
        // The estimator needs the round trip to place the sender's clock, so an SR is passed on
        // only once RTT() has a value. An end that sends no media gets no report blocks about
        // itself and never reaches the update.
        if (receiver_->RTT(remote_, &rtt, nullptr, nullptr, nullptr) == 0) {
          ntp_estimator_.UpdateRtcpTimestamp(rtt, secs, frac, rtp);
        }
      }
      return;
    }
    webrtc::RtpPacketReceived packet;
    ASSERT_TRUE(packet.Parse(bytes.data(), bytes.size()));
    webrtc::RTPHeader header;
    packet.FillHeader(&header);
    header.payload_type_frequency = 48000;
    stats_->IncomingPacket(header, bytes.size(), false);
    // The reference estimator, in double precision on the exact times.
    const double arrival_ticks = static_cast<double>(arrival_us) * 48.0 / 1000.0;
    if (last_arrival_ticks_) {
      // The change in transit time between two packets. If they arrive 22 ms apart but were
      // stamped 20 ms apart, d is 1056 - 960 = 96 and the estimate rises from 0 to 6. The signed
      // cast keeps the timestamp step right when the 32-bit value wraps.
      const double d = (arrival_ticks - *last_arrival_ticks_) -
                       static_cast<double>(static_cast<int32_t>(header.timestamp - last_timestamp_));
      jitter_ += (std::fabs(d) - jitter_) / 16.0;
    }
    last_arrival_ticks_ = arrival_ticks;
    last_timestamp_ = header.timestamp;
    if (seq_cycles_base_ && header.sequenceNumber < last_seq_) seq_cycles_ += 65536;
    seq_cycles_base_ = true;
    last_seq_ = header.sequenceNumber;
    // Keyed like the extended highest sequence number in a report block, wraps in the upper 16
    // bits, so a block leads straight to the estimate at its last packet.
    reference_jitter[seq_cycles_ + header.sequenceNumber] = jitter_;
  }

  fakes::SimRtpLink::Side& side_;
  const uint32_t local_;
  const uint32_t remote_;
  const SessionEndOptions options_;
  std::unique_ptr<webrtc::ReceiveStatistics> stats_;
  webrtc::RemoteNtpTimeEstimator ntp_estimator_;
  std::unique_ptr<webrtc::RtcpSender> sender_;
  std::unique_ptr<webrtc::RtcpReceiver> receiver_;
  uint16_t seq_ = 1;
  uint32_t timestamp_ = 123456;
  uint32_t packets_sent_ = 0;
  uint64_t media_bytes_sent_ = 0;
  // Empty until the first packet, which has no predecessor to compare with and only sets the base.
  std::optional<double> last_arrival_ticks_;
  uint32_t last_timestamp_ = 0;
  double jitter_ = 0;
  bool seq_cycles_base_ = false;
  uint16_t last_seq_ = 0;
  uint32_t seq_cycles_ = 0;
};

// Loss and jitter apply from A to B only, so B's report blocks show them and A receives those
// blocks.
struct SessionRigOptions {
  uint32_t seed = 7;
  double loss_a_to_b = 0;
  int64_t jitter_a_to_b_us = 0;
  SessionEndOptions a = {};
  SessionEndOptions b = {};
};

// Holds the link and both ends and moves them through virtual time together. link_ is declared
// first: the ends take references to its sides, so it must be built before them and destroyed
// after them.
class SessionRig {
 public:
  explicit SessionRig(const SessionRigOptions& o) : link_(LinkOptions(o)) {
    a_ = std::make_unique<SessionEnd>(link_.a(), kSessionSsrcA, kSessionSsrcB, o.a);
    b_ = std::make_unique<SessionEnd>(link_.b(), kSessionSsrcB, kSessionSsrcA, o.b);
  }
  // Both ends act at the same instant, then the link runs for one step. A time that is no multiple
  // of the step is rounded up: Run(25) takes three steps, 30 ms.
  void Run(int64_t ms) {
    for (int64_t t = 0; t < ms; t += kSessionTickMs) {
      a_->Tick();
      b_->Tick();
      link_.RunForMs(kSessionTickMs);
    }
  }
  SessionEnd& a() { return *a_; }
  SessionEnd& b() { return *b_; }
  fakes::SimRtpLink& link() { return link_; }

  static constexpr int64_t kWallB = 1700000000LL * 1000000;
  static constexpr int64_t kWallA = kWallB + 3500000;  // A's wall clock runs 3.5 s ahead

 private:
  // Static because it runs in the initializer of link_, before the rig's members exist. Times are
  // in microseconds, so 40000 each way makes the 80 ms round trip the tests expect.
  static fakes::SimRtpLink::Options LinkOptions(const SessionRigOptions& o) {
    fakes::SimRtpLink::Options lo;
    lo.seed = o.seed;
    lo.a_to_b.delay = 40000;
    lo.a_to_b.loss = o.loss_a_to_b;
    lo.a_to_b.jitter = o.jitter_a_to_b_us;
    lo.b_to_a.delay = 40000;
    lo.a_wall_us = kWallA;
    lo.b_wall_us = kWallB;
    return lo;
  }

  fakes::SimRtpLink link_;
  std::unique_ptr<SessionEnd> a_;
  std::unique_ptr<SessionEnd> b_;
};

TEST(RtcpSession, SenderAndReceiverReportsGiveBothSidesTheRoundTrip) {
  SessionRig rig({});
  rig.Run(8000);
  for (SessionEnd* end : {&rig.a(), &rig.b()}) {
    int64_t last = 0, avg = 0, min = 0, max = 0;
    const uint32_t remote = end == &rig.a() ? kSessionSsrcB : kSessionSsrcA;
    ASSERT_EQ(end->receiver().RTT(remote, &last, &avg, &min, &max), 0);
    // The wall clocks are 3.5 s apart, yet both ends must see 80 ms. Each takes the round trip
    // from its own send and arrival times and the delay stated by the peer, so the offset cancels.
    EXPECT_NEAR(last, 80, 1);
    EXPECT_NEAR(min, 80, 1);
    EXPECT_NEAR(max, 80, 1);
  }
}

TEST(RtcpSession, AReceiveOnlySideGetsTheRoundTripThroughExtendedReports) {
  SessionRig rig({.b = {.send_media = false, .receive_only = true}});
  rig.Run(8000);
  int64_t rtt = 0;
  ASSERT_TRUE(rig.b().receiver().GetAndResetXrRrRtt(&rtt));
  EXPECT_NEAR(rtt, 80, 1);
  // The first call reset the value, so there is nothing to read until another DLRR arrives.
  EXPECT_FALSE(rig.b().receiver().GetAndResetXrRrRtt(&rtt));
  // Its report blocks carried no round trip of their own.
  EXPECT_EQ(rig.b().receiver().RTT(kSessionSsrcA, nullptr, nullptr, nullptr, nullptr), -1);
  // A still sees the blocks about its stream.
  EXPECT_FALSE(rig.a().received_blocks.empty());
}

TEST(RtcpSession, ReportBlocksShowTheLinksLoss) {
  SessionRig rig({.seed = 11, .loss_a_to_b = 0.1});
  rig.Run(30000);
  double sum = 0;
  int n = 0;
  for (const auto& block : rig.a().received_blocks) {
    if (block.source_ssrc != kSessionSsrcA) continue;
    sum += block.fraction_lost;
    ++n;
  }
  // At one report every 0.5 to 1.5 s, 30 s give about thirty blocks. The check also keeps the
  // division and back() below from working on nothing.
  ASSERT_GT(n, 20);
  // fraction_lost is an eight-bit share, so a loss of 10 % reads as about 25.5.
  EXPECT_NEAR(sum / n, 25.5, 3.0) << n << " reports";
  const auto& last = rig.a().received_blocks.back();
  // A numbers its packets from 1, so the highest number received stands for the count sent. With
  // 150 of 1500 lost this is 255 * 150 / 1500 = 25.5.
  EXPECT_NEAR(255.0 * last.packets_lost / last.extended_highest_sequence_number, 25.5, 3.0);
}

TEST(RtcpSession, ReportedJitterFollowsTheReferenceEstimator) {
  SessionRig rig({.seed = 5, .jitter_a_to_b_us = 15000});
  rig.Run(10000);
  int checked = 0;
  for (const auto& block : rig.a().received_blocks) {
    // The estimate moves with each packet, so the block is compared with the value at the very
    // packet it ends on, not with the latest one.
    auto it = rig.b().reference_jitter.find(block.extended_highest_sequence_number);
    ASSERT_NE(it, rig.b().reference_jitter.end());
    if (it->second < 50) continue;  // still settling
    EXPECT_NEAR(block.jitter, it->second, it->second * 0.1) << "at " << block.extended_highest_sequence_number;
    ++checked;
  }
  // Blocks in the settling phase are skipped; without this check a run that skipped them all would
  // pass.
  EXPECT_GT(checked, 5);
}

TEST(RtcpSession, TheSendersCaptureTimeMapsOntoTheReceiversNtpClock) {
  SessionRig rig({});
  rig.Run(8000);
  int checked = 0;
  for (const auto& [timestamp, capture_us] : rig.a().capture_us) {
    if (capture_us < rig.link().platform().now() - 2000000) continue;  // the last two seconds
    // Capture times are virtual, so adding B's wall clock start gives the moment as B would have
    // read it; kNtpJan1970 then shifts from the Unix to the NTP epoch. A's extra 3.5 s must not
    // appear in the estimate.
    const int64_t expected_ms = (SessionRig::kWallB + capture_us) / 1000 + webrtc::kNtpJan1970 * 1000;
    const int64_t estimate = rig.b().ntp_estimator().Estimate(timestamp);
    ASSERT_NE(estimate, -1);
    EXPECT_NEAR(estimate, expected_ms, 1) << timestamp;
    ++checked;
  }
  // The last two seconds hold about 100 packets at one per 20 ms.
  EXPECT_GT(checked, 50);
}

TEST(RtcpSession, CompoundPacketsDecodeCleanlyInTshark) {
  if (!fakes::TsharkAvailable()) {
    GTEST_SKIP() << "tshark is not installed: run scripts/setup to check our RTCP against it";
  }
  // With B only listening, the capture gets RRs and extended reports beside A's SRs.
  SessionRig rig({.b = {.send_media = false, .receive_only = true}});
  rig.Run(5000);
  constexpr uint16_t kPort = 5004;
  zorva::testing::ScratchDir dir;
  const std::string pcap = dir.file("rtcp.pcap");
  size_t packets = 0;
  xpal_vclock_enable(1000, 1700000000000);
  {
    // The block around the writer closes it and ends its life before tshark opens the file.
    fakes::PcapWriter writer(pcap);
    ASSERT_TRUE(writer.ok());
    for (const SessionEnd* end : {&rig.a(), &rig.b()}) {
      const auto& side = end == &rig.a() ? rig.link().a() : rig.link().b();
      for (const auto& bytes : side.sent_rtcp()) {
        ASSERT_TRUE(writer.AddUdp(40001, kPort, bytes));
        ++packets;
        xpal_vclock_advance(20);
      }
    }
    ASSERT_TRUE(writer.Close());
  }
  xpal_vclock_disable();
  ASSERT_GT(packets, 6u);
  const fakes::TsharkOutput out = fakes::TsharkRun(pcap, kPort, {"rtcp.pt", "rtcp.senderssrc"});
  ASSERT_TRUE(out.ok) << out.error;
  std::string expert;
  for (const std::string& e : out.expert) expert += e + "\n";
  EXPECT_TRUE(out.expert.empty()) << expert;
  // One row per packet written, so a packet that tshark did not take for RTCP would show up here.
  ASSERT_EQ(out.rows.size(), packets);
  bool saw_sr = false, saw_rr = false, saw_xr = false;
  for (const auto& row : out.rows) {
    // A compound packet has several types in one field, so the test searches the text and does not
    // compare it whole.
    saw_sr |= row[0].find("200") != std::string::npos;
    saw_rr |= row[0].find("201") != std::string::npos;
    saw_xr |= row[0].find("207") != std::string::npos;
  }
  // A clean decode proves little for a type that never occurred, so SR, RR and XR must each have
  // been seen.
  EXPECT_TRUE(saw_sr && saw_rr && saw_xr);
}

}  // namespace
