// The classic path's RTP record and the downlink resend unit's entries, fed
// arbitrary bytes. Contracts: a parsed record never claims bytes past its
// packet, a rebuilt record parses back to the same header and payload, and
// the resend unit stays within its bounds whatever sequences, RS-FEC
// headers and round-trip reports it sees.
//
// Input: byte 0 picks the mode. Even: the rest is one RTP packet. Odd: a
// stream of operations for one resend unit, each an opcode byte and its
// fields (see runRexfer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/nodes/rtp_packet.h"
#include "audio/transport/audio_dlink_rexfer.h"
#include "fuzz/fuzz_support.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace harness_audio_rtp_packet_record {

using zorva::audio::AudioDLinkRexfer;
using zorva::audio::classic::RtpPacket;
using zorva::fuzz::check;

class FuzzRexferContext : public zorva::audio::AudioRexferContext {
 public:
  int readParamInt(const char* key) override {
    return std::string(key) == "che.audio.dwlink.arq_to_rsfec" ? mode : maxArq;
  }
  bool readParamBool(const char*) override { return true; }
  void sendAudioRexferReq(uint32_t, uint32_t, uint32_t count, const uint16_t*) override {
    check(count <= AudioDLinkRexfer::kMaxNacksPerRequest, "at most 64 sequences a request");
    requested += count;
  }
  int mode = 0;
  int maxArq = 0;
  uint64_t requested = 0;
};

void runRtp(std::span<const uint8_t> in) {
  // An exact-size heap copy, so that the sanitizers catch a read past it.
  const std::vector<uint8_t> bytes(in.begin(), in.end());
  RtpPacket p;
  p.parse(bytes.data(), bytes.size());
  check(p.buffer().size() == bytes.size(), "the record holds the packet");
  if (!p.valid()) return;
  check(p.headerSize + p.payloadSize() <= bytes.size(), "header and payload within the packet");
  check(p.csrcs.size() <= p.csrcCount, "no more CSRCs than counted");
  check(p.extensions.size() == (p.extension != 0 ? p.csrcCount : 0u), "one element per CSRC");
  const std::vector<uint8_t> payload(p.payload(), p.payload() + p.payloadSize());
  RtpPacket built;
  built.build(p, payload.data(), payload.size());
  if (!built.valid() || p.padding != 0) return;
  RtpPacket back;
  back.parse(reinterpret_cast<const uint8_t*>(built.buffer().data()), built.buffer().size());
  check(back.valid(), "a rebuilt packet parses");
  check(back.sequenceNumber == p.sequenceNumber && back.timestamp == p.timestamp &&
            back.ssrc == p.ssrc && back.payloadType == p.payloadType,
        "a rebuilt packet keeps its header");
  check(back.extensions == p.extensions, "a rebuilt packet keeps its elements");
  check(std::vector<uint8_t>(back.payload(), back.payload() + back.payloadSize()) == payload,
        "a rebuilt packet keeps its payload");
}

// Opcodes: 0 packet {seq16, resent flag}; 1 frame {seq16, flags, codec,
// length16, bytes}; 2 round trip {int32}; 3 time passes {ms8} and due
// requests are collected; 4 sequences that wrap in both directions.
void runRexfer(zorva::fuzz::Choices& choices) {
  FuzzRexferContext context;
  context.mode = choices.byte() % 3;
  context.maxArq = choices.byte() % 12;
  AudioDLinkRexfer unit(context, 1);
  int64_t now = 1000;
  uint16_t nacks[AudioDLinkRexfer::kMaxNacksPerRequest];
  for (int op = 0; op < 4000 && !choices.rest().empty(); ++op) {
    const uint8_t code = choices.byte() % 5;
    const auto seq = static_cast<uint16_t>(choices.byte() << 8 | choices.byte());
    if (code == 0) {
      zorva::rtc::audio_packet_t packet;
      packet.seq = seq;
      packet.receiveTs = static_cast<uint64_t>(now);
      packet.reqMs = (choices.byte() & 1) != 0 ? static_cast<uint32_t>(now - 60) : 0;
      const int r = unit.onAudioPacket(packet);
      check(r == 0 || r == 1, "a packet is delivered or dropped");
    } else if (code == 1) {
      zorva::rtc::SAudioFrame frame;
      frame.sequence = seq;
      frame.flags = choices.byte();
      frame.codec = choices.byte();
      frame.receiveTick = static_cast<uint64_t>(now);
      const size_t length = static_cast<size_t>(choices.byte()) << 8 | choices.byte();
      const auto rest = choices.rest();
      const size_t take = length < rest.size() ? length : rest.size();
      frame.payload.assign(reinterpret_cast<const char*>(rest.data()), take);
      for (size_t i = 0; i < take; ++i) choices.byte();
      check(unit.onAudioFrame(frame) >= 0, "a frame's result is a count");
    } else if (code == 2) {
      int32_t v = 0;
      for (int i = 0; i < 4; ++i) v = static_cast<int32_t>(static_cast<uint32_t>(v) << 8 | choices.byte());
      unit.updateRtt(v);
    } else if (code == 3) {
      now += choices.byte();
      while (unit.collectNacks(now, nacks, AudioDLinkRexfer::kMaxNacksPerRequest) > 0) {
      }
    } else {
      for (int i = 0; i < 8; ++i) {
        zorva::rtc::audio_packet_t packet;
        packet.seq = static_cast<uint16_t>(seq + (i % 2 == 0 ? i * 700 : -i * 700));
        packet.receiveTs = static_cast<uint64_t>(now);
        unit.onAudioPacket(packet);
      }
    }
    check(unit.holdCountForTest() <= AudioDLinkRexfer::kHoldCapacity, "holds stay bounded");
  }
}

}  // namespace harness_audio_rtp_packet_record

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_audio_rtp_packet_record;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices choices({data, size});
  const uint8_t mode = choices.byte();
  if ((mode & 1) == 0) {
    runRtp(choices.rest());
  } else {
    runRexfer(choices);
  }
  return 0;
}
