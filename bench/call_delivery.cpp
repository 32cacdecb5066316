// The call's receive entry per packet: BM_CallDeliverRtp takes one 10 ms
// PCMU packet through DeliverPacket (parse, receiver controller, channel,
// jitter-buffer insert), pulling one 10 ms frame every iteration so that
// the buffer stays at its steady level; BM_CallDeliverRtcp offers a sender
// report with one report block to two streams. Beside them GStreamer's
// rtpbin receive side (appsrc ! rtpbin ! rtppcmudepay ! fakesink), one RTP
// packet each; the anchor row is left out when GStreamer is missing
// (scripts/setup-bench installs it). Allocations per packet are reported
// as a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/call/call.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_GST_APP
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#endif

namespace {

constexpr uint32_t kCallBenchRemote = 0x5EED0001;
constexpr uint32_t kCallBenchLocal = 0x5EED0002;

class CallBenchTransport final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend&, const webrtc::PacketOptions&) override { return true; }
};

class CallBenchDecoders final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override { return format.name == "PCMU"; }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(const webrtc::SdpAudioFormat& format,
                                                         std::optional<webrtc::AudioCodecPairId>) override {
    return std::make_unique<webrtc::AudioDecoderPcmU>(format.num_channels);
  }
};

// A call with receive streams for `remote` SSRCs, on the real main loop.
class CallBenchRig {
 public:
  explicit CallBenchRig(int streams) {
    xpal_main_get();
    call_ = webrtc::Call::Create(webrtc::Call::Config(),
                                 std::make_unique<webrtc::RtpTransportControllerSend>(
                                     webrtc::Clock::GetRealTimeClock(), nullptr, nullptr,
                                     webrtc::BitrateConstraints{30000, 300000, 2000000}, true, 0));
    for (int i = 0; i < streams; ++i) {
      webrtc::AudioReceiveStream::Config config;
      config.rtp.remote_ssrc = kCallBenchRemote + static_cast<uint32_t>(i);
      config.rtp.local_ssrc = kCallBenchLocal;
      config.rtcp_send_transport = &transport_;
      config.decoder_map = {{0, webrtc::SdpAudioFormat("PCMU", 8000, 1)}};
      config.decoder_factory = std::make_shared<CallBenchDecoders>();
      streams_.push_back(static_cast<webrtc::internal::AudioReceiveStream*>(call_->CreateAudioReceiveStream(config)));
      streams_.back()->Start();
    }
  }
  ~CallBenchRig() {
    for (auto* s : streams_) call_->DestroyAudioReceiveStream(s);
    call_.reset();
    xpal_main_put();
  }
  webrtc::PacketReceiver* receiver() { return call_->Receiver(); }
  webrtc::internal::AudioReceiveStream& stream(size_t i) { return *streams_[i]; }

 private:
  CallBenchTransport transport_;
  std::unique_ptr<webrtc::Call> call_;
  std::vector<webrtc::internal::AudioReceiveStream*> streams_;
};

// Argument 1: the stream plays (the jitter-buffer insert runs); 0: it does
// not, so the row shows what the call and the channel's bookkeeping cost
// before the jitter buffer.
void BM_CallDeliverRtp(benchmark::State& state) {
  CallBenchRig rig(1);
  if (state.range(0) == 0) rig.stream(0).Stop();
  // The engine's audio payload: level, marker byte, one frame, 80 samples.
  webrtc::RtpPacketToSend packet;
  packet.SetPayloadType(0);
  packet.SetSsrc(kCallBenchRemote);
  uint8_t* payload = packet.AllocatePayload(3 + 80);
  payload[0] = 0;
  payload[1] = 0x27;
  payload[2] = 0x10;
  std::memset(payload + 3, 0x55, 80);
  webrtc::AudioFrame frame;
  const webrtc::PacketSpecificInfo info;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    packet.SetSequenceNumber(seq++);
    packet.SetTimestamp(ts);
    ts += 80;
    // The buffer a network source hands over; its making is the packet's own.
    rtc::CopyOnWriteBuffer buffer(packet.data(), packet.size());
    const uint64_t before = benchAllocations();
    benchmark::DoNotOptimize(rig.receiver()->DeliverPacket(webrtc::MediaType::kAudio, std::move(buffer), -1, info));
    allocations += benchAllocations() - before;
    state.PauseTiming();
    rig.stream(0).GetAudioFrameWithInfo(8000, &frame);
    state.ResumeTiming();
  }
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CallDeliverRtp)->Arg(1)->Arg(0);

void BM_CallDeliverRtcp(benchmark::State& state) {
  CallBenchRig rig(2);
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(kCallBenchRemote);
  sr.SetNtp(0x0123456789ABCDEFull);
  sr.SetRtpTimestamp(1234);
  webrtc::rtcp::ReportBlock block;
  block.SetMediaSsrc(kCallBenchLocal);
  block.SetExtHighestSeqNum(100);
  sr.SetReportBlocks({block});
  const rtc::Buffer built = sr.Build();
  const webrtc::PacketSpecificInfo info;
  uint64_t allocations = 0;
  for (auto _ : state) {
    rtc::CopyOnWriteBuffer buffer(built.data(), built.size());
    const uint64_t before = benchAllocations();
    benchmark::DoNotOptimize(rig.receiver()->DeliverPacket(webrtc::MediaType::kAudio, std::move(buffer), -1, info));
    allocations += benchAllocations() - before;
  }
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CallDeliverRtcp);

#ifdef ZP_HAVE_GST_APP
void CallBenchHandoff(GstElement*, GstBuffer*, GstPad*, gpointer counter) {
  static_cast<std::atomic<uint64_t>*>(counter)->fetch_add(1, std::memory_order_release);
}

// One PCMU RTP packet through rtpbin's receive side and the depayloader.
void BM_GstRtpBinReceive(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time is-live=true "
      "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0 ! "
      "rtpbin.recv_rtp_sink_0 rtpbin name=rtpbin latency=0 ! rtppcmudepay ! "
      "fakesink name=sink sync=false signal-handoffs=true",
      &error);
  if (!pipeline) {
    state.SkipWithError(error ? error->message : "rtpbin or rtppcmudepay is missing (gstreamer1.0-plugins-good)");
    if (error) g_error_free(error);
    return;
  }
  std::atomic<uint64_t> handoffs{0};
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_signal_connect(sink, "handoff", G_CALLBACK(CallBenchHandoff), &handoffs);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  uint64_t n = 0;
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 12 + 80, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    std::memset(map.data, 0x55, map.size);
    map.data[0] = 0x80;
    map.data[1] = 0;
    map.data[2] = static_cast<uint8_t>(n >> 8);
    map.data[3] = static_cast<uint8_t>(n);
    const uint32_t ts = static_cast<uint32_t>(n * 80);
    for (int i = 0; i < 4; ++i) map.data[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) map.data[8 + i] = static_cast<uint8_t>(kCallBenchRemote >> (24 - 8 * i));
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = n * 10 * GST_MSECOND;
    ++n;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The jitter buffer may hold the newest packet until the next one
    // comes: in the steady state one packet in gives one packet out.
    while (handoffs.load(std::memory_order_acquire) + 1 < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("rtpbin delivered nothing");
        break;
      }
      std::this_thread::yield();
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_GstRtpBinReceive)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
