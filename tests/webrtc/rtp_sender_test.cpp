// The RTP sender and the audio RTP sender against a recording transport, on
// the virtual clock with the main loop held: packets posted to the main
// queue leave when the test runs the queues.
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/rate_limiter.h"
#include "webrtc/modules/rtp_rtcp/recycling_pool.h"
#include "webrtc/modules/rtp_rtcp/rtp_sender_audio.h"
#include "webrtc/rtcp_test_support.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

// Make gives the sender this SSRC unless set_ssrc is off, and the tests compare packets and
// feedback records against it.
constexpr uint32_t kRtpSenderSsrc = 0x11223344;
constexpr int8_t kRtpSenderPcmu = 0;
constexpr int8_t kRtpSenderCn = 13;

// Stands in for the network. Only the overload that takes a whole RtpPacketToSend records
// anything; the two raw-byte overloads just return the answer. packets and options_seen grow
// together, so the same index in both describes one send.
class RtpSenderRecordingTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return accept; }
  bool SendRtcp(const uint8_t*, size_t) override { return accept; }
  bool SendRtp(const webrtc::RtpPacketToSend& packet,
               const webrtc::PacketOptions& options) override {
    // Stores a copy of the packet object, because the sender takes its own object back for reuse
    // once the send is over.
    packets.push_back(packet);
    options_seen.push_back(options);
    return accept;
  }
  void Clear() {
    packets.clear();
    options_seen.clear();
  }
  // The answer of all three send methods. The packet overload records before it returns, so even a
  // refused packet would be listed.
  bool accept = true;
  std::vector<webrtc::RtpPacketToSend> packets;
  std::vector<webrtc::PacketOptions> options_seen;
};

// Notes what it is asked to queue and sends nothing itself. A test plays the pacer's second half
// by calling TimeToSendPacket with the noted values.
class RtpSenderFakePacer : public webrtc::RtpPacketSender {
 public:
  struct Inserted {
    uint32_t ssrc;
    uint16_t seq;
    int64_t capture_time_ms;
    size_t bytes;
    bool retransmission;
  };
  void InsertPacket(Priority, uint32_t ssrc, uint16_t seq, int64_t capture_time_ms, size_t bytes,
                    bool retransmission) override {
    inserted.push_back({ssrc, seq, capture_time_ms, bytes, retransmission});
  }
  void SetAccountForAudioPackets(bool) override {}
  bool IsPacing() override { return pacing; }
  bool pacing = true;
  std::vector<Inserted> inserted;
};

// Keeps what the sender reports for each transport-wide sequence number. The tests show that
// length covers payload and padding without the 12-byte RTP header: a 20-byte frame is reported as
// 23.
class RtpSenderFeedbackRecorder : public webrtc::TransportPacketObserver {
 public:
  void AddPacket(uint32_t ssrc, uint16_t seq, size_t length,
                 const webrtc::PacedPacketInfo&) override {
    added.push_back({ssrc, seq, length});
  }
  struct Added {
    uint32_t ssrc;
    uint16_t seq;
    size_t length;
  };
  std::vector<Added> added;
};

// Drops the frames whose sequence numbers are listed, passes the others.
class RtpSenderDroppingTransformer : public webrtc::RtpPayloadTransformer {
 public:
  bool Transform(Frame& frame) override {
    // Noted before the decision, so seen lists dropped frames as well as passed ones.
    seen.push_back(frame.frame_sequence_number);
    for (uint16_t d : drop) {
      // Returning false makes the sender skip this frame. Its frame number stays used up, which
      // the gap test further down relies on.
      if (d == frame.frame_sequence_number) return false;
    }
    return true;
  }
  std::vector<uint16_t> drop;
  std::vector<uint16_t> seen;
};

// Switches for Make. The defaults give an audio sender with an SSRC, no pacer and no
// transport-wide numbering.
struct RtpSenderOptions {
  bool audio = true;
  bool pacer = false;
  bool allocator = false;
  bool set_ssrc = true;
  RtpSenderOptions() {}
};

// Owns the fakes and the sender built on them. The sender gets plain pointers to transport, pacer,
// router, feedback and limiter, so it has to go before they do; TearDown resets it first, and it
// is also the last member declared.
class RtpSenderFixture : public testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(700000, 1700000000000);
    // A positive result means the main loop is held. The hold is given back by the put in
    // TearDown, so a test that releases it in between must take it again.
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The order matters: the sender goes first, then the queues run dry so that blocks still
    // waiting find it gone, and only then are the main loop and the virtual clock let go.
    sender.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Builds the sender from the options. An ASSERT that fails in here leaves Make but not the test
  // that called it, as is usual for gtest helpers.
  void Make(const RtpSenderOptions& o = RtpSenderOptions()) {
    webrtc::RTPSender::Config config;
    config.audio = o.audio;
    config.clock = webrtc::Clock::GetRealTimeClock();
    config.transport = &transport;
    // With a null pacer the sender transmits without one: frames go out through the main queue,
    // and Retransmit sends within the call.
    config.paced_sender = o.pacer ? &pacer : nullptr;
    config.transport_sequence_number_allocator = o.allocator ? &router : nullptr;
    config.transport_feedback_observer = &feedback;
    config.retransmission_rate_limiter = &limiter;
    sender = std::make_unique<webrtc::RTPSender>(config);
    if (o.set_ssrc) sender->SetSSRC(kRtpSenderSsrc);
    // Audio senders get the two payload types that SendFrame uses. Senders made with audio off
    // register none and work through SendStored or bare packets.
    if (o.audio) {
      ASSERT_EQ(0, sender->RegisterPayload("PCMU", kRtpSenderPcmu, 8000, 1, 64000));
      ASSERT_EQ(0, sender->RegisterPayload("CN", kRtpSenderCn, 48000, 1, 0));
    }
  }

  // One audio frame of `size` bytes whose bytes count up from `first`.
  bool SendFrame(int frame_type = webrtc::kAudioFrameSpeech, int8_t pt = kRtpSenderPcmu,
                 size_t size = 20, uint32_t ts = 0, uint8_t first = 1) {
    std::vector<uint8_t> frame(size);
    // The cast wraps the count at 256, so any size and first value give a defined pattern.
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(first + i);
    const bool ok = sender->SendOutgoingData(frame_type, pt, ts, webrtc::CaptureFrameInfo(),
                                             frame.data(), frame.size(), nullptr, 0, nullptr);
    // Runs the posted work, so the packets are in the transport when this returns. The result is
    // only the sender's answer to the call: a frame dropped by the transformer or too large for a
    // packet still gives true.
    xpal_vclock_run_until_idle();
    return ok;
  }

  // A packet stored for retransmission, as a video stream would send it.
  void SendStored(uint16_t seq, size_t payload = 100) {
    auto packet = sender->AllocatePacket();
    // The test picks the number itself, so that it can later name the packet in a Retransmit or a
    // NACK.
    packet->SetSequenceNumber(seq);
    packet->SetPayloadType(96);
    packet->SetPayloadSize(payload);
    packet->capture_time_ms = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
    // The packet can be found again only if the test has switched the history on with
    // SetHistoryMode first. No queue needs to run, as the first send happens inside this call.
    ASSERT_TRUE(sender->SendToNetworkInternal(std::move(packet), webrtc::kAllowRetransmission,
                                              webrtc::RtpPacketSender::kNormalPriority));
  }

  RtpSenderRecordingTransport transport;
  RtpSenderFakePacer pacer;
  RtpSenderFeedbackRecorder feedback;
  webrtc::PacketRouter router;
  webrtc::RateLimiter limiter{webrtc::Clock::GetRealTimeClock(), 1000};
  // Declared last so that it is destroyed before the objects it points to, even if TearDown did
  // not get to reset it.
  std::unique_ptr<webrtc::RTPSender> sender;
};

using RtpSender = RtpSenderFixture;
using RtpSenderAudio = RtpSenderFixture;

// ---- RTPSender -------------------------------------------------------------------

TEST_F(RtpSender, AudioPaddingIsFiftyBytesForSmallRequestsAndAtMost224) {
  Make();
  EXPECT_EQ(0u, sender->TimeToSendPadding(20, webrtc::PacedPacketInfo()));  // nothing numbered yet
  ASSERT_TRUE(SendFrame());
  ASSERT_EQ(1u, transport.packets.size());
  transport.Clear();

  // A request below 50 is raised to 50, and one packet covers it.
  EXPECT_EQ(50u, sender->TimeToSendPadding(20, webrtc::PacedPacketInfo()));
  ASSERT_EQ(1u, transport.packets.size());
  EXPECT_EQ(50u, transport.packets[0].padding_size());
  EXPECT_EQ(0u, transport.packets[0].payload_size());
  EXPECT_FALSE(transport.packets[0].Marker());

  transport.Clear();
  // Whole packets are sent until the request is met: 4 x 224 = 896 falls short of 1000, so a fifth
  // goes out and the answer is 1120, more than was asked.
  EXPECT_EQ(5u * 224u, sender->TimeToSendPadding(1000, webrtc::PacedPacketInfo()));
  ASSERT_EQ(5u, transport.packets.size());
  for (const auto& p : transport.packets) EXPECT_EQ(224u, p.padding_size());
  // Padding takes sequence numbers of the stream.
  EXPECT_EQ(static_cast<uint16_t>(transport.packets[0].SequenceNumber() + 4),
            transport.packets[4].SequenceNumber());
}

TEST_F(RtpSender, PaddingCarriesTheTransportWideNumberItIsCountedUnder) {
  RtpSenderOptions o;
  o.allocator = true;
  Make(o);
  ASSERT_EQ(0, sender->RegisterExtension(webrtc::kRtpExtensionTransportSequenceNumber, 3));
  ASSERT_TRUE(SendFrame());
  transport.Clear();
  // The frame above was reported too. Both lists have to start empty, or index i would not mean
  // the same packet in each.
  feedback.added.clear();
  // 672 is exactly three full packets, so no fourth is needed to reach the request.
  EXPECT_EQ(3u * 224u, sender->TimeToSendPadding(3 * 224, webrtc::PacedPacketInfo()));
  ASSERT_EQ(3u, transport.packets.size());
  ASSERT_EQ(3u, feedback.added.size());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(224u, transport.packets[i].padding_size());
    ASSERT_TRUE(transport.packets[i].GetTransportSequenceNumber());
    EXPECT_EQ(*transport.packets[i].GetTransportSequenceNumber(), feedback.added[i].seq);
    // The number must agree in three places: the header extension, the options handed to the
    // transport and the feedback record. Otherwise feedback would be matched to the wrong packet.
    EXPECT_EQ(transport.options_seen[i].packet_id, feedback.added[i].seq);
    EXPECT_EQ(224u, feedback.added[i].length);  // counted with its padding
  }
}

TEST_F(RtpSender, PaddingWithoutSsrcSendsNothing) {
  RtpSenderOptions o;
  o.set_ssrc = false;
  Make(o);
  // A frame goes through first, so that the zero below comes from the missing SSRC and not from a
  // sender that has numbered nothing yet.
  ASSERT_TRUE(SendFrame());
  transport.Clear();
  rtcp_test::RtcpLogCapture log;
  EXPECT_EQ(0u, sender->TimeToSendPadding(300, webrtc::PacedPacketInfo()));
  EXPECT_TRUE(log.Contains("SSRC unset."));
  EXPECT_TRUE(transport.packets.empty());
}

TEST_F(RtpSender, NewSsrcRedrawsTheSequenceNumberUnlessForced) {
  Make();
  const uint16_t first = sender->SequenceNumber();
  // The drawn start lies in 1 to 32767, the lower half of the 16-bit range. Even from 32767 the
  // stream can send 32768 more packets before the number wraps.
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 32767);
  // Setting the SSRC it already has must not redraw, or a repeated call would break the running
  // sequence.
  sender->SetSSRC(kRtpSenderSsrc);
  EXPECT_EQ(first, sender->SequenceNumber());
  bool changed = false;
  // One redraw could land on the old number by chance, so three different SSRCs are tried and a
  // single change is enough.
  for (uint32_t ssrc = 1; ssrc <= 3; ++ssrc) {
    sender->SetSSRC(ssrc);
    changed = changed || sender->SequenceNumber() != first;
  }
  EXPECT_TRUE(changed);
  // 40000 lies outside the drawn range, so a redraw after the next SetSSRC could not go unnoticed.
  // A number set by hand survives the change.
  sender->SetSequenceNumber(40000);
  sender->SetSSRC(77);
  EXPECT_EQ(40000, sender->SequenceNumber());
}

TEST_F(RtpSender, UnknownAndInvalidPayloadTypesAreRefusedWithTheirLines) {
  Make();
  {
    rtcp_test::RtcpLogCapture log;
    // Two lines are expected from one call: one from the lookup that fails, one from the send that
    // gives up because of it.
    EXPECT_FALSE(SendFrame(webrtc::kAudioFrameSpeech, 99));
    EXPECT_TRUE(log.Contains("Payload type 99 not registered."));
    EXPECT_TRUE(log.Contains("Don't send data with unknown payload type: 99."));
  }
  {
    rtcp_test::RtcpLogCapture log;
    // 0x80 | 5 is 133, which as an int8_t is -123. A type with the top bit set is refused as
    // invalid, with a different line from the one for an unregistered type.
    EXPECT_FALSE(SendFrame(webrtc::kAudioFrameSpeech, static_cast<int8_t>(0x80 | 5)));
    EXPECT_TRUE(log.Contains("Invalid payload_type -123."));
  }
  EXPECT_TRUE(transport.packets.empty());
  // The last payload type sent passes without a table lookup.
  ASSERT_TRUE(SendFrame());
  ASSERT_EQ(0, sender->RemovePayload(kRtpSenderPcmu));
  EXPECT_EQ(-1, sender->RemovePayload(kRtpSenderPcmu));
  EXPECT_TRUE(SendFrame());
  // One packet from before the removal and one from after it; the refused frames added none.
  EXPECT_EQ(2u, transport.packets.size());
}

TEST_F(RtpSender, RegisteringAKnownPayloadTypeFollowsTheRateRules) {
  Make();
  // The name matches regardless of case, and the rate of 0 agrees with the 64000 registered by
  // Make.
  EXPECT_EQ(0, sender->RegisterPayload("pcmu", kRtpSenderPcmu, 8000, 1, 0));    // either rate 0
  // The rate is 0 here and in the next call, so it cannot be the reason: the frequency alone, then
  // the name alone, causes the refusal.
  EXPECT_EQ(-1, sender->RegisterPayload("PCMU", kRtpSenderPcmu, 16000, 1, 0));  // other frequency
  EXPECT_EQ(-1, sender->RegisterPayload("PCMA", kRtpSenderPcmu, 8000, 1, 0));   // other name
  // Type 14 is still free, so this refusal comes from the CN clock rate and not from a clash with
  // an earlier entry.
  EXPECT_EQ(-1, sender->RegisterPayload("CN", 14, 44100, 1, 0));                // CN rate refused
  EXPECT_EQ(0, sender->RegisterPayload("opus", 111, 48000, 2, 0));
}

TEST_F(RtpSender, RetransmitWithinTheRttGivesZeroAndOverTheLimitStopsTheNack) {
  RtpSenderOptions o;
  o.audio = false;
  Make(o);
  // Must come before SendStored, since packets sent while nothing is stored could not be resent.
  sender->SetHistoryMode(webrtc::RtpPacketHistory::kStore, 100);
  for (uint16_t seq = 10; seq < 13; ++seq) SendStored(seq);
  transport.Clear();

  // The answer counts the whole packet: 12 bytes of RTP header and 100 of payload.
  const int32_t size = 12 + 100;
  EXPECT_EQ(size, sender->Retransmit(10));
  ASSERT_EQ(1u, transport.packets.size());
  EXPECT_TRUE(transport.options_seen[0].is_retransmit);
  sender->SetHistoryRtt(100);
  xpal_vclock_advance(10);
  // Zero means nothing was sent but nothing went wrong either, so a NACK list carries on past it.
  // A negative answer, as at the end of this test, ends the list.
  EXPECT_EQ(0, sender->Retransmit(10));   // resent 10 ms ago, RTT 100
  EXPECT_EQ(0, sender->Retransmit(999));  // unknown

  webrtc::StreamDataCounters counters;
  sender->GetDataCounters(&counters);
  // Only the one real resend is counted; the two calls that gave zero leave the counter alone.
  EXPECT_EQ(1u, counters.retransmitted.packets);

  // A second sample makes a rate: from here the limiter measures.
  EXPECT_TRUE(limiter.TryConsume(1));
  limiter.SetMaxRate(1000);  // far below one packet per window
  rtcp_test::RtcpLogCapture log;
  const uint16_t nack[] = {11, 12};
  // Packet 11 is refused by the limiter, so 12 is not even tried: the log names 11 alone and the
  // transport still holds just the first resend.
  sender->HandleNack(nack, 10);
  EXPECT_TRUE(log.Contains("Failed resending RTP packet 11, Discard rest of packets."));
  EXPECT_EQ(1u, transport.packets.size());
  EXPECT_EQ(-1, sender->Retransmit(12));
}

TEST_F(RtpSender, NackWithUnknownAndRepeatedNumbersResendsEachKnownPacketOnce) {
  RtpSenderOptions o;
  o.audio = false;
  Make(o);
  sender->SetHistoryMode(webrtc::RtpPacketHistory::kStore, 100);
  SendStored(10);
  SendStored(11);
  transport.Clear();
  // The virtual clock stands still during the call, so the repeats of 10 come 0 ms after its
  // resend and fall within the RTT of 50. The unknown 999 and 65535 are passed over without ending
  // the list, and the order of the rest is kept.
  const uint16_t nack[] = {999, 10, 10, 65535, 11, 10};
  sender->HandleNack(nack, 50);
  ASSERT_EQ(2u, transport.packets.size());
  EXPECT_EQ(10, transport.packets[0].SequenceNumber());
  EXPECT_EQ(11, transport.packets[1].SequenceNumber());
}

TEST_F(RtpSender, RetransmissionGoesToAPacingPacer) {
  RtpSenderOptions o;
  o.audio = false;
  o.pacer = true;
  Make(o);
  sender->SetHistoryMode(webrtc::RtpPacketHistory::kStore, 100);
  SendStored(20, 60);
  transport.Clear();
  // The answer is the full size, 12 + 60, although the packet has only been handed to the pacer
  // and has not left yet.
  EXPECT_EQ(72, sender->Retransmit(20));
  // A single entry also shows that the first send in SendStored did not go through the pacer.
  ASSERT_EQ(1u, pacer.inserted.size());
  EXPECT_EQ(20, pacer.inserted[0].seq);
  EXPECT_TRUE(pacer.inserted[0].retransmission);
  EXPECT_EQ(72u, pacer.inserted[0].bytes);
  EXPECT_TRUE(transport.packets.empty());
  // The pacer's call sends it: other SSRCs and unknown numbers are handled.
  EXPECT_TRUE(sender->TimeToSendPacket(kRtpSenderSsrc + 1, 20, 0, true, webrtc::PacedPacketInfo()));
  // True tells the pacer that the entry is dealt with. If a packet no longer in the history gave
  // false, the pacer could take it for a failed send.
  EXPECT_TRUE(sender->TimeToSendPacket(kRtpSenderSsrc, 21, 0, true, webrtc::PacedPacketInfo()));
  EXPECT_TRUE(transport.packets.empty());
  EXPECT_TRUE(sender->TimeToSendPacket(kRtpSenderSsrc, 20, 0, true, webrtc::PacedPacketInfo()));
  ASSERT_EQ(1u, transport.packets.size());
  EXPECT_TRUE(transport.options_seen[0].is_retransmit);
}

TEST_F(RtpSender, TransportWideNumbersAreTakenAndReported) {
  RtpSenderOptions o;
  o.allocator = true;
  Make(o);
  ASSERT_EQ(0, sender->RegisterExtension(webrtc::kRtpExtensionTransportSequenceNumber, 3));
  ASSERT_TRUE(SendFrame());
  ASSERT_TRUE(SendFrame());
  ASSERT_EQ(2u, transport.packets.size());
  // Numbers start at 1 and rise by one per packet, independent of the random RTP sequence number.
  EXPECT_EQ(1, transport.options_seen[0].packet_id);
  EXPECT_EQ(2, transport.options_seen[1].packet_id);
  // value_or(0) turns a missing extension into a mismatch, as 0 is not an expected number here.
  EXPECT_EQ(2u, transport.packets[1].GetTransportSequenceNumber().value_or(0));
  ASSERT_EQ(2u, feedback.added.size());
  EXPECT_EQ(kRtpSenderSsrc, feedback.added[1].ssrc);
  EXPECT_EQ(3u + 20u, feedback.added[1].length);  // prefix + frame
}

TEST_F(RtpSender, RefusedPostAnswersFalseAndFreesThePacket) {
  RtpSenderOptions o;
  o.audio = false;
  Make(o);
  // True means the post was accepted. The packet reaches the transport only when the queues run
  // below.
  EXPECT_TRUE(sender->SendToNetwork(sender->AllocatePacket(), webrtc::kDontRetransmit,
                                    webrtc::RtpPacketSender::kHighPriority));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, transport.packets.size());
  // Without a main loop the post is refused; the sanitizer's leak check
  // sees that the packet was freed.
  ASSERT_EQ(0, xpal_main_put());
  EXPECT_FALSE(sender->SendToNetwork(sender->AllocatePacket(), webrtc::kDontRetransmit,
                                     webrtc::RtpPacketSender::kHighPriority));
  // Takes the main loop back, both to run the queues and to balance the put in TearDown. The count
  // staying at 1 shows that the refused packet was not kept for later.
  ASSERT_GT(xpal_main_get(), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, transport.packets.size());
}

TEST_F(RtpSender, PendingSendsOfADestroyedSenderAreDropped) {
  Make();
  // Sent and destroyed in one turn of the main queue: what the send posts
  // there cannot run before the sender is gone, however the threads run.
  ASSERT_EQ(0, zorva::base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) {
    EXPECT_TRUE(sender->SendOutgoingData(
        webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 0, webrtc::CaptureFrameInfo(),
        reinterpret_cast<const uint8_t*>("abc"), 3, nullptr, 0, nullptr));
    // The frame was accepted, but its packet work is still waiting behind this block. That work
    // has to notice that the sender is gone and do nothing.
    sender.reset();
  }));
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(transport.packets.empty());
}

// ---- RTPSenderAudio -------------------------------------------------------------

TEST_F(RtpSenderAudio, EmptyFramesSendNothing) {
  Make();
  // An empty frame counts as handled, so it gives true, while a speech frame without data is an
  // error and gives false. Neither may post a packet.
  EXPECT_TRUE(sender->SendOutgoingData(webrtc::kEmptyFrame, kRtpSenderPcmu, 0,
                                       webrtc::CaptureFrameInfo(), nullptr, 0, nullptr, 0,
                                       nullptr));
  EXPECT_FALSE(sender->SendOutgoingData(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 0,
                                        webrtc::CaptureFrameInfo(), nullptr, 0, nullptr, 0,
                                        nullptr));
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(transport.packets.empty());
}

TEST_F(RtpSenderAudio, PrefixCarriesTheLevelAndOneFrame) {
  Make();
  // The level is a 7-bit value, so 127 is the largest accepted and 128 is refused.
  EXPECT_EQ(-1, sender->SetAudioLevel(128));
  EXPECT_EQ(0, sender->SetAudioLevel(127));
  ASSERT_EQ(0, sender->RegisterExtension(webrtc::kRtpExtensionAudioLevel, 1));
  ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 4, 1000, 0xA0));
  ASSERT_EQ(1u, transport.packets.size());
  const auto& p = transport.packets[0];
  const std::vector<uint8_t> payload(p.payload().begin(), p.payload().end());
  // Three prefix bytes come before the frame: 0xFE, then a 16-bit value, high byte first. The four
  // frame bytes follow unchanged, 7 bytes in all.
  EXPECT_EQ((std::vector<uint8_t>{0xFE, 0x27, 0x10, 0xA0, 0xA1, 0xA2, 0xA3}), payload);
  // The wire timestamp is the caller's 1000 shifted by the sender's own offset, so tests cannot
  // compare it with the bare value.
  EXPECT_EQ(sender->TimestampOffset() + 1000, p.Timestamp());
  EXPECT_EQ(kRtpSenderSsrc, p.Ssrc());
  const auto level = p.GetAudioLevel();
  ASSERT_TRUE(level.has_value());
  EXPECT_TRUE(level->first);
  EXPECT_EQ(127, level->second);
  // Zero marks a packet sent without FEC; the Reed-Solomon tests see 2 here.
  EXPECT_EQ(0u, p.protection_kind);
}

TEST_F(RtpSenderAudio, MarkerOnTheFirstSpeechAndAfterComfortNoise) {
  Make();
  struct Step {
    int frame_type;
    int8_t pt;
    bool marker;
  };
  // The marker depends on the frame before, not just on the current one: speech is marked when it
  // opens the stream or follows comfort noise, and comfort noise is left unmarked.
  const Step steps[] = {
      {webrtc::kAudioFrameSpeech, kRtpSenderPcmu, true},
      {webrtc::kAudioFrameSpeech, kRtpSenderPcmu, false},
      {webrtc::kAudioFrameCN, kRtpSenderCn, false},
      {webrtc::kAudioFrameCN, kRtpSenderCn, false},
      {webrtc::kAudioFrameSpeech, kRtpSenderPcmu, true},
      {webrtc::kAudioFrameSpeech, kRtpSenderPcmu, false},
  };
  for (const Step& s : steps) ASSERT_TRUE(SendFrame(s.frame_type, s.pt));
  ASSERT_EQ(std::size(steps), transport.packets.size());
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(steps[i].marker, transport.packets[i].Marker()) << "packet " << i;
    EXPECT_EQ(static_cast<uint8_t>(steps[i].pt), transport.packets[i].PayloadType());
  }
}

TEST_F(RtpSenderAudio, ComfortNoiseFirstHasNoMarker) {
  Make();
  ASSERT_TRUE(SendFrame(webrtc::kAudioFrameCN, kRtpSenderCn));
  ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu));
  ASSERT_EQ(2u, transport.packets.size());
  EXPECT_FALSE(transport.packets[0].Marker());
  // Comfort noise at the start does not use up the marker; the first speech still gets it.
  EXPECT_TRUE(transport.packets[1].Marker());
}

TEST_F(RtpSenderAudio, FecLevel0x0103GivesThreePacketsPerTwoFrames) {
  Make();
  sender->EnableRsFec(true);
  // The low byte is the group size and the high byte the parity count: 0x0103 means 3 packets with
  // 1 parity, leaving k = 3 - 1 = 2 frames. Four frames make two groups, hence 6 packets.
  sender->SetAudioFecLevel(0x0103);
  for (uint8_t i = 0; i < 4; ++i)
    ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 20, i * 160u, i));
  ASSERT_EQ(6u, transport.packets.size());
  for (size_t i = 0; i < 6; ++i) {
    const auto& p = transport.packets[i];
    EXPECT_EQ(2u, p.protection_kind) << i;
    EXPECT_EQ(i % 3 == 2, p.fec_parity) << i;
    // Parity packets take frame numbers too, so the count runs 0 to 5 over four frames.
    EXPECT_EQ(i, p.frame_sequence_number) << i;
    EXPECT_EQ(0x0103, p.audio_fec_level_word);
    // Group header: k = 2, m = 1, the index in the group.
    ASSERT_GE(p.payload_size(), 13u);
    EXPECT_EQ(2, p.payload()[2]);
    EXPECT_EQ(1, p.payload()[3]);
    EXPECT_EQ(i % 3, p.payload()[4]);
  }
  // Sequence numbers run on across parity packets.
  EXPECT_EQ(static_cast<uint16_t>(transport.packets[0].SequenceNumber() + 5),
            transport.packets[5].SequenceNumber());
}

TEST_F(RtpSenderAudio, FecLevelsThatDoNotFitAreRefused) {
  Make();
  webrtc::RTPSenderAudio* audio = sender->AudioSenderForTest();
  sender->SetAudioFecLevel(0x0303);  // no encoder: stored unchecked
  // The level is applied on a queue, so it has to run before the stored value can be read.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0x0303, audio->AudioFecLevelForTest());

  sender->EnableRsFec(true);
  sender->SetAudioFecLevel(0x0103);
  {
    rtcp_test::RtcpLogCapture log;
    // A group of 3 with 3 parities leaves k = 0, no room for a frame. With an encoder present this
    // is refused and the earlier level stays in force.
    sender->SetAudioFecLevel(0x0303);
    xpal_vclock_run_until_idle();
    EXPECT_TRUE(log.Contains("Wrong fec level"));
  }
  EXPECT_EQ(0x0103, audio->AudioFecLevelForTest());
  {
    // 49 packets per group: more than the encoder's buffers.
    rtcp_test::RtcpLogCapture log;
    // The low byte 0x31 is 49, and with one parity k would be 48. This passes the first check but
    // fails in the encoder, hence the other log line.
    sender->SetAudioFecLevel(0x0131);
    xpal_vclock_run_until_idle();
    EXPECT_TRUE(log.Contains("Unexpected Rsfec parameters!!!"));
  }
  EXPECT_EQ(0x0103, audio->AudioFecLevelForTest());
  // Two frames fill one group at k = 2 and bring out its parity. Three packets show that the
  // encoder itself still works at the old level, not just the stored value.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SendFrame());
  ASSERT_EQ(3u, transport.packets.size());
  EXPECT_EQ(2, transport.packets[0].payload()[2]);  // still k = 2
}

TEST_F(RtpSenderAudio, RefusingTransformerLeavesAGapInFrameNumbers) {
  Make();
  RtpSenderDroppingTransformer transformer;
  transformer.drop = {1};
  sender->SetPayloadTransformer(&transformer);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendFrame());
  // The transformer is asked about each frame once, including the one it refuses.
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 2}), transformer.seen);
  ASSERT_EQ(2u, transport.packets.size());
  EXPECT_EQ(0, transport.packets[0].frame_sequence_number);
  EXPECT_EQ(2, transport.packets[1].frame_sequence_number);
  EXPECT_EQ(1, transport.packets[1].transformed);
  // RTP sequence numbers go only to packets that are sent, so they run on without a gap while the
  // frame numbers jump from 0 to 2.
  EXPECT_EQ(static_cast<uint16_t>(transport.packets[0].SequenceNumber() + 1),
            transport.packets[1].SequenceNumber());
  // The transformer is a local of this test and dies before TearDown destroys the sender, so the
  // pointer has to be withdrawn here.
  sender->SetPayloadTransformer(nullptr);
}

TEST_F(RtpSenderAudio, FrameLargerThanThePacketIsSkipped) {
  Make();
  sender->SetMaxRtpPacketSize(100);
  // The call gives true because the frame was accepted; the size is checked later, when the packet
  // is built. The next frame fits: 12 header + 3 prefix + 80 = 95, within the limit of 100.
  ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 200));
  EXPECT_TRUE(transport.packets.empty());
  ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 80));
  EXPECT_EQ(1u, transport.packets.size());
}

// ---- recycling ------------------------------------------------------------------

// Counts its live instances, so that a test sees what the pool deleted.
struct RecyclingPoolItem {
  static inline int live = 0;
  RecyclingPoolItem() { ++live; }
  ~RecyclingPoolItem() { --live; }
  int value = 0;
};

TEST(RecyclingPool, KeepsUpToItsBoundAndHandsBackTheLastGiven) {
  {
    webrtc::RecyclingPool<RecyclingPoolItem> pool(2);
    EXPECT_EQ(nullptr, pool.Take());  // empty: the caller makes one
    std::vector<std::unique_ptr<RecyclingPoolItem>> items;
    for (int i = 0; i < 3; ++i) items.push_back(std::make_unique<RecyclingPoolItem>());
    // The pool is last in, first out and holds two, so the second item is the one Take should
    // return. The address is noted now because giving the items moves them out of the vector.
    RecyclingPoolItem* second = items[1].get();
    for (auto& item : items) pool.Give(std::move(item));
    // A null is ignored and must not take up a place as a spare.
    pool.Give(nullptr);
    // The third found the pool full and was deleted at once.
    EXPECT_EQ(2u, pool.SpareCount());
    EXPECT_EQ(2, RecyclingPoolItem::live);
    std::unique_ptr<RecyclingPoolItem> taken = pool.Take();
    EXPECT_EQ(second, taken.get());
    EXPECT_EQ(1u, pool.SpareCount());
  }
  // The pool deletes what it still holds.
  EXPECT_EQ(0, RecyclingPoolItem::live);
}

TEST(RecyclingPool, ObjectsGivenOnAnotherThreadAreTakenHere) {
  webrtc::RecyclingPool<RecyclingPoolItem> pool(8);
  std::vector<RecyclingPoolItem*> given;
  std::thread giver([&] {
    for (int i = 0; i < 8; ++i) {
      auto item = std::make_unique<RecyclingPoolItem>();
      item->value = i;
      given.push_back(item.get());
      pool.Give(std::move(item));
    }
  });
  // The join also makes the giver's writes to given visible here, so the plain vector needs no
  // lock.
  giver.join();
  // Counts down because the last object given comes back first. Each one is destroyed at the end
  // of its turn, which brings live to zero after the loop.
  for (int i = 7; i >= 0; --i) {
    std::unique_ptr<RecyclingPoolItem> item = pool.Take();
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(given[static_cast<size_t>(i)], item.get());
    EXPECT_EQ(i, item->value);
  }
  EXPECT_EQ(nullptr, pool.Take());
  EXPECT_EQ(0, RecyclingPoolItem::live);
}

// Threads taking and giving at once, as a sender's thread and the queue that
// recycles its records do: every object is held by one thread at a time, and
// none is lost or deleted twice (the sanitizers see a double delete or a
// write after one).
struct SharedPoolItem {
  static inline std::atomic<int> live{0};
  SharedPoolItem() { live.fetch_add(1); }
  ~SharedPoolItem() { live.fetch_sub(1); }
  // 0 means nobody holds the object. Thread numbers therefore start at 1.
  std::atomic<int> holder{0};
};

TEST(RecyclingPool, ObjectsTakenAndGivenByManyThreadsAtOnceHaveOneHolderEach) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100000;
  std::atomic<int> shared{0};
  {
    webrtc::RecyclingPool<SharedPoolItem> pool(8);
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
      threads.emplace_back([&pool, &shared, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Each thread holds two objects at a time, so four threads can hold 8, the same as the
          // pool's bound.
          std::unique_ptr<SharedPoolItem> a = pool.Take();
          if (!a) a = std::make_unique<SharedPoolItem>();
          std::unique_ptr<SharedPoolItem> b = pool.Take();
          if (!b) b = std::make_unique<SharedPoolItem>();
          for (SharedPoolItem* item : {a.get(), b.get()}) {
            int none = 0;
            // Succeeds only if nobody holds the object. It also fails if Take handed out the same
            // object as both a and b, since the first claim has already set the holder.
            if (!item->holder.compare_exchange_strong(none, t)) shared.fetch_add(1);
          }
          // Cleared before the objects are given back. Once one is in the pool another thread may
          // claim it, and a late store would wipe out that claim.
          for (SharedPoolItem* item : {a.get(), b.get()}) item->holder.store(0);
          pool.Give(std::move(a));
          pool.Give(std::move(b));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, shared.load());
    EXPECT_LE(pool.SpareCount(), 8u);
    // With all threads joined, every object still alive must lie in the pool. A larger live count
    // would mean a lost object.
    EXPECT_EQ(static_cast<int>(pool.SpareCount()), SharedPoolItem::live.load());
  }
  EXPECT_EQ(0, SharedPoolItem::live.load());
}

TEST_F(RtpSender, SentPacketsAreReusedWithNothingOfTheLastOne) {
  Make();
  ASSERT_EQ(0, sender->RegisterExtension(webrtc::kRtpExtensionAudioLevel, 1));
  sender->EnableRsFec(true);
  sender->SetAudioFecLevel(0x0102);  // k = 1, m = 1: a parity per frame
  ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 20, 0, 0x10));
  ASSERT_EQ(2u, transport.packets.size());
  ASSERT_TRUE(transport.packets[1].fec_parity);

  // Every packet went back to the sender: the next ones are the same objects.
  std::unique_ptr<webrtc::RtpPacketToSend> a = sender->AllocatePacket();
  std::unique_ptr<webrtc::RtpPacketToSend> b = sender->AllocatePacket();
  // The addresses serve only for comparison at the end. Both packets are allocated before either
  // is sent, so they are two different objects.
  webrtc::RtpPacketToSend* reused[] = {a.get(), b.get()};
  ASSERT_TRUE(sender->SendToNetwork(std::move(a), webrtc::kDontRetransmit,
                                    webrtc::RtpPacketSender::kHighPriority));
  ASSERT_TRUE(sender->SendToNetwork(std::move(b), webrtc::kDontRetransmit,
                                    webrtc::RtpPacketSender::kHighPriority));
  xpal_vclock_run_until_idle();
  transport.Clear();

  // Configuration changed since: the reused packets follow the new one.
  sender->EnableRsFec(false);
  ASSERT_EQ(0, sender->DeregisterExtension(webrtc::kRtpExtensionAudioLevel));
  // The same extension moves from id 1 to id 5. A reused packet that kept its old extension map
  // would still show 1 below.
  ASSERT_EQ(0, sender->RegisterExtension(webrtc::kRtpExtensionAudioLevel, 5));
  sender->SetMaxRtpPacketSize(200);
  ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 4, 160, 0x40));
  ASSERT_EQ(1u, transport.packets.size());
  const webrtc::RtpPacketToSend& p = transport.packets[0];
  EXPECT_EQ(0u, p.protection_kind);
  EXPECT_FALSE(p.fec_parity);
  EXPECT_EQ(1, p.fec_packet_mark);
  // The capacity follows the new maximum packet size rather than the one the object was first made
  // with.
  EXPECT_EQ(200u, p.capacity());
  EXPECT_EQ(5, p.extension_map().GetId(webrtc::kRtpExtensionAudioLevel));
  EXPECT_EQ(3u + 4u, p.payload_size());
  EXPECT_EQ(0u, p.padding_size());

  auto again = sender->AllocatePacket();
  EXPECT_TRUE(again.get() == reused[0] || again.get() == reused[1]);
}

TEST_F(RtpSender, ReusedPacketsNeverChangeBytesTheTransportKept) {
  Make();
  // The recording transport keeps a handle on each packet's buffer; the
  // sender's reuse of the packet must copy rather than write into it.
  for (uint8_t i = 0; i < 4; ++i)
    ASSERT_TRUE(SendFrame(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 8, i * 160u, 0x10 * i));
  ASSERT_EQ(4u, transport.packets.size());
  for (uint8_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    const auto payload = transport.packets[i].payload();
    // 3 prefix bytes and 8 frame bytes, so index 3 is the first frame byte and index 10 the last.
    // The frames start at 0x00, 0x10, 0x20 and 0x30, so a buffer overwritten by a later frame
    // would show that frame's values.
    ASSERT_EQ(3u + 8u, payload.size());
    EXPECT_EQ(0x10 * i, payload[3]);
    EXPECT_EQ(0x10 * i + 7, payload[10]);
  }
}

TEST_F(RtpSenderAudio, FrameRecordsAreReusedAndTheSurplusIsFreed) {
  Make();
  webrtc::RTPSenderAudio* audio = sender->AudioSenderForTest();
  ASSERT_TRUE(SendFrame());
  // SendFrame has run the queues, so the record of this frame is back in the pool.
  EXPECT_EQ(1u, audio->SpareFrameRecordsForTest());
  ASSERT_TRUE(SendFrame());
  EXPECT_EQ(1u, audio->SpareFrameRecordsForTest());  // the same record again

  // More frames in flight than the pool keeps: the encoder's side makes new
  // records, and the main queue keeps only as many as the bound. Sent in one
  // turn of the main queue, so that none is packetised before the last.
  constexpr size_t kFrames = webrtc::RTPSenderAudio::kFramePoolSize + 5;
  std::vector<uint8_t> frame(20, 0x33);
  ASSERT_EQ(0, zorva::base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) {
    for (size_t i = 0; i < kFrames; ++i) {
      EXPECT_TRUE(sender->SendOutgoingData(webrtc::kAudioFrameSpeech, kRtpSenderPcmu,
                                           static_cast<uint32_t>(i * 160),
                                           webrtc::CaptureFrameInfo(), frame.data(), frame.size(),
                                           nullptr, 0, nullptr));
    }
    // The first frame took the one spare record and the others made new ones. None can come back
    // before this block ends.
    EXPECT_EQ(0u, audio->SpareFrameRecordsForTest());
  }));
  xpal_vclock_run_until_idle();
  // The 2 are the packets of the two frames sent at the start, which were not cleared.
  EXPECT_EQ(2u + kFrames, transport.packets.size());
  // All kFramePoolSize + 5 records come back, but the pool keeps only its bound and the other 5
  // are deleted.
  EXPECT_EQ(webrtc::RTPSenderAudio::kFramePoolSize, audio->SpareFrameRecordsForTest());
  // Sequence numbers run on through reused and new records alike.
  for (size_t i = 1; i < transport.packets.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(transport.packets[i - 1].SequenceNumber() + 1),
              transport.packets[i].SequenceNumber());
  }
}

TEST_F(RtpSenderAudio, FramesQueuedWhenTheSenderGoesAreFreedUnsent) {
  Make();
  sender->EnableRsFec(true);
  sender->SetAudioFecLevel(0x0103);
  ASSERT_TRUE(SendFrame());  // half a group waits in the encoder
  // Removes what the first frame already sent, so the check at the end sees only what came after
  // it.
  transport.Clear();
  std::vector<uint8_t> frame(20, 0x44);
  // Sent and destroyed in one turn of the main queue: the records still wait
  // on the serial task when it dies. The sanitizer's leak check sees them
  // freed with it.
  ASSERT_EQ(0, zorva::base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(sender->SendOutgoingData(webrtc::kAudioFrameSpeech, kRtpSenderPcmu, 0,
                                           webrtc::CaptureFrameInfo(), frame.data(),
                                           frame.size(), nullptr, 0, nullptr));
    }
    sender.reset();
  }));
  xpal_vclock_run_until_idle();
  // Neither the three queued frames nor the group left half full in the encoder may send anything
  // once the sender is gone.
  EXPECT_TRUE(transport.packets.empty());
}

}  // namespace
