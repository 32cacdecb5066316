// The call's packet entry on arbitrary datagrams: RTP and RTCP told apart,
// RTP parsed with a receive stream's header extensions and routed by SSRC,
// RTCP offered to a send and a receive stream. Contract: every delivery
// answers 0, 1 or 2, and nothing reads past the datagram.
//
// Input: records of | flags | length | bytes | until the input runs out.
// Flags: bits 0-1 the media type; bit 2 overwrites bytes 8 to 11 with the
// receive stream's SSRC, so that routing and the channel behind it are
// reached as often as the lookup miss.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/call/call.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"

namespace harness_webrtc_call_delivery {

constexpr uint32_t kRemoteSsrc = 0x22222222;
constexpr uint32_t kLocalSsrc = 0x11111111;

class NullTransport final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend&, const webrtc::PacketOptions&) override { return true; }
};

struct Rig {
  NullTransport transport;
  std::unique_ptr<webrtc::Call> call;
};

// Built once and kept for the process: the main loop stays up with it.
Rig& rig() {
  static Rig* r = [] {
    xpal_main_get();
    auto* made = new Rig;
    made->call = webrtc::Call::Create(webrtc::Call::Config(),
                                      std::make_unique<webrtc::RtpTransportControllerSend>(
                                          webrtc::Clock::GetRealTimeClock(), nullptr, nullptr,
                                          webrtc::BitrateConstraints{30000, 300000, 2000000}, true, 0));
    webrtc::AudioSendStream::Config send(&made->transport, nullptr);
    send.rtp.ssrc = kLocalSsrc;
    send.fec_controller_factory = std::make_shared<webrtc::AudioFecControllerFactory>(false, 0);
    made->call->CreateAudioSendStream(send);
    webrtc::AudioReceiveStream::Config receive;
    receive.rtp.remote_ssrc = kRemoteSsrc;
    receive.rtp.local_ssrc = kLocalSsrc;
    receive.rtp.extensions.emplace_back("urn:ietf:params:rtp-hdrext:ssrc-audio-level", 1);
    receive.rtp.extensions.emplace_back("urn:ietf:params:draft-holmer-rmcat-transport-wide-cc-extensions-01", 3);
    receive.rtcp_send_transport = &made->transport;
    receive.decoder_map = {{107, webrtc::SdpAudioFormat("L16", 16000, 1)}};
    receive.decoder_factory = std::make_shared<webrtc::L16DecoderFactory>();
    made->call->CreateAudioReceiveStream(receive)->Start();
    return made;
  }();
  return *r;
}

}  // namespace harness_webrtc_call_delivery

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_webrtc_call_delivery;
  using zorva::fuzz::check;
  webrtc::PacketReceiver* receiver = rig().call->Receiver();
  size_t at = 0;
  while (at + 2 <= size) {
    const auto media = static_cast<webrtc::MediaType>(data[at] & 3);
    const bool route_to_stream = (data[at] & 4) != 0;
    const size_t length = data[at + 1];
    at += 2;
    if (length > size - at) break;
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    if (bytes.size() >= 12 && route_to_stream) {
      for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(kRemoteSsrc >> (24 - 8 * i));
    }
    // Exactly the record's bytes, so the sanitizer sees any read past it.
    const int status = receiver->DeliverPacket(media, rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), -1,
                                               webrtc::PacketSpecificInfo());
    check(status == 0 || status == 1 || status == 2, "a delivery answered outside its status codes");
  }
  return 0;
}
