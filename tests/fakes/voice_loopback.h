// Two voice engines in one process talking over UDP on 127.0.0.1: each
// with a fake sound device driving its device buffer, the shared audio
// state with its transport, and a call made by the congestion-control
// sender with one send and one receive stream. Each 10 ms step moves the
// virtual clock, then waits (bounded in real time) for the datagrams that
// step sent and hands them to the other call. Used by the loopback tests
// and the voice-call-loopback tool. Header-only.
#ifndef ZP_TESTS_FAKES_VOICE_LOOPBACK_H
#define ZP_TESTS_FAKES_VOICE_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/device/audio_device_module_wrapper.h"
#include "audio/congestion_control_sender.h"
#include "common_audio/resampler/push_resampler.h"
#include "fakes/fake_audio_device.h"
#include "fakes/lossy_udp_relay.h"
#include "fakes/pcap_writer.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/audio/call_audio_state.h"
#include "webrtc/call_rig.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

namespace voice_loopback {

constexpr uint32_t kSsrcA = 0x11110001;
constexpr uint32_t kSsrcB = 0x22220002;

// Every datagram both links send, in one pcap file. The streams send from
// their own tasks, so the writer is shared under a lock.
class DatagramCapture {
 public:
  explicit DatagramCapture(const std::string& path) : writer_(path) {}
  bool ok() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_.ok();
  }
  void Add(uint16_t from, uint16_t to, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_.AddUdp(from, to, std::span<const uint8_t>(data, size))) failed_ = true;
    ++count_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Closes the file; false when any datagram could not be written.
  bool Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_.Close() && !failed_;
  }

 private:
  std::mutex mutex_;
  fakes::PcapWriter writer_;
  bool failed_ = false;
  size_t count_ = 0;
};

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
  // Set before the streams start sending.
  void SetCapture(DatagramCapture* capture) { capture_ = capture; }

  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions&) override {
    return Send(packet, length);
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override { return Send(packet, length); }
  // The engine adapter's transports tell the receiver beside the packet
  // that it carries Reed-Solomon protection; here the link keeps that mark
  // by sequence number for the receiving side to read.
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override {
    if (packet.protection_kind == 2) {
      std::lock_guard<std::mutex> lock(protected_mutex_);
      protected_.insert(packet.SequenceNumber());
    }
    return SendRtp(packet.data(), packet.size(), options);
  }
  bool WasProtected(const uint8_t* data, size_t size) {
    if (size < 12 || ((data[1] & 0x7f) >= 72 && (data[1] & 0x7f) <= 76)) return false;  // RTCP
    const uint16_t seq = static_cast<uint16_t>(data[2] << 8 | data[3]);
    std::lock_guard<std::mutex> lock(protected_mutex_);
    return protected_.count(seq) != 0;
  }

  size_t sent() const { return sent_.load(); }
  // Reads until `count` datagrams came in all, or the real-time bound ran
  // out; each goes to `deliver`.
  template <typename F>
  size_t ReceiveUntil(size_t count, F&& deliver) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (received_ < count && std::chrono::steady_clock::now() < deadline) ReceiveOne(50, deliver);
    return received_;
  }
  // Waits up to `timeout_ms` for one datagram; true when one came. Without
  // a peer the first sender becomes it.
  template <typename F>
  bool ReceiveOne(int timeout_ms, F&& deliver) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return false;
    if (peer_ == 0) peer_ = ntohs(from.sin_port);
    ++received_;
    deliver(buffer, static_cast<size_t>(n));
    return true;
  }
  size_t received() const { return received_; }

 private:
  bool Send(const uint8_t* packet, size_t length) {
    if (peer_ == 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer_);
    const bool ok = sendto(fd_, packet, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                    static_cast<ssize_t>(length);
    if (ok) {
      ++sent_;
      if (capture_ != nullptr) capture_->Add(port_, peer_, packet, length);
    }
    return ok;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t peer_ = 0;
  std::atomic<size_t> sent_{0};
  size_t received_ = 0;
  DatagramCapture* capture_ = nullptr;
  std::mutex protected_mutex_;
  std::set<uint16_t> protected_;
};

// PCMU beside L16.
class EncoderFactory final : public webrtc::AudioEncoderFactory {
 public:
  std::vector<webrtc::SupportedAudioCodec> GetSupportedEncoders() override { return {}; }
  std::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    if (format.name == "PCMU") return webrtc::AudioCodecInfo{8000, format.num_channels, 64000};
    return l16_.QueryAudioEncoder(format);
  }
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(int payload_type, const webrtc::SdpAudioFormat& format,
                                                         std::optional<webrtc::AudioCodecPairId> id) override {
    if (format.name == "PCMU") {
      webrtc::AudioEncoderPcmU::Config config;
      config.payload_type = payload_type;
      config.num_channels = format.num_channels;
      const auto ptime = format.parameters.find("ptime");
      if (ptime != format.parameters.end()) config.frame_size_ms = std::stoi(ptime->second);
      return std::make_unique<webrtc::AudioEncoderPcmU>(config);
    }
    return l16_.MakeAudioEncoder(payload_type, format, id);
  }

 private:
  webrtc::L16EncoderFactory l16_;
};

struct CodecSetup {
  const char* name;
  int payload_type;
  int clock_rate;
  fakes::FakeAudioDevice::Format device;
  // Reed-Solomon protection level: n in the low byte, k in the high one;
  // 0 leaves it off.
  uint16_t rsfec_level = 0;
  int ptime_ms = 20;
};

// One engine: device, audio state, sender, call and its two streams. The
// streams send through its UDP link, or through `transport` when one is
// given; with `drive_device` false the fake device is never started, and
// whoever holds the engine makes the device's calls (Capture, Playout).
class Engine {
 public:
  Engine(const CodecSetup& codec, uint32_t local_ssrc, uint32_t remote_ssrc, webrtc::Transport* transport = nullptr,
         bool drive_device = true)
      : device_(std::make_shared<fakes::FakeAudioDevice>(codec.device, codec.device)), driven_(drive_device) {
    webrtc::Transport* out = transport != nullptr ? transport : &link_;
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

    webrtc::AudioSendStream::Config send = call_rig::SendConfig(local_ssrc, out, codec.clock_rate);
    send.encoder_factory = std::make_shared<EncoderFactory>();
    send.send_codec_spec->payload_type = codec.payload_type;
    send.send_codec_spec->format = webrtc::SdpAudioFormat(codec.name, codec.clock_rate, 1);
    send.send_codec_spec->format.parameters["ptime"] = std::to_string(codec.ptime_ms);
    if (codec.rsfec_level != 0) {
      send.rsfec_enabled = 1;
      send.rsfec_n = codec.rsfec_level & 0xff;
      send.rsfec_k = codec.rsfec_level >> 8;
    }
    send.min_bitrate_bps = 32000;
    send.max_bitrate_bps = 320000;
    send_ = call.CreateAudioSendStream(send);
    webrtc::AudioReceiveStream::Config receive =
        call_rig::ReceiveConfig(remote_ssrc, local_ssrc, out, codec.clock_rate);
    receive.decoder_map = {{codec.payload_type, webrtc::SdpAudioFormat(codec.name, codec.clock_rate, 1)}};
    receive_ = call.CreateAudioReceiveStream(receive);

    state_->audio_transport()->StartUplinkProcessing();
    if (driven_) {
      device_->RegisterAudioCallback(state_->audio_transport());
      device_->Init();
    }
    send_->Start();
    receive_->Start();
    if (driven_) {
      state_->SetPlayout(true, false);
      state_->SetRecording(true);
    }
  }
  ~Engine() {
    if (driven_) {
      state_->SetRecording(false);
      state_->SetPlayout(false, true);
      device_->RegisterAudioCallback(nullptr);
    }
    sender_->call().DestroyAudioSendStream(send_);
    sender_->call().DestroyAudioReceiveStream(receive_);
    state_->audio_transport()->StopUplinkProcessing();
    sender_.reset();
  }

  void Deliver(const uint8_t* data, size_t size, bool rsfec = false) {
    webrtc::PacketSpecificInfo info;
    info.audio.flag_a = rsfec;
    if (sender_->call().Receiver()->DeliverPacket(webrtc::MediaType::kAudio, ::rtc::CopyOnWriteBuffer(data, size), -1,
                                                  info) != 0) {
      ++refused;
    }
  }

  // The device's recording call with one block of `frames` per channel.
  void Capture(const int16_t* samples, size_t frames, size_t channels, uint32_t rate) {
    state_->audio_transport()->RecordedDataIsAvailable(samples, frames, 2, channels, rate, 0, 0, 0, false, 0,
                                                       nullptr);
  }
  // The device's playout call for `frames` per channel.
  void Playout(int16_t* samples, size_t frames, size_t channels, uint32_t rate) {
    size_t out = 0;
    int64_t elapsed = 0;
    int64_t ntp = 0;
    state_->audio_transport()->NeedMorePlayData(frames, 2, channels, rate, samples, out, &elapsed, &ntp);
  }
  fakes::FakeAudioDevice& device() { return *device_; }
  UdpLink& link() { return link_; }
  webrtc::AudioReceiveStream::Stats ReceiveStats() { return receive_->GetStats(); }
  int refused = 0;

 private:
  UdpLink link_;
  std::shared_ptr<fakes::FakeAudioDevice> device_;
  bool driven_;
  std::shared_ptr<webrtc::CallAudioState> state_;
  std::unique_ptr<zorva::audio::CongestionControlSender> sender_;
  webrtc::AudioSendStream* send_ = nullptr;
  webrtc::AudioReceiveStream* receive_ = nullptr;
};

// Distinct samples over 65521 (about 4 s at 16 kHz).
inline int16_t Signal(int64_t i, int64_t offset) { return static_cast<int16_t>(((i + offset) * 7919) % 65521 - 32760); }

// What the tone would be after the rates the call runs it through and a
// G.711 round trip made here: the quality the call can at best reach.
inline std::vector<double> ReferenceRoundTrip(const std::vector<int16_t>& tone, int rate) {
  webrtc::PushResampler down, up;
  down.InitializeIfNeeded(rate, 8000, 1, "reference");
  up.InitializeIfNeeded(8000, rate, 1, "reference");
  std::vector<double> out;
  const size_t block = static_cast<size_t>(rate / 100);
  std::vector<int16_t> narrow(80), wide(block);
  for (size_t at = 0; at + block <= tone.size(); at += block) {
    down.Resample(tone.data() + at, block, narrow.data(), narrow.size());
    for (int16_t& s : narrow) s = ulaw_to_linear(linear_to_ulaw(s));
    up.Resample(narrow.data(), narrow.size(), wide.data(), wide.size());
    for (int16_t s : wide) out.push_back(s);
  }
  return out;
}

// The two sides, connected directly or through a seeded lossy relay (a
// sends to the relay, b answers whoever sent).
class VoiceLoopback {
 public:
  explicit VoiceLoopback(const CodecSetup& codec, double loss = -1, uint32_t seed = 1)
      : a_(std::make_unique<Engine>(codec, kSsrcA, kSsrcB)), b_(std::make_unique<Engine>(codec, kSsrcB, kSsrcA)) {
    if (loss < 0) {
      a_->link().SetPeer(b_->link().port());
      b_->link().SetPeer(a_->link().port());
      return;
    }
    zorva::testing::LossyUdpRelay::Options options;
    options.targetPort = b_->link().port();
    options.seed = seed;
    options.loss = loss;
    relay_ = std::make_unique<zorva::testing::LossyUdpRelay>(options);
    a_->link().SetPeer(relay_->port());
  }
  ~VoiceLoopback() {
    a_.reset();
    b_.reset();
    relay_.reset();
  }
  zorva::testing::LossyUdpRelay* relay() { return relay_.get(); }
  // Both links write what they send into `capture` from now on.
  void CaptureTo(DatagramCapture* capture) {
    a_->link().SetCapture(capture);
    b_->link().SetCapture(capture);
  }
  Engine& a() { return *a_; }
  Engine& b() { return *b_; }
  // `steps` of 10 ms; false when a step's datagrams did not all arrive.
  bool Run(int steps) {
    if (relay_) return RunRelayed(steps);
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

 private:
  // Every datagram sent either arrived or the relay dropped it.
  bool RunRelayed(int steps) {
    const auto deliver_b = [&](const uint8_t* d, size_t n) { b_->Deliver(d, n, a_->link().WasProtected(d, n)); };
    const auto deliver_a = [&](const uint8_t* d, size_t n) { a_->Deliver(d, n, b_->link().WasProtected(d, n)); };
    for (int s = 0; s < steps; ++s) {
      xpal_vclock_advance(10);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (a_->link().received() + b_->link().received() + relay_->counts().dropped <
             a_->link().sent() + b_->link().sent()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!b_->link().ReceiveOne(0, deliver_b) && !a_->link().ReceiveOne(0, deliver_a)) {
          pollfd none{-1, 0, 0};
          poll(&none, 0, 1);
        }
      }
    }
    return true;
  }

  std::unique_ptr<Engine> a_;
  std::unique_ptr<Engine> b_;
  std::unique_ptr<zorva::testing::LossyUdpRelay> relay_;
};

}  // namespace voice_loopback

#endif  // ZP_TESTS_FAKES_VOICE_LOOPBACK_H
