// Our RTCP against GStreamer's rtpsession on loopback: its receiver reports
// must echo our sender reports, give our receiver the loopback round trip
// and its CNAME, and its transport-wide feedback must parse and name the
// packets we sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fakes/gst_rtcp_peer.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/rtcp_sender.h"
#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

// Runs our RtcpSender and RtcpReceiver on one SSRC against a live GStreamer session, all from a
// single polling loop. GstPeerTransport carries RTP and RTCP out and notes the time stamp of each
// sender report. What comes back goes to the receiver and is also parsed in the test, so the
// peer's reports are checked separately from what the receiver made of them. The loop ends once
// all the wanted evidence is in, or at its time limit, and the final checks then say what was
// lacking.
constexpr uint32_t kGstOurSsrc = 0x5EED0001;

// Hands our RTCP to the peer and remembers the middle 32 bits of every
// sender report's NTP time.
class GstPeerTransport : public webrtc::Transport {
 public:
  explicit GstPeerTransport(fakes::GstRtcpPeer& peer) : peer_(peer) {}
  bool SendRtp(const uint8_t* data, size_t length, const webrtc::PacketOptions&) override {
    return peer_.SendRtp({data, length});
  }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions&) override {
    return peer_.SendRtp({packet.data(), packet.size()});
  }
  // Looks just at the first packet of the datagram, so a sender report is noted only when it leads
  // its compound packet. The datagram is forwarded unchanged whether or not it parses.
  bool SendRtcp(const uint8_t* data, size_t length) override {
    webrtc::rtcp::RtcpCommonHeader header;
    if (header.Parse(data, length) && header.type() == webrtc::rtcp::SenderReport::kPacketType) {
      webrtc::rtcp::SenderReport sr;
      // Report blocks echo this middle part as their last SR field: an NTP time of
      // 0x1122334455667788 shifts to 0x112233445566 and the cast keeps 0x33445566.
      if (sr.Parse(header)) sr_middles.insert(static_cast<uint32_t>(sr.ntp() >> 16));
    }
    return peer_.SendRtcp({data, length});
  }
  std::set<uint32_t> sr_middles;

 private:
  fakes::GstRtcpPeer& peer_;
};

TEST(RtcpGstPeer, ReportsRoundTripCnameAndTransportFeedbackAgree) {
  if (!fakes::GstRtcpPeer::Available()) {
    GTEST_SKIP() << "gst-launch-1.0 is not installed: run scripts/setup (gstreamer1.0-tools, "
                    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good) to check our RTCP against GStreamer";
  }
  fakes::GstRtcpPeer peer;
  std::string error;
  ASSERT_TRUE(peer.Start(5, &error)) << error;

  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  GstPeerTransport transport(peer);
  webrtc::RtcpSender::Config config;
  config.clock = clock;
  config.outgoing_transport = &transport;
  webrtc::RtcpSender sender(config);
  sender.SetSSRC(kGstOurSsrc);
  sender.SetRtpClockRate(fakes::GstRtcpPeer::kPayloadType, fakes::GstRtcpPeer::kClockRate);
  sender.SetRTCPStatus(webrtc::RtcpMode::kCompound);
  webrtc::RtcpSender::FeedbackState feedback;
  ASSERT_EQ(sender.SetSendingStatus(feedback, true), 0);
  webrtc::RtcpReceiver receiver(clock, false, webrtc::RtcpReceiver::Observers{}, nullptr);
  receiver.SetSsrcs(kGstOurSsrc, {kGstOurSsrc});

  webrtc::RtpHeaderExtensionMap extensions;
  ASSERT_TRUE(extensions.RegisterType(fakes::GstRtcpPeer::kTransportWideExtensionId,
                                      webrtc::kRtpExtensionTransportSequenceNumber));
  std::set<uint16_t> sent;
  uint32_t peer_ssrc = 0;
  bool echoed_sr = false;
  size_t feedback_statuses = 0;
  bool feedback_names_ours = true;

  const int64_t start_ms = clock->TimeInMilliseconds();
  int64_t next_rtp_ms = start_ms;
  int64_t next_rtcp_ms = start_ms;
  uint16_t seq = 0;
  // Stops at 2800 ms to leave some slack below the 3000 ms checked at the end.
  for (int64_t now = start_ms; now - start_ms < 2800; now = clock->TimeInMilliseconds()) {
    // RTT with null outputs serves as a mere test for a stored round trip. The order matters:
    // peer_ssrc is still 0 until echoed_sr is set.
    if (echoed_sr && feedback_statuses > 0 && receiver.RTT(peer_ssrc, nullptr, nullptr, nullptr, nullptr) == 0) {
      char cname[256];
      if (receiver.CNAME(peer_ssrc, cname) == 0) break;
    }
    if (now >= next_rtp_ms) {
      // Numbers start at 1. At one packet per 20 ms the loop sends about 140, so neither the
      // sequence number nor the set of sent ones has to deal with a wrap.
      ++seq;
      webrtc::RtpPacketToSend packet(&extensions);
      packet.SetPayloadType(fakes::GstRtcpPeer::kPayloadType);
      packet.SetSequenceNumber(seq);
      packet.SetTimestamp(seq * 960u);
      packet.SetSsrc(kGstOurSsrc);
      // GStreamer sends its feedback after a packet with the marker bit.
      packet.SetMarker(seq % 10 == 0);
      // The transport-wide number equals the RTP sequence number, which lets the feedback be
      // looked up directly in `sent`. It is set before the payload is allocated, since the
      // extension lies in front of it.
      ASSERT_TRUE(packet.SetTransportSequenceNumber(seq));
      packet.AllocatePayload(40);
      ASSERT_TRUE(transport.SendRtp(packet, webrtc::PacketOptions()));
      sent.insert(seq);
      sender.SetLastRtpTime(seq * 960u, now, fakes::GstRtcpPeer::kPayloadType);
      feedback.packets_sent = seq;
      feedback.media_bytes_sent = seq * 40u;
      // Advancing from the due time, not from `now`, keeps the average rate: after a stall the
      // next passes send the overdue packets one by one.
      next_rtp_ms += 20;
    }
    if (now >= next_rtcp_ms) {
      // Both timers are due on the first pass and RTP is handled first, so even the first report
      // follows a packet and has a last RTP time to refer to.
      ASSERT_EQ(sender.SendRTCP(feedback, webrtc::kRtcpSr), 0);
      next_rtcp_ms += 100;
    }
    const auto datagram = peer.Receive(5);
    if (!datagram) continue;
    receiver.IncomingPacket(datagram->data(), datagram->size());
    const uint8_t* at = datagram->data();
    const uint8_t* const end = at + datagram->size();
    while (at < end) {
      webrtc::rtcp::RtcpCommonHeader header;
      ASSERT_TRUE(header.Parse(at, static_cast<size_t>(end - at)));
      // Moves on before looking at the type, so packets of other kinds in the compound are stepped
      // over.
      at = header.NextPacket();
      if (header.type() == webrtc::rtcp::ReceiverReport::kPacketType) {
        webrtc::rtcp::ReceiverReport rr;
        ASSERT_TRUE(rr.Parse(header));
        for (const webrtc::rtcp::ReportBlock& block : rr.report_blocks()) {
          // A last SR of 0 means the peer had not yet seen a sender report when it wrote the
          // block, so there is nothing to compare.
          if (block.source_ssrc() != kGstOurSsrc || block.last_sr() == 0) continue;
          EXPECT_EQ(transport.sr_middles.count(block.last_sr()), 1u) << std::hex << block.last_sr();
          echoed_sr = true;
          peer_ssrc = rr.sender_ssrc();
        }
      } else if (header.type() == webrtc::rtcp::TransportFeedback::kPacketType &&
                 header.fmt() == webrtc::rtcp::TransportFeedback::kFeedbackMessageType) {
        webrtc::rtcp::TransportFeedback twcc;
        ASSERT_TRUE(twcc.Parse(header));
        for (const auto& received : twcc.GetPackets()) {
          // One unknown number turns this false for good. The statuses are counted as well,
          // because with no feedback at all it would stay true.
          feedback_names_ours &= sent.count(received.sequence_number()) == 1;
          ++feedback_statuses;
        }
      }
    }
  }
  // Taken before the peer is stopped, so its shutdown time does not count.
  const int64_t elapsed_ms = clock->TimeInMilliseconds() - start_ms;
  peer.Stop();

  EXPECT_TRUE(echoed_sr) << "no receiver report echoed one of our sender reports";
  int64_t rtt_ms = -1;
  ASSERT_EQ(receiver.RTT(peer_ssrc, &rtt_ms, nullptr, nullptr, nullptr), 0);
  // The loopback round trip is well below a millisecond, but both sides'
  // scheduling delays count on a loaded machine (7 ms seen on two busy
  // cores); a misread delay since the last report would be off by seconds.
  EXPECT_GE(rtt_ms, 1);
  EXPECT_LE(rtt_ms, 100);
  char cname[256];
  EXPECT_EQ(receiver.CNAME(peer_ssrc, cname), 0);
  EXPECT_GT(feedback_statuses, 0u);
  EXPECT_TRUE(feedback_names_ours);
  EXPECT_LT(elapsed_ms, 3000);
}

}  // namespace
