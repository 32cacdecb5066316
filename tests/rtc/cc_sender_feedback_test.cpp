// What the local user feeds its uplink's congestion-control sender: the
// SSRC translation of received RTCP, the received-packet and control-packet
// handlers, the sent-frame report, and the engine sender's call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtc/cc_sender.h"
#include "rtc/local_user/rtcp_ssrc_rewrite.h"
#include "rtc/local_user/uplink_packet_feed.h"
#include "rtc/media_engine_manager.h"
#include "rtc/media_transport/media_records.h"
#include "webrtc/call/call.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kTranslatedUid = 42;
constexpr uint32_t kRemoteSsrc = 0x11223344;
constexpr uint32_t kLocalSsrc = 0xCAFE0001;

// RTCP packets as a remote user sends them.
std::vector<uint8_t> header(uint8_t type, uint16_t lengthWords, uint8_t count = 0) {
  return {static_cast<uint8_t>(0x80 | count), type, static_cast<uint8_t>(lengthWords >> 8),
          static_cast<uint8_t>(lengthWords)};
}
void appendBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// A packet of `type` whose payload starts with `ssrc` and has `words` words.
std::vector<uint8_t> packetOf(uint8_t type, uint32_t ssrc, uint16_t words) {
  std::vector<uint8_t> p = header(type, words);
  appendBe32(p, ssrc);
  p.resize(4 + 4u * words, 0x5A);
  return p;
}
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
uint32_t be32At(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
}

// The connection's table: only the translated uid's remote SSRC is mapped.
uint32_t translateForTest(void* calls, uint32_t uid, uint32_t ssrc) {
  if (calls != nullptr) ++*static_cast<int*>(calls);
  return uid == kTranslatedUid && ssrc == kRemoteSsrc ? kLocalSsrc : 0;
}

TEST(CcSenderFeedback, SsrcTranslationRewritesSenderReportsAndApplicationPacketsOnly) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t uid;
    bool rewritten;
  };
  const Case cases[] = {
      {"SR of a translated uid", 200, kTranslatedUid, true},
      {"APP of a translated uid", 204, kTranslatedUid, true},
      {"RR (201) left alone", 201, kTranslatedUid, false},
      {"SDES left alone", 202, kTranslatedUid, false},
      {"BYE left alone", 203, kTranslatedUid, false},
      {"SR of a uid without translation", 200, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = packetOf(c.type, kRemoteSsrc, 6);
    const std::vector<uint8_t> before = p;
    const RtcpSsrcRewriteResult r = rewriteRtcpSsrcs(p, c.uid, RtcpSsrcTranslator{&translateForTest, nullptr});
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(1u, r.packets);
    EXPECT_EQ(c.rewritten ? 1u : 0u, r.rewritten);
    EXPECT_EQ(c.rewritten ? kLocalSsrc : kRemoteSsrc, be32At(p, 4));
    // Nothing but the SSRC word changes.
    EXPECT_TRUE(std::equal(p.begin() + 8, p.end(), before.begin() + 8));
  }
}

TEST(CcSenderFeedback, CompoundWalkRewritesEachSenderReportAndStopsAtAHeaderPastTheEnd) {
  std::vector<uint8_t> compound = concat({packetOf(200, kRemoteSsrc, 6), packetOf(201, kRemoteSsrc, 7),
                                          packetOf(202, kRemoteSsrc, 2), packetOf(204, kRemoteSsrc, 2)});
  RtcpSsrcRewriteResult r = rewriteRtcpSsrcs(compound, kTranslatedUid, RtcpSsrcTranslator{&translateForTest, nullptr});
  EXPECT_EQ(4u, r.packets);
  EXPECT_EQ(2u, r.rewritten);
  EXPECT_EQ(kLocalSsrc, be32At(compound, 4));
  EXPECT_EQ(kRemoteSsrc, be32At(compound, 28 + 4));
  EXPECT_EQ(kLocalSsrc, be32At(compound, 28 + 32 + 12 + 4));

  // A second SR whose length runs 100 words past the end: the first is
  // rewritten, the walk ends there and the bad one keeps its bytes.
  std::vector<uint8_t> runaway = concat({packetOf(200, kRemoteSsrc, 6), header(200, 100)});
  appendBe32(runaway, kRemoteSsrc);
  r = rewriteRtcpSsrcs(runaway, kTranslatedUid, RtcpSsrcTranslator{&translateForTest, nullptr});
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(1u, r.packets);
  EXPECT_EQ(kLocalSsrc, be32At(runaway, 4));
  EXPECT_EQ(kRemoteSsrc, be32At(runaway, 28 + 4));
}

TEST(CcSenderFeedback, ShortAndMalformedPacketsAreNeitherReadNorWrittenPastTheirBytes) {
  int asked = 0;
  const RtcpSsrcTranslator counting{&translateForTest, &asked};
  // Type 200 with an empty payload: no SSRC to read, none written.
  std::vector<uint8_t> empty = header(200, 0);
  RtcpSsrcRewriteResult r = rewriteRtcpSsrcs(empty, kTranslatedUid, counting);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(0u, r.rewritten);
  EXPECT_EQ(0, asked);
  // Version 1, and a padding flag without padding: invalid first headers.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0x40, 200, 0, 1, 1, 2, 3, 4},
                                   std::vector<uint8_t>{0xA0, 200, 0, 1, 0, 0, 0, 0}}) {
    const std::vector<uint8_t> before = bad;
    EXPECT_FALSE(rewriteRtcpSsrcs(bad, kTranslatedUid, counting).valid);
    EXPECT_EQ(before, bad);
  }
  // Every strict prefix of a compound, each in a buffer of its own size
  // (the address sanitizer sees a read past it): nothing beyond the prefix
  // is touched, and an SR cut inside its payload keeps its SSRC.
  const std::vector<uint8_t> whole = concat({packetOf(200, kRemoteSsrc, 6), packetOf(201, kRemoteSsrc, 7),
                                             packetOf(204, kRemoteSsrc, 2)});
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    auto prefix = std::make_unique<uint8_t[]>(n);
    std::memcpy(prefix.get(), whole.data(), n);
    r = rewriteRtcpSsrcs(std::span<uint8_t>(prefix.get(), n), kTranslatedUid, counting);
    EXPECT_EQ(n >= 28 ? 1u : 0u, r.rewritten);
  }
  // 64 KiB of repeated SR packets.
  std::vector<uint8_t> big;
  while (big.size() + 28 <= 65536) {
    const std::vector<uint8_t> sr = packetOf(200, kRemoteSsrc, 6);
    big.insert(big.end(), sr.begin(), sr.end());
  }
  r = rewriteRtcpSsrcs(big, kTranslatedUid, counting);
  EXPECT_EQ(big.size() / 28, r.rewritten);
}

// A sender that records what the local user feeds it.
class RecordingSender : public ICongestionControlSender {
 public:
  void setAllocationSettings(const AudioAllocationSettings&) override {}
  void setHighLowVideoRatio(bool, double) override {}
  void setMtu(int32_t) override {}
  void setNetworkState(int, int) override {}
  void deliverPacket(std::span<const uint8_t> packet) override { delivered.emplace_back(packet.begin(), packet.end()); }
  void onTransportFeedback(std::span<const uint8_t> packet) override {
    feedback.emplace_back(packet.begin(), packet.end());
  }
  void onPacketSent(uint16_t first, uint16_t second, size_t bytes) override {
    sent.push_back({first, second, bytes});
  }
  struct Sent {
    uint16_t first;
    uint16_t second;
    size_t bytes;
  };
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<std::vector<uint8_t>> feedback;
  std::vector<Sent> sent;
};

struct FeedOptions {
  int ccType = 3;
  bool withSender = true;
};

class UplinkFeedFixture {
 public:
  explicit UplinkFeedFixture(FeedOptions options = {}) : options_(options) {
    UplinkPacketFeed::Hooks hooks;
    hooks.sender = [this]() -> ICongestionControlSender* { return options_.withSender ? &sender_ : nullptr; };
    hooks.ccType = [this] { return options_.ccType; };
    hooks.translator = RtcpSsrcTranslator{&translateForTest, nullptr};
    feed_ = std::make_unique<UplinkPacketFeed>(std::move(hooks));
  }
  int receive(std::vector<uint8_t>& bytes, bool feedback, uint32_t uid = kTranslatedUid) {
    ReceivedUplinkPacket p;
    p.uid = uid;
    p.transportFeedback = feedback;
    p.bytes = bytes;
    return feed_->onReceivedPacket(p);
  }
  UplinkPacketFeed& feed() { return *feed_; }
  RecordingSender& sender() { return sender_; }

 private:
  FeedOptions options_;
  RecordingSender sender_;
  std::unique_ptr<UplinkPacketFeed> feed_;
};

TEST(CcSenderFeedback, ReceivedRtcpReachesTheCallTranslatedAndFeedbackReachesTheController) {
  struct Case {
    int ccType;
    bool feedbackFlag;
    bool toController;
  };
  for (const Case c : {Case{0, true, true}, Case{2, true, true}, Case{3, true, false}, Case{1, true, false},
                       Case{2, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "cc type " << c.ccType << " flag " << c.feedbackFlag);
    UplinkFeedFixture f(FeedOptions{c.ccType, true});
    std::vector<uint8_t> sr = packetOf(200, kRemoteSsrc, 6);
    EXPECT_EQ(0, f.receive(sr, c.feedbackFlag));
    EXPECT_EQ(c.toController ? 1u : 0u, f.sender().feedback.size());
    ASSERT_EQ(c.toController ? 0u : 1u, f.sender().delivered.size());
    // Feedback goes untouched; RTCP goes translated.
    const std::vector<uint8_t>& seen = c.toController ? f.sender().feedback[0] : f.sender().delivered[0];
    EXPECT_EQ(c.toController ? kRemoteSsrc : kLocalSsrc, be32At(seen, 4));
  }
}

TEST(CcSenderFeedback, WithoutASenderOrWithAnInvalidHeaderNothingIsDelivered) {
  UplinkFeedFixture none(FeedOptions{3, false});
  std::vector<uint8_t> sr = packetOf(200, kRemoteSsrc, 6);
  EXPECT_EQ(1, none.receive(sr, false));

  UplinkFeedFixture f;
  std::vector<uint8_t> versionOne{0x40, 200, 0, 1, 1, 2, 3, 4};
  EXPECT_EQ(0, f.receive(versionOne, false));
  std::vector<uint8_t> empty;
  EXPECT_EQ(0, f.receive(empty, false));
  EXPECT_TRUE(f.sender().delivered.empty());
}

TEST(CcSenderFeedback, APacketTakenByTheTransportPacketObserverNeverReachesTheSender) {
  UplinkFeedFixture f;
  std::vector<uint32_t> offered;
  f.feed().setTransportPacketObserver([&](const ReceivedUplinkPacket& p) {
    offered.push_back(p.uid);
    return p.uid == 5;  // takes only uid 5's packets
  });
  std::vector<uint8_t> taken = packetOf(200, kRemoteSsrc, 6);
  std::vector<uint8_t> passed = packetOf(200, kRemoteSsrc, 6);
  EXPECT_EQ(0, f.receive(taken, false, 5));
  EXPECT_EQ(0, f.receive(passed, true, 6));
  EXPECT_EQ((std::vector<uint32_t>{5, 6}), offered);
  ASSERT_EQ(1u, f.sender().delivered.size());
  EXPECT_TRUE(f.sender().feedback.empty());
  // Taken before any sender is asked: no sender is no reason to refuse it.
  UplinkFeedFixture none(FeedOptions{3, false});
  none.feed().setTransportPacketObserver([](const ReceivedUplinkPacket&) { return true; });
  EXPECT_EQ(0, none.receive(taken, false));
}

TEST(CcSenderFeedback, ControlPacketsOfTheCallsTypesReachItAndOthersAreIgnored) {
  UplinkFeedFixture f;
  const std::vector<uint8_t> bytes{1, 2, 3, 4};
  for (int32_t type : {0, 99, 100, 101, 102, 103, -1}) {
    EXPECT_EQ(0, f.feed().onControlPacket(UplinkControlPacket{type, bytes}));
  }
  EXPECT_EQ(3u, f.sender().delivered.size());
}

TEST(CcSenderFeedback, SentFramesOfKindTwoAreReportedWithTheirIdsAndSize) {
  UplinkFeedFixture f;
  SAudioFrame frame;
  frame.frameTag = 7;
  frame.sequence = 513;
  frame.payload.assign(160, 'x');
  frame.kind = 2;
  f.feed().onAudioFrameSent(frame);
  frame.kind = 0;
  f.feed().onAudioFrameSent(frame);
  ASSERT_EQ(1u, f.sender().sent.size());
  EXPECT_EQ(7, f.sender().sent[0].first);
  EXPECT_EQ(513, f.sender().sent[0].second);
  EXPECT_EQ(160u, f.sender().sent[0].bytes);
}

TEST(CcSenderFeedback, TheEngineSendersCallLivesExactlyAsLongAsTheSender) {
  xpal_vclock_enable(1000, 1700000000000);
  xpal_main_get();
  MediaEngineManager manager;
  CcSenderConfig config;
  config.audioProcessing = true;
  std::shared_ptr<ICongestionControlSender> sender = manager.createCongestionControlSender(config);
  ASSERT_NE(nullptr, sender);
  std::weak_ptr<webrtc::Call> call = sender->call();
  ASSERT_FALSE(call.expired());
  // RTCP for streams the call does not have, and a feedback packet that is
  // not one, are dropped without harm.
  std::vector<uint8_t> sr = packetOf(200, kRemoteSsrc, 6);
  sender->deliverPacket(sr);
  sender->onTransportFeedback(sr);
  sender->onPacketSent(1, 2, 100);
  sender.reset();
  EXPECT_TRUE(call.expired());
  // Neither audio processing nor video: no sender.
  EXPECT_EQ(nullptr, manager.createCongestionControlSender(CcSenderConfig{}));
  xpal_vclock_run_until_idle();
  xpal_vclock_disable();
}

}  // namespace
}  // namespace zorva::rtc
