// The audio network nodes' per-packet work: one received 100-byte audio
// packet into RTP and the call's packet receiver, and one voice-engine
// packet into the connection's frame (the main-queue body). Beside them,
// GStreamer's GstRTPBuffer building and parsing the same packet (from
// scripts/setup-bench; left out when missing). The allocs counter is per
// packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio/audio_network_source.h"
#include "audio/nodes/audio_network_sink.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "fakes/null_call.h"
#include "webrtc/call/call.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_GST_RTP
#include "gst_rtp_anchor.h"
#endif

namespace {

constexpr size_t kPayloadBytes = 100;

void countAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
}

// A call whose receiver takes every packet.
class AcceptingCall final : public zorva::testing::NullCall, public webrtc::PacketReceiver {
 public:
  webrtc::PacketReceiver* Receiver() override { return this; }
  int DeliverPacket(webrtc::MediaType, ::rtc::CopyOnWriteBuffer packet, int64_t,
                    const webrtc::PacketSpecificInfo& info) override {
    benchmark::DoNotOptimize(packet.data());
    benchmark::DoNotOptimize(info.sync_group.data());
    return 0;
  }
};

// A connected connection that takes each frame and drops it.
class DroppingConnection final : public zorva::audio::IAudioNetworkConnection {
 public:
  bool isConnected() override { return true; }
  int sendAudioFrame(const zorva::rtc::SAudioFrame& frame, int) override {
    benchmark::DoNotOptimize(frame.payload.data());
    return 0;
  }
  int sendControlBroadcastPacket(std::string&&) override { return 0; }
  int getCcType() override { return 0; }
};

void BM_NetworkSourceDeliver(benchmark::State& state) {
  auto call = std::make_shared<AcceptingCall>();
  zorva::audio::AudioNetworkSource source(call);
  zorva::rtc::audio_packet_t packet;
  packet.uid = 4242;
  packet.type = 0;
  packet.ts = 160;
  packet.payload.assign(kPayloadBytes, '\x55');
  packet.payload[0] = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    ++packet.seq;
    benchmark::DoNotOptimize(source.deliverPacket(packet, 0x1234));
  }
  countAllocations(state, before);
}
BENCHMARK(BM_NetworkSourceDeliver);

void BM_NetworkSinkSendRtp(benchmark::State& state) {
  xpal_main_get();
  {
    DroppingConnection connection;
    zorva::audio::AudioNetworkSink sink(&connection);
    webrtc::RtpPacketToSend packet;
    packet.SetPayloadType(0);
    packet.SetTimestamp(160);
    packet.SetSsrc(0x1234);
    std::memset(packet.AllocatePayload(kPayloadBytes), 0x55, kPayloadBytes);
    sink.sendRtpPacketNow(packet);  // the parse target's storage exists from here
    const uint64_t before = benchAllocations();
    for (auto _ : state) {
      packet.SetSequenceNumber(static_cast<uint16_t>(packet.SequenceNumber() + 1));
      sink.sendRtpPacketNow(packet);
    }
    countAllocations(state, before);
  }
  xpal_main_put();
}
BENCHMARK(BM_NetworkSinkSendRtp);

#ifdef ZP_HAVE_GST_RTP
// Builds the same packet into a GstRTPBuffer, then maps it again and reads
// its header and payload, as the two nodes together do.
void BM_GstRtpBufferRoundTrip(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  std::vector<uint8_t> payload(kPayloadBytes, 0x55);
  uint16_t seq = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    GstBuffer* buffer = bench_gst_rtp::newRtpBuffer(payload.data(), kPayloadBytes, 0, seq++, 160, 0x1234);
    GstRTPBuffer read = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &read)) {
      state.SkipWithError("gst_rtp_buffer_map");
      gst_buffer_unref(buffer);
      break;
    }
    benchmark::DoNotOptimize(gst_rtp_buffer_get_seq(&read) + gst_rtp_buffer_get_timestamp(&read) +
                             gst_rtp_buffer_get_ssrc(&read) + gst_rtp_buffer_get_payload_type(&read));
    benchmark::DoNotOptimize(gst_rtp_buffer_get_payload(&read));
    gst_rtp_buffer_unmap(&read);
    gst_buffer_unref(buffer);
  }
  countAllocations(state, before);
}
BENCHMARK(BM_GstRtpBufferRoundTrip);
#endif

}  // namespace

BENCHMARK_MAIN();
