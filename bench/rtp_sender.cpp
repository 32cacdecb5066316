// The audio send path's hot spots: Reed-Solomon protection of audio frames
// (encode one group; decode one group with one source lost per parity),
// beside libfec's encoder and erasure decoder on the same code and ISA-L's
// encoder (another code, speed only); and one encoded frame from the RTP
// sender's SendOutgoingData to bytes at the Transport, through the serial
// task and the main queue, beside GStreamer's appsrc ! rtppcmupay ! appsink
// with one 20 ms buffer. Anchor rows are left out when their library is
// missing (scripts/setup-bench installs them).
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_decoder.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_encoder.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_LIBFEC
extern "C" {
#include <fec.h>
}
#endif
#ifdef ZP_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif
#ifdef ZP_HAVE_GST_APP
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#endif

namespace {

// {k, m, frame bytes}
void RsFecArgs(benchmark::internal::Benchmark* b) {
  for (const int frame : {200, 1200}) {
    b->Args({2, 1, frame});
    b->Args({4, 2, frame});
    b->Args({8, 4, frame});
  }
}

std::vector<uint8_t> RsBenchFrame(size_t size, int salt) {
  std::vector<uint8_t> frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 31 + salt);
  return frame;
}

// One group: k records through the encoder, which appends the k protected
// sources and the m parities.
void BM_RsFecEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2));
  webrtc::AudioRsfecEncoder encoder;
  encoder.SetParams(k, m);
  std::vector<webrtc::AudioRsfecRecord> records(k);
  for (int i = 0; i < k; ++i) records[i].payload = RsBenchFrame(size, i);
  std::vector<webrtc::AudioRsfecRecord> out;
  out.reserve(k + m);
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < k; ++i) encoder.Encode(records[i], out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * k * static_cast<int64_t>(size));
}
BENCHMARK(BM_RsFecEncode)->Apply(RsFecArgs);

// One group with its first m sources lost: the remaining k packets through
// the decoder's receive step, which restores the lost sources.
void BM_RsFecDecode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2));
  webrtc::AudioRsfecEncoder encoder;
  encoder.SetParams(k, m);
  // Groups of distinct sequence numbers, so that each decode is fresh.
  constexpr int kGroups = 200;
  std::vector<std::vector<std::vector<uint8_t>>> groups(kGroups);
  for (int g = 0; g < kGroups; ++g) {
    std::vector<webrtc::AudioRsfecRecord> out;
    for (int i = 0; i < k; ++i) {
      webrtc::AudioRsfecRecord r;
      r.payload = RsBenchFrame(size, i + g);
      encoder.Encode(r, out);
    }
    for (int i = m; i < k + m; ++i) groups[g].push_back(out[i].payload);
  }
  webrtc::AudioRsfecDecoder decoder;
  std::vector<webrtc::AudioRsfecRecord> restored;
  restored.reserve(k + m);
  size_t next = 0;
  for (auto _ : state) {
    restored.clear();
    for (const auto& packet : groups[next]) decoder.Decode(packet, restored);
    if (restored.size() != static_cast<size_t>(k)) state.SkipWithError("a source was not restored");
    next = (next + 1) % kGroups;
    if (next == 0) {
      state.PauseTiming();
      decoder.~AudioRsfecDecoder();
      new (&decoder) webrtc::AudioRsfecDecoder();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * k * static_cast<int64_t>(size));
}
BENCHMARK(BM_RsFecDecode)->Apply(RsFecArgs);

#ifdef ZP_HAVE_LIBFEC
// The same code, column by column as libfec computes it: sources in reverse
// order, the first symbol the highest power.
void BM_LibfecEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2)) + 8;
  void* rs = init_rs_char(8, 0x11d, 1, 1, m, 255 - k - m);
  std::vector<std::vector<uint8_t>> sources(k);
  for (int i = 0; i < k; ++i) sources[i] = RsBenchFrame(size, i);
  std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(size));
  std::vector<uint8_t> column(k), out(m);
  for (auto _ : state) {
    for (size_t j = 0; j < size; ++j) {
      for (int i = 0; i < k; ++i) column[k - 1 - i] = sources[i][j];
      encode_rs_char(rs, column.data(), out.data());
      for (int t = 0; t < m; ++t) parity[t][j] = out[m - 1 - t];
    }
    benchmark::DoNotOptimize(parity.data());
  }
  free_rs_char(rs);
  state.SetBytesProcessed(state.iterations() * k * static_cast<int64_t>(size - 8));
}
BENCHMARK(BM_LibfecEncode)->Apply(RsFecArgs);

// The first m sources erased, every column decoded with its erasures.
void BM_LibfecDecode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2)) + 8;
  void* rs = init_rs_char(8, 0x11d, 1, 1, m, 255 - k - m);
  std::vector<std::vector<uint8_t>> codewords(size, std::vector<uint8_t>(k + m));
  for (size_t j = 0; j < size; ++j) {
    for (int i = 0; i < k; ++i) codewords[j][k - 1 - i] = static_cast<uint8_t>(j * 31 + i);
    encode_rs_char(rs, codewords[j].data(), codewords[j].data() + k);
  }
  std::vector<int> erasures(m);
  for (int e = 0; e < m; ++e) erasures[e] = k - 1 - e;  // sources 0..m-1
  std::vector<uint8_t> work(k + m);
  std::vector<int> eras(m);
  for (auto _ : state) {
    for (size_t j = 0; j < size; ++j) {
      std::memcpy(work.data(), codewords[j].data(), k + m);
      for (int e = 0; e < m; ++e) work[erasures[e]] = 0;
      eras = erasures;
      if (decode_rs_char(rs, work.data(), eras.data(), m) < 0)
        state.SkipWithError("libfec decode failed");
    }
    benchmark::DoNotOptimize(work.data());
  }
  free_rs_char(rs);
  state.SetBytesProcessed(state.iterations() * k * static_cast<int64_t>(size - 8));
}
BENCHMARK(BM_LibfecDecode)->Apply(RsFecArgs);
#endif

#ifdef ZP_HAVE_ISAL
// Another code (ISA-L's Cauchy matrix), speed only.
void BM_IsalEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int size = static_cast<int>(state.range(2)) + 8;
  std::vector<uint8_t> matrix((k + m) * k);
  std::vector<uint8_t> tables(32 * k * m);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());
  std::vector<std::vector<uint8_t>> buffers(k + m);
  std::vector<uint8_t*> sources(k), parity(m);
  for (int i = 0; i < k + m; ++i) {
    buffers[i] = RsBenchFrame(static_cast<size_t>(size), i);
    (i < k ? sources[i] : parity[i - k]) = buffers[i].data();
  }
  for (auto _ : state) {
    ec_encode_data(size, k, m, tables.data(), sources.data(), parity.data());
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(state.iterations() * k * static_cast<int64_t>(size - 8));
}
BENCHMARK(BM_IsalEncode)->Apply(RsFecArgs);
#endif

// ---- the send path ------------------------------------------------------------------

class BenchCountingTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions&) override {
    bytes.fetch_add(packet.size(), std::memory_order_relaxed);
    packets.fetch_add(1, std::memory_order_release);
    packets.notify_one();
    return true;
  }
  // Sleeps until `count` packets have arrived, as a thread pulling from a
  // pipeline's sink would.
  void WaitFor(uint64_t count) {
    for (uint64_t seen = packets.load(std::memory_order_acquire); seen < count;
         seen = packets.load(std::memory_order_acquire)) {
      packets.wait(seen, std::memory_order_acquire);
    }
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> packets{0};
};

// CPU time of every thread of the process, in microseconds: the work of the
// queues' threads and of a pipeline's streaming threads counts, not only the
// timing thread's.
double BenchProcessCpuUs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// One 20 ms PCMU frame (160 bytes) from SendOutgoingData until its packet's
// bytes are at the transport: the caller's copy, the serial task's
// packetising and the main queue's send, on the real main loop; the caller
// sleeps until the packet is out before it sends the next frame.
void BM_SendAudioFrame(benchmark::State& state) {
  xpal_main_get();
  {
    BenchCountingTransport transport;
    webrtc::RTPSender::Config config;
    config.audio = true;
    config.clock = webrtc::Clock::GetRealTimeClock();
    config.transport = &transport;
    webrtc::RTPSender sender(config);
    sender.SetSSRC(0x5EED);
    sender.RegisterPayload("PCMU", 0, 8000, 1, 64000);
    sender.RegisterExtension(webrtc::kRtpExtensionAudioLevel, 1);
    const std::vector<uint8_t> frame = RsBenchFrame(160, 0);
    uint32_t ts = 0;
    uint64_t sent = 0;
    const uint64_t allocs_before = benchAllocations();
    const double cpu_before = BenchProcessCpuUs();
    for (auto _ : state) {
      sender.SendOutgoingData(webrtc::kAudioFrameSpeech, 0, ts, webrtc::CaptureFrameInfo(),
                              frame.data(), frame.size(), nullptr, 0, nullptr);
      transport.WaitFor(++sent);
      ts += 160;
    }
    const auto frames = static_cast<double>(state.iterations());
    state.counters["process_cpu_us_per_frame"] = (BenchProcessCpuUs() - cpu_before) / frames;
    state.counters["allocs_per_frame"] =
        static_cast<double>(benchAllocations() - allocs_before) / frames;
  }
  xpal_main_put();
}
BENCHMARK(BM_SendAudioFrame)->UseRealTime();

#ifdef ZP_HAVE_GST_APP
// One 20 ms PCMU buffer through appsrc ! rtppcmupay ! appsink, pulled as
// an RTP buffer.
void BM_GstRtpPcmuPay(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=audio/x-mulaw,rate=8000,channels=1 ! rtppcmupay "
      "min-ptime=20000000 "
      "max-ptime=20000000 ! appsink name=sink sync=false",
      &error);
  if (!pipeline) {
    state.SkipWithError(error ? error->message
                              : "rtppcmupay is missing (gstreamer1.0-plugins-good)");
    if (error) g_error_free(error);
    return;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const std::vector<uint8_t> frame = RsBenchFrame(160, 0);
  GstClockTime pts = 0;
  const double cpu_before = BenchProcessCpuUs();
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frame.size(), nullptr);
    gst_buffer_fill(buffer, 0, frame.data(), frame.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
    pts += 20 * GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) {
      state.SkipWithError("no RTP buffer");
      break;
    }
    benchmark::DoNotOptimize(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
  }
  state.counters["process_cpu_us_per_frame"] =
      (BenchProcessCpuUs() - cpu_before) / static_cast<double>(state.iterations());
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_GstRtpPcmuPay)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
