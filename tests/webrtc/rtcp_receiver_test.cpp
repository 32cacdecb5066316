// The RTCP receiver: sender reports and round-trip times, FIR throttling,
// the bounded per-SSRC state, XR reference times, timeouts, and what a
// malformed compound packet still delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/bye.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/pli.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/tmmbr_help.h"
#include "webrtc/rtcp_test_support.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

// Feeds serialized RTCP packets to an RtcpReceiver on a simulated clock and checks what it stores
// and what it tells its observers. The fixture wires one RecvRecorder into the observer roles and
// the owner role, so a test delivers bytes, moves the clock and then reads either the recorder or
// the receiver's getters. Time moves only when a test advances it, which lets the limits be
// checked to the millisecond. The last test replays random TMMBR traffic against a small model of
// the stored requests.
constexpr uint32_t kRecvLocalSsrc = 0x10001000;
constexpr uint32_t kRecvRemoteSsrc = 0x20002000;

// Keeps the latest value of each callback plus counters. The counters tell a callback that did not
// come from one that brought the same value again.
class RecvRecorder : public webrtc::RtcpReceiverOwner,
                     public webrtc::RtcpBandwidthObserver,
                     public webrtc::RtcpIntraFrameObserver,
                     public webrtc::RtcpPtsObserver,
                     public webrtc::RtcpPacketTypeCounterObserver {
 public:
  void SetTmmbnSet(const std::vector<webrtc::rtcp::TmmbItem>& set) override {
    ++tmmbn_sets;
    tmmbn_set = set;
  }
  void RequestSenderReport() override { ++sr_requests; }
  void HandleNack(const std::vector<uint16_t>& sequence_numbers) override { nacks = sequence_numbers; }
  void HandleReportBlocks(const std::vector<webrtc::RtcpReportBlockData>& blocks) override {
    ++report_calls;
    // The hook is cleared before it runs. It delivers another packet, which enters this method
    // again, and a hook still in place would call itself without end.
    if (on_report_blocks) std::exchange(on_report_blocks, nullptr)();
    // Stored after the nested call on purpose: the outer packet's blocks then overwrite the nested
    // ones, so a test can see whether the outer record survived.
    last_blocks = blocks;
  }
  void OnReceivedEstimatedBitrate(uint32_t bitrate_bps) override { remb = bitrate_bps; }
  void OnReceivedRtcpReceiverReport(const std::vector<webrtc::RtcpReportBlockData>&, int64_t rtt_ms,
                                    int64_t) override {
    last_rtt = rtt_ms;
  }
  void OnReceivedIntraFrameRequest(uint32_t ssrc) override {
    ++intra_requests;
    intra_ssrc = ssrc;
  }
  void OnRemotePts(uint32_t stream_id, uint64_t pts, uint32_t rtp) override {
    ++pts_calls;
    pts_stream = stream_id;
    pts_time = pts;
    pts_rtp = rtp;
  }
  void RtcpPacketTypesCounterUpdated(uint32_t, const webrtc::RtcpPacketTypeCounter&) override { ++counter_updates; }

  int tmmbn_sets = 0, sr_requests = 0, report_calls = 0, intra_requests = 0, pts_calls = 0, counter_updates = 0;
  // Run once from inside the next report-block callback.
  std::function<void()> on_report_blocks;
  std::vector<webrtc::rtcp::TmmbItem> tmmbn_set;
  std::vector<uint16_t> nacks;
  std::vector<webrtc::RtcpReportBlockData> last_blocks;
  uint32_t remb = 0;
  // Starts at -1 because 0 is a real value here: it is what the observer gets for a report without
  // a round trip.
  int64_t last_rtt = -1;
  uint32_t intra_ssrc = 0;
  uint32_t pts_stream = 0;
  uint64_t pts_time = 0;
  uint32_t pts_rtp = 0;
};

// Joins the packets into one compound datagram in the order given, with no padding or leading
// report added.
std::vector<uint8_t> RecvBytes(std::initializer_list<const webrtc::rtcp::RtcpPacket*> packets) {
  std::vector<uint8_t> out;
  for (const webrtc::rtcp::RtcpPacket* p : packets) {
    const std::vector<uint8_t> b = rtcp_test::BuildBytes(*p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The receiver holds pointers to the clock and the recorder, so it is declared after both and
// destroyed before them.
class RtcpReceiverFixture : public testing::Test {
 protected:
  RtcpReceiverFixture() : clock_(1335900000000) { Make(false); }
  // Replaces the receiver and with it all per-sender state; the recorder and its counts carry
  // over. The SSRCs have to be set again, as the new receiver knows none.
  void Make(bool receiver_only) {
    webrtc::RtcpReceiver::Observers observers;
    observers.packet_type_counter = &rec_;
    observers.bandwidth = &rec_;
    observers.intra_frame = &rec_;
    observers.pts = &rec_;
    receiver_ = std::make_unique<webrtc::RtcpReceiver>(&clock_, receiver_only, observers, &rec_);
    receiver_->SetSsrcs(kRecvLocalSsrc, {kRecvLocalSsrc});
    receiver_->SetRemoteSSRC(kRecvRemoteSsrc);
  }
  void Deliver(const std::vector<uint8_t>& bytes) { receiver_->IncomingPacket(bytes.data(), bytes.size()); }
  // A receiver report from `from` about our stream.
  void DeliverRr(uint32_t from, uint32_t last_sr = 0, uint32_t delay = 0, uint32_t ext_seq = 100) {
    webrtc::rtcp::ReportBlock block;
    block.SetMediaSsrc(kRecvLocalSsrc);
    block.SetExtHighestSeqNum(ext_seq);
    block.SetLastSr(last_sr);
    block.SetDelayLastSr(delay);
    webrtc::rtcp::ReceiverReport rr;
    rr.SetSenderSsrc(from);
    rr.SetReportBlocks({block});
    Deliver(RecvBytes({&rr}));
  }
  // Current time in the compact NTP form of report blocks: 16 bits of seconds and 16 of fraction,
  // so one unit is 1/65536 s.
  uint32_t CompactNow() const { return static_cast<uint32_t>(clock_.CurrentNtpTime() >> 16); }

  webrtc::SimulatedClock clock_;
  RecvRecorder rec_;
  std::unique_ptr<webrtc::RtcpReceiver> receiver_;
};

using RtcpReceiver = RtcpReceiverFixture;

TEST_F(RtcpReceiver, OnlyTheRemoteSendersReportIsKept) {
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRecvRemoteSsrc + 1);
  sr.SetNtp(0x1122334455667788ull);
  sr.SetRtpTimestamp(4321);
  Deliver(RecvBytes({&sr}));
  // Null outputs are accepted, which makes this call a plain test for a stored sender report.
  EXPECT_FALSE(receiver_->NTP(nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(rec_.report_calls, 1);  // flagged as a receiver report
  sr.SetSenderSsrc(kRecvRemoteSsrc);
  Deliver(RecvBytes({&sr}));
  uint32_t secs = 0, frac = 0, arrival_secs = 0, arrival_frac = 0, rtp = 0;
  ASSERT_TRUE(receiver_->NTP(&secs, &frac, &arrival_secs, &arrival_frac, &rtp));
  // The upper 32 bits of the NTP time are seconds and the lower 32 the fraction.
  EXPECT_EQ(secs, 0x11223344u);
  EXPECT_EQ(frac, 0x55667788u);
  EXPECT_EQ(rtp, 4321u);
  EXPECT_EQ((uint64_t{arrival_secs} << 32) | arrival_frac, clock_.CurrentNtpTime());
  // Setting the remote SSRC drops the stored report even when the value is the same as before.
  receiver_->SetRemoteSSRC(kRecvRemoteSsrc);
  EXPECT_FALSE(receiver_->NTP(nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RtcpReceiver, RoundTripTimesFromReportBlocks) {
  int64_t last = 0, avg = 0, min = 0, max = 0;
  DeliverRr(kRecvRemoteSsrc, 0, 0);  // last SR 0: no round trip
  EXPECT_EQ(receiver_->RTT(kRecvRemoteSsrc, &last, &avg, &min, &max), -1);
  EXPECT_EQ(rec_.last_rtt, 0);
  // Sent 100 ms ago, held 20 ms by the peer: 80 ms.
  const uint32_t now = CompactNow();
  // In units of 1/65536 s: 100 ms truncates to 6553 and 20 ms to 1310. The difference of 5243 is
  // 80.002 ms, reported as 80.
  DeliverRr(kRecvRemoteSsrc, now - 100 * 65536 / 1000, 20 * 65536 / 1000);
  ASSERT_EQ(receiver_->RTT(kRecvRemoteSsrc, &last, &avg, &min, &max), 0);
  EXPECT_EQ(last, 80);
  EXPECT_EQ(rec_.last_rtt, 80);
  // An interval of 0x90000000 (negative) counts as 1 ms.
  DeliverRr(kRecvRemoteSsrc, CompactNow() - 0x90000000u, 0);
  ASSERT_EQ(receiver_->RTT(kRecvRemoteSsrc, &last, &avg, &min, &max), 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(min, 1);
  EXPECT_EQ(max, 80);
  // Two measurements count, 80 and 1: 81 / 2 is 40 in whole milliseconds. The first report gave no
  // round trip and enters neither the average nor the minimum.
  EXPECT_EQ(avg, 40);
  std::vector<webrtc::RtcpReportBlockData> blocks;
  receiver_->StatisticsReceived(&blocks);
  // All three reports came from one sender about one stream, so they share a single entry that
  // each new report overwrites.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].sender_ssrc, kRecvRemoteSsrc);
  // A receive-only module computes none.
  Make(true);
  // The same kind of report as above, about 100 ms old, would give a round trip in a receiver that
  // also sends.
  DeliverRr(kRecvRemoteSsrc, CompactNow() - 6553, 0);
  EXPECT_EQ(receiver_->RTT(kRecvRemoteSsrc, nullptr, nullptr, nullptr, nullptr), -1);
}

// The receiver keeps its packet record from one packet to the next: each
// packet starts from an empty one, and a packet arriving from inside a
// callback is read into a record of its own, leaving the outer packet's.
TEST_F(RtcpReceiver, EachPacketIsReadIntoARecordOfItsOwn) {
  DeliverRr(kRecvRemoteSsrc, 0, 0, 100);
  ASSERT_EQ(rec_.last_blocks.size(), 1u);
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRecvRemoteSsrc);
  // A sender report without blocks still triggers the report callback, with an empty list. Blocks
  // left from the packet before would show up in that list.
  Deliver(RecvBytes({&sr}));
  EXPECT_EQ(rec_.report_calls, 2);
  EXPECT_TRUE(rec_.last_blocks.empty()) << "the previous packet's block was kept";

  // The nested report differs in sender and in sequence number, 200 against 100, so a mixed-up
  // record is visible in either field.
  rec_.on_report_blocks = [this] { DeliverRr(kRecvRemoteSsrc + 7, 0, 0, 200); };
  DeliverRr(kRecvRemoteSsrc, 0, 0, 100);
  // Two calls from before, one for the outer packet and one for the nested.
  EXPECT_EQ(rec_.report_calls, 4);
  ASSERT_EQ(rec_.last_blocks.size(), 1u);
  EXPECT_EQ(rec_.last_blocks[0].extended_highest_sequence_number, 100u);
  EXPECT_EQ(rec_.last_blocks[0].sender_ssrc, kRecvRemoteSsrc);
  // The nested packet's own block was counted for its sender.
  std::vector<webrtc::RtcpReportBlockData> blocks;
  receiver_->StatisticsReceived(&blocks);
  EXPECT_EQ(blocks.size(), 2u);
}

TEST_F(RtcpReceiver, FirRequestsAreThrottled) {
  // Each packet carries two requests, and the one for the foreign SSRC must neither reach the
  // observer nor disturb the throttling of ours.
  auto fir = [&](uint8_t seq) {
    webrtc::rtcp::Fir packet;
    packet.SetSenderSsrc(kRecvRemoteSsrc);
    packet.AddRequestTo(kRecvLocalSsrc, seq);
    packet.AddRequestTo(kRecvLocalSsrc + 1, seq);  // not ours
    Deliver(RecvBytes({&packet}));
  };
  fir(1);
  EXPECT_EQ(rec_.intra_requests, 1);
  EXPECT_EQ(rec_.intra_ssrc, kRecvLocalSsrc);
  clock_.AdvanceTimeMilliseconds(10);
  fir(2);  // a new number, but only 10 ms after the stored request
  EXPECT_EQ(rec_.intra_requests, 1);
  clock_.AdvanceTimeMilliseconds(10);
  // Now 20 ms after the accepted request, number 2 passes. It still counts as new, so the refused
  // attempt before did not overwrite the stored number 1.
  fir(2);
  EXPECT_EQ(rec_.intra_requests, 2);
  clock_.AdvanceTimeMilliseconds(500);
  // However much time has passed, a repeated number is a retransmission of a request already
  // served.
  fir(2);  // the same number again
  EXPECT_EQ(rec_.intra_requests, 2);
  // Counts each FIR for our stream, including the two that were held back.
  EXPECT_EQ(receiver_->PacketTypeCounterForTest().fir_packets, 4u);
}

TEST_F(RtcpReceiver, PerSsrcStateIsBoundedAndANewSenderTakesTheLeastRecentPlace) {
  const size_t limit = webrtc::RtcpReceiver::kMaxRemoteSsrcs;
  // Puts one sender into the CNAME, FIR and report-block tables. The clock then moves by 1 ms so
  // that every sender has its own last-heard time and the least recent one is unambiguous.
  auto sender = [&](uint32_t ssrc) {
    webrtc::rtcp::Sdes sdes;
    sdes.AddCName(ssrc, "peer" + std::to_string(ssrc - 0x5000));
    webrtc::rtcp::Fir fir;
    fir.SetSenderSsrc(ssrc);
    fir.AddRequestTo(kRecvLocalSsrc, 1);
    Deliver(RecvBytes({&sdes, &fir}));
    DeliverRr(ssrc);
    clock_.AdvanceTimeMilliseconds(1);
  };
  for (uint32_t i = 0; i < limit; ++i) sender(0x5000 + i);
  // The first sender speaks again: the second is now the least recent.
  sender(0x5000);
  // One sender more than the tables hold. It takes the place of 0x5001, since 0x5000 was refreshed
  // just before.
  sender(0x5000 + limit);
  char cname[256];
  EXPECT_EQ(receiver_->CNAME(0x5000, cname), 0);
  EXPECT_STREQ(cname, "peer0");
  EXPECT_EQ(receiver_->CNAME(0x5001, cname), -1);
  ASSERT_EQ(receiver_->CNAME(0x5000 + limit, cname), 0);
  EXPECT_STREQ(cname, ("peer" + std::to_string(limit)).c_str());
  EXPECT_FALSE(receiver_->HasFirFromForTest(0x5001));
  EXPECT_TRUE(receiver_->HasFirFromForTest(0x5000 + limit));
  std::vector<webrtc::RtcpReportBlockData> blocks;
  receiver_->StatisticsReceived(&blocks);
  EXPECT_EQ(blocks.size(), limit);
  EXPECT_FALSE(std::any_of(blocks.begin(), blocks.end(),
                           [](const webrtc::RtcpReportBlockData& b) { return b.sender_ssrc == 0x5001; }));
  // Giving up an old entry is normal bookkeeping and is not counted as a skipped block.
  EXPECT_EQ(receiver_->NumSkippedBlocksForTest(), 0);
  // Every new sender's FIR counts, and so does nothing of the repeated one.
  EXPECT_EQ(rec_.intra_requests, static_cast<int>(limit + 1));
  // BYE frees a place: the next sender takes it and nobody else leaves.
  webrtc::rtcp::Bye bye;
  bye.SetSenderSsrc(0x5002);
  Deliver(RecvBytes({&bye}));
  EXPECT_EQ(receiver_->CNAME(0x5002, cname), -1);
  sender(0x6000);
  // With 0x5001 and 0x5002 gone, 0x5003 is the least recent sender and would be the one to leave
  // if the BYE had not freed a place.
  EXPECT_EQ(receiver_->CNAME(0x5003, cname), 0);
  EXPECT_EQ(receiver_->SsrcTableSizesForTest().cnames, limit);
  EXPECT_EQ(receiver_->SsrcTableSizesForTest().report_blocks, limit);
}

// Senders silent for the timeout are forgotten with the first packet after
// it (at the deadline minus one tick they are still there); one that goes on
// speaking stays.
TEST_F(RtcpReceiver, SilentSendersAreForgottenAfterTheTimeout) {
  const int64_t timeout = webrtc::RtcpReceiver::kSilentSsrcTimeoutMs;
  webrtc::rtcp::Sdes sdes;
  sdes.AddCName(0x5000, "quiet");
  webrtc::rtcp::Fir fir;
  fir.SetSenderSsrc(0x5000);
  fir.AddRequestTo(kRecvLocalSsrc, 1);
  webrtc::rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(0x5000);
  // The media SSRC stays unset, so the request is filed under the sender's own SSRC.
  tmmbr.AddTmmbr(webrtc::rtcp::TmmbItem(kRecvLocalSsrc, 300000, 40));
  Deliver(RecvBytes({&sdes, &fir, &tmmbr}));
  DeliverRr(0x5000);
  webrtc::RtcpReceiver::SsrcTableSizes sizes = receiver_->SsrcTableSizesForTest();
  EXPECT_EQ(1u, sizes.report_blocks);
  EXPECT_EQ(1u, sizes.cnames);
  EXPECT_EQ(1u, sizes.tmmbr_senders);
  EXPECT_EQ(1u, sizes.firs);
  for (int64_t t = 0; t < timeout; t += 5000) {
    // The steps add up to the timeout minus 1 ms: for a timeout of 20000 they would be 5000, 5000,
    // 5000 and 4999. The report after each step keeps the remote sender alive while 0x5000 stays
    // silent.
    clock_.AdvanceTimeMilliseconds(std::min<int64_t>(5000, timeout - 1 - t));
    DeliverRr(kRecvRemoteSsrc);
  }
  sizes = receiver_->SsrcTableSizesForTest();
  // The quiet sender and the remote one, which has been reporting in the loop.
  EXPECT_EQ(2u, sizes.report_blocks);
  EXPECT_EQ(1u, sizes.cnames);
  EXPECT_EQ(1u, sizes.firs);
  clock_.AdvanceTimeMilliseconds(1);
  // Moving the clock alone is not relied on to remove anything; this packet gives the receiver its
  // occasion to do so.
  DeliverRr(kRecvRemoteSsrc);
  sizes = receiver_->SsrcTableSizesForTest();
  EXPECT_EQ(1u, sizes.report_blocks);
  EXPECT_EQ(0u, sizes.cnames);
  EXPECT_EQ(0u, sizes.tmmbr_senders);
  EXPECT_EQ(0u, sizes.firs);
  int64_t rtt = 0;
  EXPECT_EQ(-1, receiver_->RTT(0x5000, &rtt, nullptr, nullptr, nullptr));
}

TEST_F(RtcpReceiver, TheTwoHundredFirstRrtrSenderIsDiscarded) {
  rtcp_test::RtcpLogCapture log;
  // The bound is inclusive, so one sender more than the maximum is delivered. Each uses an SSRC of
  // its own, as a repeated one would not need another place.
  for (uint32_t i = 0; i <= webrtc::RtcpReceiver::kMaxStoredRrtrs; ++i) {
    webrtc::rtcp::ExtendedReports xr;
    xr.SetSenderSsrc(0x7000 + i);
    webrtc::rtcp::Rrtr rrtr;
    rrtr.SetNtp((uint64_t{1000 + i} << 32));
    xr.SetRrtr(rrtr);
    Deliver(RecvBytes({&xr}));
  }
  EXPECT_TRUE(log.Contains("Discarding received RRTR for ssrc " + std::to_string(0x7000 + 200) +
                           ", reached maximum number of stored RRTRs."));
  clock_.AdvanceTimeMilliseconds(500);
  size_t total = 0;
  // At most 50 entries leave per call, so 200 need four rounds; the fifth would expose surplus
  // entries or entries handed out twice.
  for (int round = 0; round < 5; ++round) {
    const std::vector<webrtc::rtcp::ReceiveTimeInfo> infos = receiver_->ConsumeReceivedXrReferenceTimeInfo();
    EXPECT_LE(infos.size(), 50u);
    if (round == 0) {
      ASSERT_FALSE(infos.empty());
      EXPECT_EQ(infos[0].ssrc, 0x7000u);
      // The compact form of the NTP time sent: 1000 << 32 shifted right by 16.
      EXPECT_EQ(infos[0].last_rr, 1000u << 16);
      EXPECT_EQ(infos[0].delay_since_last_rr, 32768u);  // half a second
    }
    total += infos.size();
  }
  EXPECT_EQ(total, 200u);
}

TEST_F(RtcpReceiver, ReportTimeoutFiresOnceAfterThreeIntervals) {
  // Without a first report there is nothing to time from, so no timeout is signalled.
  EXPECT_FALSE(receiver_->RtcpRrTimeout(1000));
  DeliverRr(kRecvRemoteSsrc);
  const int64_t at = clock_.TimeInMilliseconds();
  EXPECT_EQ(receiver_->LastReceivedReportBlockMs(), at);
  clock_.AdvanceTimeMilliseconds(3000);
  // Exactly three intervals is still in time; the timeout needs one millisecond more.
  EXPECT_FALSE(receiver_->RtcpRrTimeout(1000));
  EXPECT_FALSE(receiver_->RtcpRrSequenceNumberTimeout(1000));
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(receiver_->RtcpRrTimeout(1000));
  // Signalling the timeout also disarms it. The sequence-number timeout is armed separately, so it
  // still fires below after this one has been used up.
  EXPECT_FALSE(receiver_->RtcpRrTimeout(1000));
  EXPECT_TRUE(receiver_->RtcpRrSequenceNumberTimeout(1000));
  EXPECT_FALSE(receiver_->RtcpRrSequenceNumberTimeout(1000));
}

TEST_F(RtcpReceiver, ATruncatedSecondHeaderStillDeliversTheFirstPacket) {
  webrtc::rtcp::Nack nack;
  nack.SetSenderSsrc(kRecvRemoteSsrc);
  nack.SetMediaSsrc(kRecvLocalSsrc);
  nack.SetPacketIds({5, 6, 9});
  std::vector<uint8_t> bytes = RecvBytes({&nack});
  // 0x80 is version 2 and 201 a receiver report, so what is wrong here is only the length: an RTCP
  // header takes four bytes.
  bytes.insert(bytes.end(), {0x80, 201, 0x00});  // three bytes of a header
  Deliver(bytes);
  EXPECT_EQ(rec_.nacks, (std::vector<uint16_t>{5, 6, 9}));
  EXPECT_EQ(receiver_->NumSkippedBlocksForTest(), 1);
  EXPECT_EQ(rec_.counter_updates, 1);
  // A bad first header drops everything.
  rtcp_test::RtcpLogCapture log;
  rec_.nacks.clear();
  std::vector<uint8_t> bad = RecvBytes({&nack});
  // The version sits in the top two bits: 0x80 would be version 2, 0x40 is version 1.
  bad[0] = 0x40;  // version 1
  Deliver(bad);
  EXPECT_TRUE(rec_.nacks.empty());
  EXPECT_TRUE(log.Contains("Incoming invalid RTCP packet"));
  Deliver({});
  EXPECT_TRUE(log.Contains("Incoming empty RTCP packet"));
  // Neither the invalid nor the empty packet reached the counter observer, so the count is still
  // the one from the first delivery.
  EXPECT_EQ(rec_.counter_updates, 1);
  // The skipped count is summarised once per 10 s, and never reset.
  clock_.AdvanceTimeMilliseconds(9999);
  Deliver(RecvBytes({&nack}));
  EXPECT_FALSE(log.Contains("RTCP blocks were skipped"));
  clock_.AdvanceTimeMilliseconds(1);
  Deliver(RecvBytes({&nack}));
  // The total is 1, from the truncated header alone: packets dropped as a whole do not count as
  // skipped blocks.
  EXPECT_TRUE(log.Contains("1 RTCP blocks were skipped due to being malformed or of unrecognized/unsupported type, "
                           "during the past 10 second period."));
}

TEST_F(RtcpReceiver, PresentationTimeNeedsAFullReport) {
  webrtc::rtcp::App app;
  app.SetSubType(webrtc::rtcp::PtsReport::kAppSubType);
  app.SetSsrc(kRecvRemoteSsrc);
  app.SetName(0);
  // APP data comes in multiples of four bytes, so eight form a valid APP packet and the refusal
  // must come from reading the report in it. The stream ID is complete, the rest is not.
  const uint8_t short_data[8] = {0, 0, 0, 9, 1, 2, 3, 4};
  app.SetData(short_data, sizeof(short_data));
  Deliver(RecvBytes({&app}));
  EXPECT_EQ(rec_.pts_calls, 0);
  // The bytes of the time all differ, so a swapped or shifted byte changes the result.
  webrtc::rtcp::PtsReport report{9, 0x0102030405060708ull, 0xA0B0C0D0};
  std::vector<uint8_t> data;
  report.Write(&data);
  app.SetData(data.data(), data.size());
  Deliver(RecvBytes({&app}));
  ASSERT_EQ(rec_.pts_calls, 1);
  EXPECT_EQ(rec_.pts_stream, 9u);
  EXPECT_EQ(rec_.pts_time, 0x0102030405060708ull);
  EXPECT_EQ(rec_.pts_rtp, 0xA0B0C0D0u);
  app.SetSsrc(kRecvRemoteSsrc + 1);  // from another sender
  // Same data as the accepted packet, so only the sender can be the reason for ignoring it.
  Deliver(RecvBytes({&app}));
  EXPECT_EQ(rec_.pts_calls, 1);
}

TEST_F(RtcpReceiver, FeedbackForOurStreamReachesItsObservers) {
  webrtc::rtcp::Pli pli;
  pli.SetSenderSsrc(kRecvRemoteSsrc);
  pli.SetMediaSsrc(kRecvLocalSsrc + 5);  // not ours
  Deliver(RecvBytes({&pli}));
  EXPECT_EQ(rec_.intra_requests, 0);
  pli.SetMediaSsrc(kRecvLocalSsrc);
  webrtc::rtcp::RapidResyncRequest resync;
  resync.SetSenderSsrc(kRecvRemoteSsrc);
  resync.SetMediaSsrc(kRecvLocalSsrc);
  // Both requests travel in one compound packet and go separate ways: the PLI to the intra-frame
  // observer, the resync request to the owner as a wish for a sender report.
  Deliver(RecvBytes({&pli, &resync}));
  EXPECT_EQ(rec_.intra_requests, 1);
  EXPECT_EQ(rec_.sr_requests, 1);
  // The PLI for the foreign stream was not counted.
  EXPECT_EQ(receiver_->PacketTypeCounterForTest().pli_packets, 1u);
}

}  // namespace

namespace {

// The bounding set the receiver hands its owner after each TMMBR packet is
// the one of every request stored and not older than the TMMBR timeout, in
// the order the tables hold them, however the requests came and went: new
// and repeated requests, changed bitrates and overheads, ties, requests
// timing out one by one and whole senders cleared by the timers. The model
// keeps the requests as the receiver must; few senders and SSRCs, so that
// values tie and nothing is evicted.
TEST_F(RtcpReceiver, TheTmmbrBoundingSetFollowsTheStoredRequests) {
  struct Stored {
    webrtc::rtcp::TmmbItem item;
    int64_t updated_ms;
  };
  // The map's order is part of the check: candidates are taken by sender and then by requesting
  // SSRC, and with tied values the order can decide which request the bounding set names.
  std::map<std::pair<uint32_t, uint32_t>, Stored> model;  // (sender, requesting)
  // A fixed seed repeats the same run with the same standard library, so a reported step number
  // can be found again.
  std::mt19937 random(7);
  // Picks evenly from the list, so repeating a value raises its odds: {0, 1, 1, 1} gives 1 three
  // times in four.
  auto pick = [&](std::initializer_list<uint64_t> values) {
    return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(random));
  };
  int notified = 0;
  for (int step = 0; step < 3000; ++step) {
    // The steps average about 1.8 s, so a request reaches the 25 s limit after some 14 steps: old
    // and fresh requests coexist. Zero steps put several requests on the same millisecond.
    clock_.AdvanceTimeMilliseconds(static_cast<int64_t>(pick({0, 0, 1, 40, 700, 3000, 9000})));
    const auto sender = static_cast<uint32_t>(pick({0x51, 0x52, 0x53, 0x54}));
    const auto media = static_cast<uint32_t>(pick({0, 0x61, 0x62, 0x63}));
    const uint64_t bitrate = pick({0, 100000, 200000, 250000, 300000});
    const auto overhead = static_cast<uint16_t>(pick({0, 20, 40, 40, 60}));
    const bool ours = pick({0, 1, 1, 1}) == 1;
    if (pick({0, 0, 0, 1}) == 1) {
      // Liveness without a request: the requests still time out one by one.
      DeliverRr(sender);
    }
    // Called at random moments, as clearing through the timers must not change which requests the
    // next bounding set is built from.
    if (pick({0, 0, 0, 0, 0, 1}) == 1) receiver_->UpdateTmmbrTimers();
    webrtc::rtcp::Tmmbr tmmbr;
    tmmbr.SetSenderSsrc(sender);
    tmmbr.SetMediaSsrc(media);
    tmmbr.AddTmmbr(webrtc::rtcp::TmmbItem(ours ? kRecvLocalSsrc : 0x777, bitrate, overhead));
    const int before = rec_.tmmbn_sets;
    Deliver(RecvBytes({&tmmbr}));
    const int64_t now = clock_.TimeInMilliseconds();
    // A request exactly 25000 ms old stays and one of 25001 goes. This runs before the new request
    // is entered and on every step, including those that end early below.
    std::erase_if(model, [&](const auto& entry) { return entry.second.updated_ms < now - 25000; });
    // A request for another stream or with a bitrate of 0 is not stored and causes no callback. An
    // earlier request under the same key is left as it was.
    if (!ours || bitrate == 0) {
      EXPECT_EQ(before, rec_.tmmbn_sets) << "step " << step;
      continue;
    }
    // A media SSRC of 0 falls back to the sender. Sender 0x51 can thus hold several requests at
    // once, such as (0x51, 0x51) and (0x51, 0x61).
    const uint32_t requesting = media != 0 ? media : sender;
    // A repeat replaces the item and restarts its 25 s, even if the values are unchanged.
    model[{sender, requesting}] = Stored{webrtc::rtcp::TmmbItem(requesting, bitrate, overhead), now};
    std::vector<webrtc::rtcp::TmmbItem> candidates;
    for (const auto& [key, stored] : model) candidates.push_back(stored.item);
    // Stops at the first difference, since later steps build on the same stored requests and would
    // only repeat the failure.
    ASSERT_EQ(before + 1, rec_.tmmbn_sets) << "step " << step;
    ASSERT_EQ(webrtc::BoundingSetOf(candidates), rec_.tmmbn_set) << "step " << step;
    // The bandwidth observer must get the lowest bitrate of the same set the owner was given.
    EXPECT_EQ(webrtc::MinBitrateOf(rec_.tmmbn_set), rec_.remb) << "step " << step;
    ++notified;
  }
  // About 3000 * 3/4 * 4/5 = 1800 steps should store a request. The lower bound makes sure the
  // comparison really ran and was not mostly skipped.
  EXPECT_GT(notified, 1500);
}

}  // namespace
