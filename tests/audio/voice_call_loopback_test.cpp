// A voice call between two engines in one process: each has a fake sound
// device driving its device buffer, the shared audio state with its
// transport, and a call made by the congestion-control sender, with one
// send and one receive stream. The streams' packets cross real UDP sockets
// on 127.0.0.1. Each 10 ms step moves the virtual clock, then waits (with a
// real-time bound) for the datagrams that step sent and hands them to the
// other call; nothing sleeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "audio/audio_device_module_wrapper.h"
#include "audio/congestion_control_sender.h"
#include "fakes/fake_audio_device.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/audio/call_audio_state.h"
#include "webrtc/call_rig.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

namespace voice_call_loopback {

constexpr uint32_t kSsrcA = 0x11110001;
constexpr uint32_t kSsrcB = 0x22220002;

// One UDP socket on 127.0.0.1 that sends the streams' packets to the peer
// and reads what the peer sent.
class UdpLink final : public webrtc::Transport {
 public:
  UdpLink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpLink() override { close(fd_); }
  uint16_t port() const { return port_; }
  void SetPeer(uint16_t port) { peer_ = port; }

  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions&) override {
    return Send(packet, length);
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override { return Send(packet, length); }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override {
    return SendRtp(packet.data(), packet.size(), options);
  }

  size_t sent() const { return sent_.load(); }
  // Reads until `count` datagrams came in all, or the real-time bound ran
  // out; each goes to `deliver`.
  template <typename F>
  size_t ReceiveUntil(size_t count, F&& deliver) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    uint8_t buffer[2048];
    while (received_ < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      ++received_;
      deliver(buffer, static_cast<size_t>(n));
    }
    return received_;
  }

 private:
  bool Send(const uint8_t* packet, size_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer_);
    const bool ok = sendto(fd_, packet, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                    static_cast<ssize_t>(length);
    if (ok) ++sent_;
    return ok;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t peer_ = 0;
  std::atomic<size_t> sent_{0};
  size_t received_ = 0;
};

struct CodecSetup {
  const char* name;
  int payload_type;
  int clock_rate;
  fakes::FakeAudioDevice::Format device;
};

// One engine: device, audio state, sender, call and its two streams.
class Engine {
 public:
  Engine(const CodecSetup& codec, uint32_t local_ssrc, uint32_t remote_ssrc)
      : device_(std::make_shared<fakes::FakeAudioDevice>(codec.device, codec.device)) {
    webrtc::CallAudioState::Config state_config;
    state_config.audio_mixer =
        webrtc::AudioMixerImpl::Create(std::make_unique<webrtc::DefaultOutputRateCalculator>(), false);
    state_config.audio_device_module = std::make_shared<zorva::audio::AudioDeviceModuleWrapper>(device_);
    state_ = std::make_shared<webrtc::CallAudioState>(state_config);

    zorva::audio::CongestionControlSettings settings;
    settings.cc_type = 3;
    settings.call_config.audio_state = state_;
    sender_ = zorva::audio::createCongestionControlSender(settings);
    webrtc::Call& call = sender_->call();
    webrtc::NetworkRoute route;
    route.connected = true;
    call.GetTransportControllerSend()->OnNetworkRouteChanged("audio", route);
    sender_->setNetworkState(1, 0);

    webrtc::AudioSendStream::Config send = call_rig::SendConfig(local_ssrc, &link_, codec.clock_rate);
    send.send_codec_spec->payload_type = codec.payload_type;
    send.send_codec_spec->format = webrtc::SdpAudioFormat(codec.name, codec.clock_rate, 1);
    send.send_codec_spec->format.parameters["ptime"] = "20";
    send.min_bitrate_bps = 32000;
    send.max_bitrate_bps = 320000;
    send_ = call.CreateAudioSendStream(send);
    webrtc::AudioReceiveStream::Config receive =
        call_rig::ReceiveConfig(remote_ssrc, local_ssrc, &link_, codec.clock_rate);
    receive.decoder_map = {{codec.payload_type, webrtc::SdpAudioFormat(codec.name, codec.clock_rate, 1)}};
    receive_ = call.CreateAudioReceiveStream(receive);

    webrtc::AudioTransportImpl* transport = state_->audio_transport();
    transport->StartUplinkProcessing();
    device_->RegisterAudioCallback(transport);
    device_->Init();
    send_->Start();
    receive_->Start();
    state_->SetPlayout(true, false);
    state_->SetRecording(true);
  }
  ~Engine() {
    state_->SetRecording(false);
    state_->SetPlayout(false, true);
    device_->RegisterAudioCallback(nullptr);
    sender_->call().DestroyAudioSendStream(send_);
    sender_->call().DestroyAudioReceiveStream(receive_);
    state_->audio_transport()->StopUplinkProcessing();
    sender_.reset();
  }

  void Deliver(const uint8_t* data, size_t size) {
    if (sender_->call().Receiver()->DeliverPacket(webrtc::MediaType::kAudio, rtc::CopyOnWriteBuffer(data, size), -1,
                                                  webrtc::PacketSpecificInfo()) != 0) {
      ++refused;
    }
  }

  fakes::FakeAudioDevice& device() { return *device_; }
  UdpLink& link() { return link_; }
  int refused = 0;

 private:
  UdpLink link_;
  std::shared_ptr<fakes::FakeAudioDevice> device_;
  std::shared_ptr<webrtc::CallAudioState> state_;
  std::unique_ptr<zorva::audio::CongestionControlSender> sender_;
  webrtc::AudioSendStream* send_ = nullptr;
  webrtc::AudioReceiveStream* receive_ = nullptr;
};

// Distinct samples over 65521 (about 4 s at 16 kHz).
int16_t Signal(int64_t i, int64_t offset) { return static_cast<int16_t>(((i + offset) * 7919) % 65521 - 32760); }

class VoiceCallLoopback : public ::testing::Test {
 protected:
  void Connect(const CodecSetup& codec) {
    a_ = std::make_unique<Engine>(codec, kSsrcA, kSsrcB);
    b_ = std::make_unique<Engine>(codec, kSsrcB, kSsrcA);
    a_->link().SetPeer(b_->link().port());
    b_->link().SetPeer(a_->link().port());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  // `steps` of 10 ms; false when a step's datagrams did not all arrive.
  bool Run(int steps) {
    for (int s = 0; s < steps; ++s) {
      xpal_vclock_advance(10);
      if (b_->link().ReceiveUntil(a_->link().sent(), [&](const uint8_t* d, size_t n) { b_->Deliver(d, n); }) <
              a_->link().sent() ||
          a_->link().ReceiveUntil(b_->link().sent(), [&](const uint8_t* d, size_t n) { a_->Deliver(d, n); }) <
              b_->link().sent()) {
        return false;
      }
    }
    return true;
  }

  call_rig::VirtualTime time;
  std::unique_ptr<Engine> a_;
  std::unique_ptr<Engine> b_;
};

TEST_F(VoiceCallLoopback, L16PlaysTheOtherSidesInputDelayedSampleForSample) {
  constexpr int kRate = 16000;
  Connect({"L16", 107, kRate, {kRate, 1}});
  std::vector<int16_t> input_a(12 * kRate), input_b(12 * kRate);
  for (size_t i = 0; i < input_a.size(); ++i) {
    input_a[i] = Signal(static_cast<int64_t>(i), 0);
    input_b[i] = Signal(static_cast<int64_t>(i), 30000);
  }
  a_->device().SetRecordingSource(input_a);
  b_->device().SetRecordingSource(input_b);
  ASSERT_TRUE(Run(1200));
  EXPECT_EQ(0, a_->refused);
  EXPECT_EQ(0, b_->refused);

  for (Engine* e : {a_.get(), b_.get()}) {
    const std::vector<int16_t>& input = e == a_.get() ? input_b : input_a;
    const std::vector<int16_t> played = e->device().Played();
    ASSERT_GE(played.size(), static_cast<size_t>(12 * kRate));
    // From 2 s on, 10 s of playout are the input delayed by one constant.
    const size_t from = 2 * kRate;
    int64_t delay = -1;
    for (size_t d = 0; d < from && delay < 0; ++d) {
      bool match = true;
      for (size_t i = 0; i < 160 && match; ++i) match = played[from + i] == input[from - d + i];
      if (match) delay = static_cast<int64_t>(d);
    }
    ASSERT_GE(delay, 0) << "the input never appears in the playout";
    size_t differing = 0;
    for (size_t i = from; i < from + 10 * kRate - 160; ++i) {
      differing += played[i] != input[i - static_cast<size_t>(delay)] ? 1 : 0;
    }
    EXPECT_EQ(0u, differing);
    RecordProperty("delay_ms", static_cast<int>(delay * 1000 / kRate));
    // The jitter buffer's target plus 50 ms bounds mouth to ear.
    EXPECT_LE(delay * 1000 / kRate, 200);
  }
}

}  // namespace voice_call_loopback
