// The audio forms of the multipath edge client's media transport: one
// 60-byte frame written and parsed as an endpoint packet (two header
// options), and one frame packed and unpacked as an audio3 packet, beside
// libre's RTP header encode and decode with the same payload in an mbuf
// (scripts/setup-bench). The goal benchmarks run record to bytes to record,
// as the anchor does; the "SendReceive" ones add the step from and to the
// call manager's `SAudioPacket`. The resend pacer reports ns per released
// item with 1000 items queued.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/packer.h"
#include "rtc/media_transport/audio_stream_endpoint.h"
#include "rtc/media_transport/vos_audio_transport.h"
#include "rtc/signaling/harq_uplink.h"
#include "rtc/signaling/vos_media_messages.h"
#include "xpal/xpal_clock.h"

#ifdef ZP_HAVE_LIBRE
#include <re.h>
#endif

namespace {

using namespace zorva::rtc;
namespace nyt = zorva::nyt;
namespace protocol = zorva::rtc::protocol;

constexpr size_t kPayloadBytes = 60;

std::string batPayload() {
  std::string p(kPayloadBytes, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 13 + 1);
  return p;
}

void batCountAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
}

SAudioPacket batFramePacket() {
  SAudioPacket p;
  p.codec = 9;
  p.kindByte = 2;
  SharedSAudioFrame f = makeSharedSAudioFrame();
  f->sequence = 100;
  f->codec = 9;
  f->timestamp = 96000;
  f->kind = 1;
  f->extra = 0xABCD;
  f->hasData = true;
  f->payload = batPayload();
  f->extraValue = 0x0102030405060708ull;
  f->senderAccount = "user-7";
  p.frames.push_back(f);
  return p;
}

// Write and parse of the endpoint packet record: the header with its two
// options, the fixed fields and the 60-byte body, and back.
void BM_AudioEndpointWriteParse(benchmark::State& state) {
  AudioStreamEndpoint endpoint(false);
  endpoint.setSender([] { return nyt::MediaStreamMeta::V1(7, "user-7"); },
                     [](const std::vector<uint8_t>&) {},
                     [](std::vector<uint8_t>&, uint8_t) { return 0; });
  SAudioPacket first = batFramePacket();
  endpoint.composeMeta(first);
  StreamPacketInfo info;
  info.setKind(1);

  AudioStreamPacket out;
  out.header.sequence = 100;
  out.header.timestamp = 96000 & 0xFFFF;
  out.header.properties.set(kAudioOptionExtraValue, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  out.header.properties.set(kAudioOptionAccount, "user-7");
  out.flags = kAudioStreamF0;
  out.value32 = 0xABCD;
  out.hasPayload = 1;
  out.payload = batPayload();
  out.header.length = static_cast<uint16_t>(info.packetHeaderSize(out.header) + out.payload.size() + 6);
  std::vector<uint8_t> bytes;
  AudioStreamPacket in;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    out.header.sequence++;
    if (!endpoint.writePacket(out, bytes)) state.SkipWithError("write failed");
    DataReader reader(bytes);
    const bool ok = info.parse(reader, in.header) > 0 && reader.ReadUInt8(in.flags) &&
                    endpoint.parsePacket(reader, reader.position(), in) && reader.remaining() == 0;
    if (!ok) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(in.payload.data());
  }
  batCountAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AudioEndpointWriteParse);

// The same frame from a sender endpoint's `SAudioPacket` to the packet the
// receiver hands the call manager.
void BM_AudioEndpointSendReceive(benchmark::State& state) {
  std::vector<uint8_t> wire;
  std::vector<uint8_t> meta;
  AudioStreamEndpoint sender(false);
  sender.setSender([] { return nyt::MediaStreamMeta::V1(7, "user-7"); },
                   [&meta](const std::vector<uint8_t>& m) { meta = m; },
                   [&wire](std::vector<uint8_t>& b, uint8_t) {
                     wire.swap(b);
                     return 0;
                   });
  SAudioPacket packet = batFramePacket();
  packet.frames[0]->flags = kAudioStreamF0;
  sender.sendAudioPacket(packet);
  nyt::MediaStreamMeta description;
  description.Parse(meta);
  AudioStreamEndpoint receiver(false);
  uint64_t delivered = 0;
  receiver.setReceiver(
      description, [&delivered](SAudioPacket& p, uint16_t) { delivered += p.frames[0]->payload.size(); },
      [](uint16_t) {});
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    packet.frames[0]->sequence++;
    if (sender.sendAudioPacket(packet) != 0) state.SkipWithError("send failed");
    receiver.onStreamData(wire, 3);
  }
  batCountAllocations(state, before);
  if (delivered != state.iterations() * kPayloadBytes) state.SkipWithError("frames lost");
}
BENCHMARK(BM_AudioEndpointSendReceive);

// Pack and unpack of a one-frame audio3 message.
void BM_Audio3PackUnpack(benchmark::State& state) {
  protocol::VosAudio3Packet out;
  out.cid = 77;
  out.uid = 7;
  out.codec = 9;
  out.sendTick = 1234;
  out.frames.resize(1);
  out.frames[0].seq = 100;
  out.frames[0].ts = 96000 & 0xFFFF;
  out.frames[0].size = kPayloadBytes + 7;
  out.frames[0].kind = 1;
  out.frames[0].extra = 0xABCD;
  out.frames[0].payload = batPayload();
  protocol::VosAudio3Packet in;
  ::commons::packer pk;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    out.frames[0].seq++;
    pk.reset();
    out.pack(pk);
    ::commons::unpacker up(pk.message(), pk.length());
    up.rewind();
    in.unmarshall(up);
    if (!up.ok()) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(in.frames.data());
  }
  batCountAllocations(state, before);
}
BENCHMARK(BM_Audio3PackUnpack);

// The transport's two steps around it: from the call manager's packet to
// bytes (with the packer the sender keeps), and from bytes to the packet
// handed to the call manager.
void BM_Audio3SendReceive(benchmark::State& state) {
  SAudioPacket packet = batFramePacket();
  Audio3Packer packer;
  SAudioPacket received;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    packet.frames[0]->sequence++;
    const std::span<const uint8_t> wire = packer.pack(packet, 77, 7, 1234);
    if (wire.empty()) state.SkipWithError("pack failed");
    if (!unpackAudio3Packet(wire, 5, received)) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(received.frames.data());
  }
  batCountAllocations(state, before);
}
BENCHMARK(BM_Audio3SendReceive);

#ifdef ZP_HAVE_LIBRE
// The anchor: an RTP header and a 60-byte payload written to an mbuf, then
// the header decoded and the payload found behind it.
void BM_ReRtpHdrEncodeDecode(benchmark::State& state) {
  struct mbuf* mb = mbuf_alloc(256);
  const std::string payload = batPayload();
  struct rtp_header hdr = {};
  hdr.ver = RTP_VERSION;
  hdr.pt = 111;
  hdr.ssrc = 7;
  hdr.ts = 96000;
  struct rtp_header got = {};
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    ++hdr.seq;
    mbuf_rewind(mb);
    if (rtp_hdr_encode(mb, &hdr) != 0 ||
        mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) != 0) {
      state.SkipWithError("encode failed");
    }
    mb->pos = 0;
    if (rtp_hdr_decode(&got, mb) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(mbuf_buf(mb));
    benchmark::DoNotOptimize(got.seq);
  }
  batCountAllocations(state, before);
  mem_deref(mb);
}
BENCHMARK(BM_ReRtpHdrEncodeDecode);
#endif

class BatPacerSink : public RexferPacerSink {
 public:
  bool onPacerSend(uint32_t key, uint64_t, bool) override {
    sum += key;
    return true;
  }
  uint64_t sum = 0;
};

// 1000 items queued, then released in one pass with credit for all of
// them; the time is per released item.
void BM_RexferPacerProcess(benchmark::State& state) {
  constexpr uint32_t kItems = 1000;
  constexpr uint32_t kItemBytes = 113;
  xpal_vclock_enable(1000, 1700000000000);
  BatPacerSink sink;
  RexferPacer pacer(sink, 45);
  // One ms of credit covers every item.
  pacer.setRate(static_cast<int32_t>(kItems * kItemBytes * 8));
  uint64_t released = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < kItems; ++i) pacer.enqueue(2, i << 8 | 1, -1, kItemBytes, 0);
    xpal_vclock_jump_wall(1);
    state.ResumeTiming();
    const int32_t bytes = pacer.process();
    released += static_cast<uint64_t>(bytes) / kItemBytes;
  }
  if (released != static_cast<uint64_t>(state.iterations()) * kItems) state.SkipWithError("items left queued");
  state.SetItemsProcessed(static_cast<int64_t>(released));
  state.counters["ns_per_item"] = benchmark::Counter(
      static_cast<double>(released), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(sink.sum);
  xpal_vclock_disable();
}
BENCHMARK(BM_RexferPacerProcess);

}  // namespace

BENCHMARK_MAIN();
