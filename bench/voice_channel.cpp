// The voice channel's two hot paths: a captured 10 ms frame from
// ProcessAndEncodeAudio to bytes at the transport (PCMU in 20 ms packets,
// through the encoder task and the main queue, on the real main loop), and
// one received packet from OnRtpPacket into the jitter buffer plus one
// GetAudioFrameWithInfo. An iteration of the send row is two frames, one
// 20 ms packet: "ns_per_frame" is the figure per captured frame, beside the
// anchor's one 10 ms buffer per iteration. Beside them GStreamer doing the same work:
// appsrc ! mulawenc ! rtppcmupay ! appsink and appsrc ! rtpjitterbuffer !
// rtppcmudepay ! mulawdec ! appsink, one 10 ms buffer each. The anchor rows
// are left out when GStreamer is missing (scripts/setup-bench installs it).
#include "webrtc/audio/channel.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_GST_APP
#include "gst_app_pipeline.h"
#endif

namespace {

class VoiceBenchTransport final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t size, const webrtc::PacketOptions&) override {
    return Count(data, size);
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions&) override {
    return Count(packet.data(), packet.size());
  }
  std::atomic<uint64_t> packets{0};

 private:
  bool Count(const uint8_t* data, size_t size) {
    benchmark::DoNotOptimize(data[size - 1]);
    packets.fetch_add(1, std::memory_order_release);
    packets.notify_all();
    return true;
  }
};

class VoiceBenchDecoders final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override {
    return format.name == "PCMU";
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat& format, std::optional<webrtc::AudioCodecPairId>) override {
    return std::make_unique<webrtc::AudioDecoderPcmU>(format.num_channels);
  }
};

std::vector<int16_t> VoiceBenchSamples(size_t count) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>((i * 977) % 20000 - 10000);
  return s;
}

// Two 10 ms frames per iteration (one 20 ms PCMU packet); the caller waits
// for the packet before the next pair. Reported per frame.
void BM_ChannelSendFrame(benchmark::State& state) {
  xpal_main_get();
  {
    VoiceBenchTransport transport;
    webrtc::voe::ChannelConfig config;
    webrtc::voe::Channel channel(config);
    channel.SetTransport(&transport);
    webrtc::AudioEncoderPcm::Config pcmu;
    channel.SetEncoder(0, std::make_unique<webrtc::AudioEncoderPcmU>(pcmu));
    channel.StartSend();
    const std::vector<int16_t> samples = VoiceBenchSamples(80);
    uint64_t sent = transport.packets.load();
    const uint64_t allocs_before = benchAllocations();
    for (auto _ : state) {
      for (int f = 0; f < 2; ++f) {
        auto frame = std::make_unique<webrtc::AudioFrame>();
        frame->UpdateFrame(0, samples.data(), samples.size(), 8000,
                           webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1,
                           nullptr, 0, nullptr, 0);
        channel.ProcessAndEncodeAudio(std::move(frame));
      }
      ++sent;
      // The caller sleeps until the packet is out, as the anchor's caller
      // does in its pull: a spin here would take a core from the queues
      // when both share one, and spare the row its wake-up when they do not.
      for (uint64_t seen = transport.packets.load(std::memory_order_acquire); seen < sent;
           seen = transport.packets.load(std::memory_order_acquire)) {
        transport.packets.wait(seen, std::memory_order_acquire);
      }
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(2 * state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] =
        static_cast<double>(benchAllocations() - allocs_before) /
        static_cast<double>(2 * state.iterations());
    channel.StopSend();
  }
  xpal_main_put();
}
BENCHMARK(BM_ChannelSendFrame)->UseRealTime();

// One 10 ms PCMU packet through OnRtpPacket into the jitter buffer and one
// 10 ms frame out of GetAudioFrameWithInfo.
void BM_ChannelReceive(benchmark::State& state) {
  xpal_main_get();
  {
    webrtc::voe::ChannelConfig config;
    config.remote_ssrc = 0x5EED;
    config.acm.decoder_factory = std::make_shared<VoiceBenchDecoders>();
    webrtc::voe::Channel channel(config);
    channel.InstallReceiveCodecs({{0, webrtc::SdpAudioFormat("PCMU", 8000, 1)}});
    channel.StartPlayout();
    webrtc::RtpPacketToSend packet;
    packet.SetPayloadType(0);
    packet.SetSsrc(0x5EED);
    uint8_t* payload = packet.AllocatePayload(3 + 80);
    payload[0] = 0;
    payload[1] = 0x27;
    payload[2] = 0x10;
    std::memset(payload + 3, 0x55, 80);
    webrtc::RtpPacketReceived received;
    webrtc::AudioFrame frame;
    uint16_t seq = 0;
    uint32_t ts = 0;
    for (auto _ : state) {
      packet.SetSequenceNumber(seq++);
      packet.SetTimestamp(ts);
      ts += 80;
      received.Parse(packet.data(), packet.size());
      channel.OnRtpPacket(received);
      benchmark::DoNotOptimize(channel.GetAudioFrameWithInfo(8000, &frame));
    }
  }
  xpal_main_put();
}
BENCHMARK(BM_ChannelReceive);

#ifdef ZP_HAVE_GST_APP
void BM_GstPcmuSend(benchmark::State& state) {
  GstElement* pipeline = bench_gst_app::launch(
      state,
      "appsrc name=src format=time caps=audio/x-raw,format=S16LE,rate=8000,channels=1,"
      "layout=interleaved ! mulawenc ! rtppcmupay min-ptime=10000000 max-ptime=10000000 ! "
      "appsink name=sink sync=false");
  if (!pipeline) return;
  const std::vector<int16_t> samples = VoiceBenchSamples(80);
  bench_gst_app::run(state, pipeline, [&](uint64_t n) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, samples.size() * 2, nullptr);
    gst_buffer_fill(buffer, 0, samples.data(), samples.size() * 2);
    GST_BUFFER_PTS(buffer) = n * 10 * GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
    return buffer;
  });
}
BENCHMARK(BM_GstPcmuSend)->UseRealTime();

void BM_GstPcmuReceive(benchmark::State& state) {
  GstElement* pipeline = bench_gst_app::launch(
      state,
      "appsrc name=src format=time is-live=true "
      "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0 ! "
      "rtpjitterbuffer latency=0 mode=none ! rtppcmudepay ! mulawdec ! "
      "appsink name=sink sync=false");
  if (!pipeline) return;
  bench_gst_app::run(state, pipeline, [](uint64_t n) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 12 + 80, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    std::memset(map.data, 0x55, map.size);
    map.data[0] = 0x80;
    map.data[1] = 0;
    map.data[2] = static_cast<uint8_t>(n >> 8);
    map.data[3] = static_cast<uint8_t>(n);
    const uint32_t ts = static_cast<uint32_t>(n * 80);
    map.data[4] = static_cast<uint8_t>(ts >> 24);
    map.data[5] = static_cast<uint8_t>(ts >> 16);
    map.data[6] = static_cast<uint8_t>(ts >> 8);
    map.data[7] = static_cast<uint8_t>(ts);
    map.data[8] = 0x5E;
    map.data[9] = 0xED;
    map.data[10] = 0;
    map.data[11] = 1;
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = n * 10 * GST_MSECOND;
    return buffer;
  });
}
BENCHMARK(BM_GstPcmuReceive)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
