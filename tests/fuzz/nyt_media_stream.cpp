// Media streams fed with packets as a peer or an application may hand them:
// frame infos with any counts and indexes through the tracking hooks (a
// frame never counts more sends than its packets), received packets through
// the incoming stream, and frames in the 23-byte header form through the
// fragmenting send (a refused frame sends nothing; an accepted one sends at
// most one packet per announced packet).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/nyt_stream_owner_stub.h"
#include "fuzz/fuzz_support.h"
#include "nyt/config/options_map.h"
#include "nyt/media/media_stream.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/stream_factory.h"

// A named namespace keeps the using-directive below to this harness when
// fuzz-replay compiles several harnesses in one unit.
namespace harness_nyt_media_stream {

using namespace ::zorva::nyt;  // NOLINT: fuzz-target local

struct FuzzMediaClock : TransportClock {
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1000; }
  int64_t now = 1000000;
};

class FuzzMediaOwner : public ::zorva::nyt::testing::StreamOwnerStub {
 public:
  int SendStreamFrame(const StreamFrame&) override {
    ++sent;
    return 0;
  }
  int SendStreamFrames(std::vector<StreamFrame>& frames) override {
    sent += frames.size();
    return 0;
  }
  const PathStats* GetPathStats() override { return &stats; }
  std::string GetName() override { return "fuzz"; }
  size_t sent = 0;
  PathStats stats;
};

BufferChain fuzzMediaChain(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return BufferChain();
  return BufferChain(
      BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
}

}  // namespace harness_nyt_media_stream

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_nyt_media_stream;  // NOLINT: the harness's own helpers
  if (size > 8192) return 0;
  zorva::fuzz::Choices in({data, size});
  FuzzMediaClock clock;
  FuzzMediaOwner owner;
  const int kind = in.byte() % 6;
  MediaStreamSettings settings;
  settings.retransmit_deadline = in.byte() % 2 == 0 ? 50 : 0;
  LossAdaptiveMediaStream tracker(1, &owner, CreateMediaFrameSerializer(kind, 1, false, 1, 2, 3), 4,
                                  {}, &clock, StreamFactory::kIncoming, settings);
  LossAdaptiveMediaStream receiver(2, &owner, CreateMediaFrameSerializer(kind, 1, false, 1, 2, 3),
                                   4, {}, &clock, StreamFactory::kIncoming, settings);
  receiver.SetFrameCallback([](BufferSlice&) { return true; }, 0);
  uint32_t reference = 0;
  std::vector<uint32_t> frame_ids;
  while (in.rest().size() > 1) {
    const uint8_t op = in.byte();
    // The size byte is taken first: std::min's arguments are evaluated in no set order.
    const size_t wanted = in.size(64);
    const size_t n = std::min(in.rest().size(), wanted);
    const std::span<const uint8_t> bytes = in.rest().subspan(0, n);
    StreamFrame packet;
    packet.payload = fuzzMediaChain(bytes);
    packet.sequence = reference;
    switch (op % 6) {
      case 0: {
        tracker.OnPacketSent(reference++, packet);
        MediaFrameInfo info;
        if (tracker.media_serializer().ReadChainFrameInfo(packet.payload, &info))
          frame_ids.push_back(info.frame_id);
        break;
      }
      case 1:
        (void)tracker.ShouldRetransmit(reference, packet);
        break;
      case 2: {
        std::vector<StreamFrame> acks(1 + op / 6 % 4);
        for (size_t i = 0; i < acks.size(); ++i)
          acks[i].sequence = reference - 1 - static_cast<uint32_t>(i);
        tracker.OnPacketsAcked(acks, clock.now);
        break;
      }
      case 3:
        clock.now += int64_t{op} * 20000;
        tracker.OnTimer(clock.now);
        break;
      case 4:
        receiver.OnFrameReceived(0, packet);
        break;
      default: {
        FuzzMediaOwner sink;
        FragmentingMediaStream fragmenting(3, &sink, CreatePassThroughSerializer(), 6, {}, &clock,
                                           StreamFactory::kOutgoing, MediaStreamSettings{});
        const uint64_t r = fragmenting.SendFrame(fuzzMediaChain(bytes), 0, 0);
        if (WriteResultCode(r) == WriteResult::kInvalidFormat)
          zorva::fuzz::check(sink.sent == 0, "refused frame sent");
        const uint32_t announced = n >= 23 ? static_cast<uint32_t>(bytes[21] | bytes[22] << 8) : 0;
        zorva::fuzz::check(sink.sent <= std::max<uint32_t>(announced, 1),
                           "more packets than announced");
      }
    }
    for (uint32_t id : frame_ids) {
      if (const MediaFrameState* s = tracker.FindFrame(id)) {
        zorva::fuzz::check(s->packets_sent <= s->packet_count,
                           "sends counted past the packet count");
        zorva::fuzz::check(s->source_packets_sent <= s->packets_sent,
                           "source sends past all sends");
      }
    }
    for (size_t i = 0; i < n; ++i) in.byte();
  }
  return 0;
}
