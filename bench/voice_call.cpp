// A voice call's two 10 ms paths with both engines in this process, each
// engine being an audio state, a congestion-control sender and its call:
// - BM_VoiceCall10ms/{L16,PCMU}/recv:0: one 10 ms capture at 16 kHz mono
//   handed to the audio transport as the device would, through the uplink,
//   the send stream's encoder and the RTP module, up to the packet's bytes
//   at the transport (10 ms packets; the caller blocks until they arrive);
// - recv:1: one packet of the other engine delivered to the call, and
//   10 ms of playout pulled from the audio transport as the device would.
// Beside them BM_GstL16Call10ms: appsrc ! audioconvert ! rtpL16pay !
// appsink (recv:0) and appsrc ! rtpjitterbuffer ! rtpL16depay ! appsink
// (recv:1), one 10 ms buffer each way, blocking on the output. Every row
// counts the CPU of the whole process (both sides' threads); ours report
// allocations per 10 ms (every thread) once warm. The GStreamer rows are
// left out without its development files (scripts/setup-bench).
//
// Run: taskset -c 2,3 build-rel/bench_voice_call
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "alloc_counter.h"
#include "fakes/voice_loopback.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_GST_APP
#include "gst_app_pipeline.h"
#endif

namespace {

constexpr int kRate = 16000;
constexpr size_t kFrame = kRate / 100;

const voice_loopback::CodecSetup kL16{"L16", 107, kRate, {kRate, 1}, 0, 10};
const voice_loopback::CodecSetup kPcmu{"PCMU", 0, 8000, {kRate, 1}, 0, 10};

// Keeps the last RTP packet sent and wakes whoever waits for one.
class CallBenchLink final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t size, const webrtc::PacketOptions&) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_.assign(data, data + size);
      ++packets_;
    }
    cv_.notify_one();
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override {
    return SendRtp(packet.data(), packet.size(), options);
  }
  // False when the packet did not come within a second.
  bool WaitFor(uint64_t packets) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(1), [&] { return packets_ >= packets; });
  }
  uint64_t packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<uint8_t> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t packets_ = 0;
  std::vector<uint8_t> last_;
};

std::vector<int16_t> callBenchSamples(size_t count) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>((i * 977) % 20000 - 10000);
  return s;
}

void setRtpOrder(std::vector<uint8_t>& packet, uint16_t seq, uint32_t ts) {
  packet[2] = static_cast<uint8_t>(seq >> 8);
  packet[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
}

// Both sides built by the loopback fake, with their device calls made here
// and a's packets kept by its link.
void BM_VoiceCall10ms(benchmark::State& state, const voice_loopback::CodecSetup codec) {
  xpal_main_get();
  {
    CallBenchLink a_link;
    CallBenchLink b_link;
    voice_loopback::Engine a(codec, voice_loopback::kSsrcA, voice_loopback::kSsrcB, &a_link, false);
    voice_loopback::Engine b(codec, voice_loopback::kSsrcB, voice_loopback::kSsrcA, &b_link, false);
    const std::vector<int16_t> tone = callBenchSamples(kFrame);
    // A real packet of a's to replay into b, renumbered each time.
    uint64_t sent = a_link.packets();
    for (int i = 0; i < 50; ++i) {
      a.Capture(tone.data(), kFrame, 1, kRate);
      if (!a_link.WaitFor(++sent)) {
        state.SkipWithError("the send stream sent no packet");
        xpal_main_put();
        return;
      }
    }
    std::vector<uint8_t> packet = a_link.last();
    const uint32_t step = static_cast<uint32_t>(codec.clock_rate / 100);
    uint16_t seq = 1000;
    uint32_t ts = 160000;
    std::vector<int16_t> played(kFrame);
    const bool receive = state.range(0) == 1;
    if (receive) {
      for (int i = 0; i < 50; ++i) {
        setRtpOrder(packet, seq++, ts += step);
        b.Deliver(packet.data(), packet.size());
        b.Playout(played.data(), kFrame, 1, kRate);
      }
    }
    const uint64_t allocs_before = benchAllocations();
    for (auto _ : state) {
      if (receive) {
        setRtpOrder(packet, seq++, ts += step);
        b.Deliver(packet.data(), packet.size());
        b.Playout(played.data(), kFrame, 1, kRate);
        benchmark::DoNotOptimize(played[kFrame - 1]);
      } else {
        a.Capture(tone.data(), kFrame, 1, kRate);
        if (!a_link.WaitFor(++sent)) {
          state.SkipWithError("a packet did not come");
          break;
        }
      }
    }
    if (receive && std::all_of(played.begin(), played.end(), [](int16_t v) { return v == 0; })) {
      state.SkipWithError("the playout is silent: the packets were not decoded");
    }
    state.counters["allocs"] = static_cast<double>(benchAllocations() - allocs_before) /
                               static_cast<double>(std::max<int64_t>(1, state.iterations()));
  }
  xpal_main_put();
}
BENCHMARK_CAPTURE(BM_VoiceCall10ms, L16, kL16)->ArgName("recv")->Arg(0)->Arg(1)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_VoiceCall10ms, PCMU, kPcmu)->ArgName("recv")->Arg(0)->Arg(1)->MeasureProcessCPUTime();

#ifdef ZP_HAVE_GST_APP
void BM_GstL16Call10ms(benchmark::State& state) {
  const bool receive = state.range(0) == 1;
  GstElement* pipeline = bench_gst_app::launch(
      state, receive ? "appsrc name=src format=time is-live=true "
                       "caps=application/x-rtp,media=audio,clock-rate=16000,encoding-name=L16,channels=1,"
                       "payload=107 ! rtpjitterbuffer latency=0 mode=none ! rtpL16depay ! "
                       "appsink name=sink sync=false"
                     : "appsrc name=src format=time caps=audio/x-raw,format=S16LE,rate=16000,channels=1,"
                       "layout=interleaved ! audioconvert ! rtpL16pay min-ptime=10000000 max-ptime=10000000 ! "
                       "appsink name=sink sync=false");
  if (!pipeline) return;
  const std::vector<int16_t> tone = callBenchSamples(kFrame);
  const size_t bytes = receive ? 12 + kFrame * 2 : kFrame * 2;
  bench_gst_app::run(state, pipeline, [&](uint64_t n) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    uint8_t* samples = map.data;
    if (receive) {
      map.data[0] = 0x80;
      map.data[1] = 107;
      map.data[2] = static_cast<uint8_t>(n >> 8);
      map.data[3] = static_cast<uint8_t>(n);
      const uint32_t ts = static_cast<uint32_t>(n * kFrame);
      for (int i = 0; i < 4; ++i) map.data[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
      map.data[8] = 0x11;
      map.data[9] = 0x11;
      map.data[10] = 0;
      map.data[11] = 1;
      samples += 12;
    }
    std::memcpy(samples, tone.data(), kFrame * 2);
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = n * 10 * GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
    return buffer;
  });
}
BENCHMARK(BM_GstL16Call10ms)->ArgName("recv")->Arg(0)->Arg(1)->MeasureProcessCPUTime();
#endif

}  // namespace

BENCHMARK_MAIN();
