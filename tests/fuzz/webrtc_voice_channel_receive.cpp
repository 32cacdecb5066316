// The voice channel's receive-side payload unpacking: the engine's payload
// format with several frames, the transformer flag (a transformer that
// refuses some payloads and rewrites the rest) and the Reed-Solomon FEC
// flag, with playout pulls at good and bad rates between packets.
// Contracts: unpacking answers 0 or -1; a refused payload delivers nothing
// (no partial frame); every delivered frame is a slice of what was handed
// in; a pull answers 0, 1 or 2.
//
// Input: records of | flags | payload type choice | length | payload |
// until the bytes run out. Flags: bit 0 FEC, bit 1 transformed, bits 2-4
// the playout rate choice.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fuzz/fuzz_support.h"
#include "webrtc/audio/channel.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

// Refuses payloads whose first byte is odd; flips every byte of the rest.
class FuzzVoiceTransformer final : public webrtc::RtpPayloadTransformer {
 public:
  bool Transform(Frame& frame) override {
    if (!frame.payload.empty() && (frame.payload[0] & 1)) return false;
    for (uint8_t& b : frame.payload) b ^= 0x5A;
    return true;
  }
};

struct FuzzVoiceReceiver {
  FuzzVoiceTransformer transformer;
  std::unique_ptr<webrtc::voe::Channel> channel;
  std::vector<size_t> delivered;
};

// A receiver of its own for every input: one kept across inputs holds the
// packets an input left in its jitter buffer, so inputs ended with more
// blocks allocated than freed, and the fuzzing engine then ran each again
// and scanned the whole heap for leaks, which was half of the time. Built
// anew, an input also runs the same way whenever it runs.
std::unique_ptr<FuzzVoiceReceiver> makeReceiver() {
  auto made = std::make_unique<FuzzVoiceReceiver>();
  webrtc::voe::ChannelConfig config;
  config.remote_ssrc = 0x0F0F0F0F;
  config.payload_transformer = &made->transformer;
  config.acm.decoder_factory = std::make_shared<webrtc::L16DecoderFactory>();
  made->channel = std::make_unique<webrtc::voe::Channel>(config);
  made->channel->InstallReceiveCodecs({{0, webrtc::SdpAudioFormat("PCMU", 8000, 1)},
                                       {107, webrtc::SdpAudioFormat("L16", 16000, 1)}});
  made->channel->StartPlayout();
  FuzzVoiceReceiver* tap = made.get();
  made->channel->SetPayloadTapForTest([tap](const webrtc::RTPHeader&, const uint8_t*, size_t size) {
    tap->delivered.push_back(size);
  });
  return made;
}

// The frames a payload holds by the format, or false when it is malformed.
bool fuzzVoiceFrames(const std::vector<uint8_t>& p, std::vector<size_t>* frames) {
  frames->clear();
  if (p.size() < 3) return false;
  if (p.size() == 3) return true;
  const size_t n = p[2] >> 4;
  if (n == 0) return false;
  if (n == 1) {
    frames->push_back(p.size() - 3);
    return true;
  }
  size_t pos = 3;
  for (size_t i = 0; i < n; ++i) {
    if (pos >= p.size()) return false;
    if (p[pos] != 0) frames->push_back(p[pos]);
    pos += size_t{p[pos]} + 1;
  }
  return pos == p.size();
}

void runVoiceInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<FuzzVoiceReceiver> receiver = makeReceiver();
  FuzzVoiceReceiver& r = *receiver;
  constexpr int kRates[] = {0, 8000, 16000, 32000, 48000, 96000, -1, 44100};
  constexpr uint8_t kTypes[] = {0, 107, 96, 13};
  zorva::fuzz::Choices in({data, size});
  webrtc::RTPHeader header;
  header.ssrc = 0x0F0F0F0F;
  webrtc::AudioFrame frame;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  for (int round = 0; round < 48 && !in.rest().empty(); ++round) {
    const uint8_t flags = in.byte();
    header.payloadType = kTypes[in.byte() % 4];
    const size_t length = in.byte();
    const std::span<const uint8_t> rest = in.rest();
    const size_t take = length < rest.size() ? length : rest.size();
    std::vector<uint8_t> payload(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    for (size_t i = 0; i < take; ++i) in.byte();
    header.sequenceNumber = seq++;
    header.timestamp = timestamp;
    timestamp += 320;
    webrtc::RtpAudioPacketInfo info;
    info.fec = flags & 1;
    info.transformed = (flags >> 1) & 1;
    r.delivered.clear();
    if (info.fec) {
      // Through the packet entry, where the FEC decoder sits.
      webrtc::RtpPacketToSend p;
      p.SetPayloadType(header.payloadType);
      p.SetSequenceNumber(header.sequenceNumber);
      p.SetTimestamp(header.timestamp);
      p.SetSsrc(header.ssrc);
      if (!payload.empty()) std::copy(payload.begin(), payload.end(), p.AllocatePayload(payload.size()));
      webrtc::RtpPacketReceived packet;
      if (packet.Parse(p.data(), p.size())) {
        packet.audio_info = info;
        r.channel->OnRtpPacket(packet);
      }
    } else {
      const int result = r.channel->ReceivePacketData(payload.data(), payload.size(), header, info);
      zorva::fuzz::check(result == 0 || result == -1, "unpacking answers 0 or -1");
      std::vector<uint8_t> seen = payload;
      bool refused_by_transformer = false;
      if (info.transformed) {
        refused_by_transformer = !seen.empty() && (seen[0] & 1);
        for (uint8_t& b : seen) b ^= 0x5A;
      }
      std::vector<size_t> frames;
      const bool valid = fuzzVoiceFrames(seen, &frames);
      if (refused_by_transformer || !valid) {
        zorva::fuzz::check(result == -1, "a malformed or refused payload is refused");
        zorva::fuzz::check(r.delivered.empty(), "no partial frame of a refused payload");
      } else if (seen.size() == 3) {
        zorva::fuzz::check(r.delivered.size() == 1 && r.delivered[0] == 0, "an empty frame");
      } else {
        zorva::fuzz::check(r.delivered == frames, "every frame whole, in order");
      }
    }
    const int pulled = r.channel->GetAudioFrameWithInfo(kRates[(flags >> 2) & 7], &frame);
    zorva::fuzz::check(pulled >= 0 && pulled <= 2, "a pull answers 0, 1 or 2");
  }
}

}  // namespace

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    xpal_vclock_enable(1000, 1700000000000);
    if (xpal_main_get() <= 0) return false;
    // The queue's thread keeps up to 256 freed task nodes before it hands
    // them back, so until that many had cycled every input ended holding
    // one block more than it freed (its channel's start task), and the
    // fuzzing engine ran each again and scanned the heap for leaks. Nodes
    // cycled once here leave every input even.
    for (int i = 0; i < 512; ++i) {
      zorva::base::runOnQueue(xpal_mpq_main(), 0, "warm-up", [](uint64_t, void*) {});
    }
    xpal_vclock_run_until_idle();
    return true;
  }();
  if (!ready) return 0;
  runVoiceInput(data, size);
  // The channel's start left a task on the main queue that its end turned
  // into a free-only run: run it, so that the input leaves nothing behind.
  xpal_vclock_run_until_idle();
  return 0;
}
