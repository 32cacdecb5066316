// Two calls talking over the simulated RTP link on the virtual clock: each
// sends L16 at 16 kHz in 20 ms packets to the other through its own
// transport controller, routes what arrives by SSRC, and plays it. The test
// steps 10 ms at a time: both sides capture a frame, the xpal queues and
// the link run for 10 ms, and each receive stream is pulled once, as the
// mixer would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/xpal_wrappers.h"
#include "call_rig.h"
#include "fakes/sim_rtp_link.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/audio/channel.h"
#include "webrtc/audio/extra_audio_processing.h"

namespace call_e2e {

constexpr uint32_t kSsrcA = 0xA0A0000A;
constexpr uint32_t kSsrcB = 0xB0B0000B;
constexpr int64_t kOneWayMs = 30;
constexpr int kRate = 16000;
constexpr size_t kFrameSamples = kRate / 100;

// Distinct samples over 65521 (about 4 s at 16 kHz); the two sides use
// different offsets so that neither can play its own audio by mistake.
int16_t Signal(int64_t i, int64_t offset) { return static_cast<int16_t>(((i + offset) * 7919) % 65521 - 32760); }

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

    webrtc::AudioSendStream::Config send = call_rig::SendConfig(local_ssrc, &side, kRate);
    send.min_bitrate_bps = 32000;
    send.max_bitrate_bps = 320000;
    send_ = static_cast<webrtc::internal::AudioSendStream*>(call_->CreateAudioSendStream(send));
    receive_ = static_cast<webrtc::internal::AudioReceiveStream*>(
        call_->CreateAudioReceiveStream(call_rig::ReceiveConfig(remote_ssrc, local_ssrc, &side, kRate)));
    side.SetReceiver([this](std::span<const uint8_t> bytes, bool, int64_t) {
      const int status = call_->Receiver()->DeliverPacket(
          webrtc::MediaType::kAudio, rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), -1,
          webrtc::PacketSpecificInfo());
      if (status != 0) ++refused;
    });
    send_->Start();
    receive_->Start();
  }
  ~Endpoint() {
    side_.SetReceiver(nullptr);
    call_->DestroyAudioSendStream(send_);
    call_->DestroyAudioReceiveStream(receive_);
    call_.reset();
  }

  void Capture(int64_t first_sample, int64_t offset) {
    std::vector<int16_t> samples(kFrameSamples);
    for (size_t i = 0; i < kFrameSamples; ++i) samples[i] = Signal(first_sample + static_cast<int64_t>(i), offset);
    auto frame = std::make_unique<webrtc::AudioFrame>();
    frame->UpdateFrame(0, samples.data(), samples.size(), kRate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    send_->SendAudioData(std::move(frame));
  }
  void Pull() {
    webrtc::AudioFrame out;
    results.push_back(receive_->GetAudioFrameWithInfo(kRate, &out));
    const int16_t* data = out.data();
    played.emplace_back(data, data + out.samples_per_channel_ * out.num_channels_);
  }

  webrtc::Call& call() { return *call_; }
  webrtc::internal::AudioSendStream& send() { return *send_; }
  webrtc::internal::AudioReceiveStream& receive() { return *receive_; }

  std::vector<std::vector<int16_t>> played;
  std::vector<int> results;
  int refused = 0;

 private:
  fakes::SimRtpLink::Side& side_;
  std::shared_ptr<call_rig::RecordingAudioState> audio_state_ = std::make_shared<call_rig::RecordingAudioState>();
  std::unique_ptr<webrtc::Call> call_;
  webrtc::internal::AudioSendStream* send_ = nullptr;
  webrtc::internal::AudioReceiveStream* receive_ = nullptr;
};

class CallEndToEnd : public ::testing::Test {
 protected:
  static fakes::SimRtpLink::Options LinkOptions() {
    fakes::SimRtpLink::Options o;
    o.seed = 11;
    o.a_to_b.delay = kOneWayMs * 1000;
    o.b_to_a.delay = kOneWayMs * 1000;
    return o;
  }

  // `steps` of 10 ms.
  void Run(int steps) {
    for (int s = 0; s < steps; ++s) {
      a.Capture(captured_, kOffsetA);
      b.Capture(captured_, kOffsetB);
      captured_ += static_cast<int64_t>(kFrameSamples);
      for (int ms = 0; ms < 10; ++ms) {
        xpal_vclock_advance(1);
        link.RunForMs(1);
      }
      a.Pull();
      b.Pull();
    }
  }

  // Where in the input of `offset` the played frame `from` starts; -1 when
  // it is not there, then every frame after it follows sample for sample.
  static int64_t CheckPlaysDelayed(const Endpoint& e, size_t from, int64_t offset) {
    const std::vector<int16_t>& first = e.played[from];
    if (first.size() != kFrameSamples) return -1;
    int64_t start = -1;
    for (int64_t j = 0; j < static_cast<int64_t>(from * kFrameSamples) && start < 0; ++j) {
      bool match = true;
      for (size_t i = 0; i < first.size() && match; ++i) match = first[i] == Signal(j + static_cast<int64_t>(i), offset);
      if (match) start = j;
    }
    if (start < 0) return -1;
    for (size_t f = from; f < e.played.size(); ++f) {
      EXPECT_EQ(webrtc::voe::kChannelFrameNormal, e.results[f]) << f;
      for (size_t i = 0; i < kFrameSamples; ++i) {
        const int64_t at = start + static_cast<int64_t>((f - from) * kFrameSamples + i);
        if (e.played[f][i] != Signal(at, offset)) {
          ADD_FAILURE() << "frame " << f << " sample " << i;
          return -1;
        }
      }
    }
    return start;
  }

  static constexpr int64_t kOffsetA = 0;
  static constexpr int64_t kOffsetB = 30000;

  call_rig::VirtualTime time;
  fakes::SimRtpLink link{LinkOptions()};
  Endpoint a{link.a(), kSsrcA, kSsrcB};
  Endpoint b{link.b(), kSsrcB, kSsrcA};
  int64_t captured_ = 0;
};

TEST_F(CallEndToEnd, EachSidePlaysTheOthersInputDelayedSampleForSample) {
  Run(300);
  ASSERT_EQ(300u, a.played.size());
  EXPECT_EQ(0, a.refused);
  EXPECT_EQ(0, b.refused);
  for (const auto& [who, e, offset] : {std::tuple{"A", &a, kOffsetB}, std::tuple{"B", &b, kOffsetA}}) {
    SCOPED_TRACE(who);
    const int64_t start = CheckPlaysDelayed(*e, 200, offset);
    ASSERT_GE(start, 0) << "the played audio is not the other side's input";
    const int64_t delay_ms = (200 * static_cast<int64_t>(kFrameSamples) - start) / (kRate / 1000);
    EXPECT_GE(delay_ms, kOneWayMs);
    EXPECT_LE(delay_ms, 200);
  }
}

TEST_F(CallEndToEnd, TheTargetRateReachesTheFecControllerThroughTheAllocator) {
  Run(100);
  for (Endpoint* e : {&a, &b}) {
    // The congestion controller's own targets have arrived by now.
    EXPECT_GT(e->send().FecControllerForTest()->available_bitrate_bps(), 0u);
    EXPECT_GT(e->call().GetStats().send_bandwidth_bps, 0);
    const auto range = e->send().AllocatedRangeForTest();
    EXPECT_GT(range.first, 0);
    EXPECT_GE(range.second, range.first);
  }
  // A target from the transport controller, inside the stream's range,
  // is what its FEC controller is offered.
  webrtc::TargetTransferRate msg;
  msg.at_time = webrtc::Timestamp::Millis(5000);
  msg.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(60);
  msg.network_estimate.bwe_period = webrtc::TimeDelta::Millis(3000);
  msg.target_rate = webrtc::DataRate::BitsPerSec(123456);
  a.call().GetTransportControllerSend()->OnTargetTransferRate(msg);
  EXPECT_EQ(123456u, a.send().FecControllerForTest()->available_bitrate_bps());
  EXPECT_EQ(60, a.call().GetStats().rtt_ms);
}

TEST_F(CallEndToEnd, BothSidesStatisticsFill) {
  Run(400);
  const int64_t link_rtt_ms = 2 * kOneWayMs;
  for (auto [who, e] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
    SCOPED_TRACE(who);
    const webrtc::AudioSendStream::Stats sent = e->send().GetStats();
    EXPECT_GT(sent.packets_sent, 150);
    EXPECT_GT(sent.bytes_sent, 150 * 640);
    EXPECT_EQ("L16", sent.codec_name);
    EXPECT_EQ(call_rig::kL16Pt, sent.codec_payload_type);
    EXPECT_NEAR(static_cast<double>(link_rtt_ms), static_cast<double>(sent.rtt_ms), 1.0);
    EXPECT_GE(sent.jitter_ms, 0);
    EXPECT_EQ(0, sent.packets_lost);

    const webrtc::AudioReceiveStream::Stats received = e->receive().GetStats();
    EXPECT_GT(received.packets_rcvd, 150u);
    EXPECT_GT(received.bytes_rcvd, 150 * 640);
    EXPECT_EQ("L16", received.codec_name);
    EXPECT_EQ(call_rig::kL16Pt, received.codec_payload_type);
    EXPECT_GE(received.jitter_ms, 0);
    EXPECT_NEAR(static_cast<double>(link_rtt_ms), static_cast<double>(received.rtt_ms), 1.0);
    EXPECT_EQ(16000, received.codec_sample_rate_hz);
    // The output RMS meter heard the played audio on its 0..127 scale; the
    // read started it over, so a second read with nothing played between
    // gives none, while the full-range level stays.
    EXPECT_GT(received.output_rms_level, 0);
    EXPECT_LE(received.output_rms_level, 127);
    EXPECT_GT(received.output_rms_peak_level, 0);
    EXPECT_LE(received.output_rms_peak_level, 127);
    const webrtc::AudioReceiveStream::Stats again = e->receive().GetStats();
    EXPECT_EQ(0, again.output_rms_level);
    EXPECT_EQ(0, again.output_rms_peak_level);
    EXPECT_EQ(received.audio_level, again.audio_level);
  }
  const webrtc::Call::Stats stats = a.call().GetStats();
  EXPECT_EQ((std::vector<uint32_t>{kSsrcA}), stats.send_ssrcs);
  EXPECT_EQ((std::vector<uint32_t>{kSsrcB}), stats.receive_ssrcs);
}

// Halves every frame it is given; reached only through its reference.
class Halver final : public zorva::base::XpalRefObject, public webrtc::ExtraAudioProcessing {
 public:
  void ProcessDownlinkFrame(webrtc::AudioFrame* frame) override {
    int16_t* data = frame->mutable_data();
    for (size_t i = 0; i < frame->samples_per_channel_ * frame->num_channels_; ++i) data[i] /= 2;
  }
  void ProcessDownlinkFramePost(webrtc::AudioFrame*) override {}
};

// A receive stream's frame processor changes what the mixer is given from
// the next pull on; once the processor's reference is gone (its owner
// deleted it), the stream plays its frames unchanged and touches nothing.
TEST_F(CallEndToEnd, AReceiveStreamPlaysThroughItsFrameProcessorWhileItsReferenceLives) {
  Run(200);
  const int64_t start = CheckPlaysDelayed(a, 199, kOffsetB);
  ASSERT_GE(start, 0);
  // The input sample played at frame `f`, sample `i`.
  auto expected = [&](size_t f, size_t i) {
    return Signal(start + static_cast<int64_t>((f - 199) * kFrameSamples + i), kOffsetB);
  };
  auto* halver = new Halver();
  a.receive().SetFrameProcessor(halver, halver->refId());
  Run(50);
  for (size_t f = 200; f < 250; ++f) {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      ASSERT_EQ(static_cast<int16_t>(expected(f, i) / 2), a.played[f][i]) << "frame " << f << " sample " << i;
    }
  }
  halver->destroy(true);
  Run(50);
  for (size_t f = 250; f < 300; ++f) {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      ASSERT_EQ(expected(f, i), a.played[f][i]) << "frame " << f << " sample " << i;
    }
  }
  // b's stream never had one.
  EXPECT_GE(CheckPlaysDelayed(b, 200, kOffsetA), 0);
}

}  // namespace call_e2e
