// Audio resends across the classic edge in the assembled call
// (StartedCallTest, classic form): the edge loses a seeded, bursty share of
// alice's audio packets and of her resends on their way to bob. Bob's
// downlink resend unit asks for what is missing (uri 129), the edge turns
// each request into one to alice (uri 26), her packet assembler answers
// from its cache (uri 145), and every frame she sent reaches bob in time
// for him to hear her tone. With the switch that turns the peers' resend
// units off, bob asks for nothing and the lost frames stay lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/packer.h"
#include "commons/config/param_config.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/packet_server.h"
#include "fakes/started_call.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "service/rtc_context.h"

namespace zorva::rtc {
namespace harness_classic_audio_resend_end_to_end_test {

constexpr int kRate = 48000;
constexpr char kAlice[] = "1001";
constexpr char kBob[] = "1002";
constexpr uint16_t kAudioUri = protocol::VosAudio3Packet::kUri;
constexpr uint16_t kResendUri = protocol::VosAudio3RexferPacket::kUri;
constexpr uint16_t kRequestUri = 129;  // a receiver's resend request to the edge
constexpr uint16_t kAskSenderUri = 26;  // the edge's request to the sender
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);

// The edge's side of the link to bob: a two-state (good, bad) loss model
// over alice's packets, seeded, and what became of each of her frames. The
// virtual time is the test's step clock, set before each step.
class ResendLink {
 public:
  explicit ResendLink(uint32_t seed) : random_(seed) {}

  void setNow(int64_t ms) { now_.store(ms); }
  // The edge's question, on its thread under its lock.
  bool pass(const zorva::testing::PacketServer::Packet& p) {
    if (p.uri != kAudioUri && p.uri != kResendUri) return true;
    protocol::VosAudio3Packet packet;
    ::commons::unpacker up(p.frame.data(), p.frame.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) return true;
    up.rewind();
    packet.unmarshall(up);
    if (!up.ok()) return true;
    std::lock_guard<std::mutex> lock(mu_);
    sender_ = packet.uid;
    const int64_t now = now_.load();
    if (p.uri == kAudioUri) {
      for (const auto& f : packet.frames) sent_.emplace(f.seq, now);
    } else {
      ++resendPackets_;
    }
    // Bursts: 4 % of good packets start one, which goes on with 60 %: about
    // 9 % of the packets lost, 2.5 in a row on average.
    const bool lost = bad_ ? chance(0.6) : chance(0.04);
    bad_ = lost;
    if (lost) {
      ++lostPackets_;
      return false;
    }
    for (const auto& f : packet.frames) arrived_.emplace(f.seq, now);
    return true;
  }

  struct Outcome {
    uint32_t sender = 0;
    size_t frames = 0;        // alice's frames sent before the cut-off
    size_t missing = 0;       // of them, never passed to bob
    size_t late = 0;          // passed to bob more than 300 ms after sending
    size_t lostPackets = 0;   // packets dropped, resends included
    size_t resendPackets = 0;
  };
  // Frames first sent before `cutOffMs`.
  Outcome outcome(int64_t cutOffMs) const {
    std::lock_guard<std::mutex> lock(mu_);
    Outcome o;
    o.sender = sender_;
    o.lostPackets = lostPackets_;
    o.resendPackets = resendPackets_;
    for (const auto& [seq, sentAt] : sent_) {
      if (sentAt >= cutOffMs) continue;
      ++o.frames;
      auto it = arrived_.find(seq);
      if (it == arrived_.end()) {
        ++o.missing;
      } else if (it->second - sentAt > 300) {
        ++o.late;
      }
    }
    return o;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p; }

  std::atomic<int64_t> now_{0};
  mutable std::mutex mu_;
  std::mt19937 random_;
  bool bad_ = false;
  uint32_t sender_ = 0;
  // First time each frame was sent and first time it passed to bob. The
  // frame numbers stay below 2^16 within a run.
  std::map<uint16_t, int64_t> sent_;
  std::map<uint16_t, int64_t> arrived_;
  size_t lostPackets_ = 0;
  size_t resendPackets_ = 0;
};

class ClassicAudioResendEndToEnd : public zorva::testing::StartedCallTest {
 protected:
  // With `resendUnitsOff`, bob's call has the switch on from before he
  // connects (a call parameter; no public setter reaches it).
  void start(bool resendUnitsOff) {
    CallOptions options;
    options.multipath = false;
    options.channel = "classic-resend";
    options.rate = kRate;
    startEngine(options);
    channel_->edge().setRelayFilter([this](const zorva::testing::PacketServer::Packet& p) { return link_.pass(p); });
    alice_ = join(kAlice, 1);
    rtc::RtcConnectionConfiguration config;
    config.clientRoleType = 2;
    config.autoSubscribeAudio = true;
    bob_ = api_->createRtcConnection(config);
    ASSERT_TRUE(alice_ && bob_);
    auto* bob = dynamic_cast<rtc::RtcConnectionImpl*>(bob_.get());
    ASSERT_NE(nullptr, bob);
    ASSERT_TRUE(commons::writeParamAs(kDownlinkRexferOffName, bob->getRtcContext()->vfsId(), resendUnitsOff));
    ASSERT_EQ(0, bob_->connect(zorva::testing::RtcLoopbackChannel::kAppId, channel_->channel().c_str(), kBob, 0));
    ASSERT_TRUE(channel_->step([&] { return connected(alice_) && connected(bob_); }, 10000));
    publishPcmTrack();
  }
  void TearDown() override {
    if (channel_) channel_->edge().setRelayFilter({});
    StartedCallTest::TearDown();
  }
  // Plays `seconds` of the tone in 10 ms steps, the link's clock following.
  std::vector<double> playTone(double seconds) {
    const std::vector<double> tone =
        ::fakes::makeTone(1000.0, kRate, static_cast<size_t>(seconds * kRate), kToneAmplitude, 0.0);
    const std::vector<int16_t> s16 = ::fakes::toS16(tone);
    std::vector<double> heard;
    for (size_t at = 0; at + block() <= s16.size(); at += block()) {
      link_.setNow(elapsedMs_);
      const std::vector<int16_t> frame(s16.begin() + static_cast<std::ptrdiff_t>(at),
                                       s16.begin() + static_cast<std::ptrdiff_t>(at + block()));
      const std::vector<double> got = stepOnce(frame);
      heard.insert(heard.end(), got.begin(), got.end());
      elapsedMs_ += 10;
    }
    return heard;
  }

  ResendLink link_{20261219};
  int64_t elapsedMs_ = 0;
};

TEST_F(ClassicAudioResendEndToEnd, LostAudioIsAskedForAcrossTheEdgeAndResentByTheSender) {
  start(false);
  if (HasFatalFailure()) return;
  const std::vector<double> heard = playTone(6.0);
  const int64_t cutOff = elapsedMs_ - 500;
  playTone(0.5);  // time for the last requests
  const ResendLink::Outcome o = link_.outcome(cutOff);
  ASSERT_NE(0u, o.sender);
  EXPECT_GT(o.frames, 200u);
  EXPECT_GT(o.lostPackets, 10u) << "the link lost packets";
  const zorva::testing::FakeMediaRelay& edge = channel_->edge();
  EXPECT_GT(edge.count(kRequestUri), 0u) << "bob asked the edge";
  EXPECT_GT(edge.sentTo(o.sender, kAskSenderUri), 0u) << "the edge asked alice";
  EXPECT_GT(o.resendPackets, 0u) << "alice resent";
  EXPECT_EQ(0u, o.missing) << "of " << o.frames << " frames";
  EXPECT_EQ(0u, o.late) << "of " << o.frames << " frames";
  // Every 10 ms of the last second holds the tone: nothing concealed.
  const std::vector<double> lastSecond(heard.end() - kRate, heard.end());
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(lastSecond, kRate), 1.0);
  const std::vector<double> reference = ::fakes::makeTone(1000.0, kRate, kRate, kToneAmplitude, 0.0);
  EXPECT_GE(::fakes::snrAfterAlignmentDb(reference, lastSecond, kRate / 1000), 30.0);
}

TEST_F(ClassicAudioResendEndToEnd, WithThePeersResendUnitsOffNothingIsAskedFor) {
  start(true);
  if (HasFatalFailure()) return;
  playTone(4.0);
  const int64_t cutOff = elapsedMs_ - 500;
  playTone(0.5);
  const ResendLink::Outcome o = link_.outcome(cutOff);
  EXPECT_GT(o.frames, 100u);
  EXPECT_GT(o.lostPackets, 5u);
  EXPECT_EQ(0u, channel_->edge().count(kRequestUri));
  EXPECT_EQ(0u, o.resendPackets);
  EXPECT_GT(o.missing, 0u) << "packets lost in bursts take frames their successors do not carry";
}

}  // namespace harness_classic_audio_resend_end_to_end_test
}  // namespace zorva::rtc
