// The classic audio path's hot spots: the RTP record parsed and built with a
// 100-byte payload (0 and 2 CSRCs) beside libre's RTP header decode and
// encode and GStreamer's RTP buffer map and field access (anchors from
// scripts/setup-bench, left out when missing); the uplink packet assembler's
// add-and-assemble (two frames a packet, one carried again); and the
// downlink resend unit's cost per packet at 5 % loss with its share of the
// request collection.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio/nodes/rtp_packet.h"
#include "audio/transport/audio_dlink_rexfer.h"
#include "rtc/call/audio_packet_assembler.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"

#ifdef ZP_HAVE_LIBRE
#include <re.h>
#endif
#ifdef ZP_HAVE_GST_RTP
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#endif

namespace {

using zorva::audio::AudioDLinkRexfer;
using zorva::audio::classic::RtpPacket;

// Runs synthetic packets and frames through the parse, build, assemble and resend steps, timing
// each on its own. One generator supplies the bytes for all parse rows and the payload for all
// build rows, so the anchors handle the same data as the project's own code. Rows over the
// project's classes take the allocation count just before the timed loop and hand it to a shared
// helper afterwards. The parse, build and assembler rows first run their operation untimed to let
// storage grow; the resend row starts cold.
constexpr size_t kAcPayloadBytes = 100;

// Lays out a version 2 header with marker clear, payload type 111, sequence 0x1234, timestamp
// 0x00017700 and SSRC 0xCAFE0001, then the CSRCs and the payload. The count shares byte 0 with
// other fields and has four bits, so it must stay within 0 to 15. Two CSRCs give a first byte of
// 0x82 and 12 + 8 + 100 = 120 bytes.
std::vector<uint8_t> acPacketBytes(int csrcs) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(0x80 | csrcs), 111, 0x12, 0x34, 0, 1, 0x77, 0,
                            0xCA, 0xFE, 0, 1};
  for (int i = 0; i < csrcs; ++i) v.insert(v.end(), {0, 0, 0, static_cast<uint8_t>(i + 1)});
  for (size_t i = 0; i < kAcPayloadBytes; ++i) v.push_back(static_cast<uint8_t>(i * 13 + 1));
  return v;
}

// Must be called after the timed loop, since it takes the difference from the current count;
// kAvgIterations then divides it by the iterations.
void acCountAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_RtpPacketParse(benchmark::State& state) {
  const std::vector<uint8_t> bytes = acPacketBytes(static_cast<int>(state.range(0)));
  RtpPacket p;
  p.parse(bytes.data(), bytes.size());  // storage exists from here
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    p.parse(bytes.data(), bytes.size());
    // Summing the fields into one used value keeps the compiler from dropping any of the reads.
    benchmark::DoNotOptimize(p.sequenceNumber + p.timestamp + p.ssrc + p.marker + p.payloadType);
    benchmark::DoNotOptimize(p.payload());
  }
  acCountAllocations(state, before);
}
BENCHMARK(BM_RtpPacketParse)->Arg(0)->Arg(2);

void BM_RtpPacketBuild(benchmark::State& state) {
  const std::vector<uint8_t> bytes = acPacketBytes(static_cast<int>(state.range(0)));
  RtpPacket header;
  header.parse(bytes.data(), bytes.size());
  // The payload is cut from the end, so the CSRC count does not matter: with two CSRCs it starts
  // at byte 20.
  const std::vector<uint8_t> payload(bytes.end() - kAcPayloadBytes, bytes.end());
  RtpPacket out;
  // This untimed build lets the output's storage grow before the count is taken.
  out.build(header, payload.data(), payload.size());
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    // A new sequence number makes each header differ from the last; it wraps after 65535.
    ++header.sequenceNumber;
    out.build(header, payload.data(), payload.size());
    benchmark::DoNotOptimize(out.buffer().data());
  }
  acCountAllocations(state, before);
}
BENCHMARK(BM_RtpPacketBuild)->Arg(0)->Arg(2);

#ifdef ZP_HAVE_LIBRE
void BM_ReRtpHdrDecode(benchmark::State& state) {
  const std::vector<uint8_t> bytes = acPacketBytes(static_cast<int>(state.range(0)));
  struct mbuf* mb = mbuf_alloc(bytes.size());
  mbuf_write_mem(mb, bytes.data(), bytes.size());
  struct rtp_header hdr = {};
  for (auto _ : state) {
    // Writing left the position at the end and decoding moves it past the header, so each pass has
    // to go back to the start.
    mb->pos = 0;
    if (rtp_hdr_decode(&hdr, mb) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(hdr.seq + hdr.ts + hdr.ssrc + hdr.m + hdr.pt);
    benchmark::DoNotOptimize(mbuf_buf(mb));
  }
  mem_deref(mb);
}
BENCHMARK(BM_ReRtpHdrDecode)->Arg(0)->Arg(2);

void BM_ReRtpHdrEncode(benchmark::State& state) {
  const int csrcs = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = acPacketBytes(csrcs);
  // The largest packet here is 120 bytes, so 256 leaves room and the buffer need not grow while
  // timed.
  struct mbuf* mb = mbuf_alloc(256);
  struct rtp_header hdr = {};
  hdr.ver = RTP_VERSION;
  hdr.pt = 111;
  hdr.ssrc = 0xCAFE0001;
  hdr.ts = 0x10077;
  hdr.cc = static_cast<uint8_t>(csrcs);
  for (int i = 0; i < csrcs; ++i) hdr.csrc[i] = static_cast<uint32_t>(i + 1);
  for (auto _ : state) {
    ++hdr.seq;
    // Rewinding clears both position and end, so each packet overwrites the last one instead of
    // being appended to it.
    mbuf_rewind(mb);
    if (rtp_hdr_encode(mb, &hdr) != 0 ||
        mbuf_write_mem(mb, bytes.data() + bytes.size() - kAcPayloadBytes, kAcPayloadBytes) != 0) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(mbuf_buf(mb));
  }
  mem_deref(mb);
}
BENCHMARK(BM_ReRtpHdrEncode)->Arg(0)->Arg(2);
#endif

#ifdef ZP_HAVE_GST_RTP
void BM_GstRtpBufferParse(benchmark::State& state) {
  // The function is entered again for each argument and trial run; repeated gst_init calls have no
  // further effect.
  gst_init(nullptr, nullptr);
  std::vector<uint8_t> bytes = acPacketBytes(static_cast<int>(state.range(0)));
  // The buffer borrows the vector's memory and has no release callback, so the vector must outlive
  // it. The unref after the loop comes before the vector is destroyed.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes.data(),
                                                  bytes.size(), 0, bytes.size(), nullptr, nullptr);
  for (auto _ : state) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      state.SkipWithError("gst_rtp_buffer_map");
      break;
    }
    benchmark::DoNotOptimize(gst_rtp_buffer_get_seq(&rtp) + gst_rtp_buffer_get_timestamp(&rtp) +
                             gst_rtp_buffer_get_ssrc(&rtp) + gst_rtp_buffer_get_marker(&rtp) +
                             gst_rtp_buffer_get_payload_type(&rtp));
    benchmark::DoNotOptimize(gst_rtp_buffer_get_payload(&rtp));
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_GstRtpBufferParse)->Arg(0)->Arg(2);

void BM_GstRtpBufferBuild(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const int csrcs = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = acPacketBytes(csrcs);
  uint16_t seq = 0;
  for (auto _ : state) {
    // Each iteration allocates and releases a buffer, so that cost is part of this row. The CSRC
    // count is fixed here because it decides where the payload begins.
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(kAcPayloadBytes, 0, static_cast<guint8>(csrcs));
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 111);
    gst_rtp_buffer_set_seq(&rtp, seq++);
    gst_rtp_buffer_set_timestamp(&rtp, 0x10077);
    gst_rtp_buffer_set_ssrc(&rtp, 0xCAFE0001);
    for (int i = 0; i < csrcs; ++i) gst_rtp_buffer_set_csrc(&rtp, static_cast<guint8>(i), static_cast<guint32>(i + 1));
    std::memcpy(gst_rtp_buffer_get_payload(&rtp), bytes.data() + bytes.size() - kAcPayloadBytes,
                kAcPayloadBytes);
    gst_rtp_buffer_unmap(&rtp);
    benchmark::DoNotOptimize(buffer);
    gst_buffer_unref(buffer);
  }
}
BENCHMARK(BM_GstRtpBufferBuild)->Arg(0)->Arg(2);
#endif

// One frame added and one packet assembled (N = 2, R = 1), 60-byte
// payloads, the cache at its resend capacity of 300.
void BM_AssemblerSendPath(benchmark::State& state) {
  zorva::rtc::AudioPacketAssembler assembler(300);
  assembler.setFrameParams(2, 1);
  // 512 frames outnumber the cache's 300, so a frame is 512 steps old, well beyond the newest 300,
  // when it is reused with a new sequence number.
  std::vector<zorva::rtc::SharedSAudioFrame> frames(512);
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i] = zorva::rtc::makeSharedSAudioFrame();
    frames[i]->codec = 74;
    frames[i]->payload.assign(60, static_cast<char>(i));
  }
  zorva::rtc::SAudioPacket packet;
  // Reserving here keeps growth of the packet's frame list out of the measurement.
  packet.frames.reserve(16);
  uint16_t seq = 0;
  auto step = [&] {
    // 65536 is a multiple of 512, so the ring order continues unbroken when the sequence number
    // wraps. The frame is picked before the increment on the next line.
    zorva::rtc::SharedSAudioFrame& f = frames[seq % frames.size()];
    f->sequence = seq++;
    f->sendTick = 0;
    assembler.addFrame(f);
    benchmark::DoNotOptimize(assembler.assemble(packet, false));
  };
  for (int i = 0; i < 1000; ++i) step();  // warm: the cache is full
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  acCountAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssemblerSendPath);

// Stands in for the resend unit's surroundings: integer parameters read as 0, boolean ones as
// true, and a request only adds its count to a total.
class AcContext : public zorva::audio::AudioRexferContext {
 public:
  int readParamInt(const char*) override { return 0; }
  bool readParamBool(const char*) override { return true; }
  void sendAudioRexferReq(uint32_t, uint32_t, uint32_t count, const uint16_t*) override {
    requested += count;
  }
  uint64_t requested = 0;
};

// One packet through the unit at 5 % seeded loss, and every second packet
// (one 10 ms tick at 20 ms frames) the request collection.
void BM_RexferPacket(benchmark::State& state) {
  AcContext context;
  AudioDLinkRexfer unit(context, 1);
  std::mt19937 rng(5);
  // One flag exists for each 16-bit sequence number, so the lookup cannot run out of range and the
  // loss pattern repeats after 65536 packets. Drawing it beforehand keeps the random generator out
  // of the timed loop.
  std::vector<bool> lost(1 << 16);
  for (size_t i = 0; i < lost.size(); ++i) lost[i] = rng() % 100 < 5;
  zorva::rtc::audio_packet_t packet;
  uint16_t seq = 0;
  int64_t now = 1000;
  uint16_t nacks[AudioDLinkRexfer::kMaxNacksPerRequest];
  // Nothing has passed through the unit yet, so its early allocations are averaged into the
  // result.
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    ++seq;
    now += 20;
    // A lost packet is simply not delivered, but sequence and time still advance, so the unit
    // meets a gap at the next arrival.
    if (!lost[seq]) {
      packet.seq = seq;
      packet.receiveTs = static_cast<uint64_t>(now);
      benchmark::DoNotOptimize(unit.onAudioPacket(packet));
    }
    if ((seq & 1) == 0) {
      // One call returns at most kMaxNacksPerRequest numbers, so it is repeated at the same time
      // value until nothing is left to request.
      while (unit.collectNacks(now, nacks, AudioDLinkRexfer::kMaxNacksPerRequest) > 0) {
      }
    }
  }
  acCountAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RexferPacket);

}  // namespace

BENCHMARK_MAIN();
