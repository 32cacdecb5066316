// The packet router against recording fake RTP/RTCP modules; the REMB
// timing runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "xpal/xpal_clock.h"

namespace {

// Records every call the router makes; answers as configured.
class RouterFakeModule : public webrtc::PacedRtpModuleInterface {
 public:
  explicit RouterFakeModule(uint32_t ssrc) : ssrc_(ssrc) {}

  uint32_t SSRC() const override { return ssrc_; }
  bool SendFeedbackPacket(const webrtc::rtcp::TransportFeedback& packet) override {
    feedback_sender_ssrcs.push_back(packet.sender_ssrc());
    if (on_call) on_call();
    return accept_feedback;
  }
  void SetRemb(int64_t bitrate_bps, std::vector<uint32_t> ssrcs) override {
    rembs.push_back(bitrate_bps);
    remb_ssrcs = std::move(ssrcs);
  }
  void UnsetRemb() override { ++unset_rembs; }
  bool SendingMedia() const override { return sending; }
  std::optional<uint32_t> FlexfecSsrc() const override { return flexfec_ssrc; }
  int RtxSendStatus() const override { return rtx_status; }
  bool HasBweExtensions() const override { return bwe_extensions; }
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t, bool,
                        const webrtc::PacedPacketInfo& pacing_info) override {
    sent.push_back({ssrc, sequence_number});
    last_info = pacing_info;
    if (on_call) on_call();
    return accept_packet;
  }
  size_t TimeToSendPadding(size_t bytes, const webrtc::PacedPacketInfo&) override {
    padding_asked.push_back(bytes);
    if (on_call) on_call();
    return std::min(bytes, padding_capacity);
  }

  bool sending = true;
  bool bwe_extensions = true;
  int rtx_status = 0;
  std::optional<uint32_t> flexfec_ssrc;
  bool accept_packet = true;
  bool accept_feedback = false;
  size_t padding_capacity = 0;
  std::function<void()> on_call;  // runs inside the router's call

  std::vector<std::pair<uint32_t, uint16_t>> sent;
  webrtc::PacedPacketInfo last_info;
  std::vector<size_t> padding_asked;
  std::vector<uint32_t> feedback_sender_ssrcs;
  std::vector<int64_t> rembs;
  std::vector<uint32_t> remb_ssrcs;
  int unset_rembs = 0;

 private:
  const uint32_t ssrc_;
};

// The router stamps REMB times from the engine clock: the virtual clock.
class PacketRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(40000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
};

using PacketRouter = PacketRouterTest;

TEST_F(PacketRouter, PacketsGoToTheSendingModuleOfTheirSsrc) {
  webrtc::PacketRouter router;
  RouterFakeModule idle(1), a(2), b(3);
  idle.sending = false;
  b.flexfec_ssrc = 33;
  b.accept_packet = false;
  router.AddSendRtpModule(&idle, false);
  router.AddSendRtpModule(&a, false);
  router.AddSendRtpModule(&b, false);

  const webrtc::PacedPacketInfo info(4, 5, 1875);
  EXPECT_TRUE(router.TimeToSendPacket(2, 77, 10, false, info));
  EXPECT_EQ(info, a.last_info);
  EXPECT_FALSE(router.TimeToSendPacket(33, 78, 10, true, info));  // b's answer
  EXPECT_TRUE(router.TimeToSendPacket(1, 79, 10, false, info));   // idle: never asked
  EXPECT_TRUE(router.TimeToSendPacket(999, 80, 10, false, info));  // nobody's: handled
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint16_t>>{{2, 77}}), a.sent);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint16_t>>{{33, 78}}), b.sent);
  EXPECT_TRUE(idle.sent.empty());

  // Padding: never from a module that is not sending or lacks the extensions.
  idle.padding_capacity = 1000;
  a.bwe_extensions = false;
  b.padding_capacity = 100;
  router.RemoveSendRtpModule(&b);  // b was the last send module
  router.AddSendRtpModule(&b, false);
  EXPECT_EQ(100u, router.TimeToSendPadding(500, info));
  EXPECT_TRUE(idle.padding_asked.empty());
  EXPECT_TRUE(a.padding_asked.empty());
}

TEST_F(PacketRouter, PaddingStartsAtTheLastSendModule) {
  webrtc::PacketRouter router;
  RouterFakeModule first(1), last(2), redundant(3);
  first.padding_capacity = 300;
  last.padding_capacity = 1000;
  redundant.rtx_status = webrtc::PacedRtpModuleInterface::kRtxRedundantPayloads;
  redundant.padding_capacity = 50;
  router.AddSendRtpModule(&first, false);
  router.AddSendRtpModule(&last, false);
  router.AddSendRtpModule(&redundant, false);  // goes to the front
  ASSERT_TRUE(router.TimeToSendPacket(2, 1, 0, false, {}));

  // The last send module delivers all: nobody else is asked.
  EXPECT_EQ(500u, router.TimeToSendPadding(500, {}));
  EXPECT_EQ((std::vector<size_t>{500}), last.padding_asked);
  EXPECT_TRUE(first.padding_asked.empty());
  EXPECT_TRUE(redundant.padding_asked.empty());

  // It delivers part: the list is walked in order for the rest (and the
  // last send module is asked again on its turn).
  last.padding_capacity = 100;
  EXPECT_EQ(100u + 50u + 300u + 100u, router.TimeToSendPadding(1000, {}));
  EXPECT_EQ((std::vector<size_t>{900}), redundant.padding_asked);
  EXPECT_EQ((std::vector<size_t>{850}), first.padding_asked);
  EXPECT_EQ((std::vector<size_t>{500, 1000, 550}), last.padding_asked);
}

TEST_F(PacketRouter, TransportSequenceNumbersWrap) {
  webrtc::PacketRouter router;
  for (uint32_t expected = 1; expected <= 65535; ++expected) {
    ASSERT_EQ(expected, router.AllocateSequenceNumber());
  }
  EXPECT_EQ(0, router.AllocateSequenceNumber());
  EXPECT_EQ(1, router.AllocateSequenceNumber());
}

TEST_F(PacketRouter, TransportFeedbackGoesThroughTheFirstModuleThatSendsIt) {
  webrtc::PacketRouter router;
  RouterFakeModule send(10), receive_a(20), receive_b(30);
  receive_b.accept_feedback = true;
  router.AddSendRtpModule(&send, false);
  router.AddReceiveRtpModule(&receive_a, false);
  router.AddReceiveRtpModule(&receive_b, false);
  webrtc::rtcp::TransportFeedback packet;
  EXPECT_TRUE(router.SendTransportFeedback(&packet));
  EXPECT_EQ((std::vector<uint32_t>{10}), send.feedback_sender_ssrcs);
  EXPECT_EQ((std::vector<uint32_t>{20}), receive_a.feedback_sender_ssrcs);
  EXPECT_EQ(30u, packet.sender_ssrc());
  receive_b.accept_feedback = false;
  EXPECT_FALSE(router.SendTransportFeedback(&packet));
}

TEST_F(PacketRouter, RembTimingAndModuleChoice) {
  webrtc::PacketRouter router;
  RouterFakeModule sender(1), receiver(2);
  const std::vector<uint32_t> ssrcs = {1, 2};
  EXPECT_FALSE(router.SendRemb(1000, ssrcs));  // no module yet
  router.AddReceiveRtpModule(&receiver, true);
  router.AddSendRtpModule(&sender, true);  // a sender candidate wins
  EXPECT_EQ(1, receiver.unset_rembs);

  router.OnReceiveBitrateChanged(ssrcs, 1000000);  // within 200 ms of creation
  EXPECT_TRUE(sender.rembs.empty());
  xpal_vclock_advance(200);
  router.OnReceiveBitrateChanged(ssrcs, 1000000);
  EXPECT_EQ((std::vector<int64_t>{1000000}), sender.rembs);
  EXPECT_EQ(ssrcs, sender.remb_ssrcs);
  xpal_vclock_advance(199);
  router.OnReceiveBitrateChanged(ssrcs, 990000);  // within 200 ms: held
  EXPECT_EQ(1u, sender.rembs.size());
  router.OnReceiveBitrateChanged(ssrcs, 900000);  // below 97 %: at once
  EXPECT_EQ((std::vector<int64_t>{1000000, 900000}), sender.rembs);
  xpal_vclock_advance(200);
  router.OnReceiveBitrateChanged(ssrcs, 950000);
  EXPECT_EQ(3u, sender.rembs.size());

  // Removing the active sender candidate hands REMB to the receiver one.
  router.RemoveSendRtpModule(&sender);
  EXPECT_EQ(1, sender.unset_rembs);
  EXPECT_TRUE(router.SendRemb(800000, ssrcs));
  EXPECT_EQ((std::vector<int64_t>{800000}), receiver.rembs);
  router.RemoveReceiveRtpModule(&receiver);
  EXPECT_EQ(2, receiver.unset_rembs);
  EXPECT_FALSE(router.SendRemb(800000, ssrcs));
}

TEST_F(PacketRouter, RemovalOfUnknownModulesAndDuringASend) {
  webrtc::PacketRouter router;
  RouterFakeModule a(1), b(2), c(3);
  router.RemoveSendRtpModule(&a);  // never added: nothing
  router.RemoveReceiveRtpModule(&a);
  EXPECT_TRUE(router.TimeToSendPacket(1, 1, 0, false, {}));

  // A module that removes itself while sending its packet.
  router.AddSendRtpModule(&a, true);
  router.AddSendRtpModule(&b, false);
  router.AddSendRtpModule(&c, false);
  a.on_call = [&] { router.RemoveSendRtpModule(&a); };
  EXPECT_TRUE(router.TimeToSendPacket(1, 2, 0, false, {}));
  EXPECT_EQ(1u, a.sent.size());
  EXPECT_EQ(1, a.unset_rembs);
  a.on_call = nullptr;
  EXPECT_TRUE(router.TimeToSendPacket(1, 3, 0, false, {}));  // gone: not asked
  EXPECT_EQ(1u, a.sent.size());

  // One that removes itself and its neighbour while padding: the walk
  // stops there instead of running on a dead position.
  b.padding_capacity = 10;
  c.padding_capacity = 10;
  b.on_call = [&] {
    router.RemoveSendRtpModule(&b);
    router.RemoveSendRtpModule(&c);
  };
  EXPECT_EQ(10u, router.TimeToSendPadding(100, {}));
  EXPECT_TRUE(c.padding_asked.empty());
  EXPECT_EQ(0u, router.TimeToSendPadding(100, {}));
  b.on_call = nullptr;

  // The same for transport feedback.
  router.AddSendRtpModule(&b, false);
  router.AddReceiveRtpModule(&c, false);
  b.on_call = [&] { router.RemoveSendRtpModule(&b); };
  webrtc::rtcp::TransportFeedback packet;
  EXPECT_FALSE(router.SendTransportFeedback(&packet));
  EXPECT_TRUE(c.feedback_sender_ssrcs.empty());
  b.on_call = nullptr;
  EXPECT_FALSE(router.SendTransportFeedback(&packet));
  EXPECT_EQ((std::vector<uint32_t>{3}), c.feedback_sender_ssrcs);
}

}  // namespace
