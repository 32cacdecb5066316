// The RTCP sender: what a compound packet holds and when the next one is
// due, stand-alone feedback, the presentation-time report, and the limits
// on sizes and names given to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/receive_statistics.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtcp_sender.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/rtcp_test_support.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

// The local SSRC is the sender of the reports; the remote one is the media stream that NACKs and
// feedback are about. They differ, so a mix-up of the two fails the SSRC checks below.
constexpr uint32_t kSenderLocalSsrc = 0x11111111;
constexpr uint32_t kSenderRemoteSsrc = 0x22222222;

struct SenderSeenPacket {
  uint8_t type;
  uint8_t fmt;
  std::vector<uint8_t> bytes;  // this packet alone
};

// Records every chunk handed to the transport, split into its packets.
class SenderRecordingTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend&, const webrtc::PacketOptions&) override { return true; }
  // Keeps the raw chunk in chunks and its packets at the same index in compounds. The walk hops
  // from one common header to the next, so a chunk with an SR and a PLI gives two entries. The
  // bytes are copied, so the tests can parse them after the call has returned.
  bool SendRtcp(const uint8_t* data, size_t length) override {
    chunks.emplace_back(data, data + length);
    std::vector<SenderSeenPacket> packets;
    const uint8_t* at = data;
    const uint8_t* const end = data + length;
    while (at < end) {
      webrtc::rtcp::RtcpCommonHeader header;
      EXPECT_TRUE(header.Parse(at, static_cast<size_t>(end - at)));
      // EXPECT_TRUE marks the test as failed but lets it run on. Without this break, the loop
      // would go on from a header that did not parse.
      if (!header.Parse(at, static_cast<size_t>(end - at))) break;
      packets.push_back({header.type(), header.fmt(), std::vector<uint8_t>(at, header.NextPacket())});
      at = header.NextPacket();
    }
    compounds.push_back(packets);
    return !fail;
  }
  // The types of the last compound packet, "type/fmt" for feedback.
  std::vector<std::string> LastTypes() const {
    // For 205 and 206 the five bits after the padding bit name a feedback format; in reports they
    // are a count, so they are left out. A PLI gives "206/1", an SR just "200". With nothing sent
    // the result is empty, which also keeps back() off an empty vector.
    std::vector<std::string> out;
    if (compounds.empty()) return out;
    for (const SenderSeenPacket& p : compounds.back()) {
      out.push_back(p.type == 205 || p.type == 206 ? std::to_string(p.type) + "/" + std::to_string(p.fmt)
                                                   : std::to_string(p.type));
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<std::vector<SenderSeenPacket>> compounds;
  // Changes only what SendRtcp returns; the chunk is still recorded.
  bool fail = false;
};

// Designated initializers must name these fields in the order they are declared.
struct SenderFixtureOptions {
  bool audio = true;
  int32_t ntp_offset_ms = 0;
  bool sdes = false;
};

// Each test drives one sender through a simulated clock and reads what reached the recording
// transport. sender_ is declared last and so destroyed first, before the clock, statistics and
// transport whose addresses its config holds.
class RtcpSenderFixture : public testing::Test {
 protected:
  explicit RtcpSenderFixture(const SenderFixtureOptions& options = {}) : clock_(1335900000000) { Make(options); }

  // May be called again from a test to get a sender with other options. Do so before StartMedia:
  // the RTCP mode, sending status and last RTP time are set on the sender that is replaced here.
  // The clock, statistics, transport and feedback state carry over.
  void Make(const SenderFixtureOptions& options) {
    webrtc::RtcpSender::Config config;
    config.audio = options.audio;
    config.clock = &clock_;
    config.receive_statistics = stats_.get();
    config.outgoing_transport = &transport_;
    config.video_report_interval_ms = 1000;
    config.audio_report_interval_ms = 5000;
    config.stream_id = 77;
    config.sdes_enabled = options.sdes;
    config.ntp_offset_ms = options.ntp_offset_ms;
    sender_ = std::make_unique<webrtc::RtcpSender>(config);
    sender_->SetSSRC(kSenderLocalSsrc);
    sender_->SetRemoteSSRC(kSenderRemoteSsrc);
  }
  // Brings the sender to where reports can go out: mode on, sending status set, and a media time
  // of 1000 for payload type 111 at the present moment. With sending false the reports are RRs
  // instead of SRs. A failed ASSERT here leaves only this helper, not the calling test.
  void StartMedia(bool sending = true) {
    sender_->SetRTCPStatus(webrtc::RtcpMode::kCompound);
    ASSERT_EQ(sender_->SetSendingStatus(feedback_, sending), 0);
    sender_->SetLastRtpTime(1000, clock_.TimeInMilliseconds(), 111);
  }
  // Milliseconds left until the next report, measured from the clock as it stands, so the value
  // shrinks as a test advances time.
  int64_t Delay() const { return sender_->NextTimeToSendForTest() - clock_.TimeInMilliseconds(); }

  webrtc::SimulatedClock clock_;
  std::unique_ptr<webrtc::ReceiveStatistics> stats_ = webrtc::ReceiveStatistics::Create(&clock_);
  SenderRecordingTransport transport_;
  webrtc::RtcpSender::FeedbackState feedback_;
  std::unique_ptr<webrtc::RtcpSender> sender_;
};

using RtcpSender = RtcpSenderFixture;

TEST_F(RtcpSender, NothingIsDueBeforeTheFirstMedia) {
  rtcp_test::RtcpLogCapture log;
  EXPECT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpSr), -1);
  EXPECT_TRUE(log.Contains("Can't send rtcp if it is disabled."));
  sender_->SetRTCPStatus(webrtc::RtcpMode::kCompound);
  ASSERT_EQ(sender_->SetSendingStatus(feedback_, true), 0);
  // Success is returned though nothing goes out, so only the empty chunk list tells the two apart.
  // The call with a list of types reports the same state as -1.
  EXPECT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpSr), 0);
  EXPECT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_TRUE(transport_.chunks.empty());
  EXPECT_EQ(sender_->SendCompoundRTCP(feedback_, {webrtc::kRtcpSr, webrtc::kRtcpPli}), -1);
  EXPECT_TRUE(transport_.chunks.empty());
  // After media: SR with the clock's RTP time, then the PLI.
  sender_->SetRtpClockRate(111, 48000);
  // Ties RTP time 1000 to this instant. The SR is built 10 ms later, and 10 ms at 48000 Hz is 480
  // ticks, so it must say 1480.
  sender_->SetLastRtpTime(1000, clock_.TimeInMilliseconds(), 111);
  clock_.AdvanceTimeMilliseconds(10);
  feedback_.packets_sent = 5;
  feedback_.media_bytes_sent = 800;
  ASSERT_EQ(sender_->SendCompoundRTCP(feedback_, {webrtc::kRtcpSr, webrtc::kRtcpPli}), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200", "206/1"}));
  webrtc::rtcp::SenderReport sr;
  ASSERT_TRUE(rtcp_test::ParseSingle(transport_.compounds.back()[0].bytes, &sr));
  EXPECT_EQ(sr.sender_ssrc(), kSenderLocalSsrc);
  EXPECT_EQ(sr.rtp_timestamp(), 1000u + 480u);
  EXPECT_EQ(sr.sender_packet_count(), 5u);
  EXPECT_EQ(sr.sender_octet_count(), 800u);
  // Exact equality holds because the clock has not moved since the send and the default NTP offset
  // is zero.
  EXPECT_EQ(sr.ntp(), clock_.CurrentNtpTime());
  EXPECT_EQ(sender_->PacketTypeCounterForTest().pli_packets, 1u);
}

// The sends fall at 450, 900, 1350 and 1800 ms after the start. Each restarts the wait 50 ms
// before the old deadline, so a delay of 500, not 50, shows that the time was set anew. The lowest
// possible draw of 2500 is above the cap, which is why the value can be checked exactly.
TEST_F(RtcpSender, AudioReportsComeWithinHalfASecondWhileStarting) {
  StartMedia();
  for (int i = 0; i < 4; ++i) {
    clock_.AdvanceTimeMilliseconds(450);
    ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
    // Drawn from [2500, 7500], then capped.
    EXPECT_EQ(Delay(), 500) << "at " << (i + 1) * 450 << " ms";
  }
}

// At 2000 ms the cap no longer applies. The wait is then random between half and one and a half
// times the configured 5000 ms, so the test checks bounds over eight draws. For a draw of 4000,
// the report is not due after 3999 ms and is due at 4000.
TEST_F(RtcpSender, AudioReportsUseTheirIntervalAfterStarting) {
  StartMedia();
  clock_.AdvanceTimeMilliseconds(2000);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
    EXPECT_GE(Delay(), 2500);
    EXPECT_LE(Delay(), 7500);
    // Due at the deadline, not a tick before.
    clock_.AdvanceTimeMilliseconds(Delay() - 1);
    EXPECT_FALSE(sender_->TimeToSendRTCPReport());
    clock_.AdvanceTimeMilliseconds(1);
    EXPECT_TRUE(sender_->TimeToSendRTCPReport());
  }
}

// The interval is 360 divided by the bitrate in kbit/s, in seconds: 360 / 2000 = 0.18 s. Draws
// between half and one and a half times that give 90 to 270 ms.
TEST_F(RtcpSender, VideoAtTwoMegabitsReportsEvery180Ms) {
  Make({.audio = false});
  StartMedia();
  feedback_.send_bitrate = 2000000;
  int64_t sum = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
    EXPECT_GE(Delay(), 90);
    EXPECT_LE(Delay(), 270);
    // Must be read before the clock moves, or it would add what is left of the wait and not the
    // wait itself.
    sum += Delay();
    // A key frame about to go out brings the report 100 ms forward.
    clock_.AdvanceTimeMilliseconds(Delay() - 100);
    EXPECT_FALSE(sender_->TimeToSendRTCPReport(false));
    EXPECT_TRUE(sender_->TimeToSendRTCPReport(true));
    clock_.AdvanceTimeMilliseconds(100);
  }
  // The bounds alone would also pass if the draws leaned to one end. The mean of the twenty must
  // lie between 150 and 210 as well.
  EXPECT_NEAR(sum / 20.0, 180.0, 30.0);
  // Without a bitrate the video interval caps the audio one.
  feedback_.send_bitrate = 0;
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  // Half and one and a half times video_report_interval_ms, which Make sets to 1000.
  EXPECT_GE(Delay(), 500);
  EXPECT_LE(Delay(), 1500);
}

TEST_F(RtcpSender, ApplicationDataRidesOnceAndMustBeWords) {
  StartMedia();
  rtcp_test::RtcpLogCapture log;
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Six bytes are not a whole number of 32-bit words, the unit in which RTCP counts length.
  EXPECT_EQ(sender_->SetApplicationSpecificData(3, 0x41424344, data, 6), -1);
  EXPECT_TRUE(log.Contains("Failed to SetApplicationSpecificData."));
  EXPECT_EQ(sender_->SetApplicationSpecificData(40, 0x41424344, data, 16), -1);  // sub type past 5 bits
  // Sent after both refusals to show that neither left data behind for the next report.
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200"}));
  EXPECT_EQ(sender_->SetApplicationSpecificData(3, 0x41424344, data, 16), 0);
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200", "204"}));
  webrtc::rtcp::App app;
  ASSERT_TRUE(rtcp_test::ParseSingle(transport_.compounds.back()[1].bytes, &app));
  EXPECT_EQ(app.sub_type(), 3);
  EXPECT_EQ(app.name(), 0x41424344u);
  EXPECT_EQ(app.data(), std::vector<uint8_t>(data, data + 16));
  // The data went out with the report before, so this one is a plain SR again.
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200"}));
}

// By the time the BYE (203) is built the sender no longer counts as sending, so an RR (201) leads
// the packet and not an SR. A second stop changes nothing and sends nothing. Sending is switched
// on again before the failing transport is tried, because a stop without a start would return 0
// and never reach it.
TEST_F(RtcpSender, StoppingSendsOneBye) {
  StartMedia();
  ASSERT_EQ(sender_->SetSendingStatus(feedback_, false), 0);
  ASSERT_EQ(transport_.compounds.size(), 1u);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"201", "203"}));
  EXPECT_EQ(sender_->SetSendingStatus(feedback_, false), 0);
  EXPECT_EQ(transport_.compounds.size(), 1u);
  // A transport that takes nothing makes the send fail.
  ASSERT_EQ(sender_->SetSendingStatus(feedback_, true), 0);
  transport_.fail = true;
  EXPECT_EQ(sender_->SetSendingStatus(feedback_, false), -1);
}

TEST_F(RtcpSender, FourHundredNacksSpreadOverSeveralPackets) {
  StartMedia(false);
  // A NACK item holds one sequence number and a 16-bit mask for the 16 after it, so numbers 17
  // apart cannot share an item. The cast wraps them: i = 31 gives 65527, i = 32 gives 65544 -
  // 65536 = 8.
  std::vector<uint16_t> nacks;
  // 17 apart: one 4-byte item each, 1600 bytes in all; wraps past 65535.
  for (int i = 0; i < 400; ++i) nacks.push_back(static_cast<uint16_t>(65000 + 17 * i));
  sender_->SetMaxRtpPacketSize(300);
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpNack, static_cast<int32_t>(nacks.size()), nacks.data()), 0);
  EXPECT_GT(transport_.chunks.size(), 1u);
  std::vector<uint16_t> seen;
  size_t nack_packets = 0;
  for (const auto& compound : transport_.compounds) {
    for (const SenderSeenPacket& p : compound) {
      // Passes over whatever else is in the compound; 205 with format 1 is the generic NACK.
      if (p.type != 205 || p.fmt != 1) continue;
      ++nack_packets;
      webrtc::rtcp::Nack nack;
      ASSERT_TRUE(rtcp_test::ParseSingle(p.bytes, &nack));
      EXPECT_EQ(nack.media_ssrc(), kSenderRemoteSsrc);
      seen.insert(seen.end(), nack.packet_ids().begin(), nack.packet_ids().end());
    }
  }
  for (const auto& chunk : transport_.chunks) EXPECT_LE(chunk.size(), 300u);
  EXPECT_GT(nack_packets, 1u);
  // The ids were collected in sending order, so this catches a number lost, doubled or moved where
  // the list was split.
  EXPECT_EQ(seen, nacks);
  // Counts requested sequence numbers, not NACK packets.
  EXPECT_EQ(sender_->PacketTypeCounterForTest().nack_requests, 400u);
}

TEST_F(RtcpSender, RembIsReportedOnceThenEmpty) {
  StartMedia();
  sender_->SetRemb(300000, {});  // no SSRC: nothing
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200"}));
  clock_.AdvanceTimeMilliseconds(1);
  sender_->SetRemb(300000, {kSenderRemoteSsrc, 5});
  // The last report put the next deadline well over 1 ms away, so it is SetRemb that makes a
  // report due at once.
  EXPECT_TRUE(sender_->TimeToSendRTCPReport());
  std::vector<size_t> entries;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
    ASSERT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200", "206/16"}));
    const std::vector<uint8_t>& bytes = transport_.compounds.back()[1].bytes;
    // Common feedback header, a 4-byte count word, 8 bytes per entry.
    entries.push_back((bytes.size() - 16) / 8);
  }
  EXPECT_EQ(entries, (std::vector<size_t>{1, 0}));
  // After the estimate has been reported, a REMB without entries still rides along; only this call
  // takes the packet out of the reports.
  sender_->UnsetRemb();
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200"}));
}

TEST_F(RtcpSender, SizesAndNamesAreBounded) {
  StartMedia();
  sender_->SetMaxRtpPacketSize(9000);
  // A size that is too large is lowered to the limit, not refused.
  EXPECT_EQ(sender_->MaxPacketSizeForTest(), webrtc::RtcpSender::kMaxPacketSize);
  EXPECT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(sender_->SetCNAME(nullptr), -1);
  // An SDES item stores its length in one byte, so 255 characters is the longest name that fits.
  EXPECT_EQ(sender_->SetCNAME(std::string(256, 'c').c_str()), -1);
  EXPECT_EQ(sender_->SetCNAME(std::string(255, 'c').c_str()), 0);
  EXPECT_EQ(sender_->AddMixedCNAME(1, std::string(256, 'm').c_str()), -1);
  // That all these calls succeed also shows that the refused name above took up no slot.
  for (uint32_t i = 0; i < webrtc::RtcpSender::kMaxMixedCnames; ++i) {
    EXPECT_EQ(sender_->AddMixedCNAME(100 + i, "mixed"), 0);
  }
  // SSRC 1 is not in the table yet, so it would need a slot of its own.
  EXPECT_EQ(sender_->AddMixedCNAME(1, "one too many"), -1);
  EXPECT_EQ(sender_->RemoveMixedCNAME(100), 0);
  EXPECT_EQ(sender_->RemoveMixedCNAME(100), -1);
}

TEST_F(RtcpSender, SdesFollowsTheReportWhenEnabled) {
  Make({.sdes = true});
  StartMedia(false);
  // Receiving only, without a CNAME: no SDES after the RR.
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"201"}));
  // The only change between the two reports, so the SDES (202) is due to the name.
  ASSERT_EQ(sender_->SetCNAME("me@host.invalid"), 0);
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"201", "202"}));
}

TEST_F(RtcpSender, ReportBlocksCarryTheLastSenderReport) {
  StartMedia(false);
  webrtc::RTPHeader header;
  header.ssrc = kSenderRemoteSsrc;
  header.headerLength = 12;
  header.payload_type_frequency = 48000;
  // Four packets in sequence, 960 ticks or 20 ms of 48 kHz audio apart. The number has not
  // wrapped, so the extended highest sequence number is plain 4.
  for (uint16_t seq = 1; seq <= 4; ++seq) {
    header.sequenceNumber = seq;
    header.timestamp = seq * 960u;
    stats_->IncomingPacket(header, 100, false);
  }
  // The remote SR arrived 1.5 s ago.
  const uint64_t arrival = clock_.CurrentNtpTime();
  clock_.AdvanceTimeMilliseconds(1500);
  // An NTP time has whole seconds in its upper 32 bits and the fraction in its lower 32; the
  // second cast keeps just the fraction.
  feedback_.last_rr_ntp_secs = static_cast<uint32_t>(arrival >> 32);
  feedback_.last_rr_ntp_frac = static_cast<uint32_t>(arrival);
  feedback_.remote_sr = 0xABCD1234;
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  webrtc::rtcp::ReceiverReport rr;
  ASSERT_TRUE(rtcp_test::ParseSingle(transport_.compounds.back()[0].bytes, &rr));
  ASSERT_EQ(rr.report_blocks().size(), 1u);
  const webrtc::rtcp::ReportBlock& block = rr.report_blocks()[0];
  EXPECT_EQ(block.source_ssrc(), kSenderRemoteSsrc);
  EXPECT_EQ(block.extended_high_seq_num(), 4u);
  EXPECT_EQ(block.last_sr(), 0xABCD1234u);
  // The field counts in units of 1/65536 s, so 1.5 s is 98304.
  EXPECT_NEAR(static_cast<double>(block.delay_since_last_sr()), 1.5 * 65536, 2.0);
}

TEST_F(RtcpSender, StandAloneFeedbackGoesOnlyToTheRemoteStream) {
  // StartMedia has not run yet, so RTCP is still off and the message is refused.
  EXPECT_FALSE(sender_->SendStringFeedback(1, 8, "off"));
  StartMedia();
  ASSERT_TRUE(sender_->SendStringFeedback(7, 4, "hello"));
  // The feedback stands alone in its packet, with no report in front.
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"206/17"}));
  webrtc::rtcp::TransportFeedback feedback;
  // One off the remote SSRC is enough for the packet to be refused, and it must not be counted
  // either.
  feedback.SetMediaSsrc(kSenderRemoteSsrc + 1);
  EXPECT_FALSE(sender_->SendFeedbackPacket(feedback));
  EXPECT_EQ(sender_->PacketTypeCounterForTest().transport_feedback_packets, 0u);
}

TEST_F(RtcpSender, PresentationTimeRidesInTheNextCompoundPacket) {
  Make({.ntp_offset_ms = -1500});
  webrtc::SimulatedClock source(1600000000000000);
  sender_->SendPtsReport();  // no source
  sender_->SetRtpClockRate(111, 48000);
  StartMedia();
  // Media is flowing now but the clock still has no NTP source, so the next report must carry no
  // APP packet (204).
  sender_->SendPtsReport();
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  EXPECT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200"}));
  clock_.SetNtpSource(&source);
  clock_.AdvanceTimeMilliseconds(20);
  sender_->SendPtsReport();
  ASSERT_EQ(sender_->SendRTCP(feedback_, webrtc::kRtcpReport), 0);
  ASSERT_EQ(transport_.LastTypes(), (std::vector<std::string>{"200", "204"}));
  webrtc::rtcp::App app;
  ASSERT_TRUE(rtcp_test::ParseSingle(transport_.compounds.back()[1].bytes, &app));
  EXPECT_EQ(app.sub_type(), webrtc::rtcp::PtsReport::kAppSubType);
  EXPECT_EQ(app.ssrc(), kSenderLocalSsrc);
  webrtc::rtcp::PtsReport report;
  ASSERT_TRUE(report.Read(app.data().data(), app.data().size()));
  EXPECT_EQ(report.stream_id, 77u);
  // The media time was set 20 ms earlier: 1000 + 20 * 48 = 1960.
  EXPECT_EQ(report.rtp_timestamp, 1000u + 20u * 48u);
  // 1.5 s before the source's NTP time.
  const double expected = static_cast<double>(source.CurrentNtpTime()) - 1.5 * 4294967296.0;
  // One second is 2^32 units, so 4096 units are just under a microsecond. A double can hold times
  // this large only in steps of 2048, so the margin cannot be much tighter.
  EXPECT_NEAR(static_cast<double>(report.presentation_time), expected, 4096.0);
  // source is a local and dies with the test body, while clock_ lives on in the fixture.
  clock_.SetNtpSource(nullptr);
}

}  // namespace
