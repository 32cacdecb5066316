// The audio network nodes fed arbitrary packets. Contracts: the source turns
// any received audio packet into exactly one RTP packet of the expected
// size (or none for a payload shorter than the audio header), the sink's
// RTCP split passes only whole sender reports and application packets that
// lie inside the compound, and the sink turns any RTP bytes into at most one
// frame whose payload is the parsed payload behind the audio header.
//
// Send-stream updates with any field absent or out of range leave every
// stored value inside its accepted range.
//
// Input: byte 0 picks the mode (mod 4). 0: a received audio packet, {flags,
// payload type, then the payload}. 1: an RTCP compound. 2: raw RTP bytes.
// 3: send-stream updates, each a presence mask and 32-bit values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_network_source.h"
#include "audio/nodes/audio_network_sink.h"
#include "audio/nodes/audio_network_transport.h"
#include "audio/nodes/rtp_packet.h"
#include "fakes/fake_audio_connection.h"
#include "fuzz/fuzz_support.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "fakes/null_call.h"
#include "webrtc/call/call.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"

namespace harness_audio_network_packets {

using zorva::fuzz::check;

class CountingCall final : public zorva::testing::NullCall, public webrtc::PacketReceiver {
 public:
  webrtc::PacketReceiver* Receiver() override { return this; }
  int DeliverPacket(webrtc::MediaType, ::rtc::CopyOnWriteBuffer packet, int64_t,
                    const webrtc::PacketSpecificInfo&) override {
    ++count;
    last_size = packet.size();
    return 0;
  }
  int count = 0;
  size_t last_size = 0;
};

void runSource(zorva::fuzz::Choices& choices) {
  zorva::rtc::audio_packet_t packet;
  packet.flags = choices.byte();
  packet.type = choices.byte();
  const auto rest = choices.rest();
  packet.payload.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  auto call = std::make_shared<CountingCall>();
  zorva::audio::AudioNetworkSource source(call);
  check(source.deliverPacket(packet, 1) == 0, "an accepting call takes every packet");
  const bool flagged = (packet.flags & 3) != 0;
  if (!flagged && packet.payload.size() < 3) {
    check(call->count == 0, "a payload shorter than the header is dropped");
    return;
  }
  check(call->count == 1, "one RTP packet per audio packet");
  const size_t prefix = packet.type == 127 && !packet.payload.empty() ? 5 : 0;
  check(call->last_size == 12 + prefix + packet.payload.size(), "header, prefix and payload only");
}

void runRtcp(std::span<const uint8_t> in) {
  const std::vector<uint8_t> bytes(in.begin(), in.end());
  bool first_failed = false;
  const std::string out =
      zorva::audio::AudioNetworkSink::selectControlPackets(bytes.data(), bytes.size(), &first_failed);
  check(out.size() <= bytes.size(), "never more than came in");
  check(!(first_failed && !out.empty()), "nothing passes when the first header is broken");
  const auto* at = reinterpret_cast<const uint8_t*>(out.data());
  const auto* end = at + out.size();
  while (at < end) {
    webrtc::rtcp::RtcpCommonHeader header;
    check(header.Parse(at, static_cast<size_t>(end - at)), "what passes parses again");
    check(header.type() == 200 || header.type() == 204, "sender reports and APP packets only");
    at += header.packet_size();
  }
}

void runRtp(std::span<const uint8_t> in) {
  const std::vector<uint8_t> bytes(in.begin(), in.end());
  zorva::testing::FakeAudioConnection connection;
  zorva::audio::AudioNetworkSink sink(&connection);
  sink.sendRawRtpNow(bytes.data(), bytes.size());
  zorva::audio::classic::RtpPacket parsed;
  parsed.parse(bytes.data(), bytes.size());
  const auto frames = connection.frames();
  check(frames.size() == (parsed.valid() ? 1u : 0u), "one frame per parsable packet");
  if (frames.empty()) return;
  check(frames[0].payload.size() == 3 + parsed.payloadSize(), "the header and the payload");
  check(frames[0].payload.compare(3, std::string::npos,
                                  reinterpret_cast<const char*>(parsed.payload()),
                                  parsed.payloadSize()) == 0,
        "the payload unchanged");
}

int32_t value32(zorva::fuzz::Choices& choices) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | choices.byte();
  return static_cast<int32_t>(v);
}

void runUpdates(zorva::fuzz::Choices& choices) {
  zorva::audio::AudioNetworkTransport transport;
  for (int round = 0; round < 64 && !choices.rest().empty(); ++round) {
    const uint8_t mask = choices.byte();
    const int index = static_cast<int>(static_cast<int8_t>(choices.byte()));
    zorva::audio::AudioSendStreamConfigUpdate u;
    if (mask & 0x01) u.scenario = value32(choices);
    if (mask & 0x02) u.channelProfile = value32(choices);
    if (mask & 0x04) u.audioProfile = value32(choices);
    if (mask & 0x08) u.frameSize = value32(choices);
    if (mask & 0x10) u.customPayloadType = value32(choices);
    if (mask & 0x20) u.fecStrategy = value32(choices);
    if (mask & 0x40) u.dtx = (choices.byte() & 1) != 0;
    if (mask & 0x80) u.customBitrate = value32(choices);
    const int applied = transport.applyConfigUpdate(u, index);
    check(applied == (index >= 0 && index < 32 ? 0 : -2), "an update is stored or its index refused");
    check(transport.createSendStream(u, index) < 0, "no stream without a call");
    zorva::audio::AudioSendConfigReading r;
    if (transport.getSendConfig(index, &r) != 0) continue;
    check(r.scenario >= 0 && r.scenario <= 8, "scenario in range");
    check(r.channelProfile == 0 || r.channelProfile == 1, "channel profile in range");
    check(r.audioProfile >= 0 && r.audioProfile <= 6, "audio profile in range");
    check(r.frameSize == 0 || r.frameSize == 10 || r.frameSize == 20 || r.frameSize == 40 ||
              r.frameSize == 60,
          "frame size from the table");
  }
}

}  // namespace harness_audio_network_packets

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_audio_network_packets;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices choices({data, size});
  const uint8_t mode = choices.byte() % 4;
  if (mode == 0) {
    runSource(choices);
  } else if (mode == 1) {
    runRtcp(choices.rest());
  } else if (mode == 2) {
    runRtp(choices.rest());
  } else {
    runUpdates(choices);
  }
  return 0;
}
