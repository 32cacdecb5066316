// RTP packets: parsing into a reused packet with lookups of each extension
// id, and building a packet with three extensions and a 160-byte payload,
// beside GStreamer's RTP buffer library doing the same on the same bytes;
// and routing parsed packets by SSRC through the demuxer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/call/rtp_demuxer.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"

#ifdef ZP_HAVE_GST_RTP
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#endif

namespace {

// Entry i pairs with entry i of kBenchTypes, so id 5 stands for the transport sequence number.
// BM_GstRtpBuild writes ids 2, 3 and 5 as literals, which have to follow any change here.
constexpr int kBenchIds[] = {1, 2, 3, 5};
// The order matches the setters in BenchPacketBytes: a packet built with n extensions carries the
// first n types, which are the ones the parse loops look up.
constexpr webrtc::HeaderExtensionType kBenchTypes[] = {
    webrtc::kRtpExtensionTransmissionTimeOffset, webrtc::kRtpExtensionAudioLevel,
    webrtc::kRtpExtensionAbsoluteSendTime, webrtc::kRtpExtensionTransportSequenceNumber};
uint8_t g_bench_payload[160];

// Packets are constructed with the map's address, so each caller keeps the result in a local
// declared before its packets.
webrtc::RtpHeaderExtensionMap BenchMap() {
  webrtc::RtpHeaderExtensionMap map;
  // The bound is the length of both arrays and has to grow with them.
  for (int i = 0; i < 4; ++i) map.RegisterType(kBenchIds[i], kBenchTypes[i]);
  return map;
}

// An audio packet with `extensions` one-byte elements and a 160-byte payload.
std::vector<uint8_t> BenchPacketBytes(const webrtc::RtpHeaderExtensionMap& map, int extensions) {
  webrtc::RtpPacketToSend p(&map);
  p.SetPayloadType(111);
  p.SetSequenceNumber(4711);
  p.SetTimestamp(123456);
  p.SetSsrc(0xCAFE0001);
  // The thresholds are cumulative: 2 gives the time offset and the audio level, 4 gives all four
  // elements.
  if (extensions > 0) p.SetTransmissionTimeOffset(90);
  if (extensions > 1) p.SetAudioLevel(true, 30);
  if (extensions > 2) p.SetAbsoluteSendTime(0x123456);
  if (extensions > 3) p.SetTransportSequenceNumber(99);
  // The payload comes last because it lies behind the header extension in an RTP packet.
  std::memcpy(p.AllocatePayload(sizeof(g_bench_payload)), g_bench_payload, sizeof(g_bench_payload));
  // Copies the bytes out, since the packet's own storage ends with this function.
  return {p.data(), p.data() + p.size()};
}

void BM_RtpParse(benchmark::State& state) {
  const auto map = BenchMap();
  const int extensions = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = BenchPacketBytes(map, extensions);
  webrtc::RtpPacketReceived packet(&map);
  packet.Parse(bytes.data(), bytes.size());  // the reused buffer exists from here
  // Read after the first Parse, so that what that call allocates is not spread over the timed
  // iterations.
  const uint64_t allocations_before = benchAllocations();
  for (auto _ : state) {
    packet.Parse(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(packet.SequenceNumber() + packet.Timestamp() + packet.Ssrc() +
                             packet.Marker() + packet.PayloadType());
    for (int i = 0; i < extensions; ++i) benchmark::DoNotOptimize(packet.FindExtension(kBenchTypes[i]).data());
  }
  state.counters["allocs_per_parse"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - allocations_before), benchmark::Counter::kAvgIterations);
}
// No argument may exceed 4, or the lookup loop would read past kBenchTypes.
BENCHMARK(BM_RtpParse)->Arg(0)->Arg(2)->Arg(4);

// The packet is constructed and destroyed inside the loop, so both count towards the time and the
// allocations.
void BM_RtpBuild(benchmark::State& state) {
  const auto map = BenchMap();
  uint16_t seq = 0;
  const uint64_t allocations_before = benchAllocations();
  for (auto _ : state) {
    webrtc::RtpPacketToSend p(&map, 1500);
    p.SetPayloadType(111);
    p.SetSequenceNumber(seq++);
    // seq has already advanced here: the first packet has sequence number 0, timestamp 160 and
    // transport sequence number 1. When seq wraps from 65535 to 0, the timestamp falls back to 0
    // too.
    p.SetTimestamp(160u * seq);
    p.SetSsrc(0xCAFE0001);
    p.SetAudioLevel(true, 30);
    p.SetAbsoluteSendTime(0x123456);
    p.SetTransportSequenceNumber(seq);
    std::memcpy(p.AllocatePayload(sizeof(g_bench_payload)), g_bench_payload, sizeof(g_bench_payload));
    benchmark::DoNotOptimize(p.data());
  }
  state.counters["allocs_per_build"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - allocations_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RtpBuild);

class BenchNullSink : public webrtc::RtpPacketSinkInterface {
 public:
  void OnRtpPacket(const webrtc::RtpPacketReceived& packet) override { benchmark::DoNotOptimize(&packet); }
};

// Packets are parsed before the loop, so only the routing is timed.
void BM_DemuxBySsrc(benchmark::State& state) {
  const auto map = BenchMap();
  constexpr int kStreams = 16;
  webrtc::RtpDemuxer demuxer;
  BenchNullSink sinks[kStreams];
  std::vector<webrtc::RtpPacketReceived> packets;
  for (int i = 0; i < kStreams; ++i) {
    demuxer.AddSink(0x1000u + static_cast<uint32_t>(i), &sinks[i]);
    std::vector<uint8_t> bytes = BenchPacketBytes(map, 2);
    // Bytes 8 to 11 hold the SSRC in network order. For i = 5 they become 00 00 10 05, which is
    // 0x1005, the value given to AddSink. This has to precede Parse; otherwise every packet would
    // carry 0xCAFE0001, which has no sink.
    bytes[11] = static_cast<uint8_t>(i);
    bytes[10] = 0x10;
    bytes[9] = 0;
    bytes[8] = 0;
    packets.emplace_back(&map);
    packets.back().Parse(bytes.data(), bytes.size());
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(demuxer.OnRtpPacket(packets[next]));
    // Going round the streams gives each packet a different SSRC from the one before.
    next = (next + 1) % kStreams;
  }
}
BENCHMARK(BM_DemuxBySsrc);

#ifdef ZP_HAVE_GST_RTP
void BM_GstRtpParse(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const auto map = BenchMap();
  const int extensions = static_cast<int>(state.range(0));
  std::vector<uint8_t> bytes = BenchPacketBytes(map, extensions);
  // The buffer wraps the vector's memory without copying, and with no destroy callback the vector
  // stays the owner. It has to outlive the buffer, which is released at the end of the function.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes.data(), bytes.size(), 0,
                                                  bytes.size(), nullptr, nullptr);
  for (auto _ : state) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      // Leaving by break rather than return still reaches the unref below.
      state.SkipWithError("gst_rtp_buffer_map");
      break;
    }
    benchmark::DoNotOptimize(gst_rtp_buffer_get_seq(&rtp) + gst_rtp_buffer_get_timestamp(&rtp) +
                             gst_rtp_buffer_get_ssrc(&rtp) + gst_rtp_buffer_get_marker(&rtp) +
                             gst_rtp_buffer_get_payload_type(&rtp));
    for (int i = 0; i < extensions; ++i) {
      gpointer data = nullptr;
      guint size = 0;
      // Looks up by id, taking the first occurrence (index 0). The returned pointer refers to the
      // mapped packet, so it is used before the unmap.
      benchmark::DoNotOptimize(
          gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(kBenchIds[i]), 0, &data, &size));
      benchmark::DoNotOptimize(data);
    }
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_GstRtpParse)->Arg(0)->Arg(2)->Arg(4);

void BM_GstRtpBuild(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  uint16_t seq = 0;
  // The top bit is the voice flag and the low seven bits the level, giving 0x9E, the same value as
  // SetAudioLevel(true, 30).
  const uint8_t level = 0x80 | 30;
  const uint8_t abs_send_time[3] = {0x12, 0x34, 0x56};
  for (auto _ : state) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(sizeof(g_bench_payload), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 111);
    gst_rtp_buffer_set_seq(&rtp, seq++);
    gst_rtp_buffer_set_timestamp(&rtp, 160u * seq);
    gst_rtp_buffer_set_ssrc(&rtp, 0xCAFE0001);
    // Big-endian, from the already advanced seq: 258 becomes {1, 2}.
    const uint8_t transport_seq[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, 2, &level, 1);
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, 3, abs_send_time, 3);
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, 5, transport_seq, 2);
    // The payload pointer is fetched only after the extensions have been added.
    std::memcpy(gst_rtp_buffer_get_payload(&rtp), g_bench_payload, sizeof(g_bench_payload));
    // Each map is paired with an unmap before the buffer's last reference is dropped.
    gst_rtp_buffer_unmap(&rtp);
    benchmark::DoNotOptimize(buffer);
    gst_buffer_unref(buffer);
  }
}
BENCHMARK(BM_GstRtpBuild);
#endif

}  // namespace

BENCHMARK_MAIN();
