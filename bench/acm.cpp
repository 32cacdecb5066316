// The audio coding module's two 10 ms paths. Add10MsData down-mixes 48 kHz
// stereo, resamples it to 8 kHz and codes it as G.711 mu-law, beside
// speexdsp's resampler (quality 3) and spandsp's G.711 doing the same to
// the same frames. PlayoutData10Ms pulls 16 kHz L16 out of the jitter
// buffer in steady state (one 20 ms packet every other call), beside
// speexdsp's jitter buffer with put, get, tick and the L16 byte swap. Each
// row reports the allocations per 10 ms once warm. An anchor row is left
// out when its library is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/acm2/audio_coding_module.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/system_wrappers/clock.h"

#if defined(ZP_HAVE_SPEEX_RESAMPLER) && defined(ZP_HAVE_SPANDSP)
#include <spandsp.h>
#include <speex/speex_resampler.h>
#endif
#ifdef ZP_HAVE_SPEEX_JITTER
#include <speex/speex_jitter.h>
#endif

namespace {

// Each row builds one processing chain and a step closure that handles one 10 ms block, runs the
// closure untimed until the state settles, then times it. Noise from fixed seeds supplies the
// samples, so a row and its anchor work on identical input. On the send side the sink ends the
// chain by taking each coded packet; on the receive side even-numbered steps insert a packet
// before they pull audio. The step counters run on from warm-up into the timed loop, which keeps
// timestamps and sequence numbers continuous. The module rows read the allocation counter between
// the two phases, so growth during warm-up is left out.
class AcmBenchSink final : public webrtc::AudioPacketizationCallback {
 public:
  int32_t SendData(webrtc::AcmFrameType, uint8_t, uint32_t, const uint8_t* payload, size_t size,
                   int64_t, const webrtc::RTPFragmentationHeader*,
                   const webrtc::AudioFrameHandleInfo*) override {
    benchmark::DoNotOptimize(payload);
    bytes += size;
    return 0;
  }
  size_t bytes = 0;
};

// The same seed yields the same samples on each run. Values are clamped while still double,
// because converting an out-of-range double to int16_t is undefined.
std::vector<int16_t> acmBenchNoise(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, 3000.0);
  std::vector<int16_t> out(samples);
  for (auto& s : out) s = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, dist(rng))));
  return out;
}

webrtc::CodecSetting acmBenchCodec(int pltype, const char* name, int plfreq, int pacsize,
                                   int rate) {
  // Value initialisation zeroes the fields not set below, and snprintf cuts a long name to fit and
  // still terminates it.
  webrtc::CodecSetting c{};
  c.pltype = pltype;
  std::snprintf(c.plname, sizeof(c.plname), "%s", name);
  c.plfreq = plfreq;
  c.pacsize = pacsize;
  c.channels = 1;
  c.rate = rate;
  return c;
}

// 100 blocks of 10 ms make one second of input, which the steps replay in a circle.
constexpr size_t kAcmBenchFrames = 100;

void BM_Add10MsData(benchmark::State& state) {
  webrtc::SimulatedClock clock(1'000'000);
  webrtc::AudioCodingModuleConfig config;
  config.clock = &clock;
  webrtc::AudioCodingModuleImpl acm(config);
  AcmBenchSink sink;
  acm.RegisterTransportCallback(&sink);
  // 160 samples at 8 kHz last 20 ms, so two steps fill one packet; 64000 bit/s is 8000 samples of
  // 8 bits.
  acm.RegisterSendCodec(acmBenchCodec(0, "PCMU", 8000, 160, 64000));
  const std::vector<int16_t> input = acmBenchNoise(kAcmBenchFrames * 960, 1012);
  webrtc::AudioFrame frame;
  uint32_t ts = 0;
  size_t k = 0;
  auto step = [&] {
    // A block is 960 values, 480 for each of two interleaved channels. Step 101 wraps to block 1
    // and starts at value 960.
    frame.UpdateFrame(ts, input.data() + (k % kAcmBenchFrames) * 960, 480, 48000,
                      webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 2, nullptr,
                      0, nullptr, 0);
    benchmark::DoNotOptimize(acm.Add10MsData(frame, nullptr));
    // The timestamp counts samples per channel at 48 kHz, so 10 ms adds 480 and not 960.
    ts += 480;
    ++k;
  };
  for (int i = 0; i < 200; ++i) step();
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs_per_10ms"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Add10MsData)->Name("BM_Add10MsData/48kStereoToPcmu8k");

#if defined(ZP_HAVE_SPEEX_RESAMPLER) && defined(ZP_HAVE_SPANDSP)
void BM_SpeexPlusSpandsp(benchmark::State& state) {
  int err = 0;
  // The resampler has one channel because the step mixes down first, so only mono samples are
  // filtered.
  SpeexResamplerState* resampler = speex_resampler_init(1, 48000, 8000, 3, &err);
  const std::vector<int16_t> input = acmBenchNoise(kAcmBenchFrames * 960, 1012);
  std::vector<int16_t> mono(480);
  std::vector<int16_t> narrow(80);
  std::vector<uint8_t> coded(160);
  size_t k = 0;
  size_t filled = 0;
  auto step = [&] {
    const int16_t* in = input.data() + (k % kAcmBenchFrames) * 960;
    for (size_t i = 0; i < 480; ++i) {
      // The sum needs 32 bits, since two samples can reach 65534. The shift rounds down: -3 and 0
      // give -2.
      mono[i] = static_cast<int16_t>((static_cast<int32_t>(in[2 * i]) + in[2 * i + 1]) >> 1);
    }
    // Both lengths are rewritten by the call with the counts consumed and produced, so they are
    // set again each step. 480 samples at 48 kHz correspond to 80 at 8 kHz.
    spx_uint32_t in_len = 480;
    spx_uint32_t out_len = 80;
    speex_resampler_process_int(resampler, 0, mono.data(), &in_len, narrow.data(), &out_len);
    for (spx_uint32_t i = 0; i < out_len; ++i) coded[filled + i] = linear_to_ulaw(narrow[i]);
    // The offset alternates between 0 and 80, so two steps fill the 160-byte packet and the third
    // starts over.
    filled = (filled + 80) % 160;
    benchmark::DoNotOptimize(coded.data());
    ++k;
  };
  for (int i = 0; i < 200; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  speex_resampler_destroy(resampler);
}
BENCHMARK(BM_SpeexPlusSpandsp);
#endif

void BM_PlayoutData10Ms(benchmark::State& state) {
  webrtc::SimulatedClock clock(1'000'000);
  webrtc::AudioCodingModuleConfig config;
  config.clock = &clock;
  config.decoder_factory = std::make_shared<webrtc::L16DecoderFactory>();
  webrtc::AudioCodingModuleImpl acm(config);
  webrtc::AudioDecoderPcm16B decoder(16000, 1);
  acm.RegisterExternalReceiveCodec(108, &decoder, 16000, 1, "L16");
  const std::vector<int16_t> pcm = acmBenchNoise(320, 1013);
  std::vector<uint8_t> payload(640);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // L16 is big-endian, so the high byte goes first: -2 is 0xFFFE and becomes FF, FE.
    payload[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
    payload[2 * i + 1] = static_cast<uint8_t>(pcm[i] & 0xFF);
  }
  webrtc::RTPHeader header;
  header.payloadType = 108;
  header.ssrc = 1;
  webrtc::AudioFrame frame;
  bool muted = false;
  uint64_t k = 0;
  auto step = [&] {
    // Even steps deliver a packet, so step 4 sends sequence 2 with timestamp 640. The casts let
    // both fields wrap as RTP expects.
    if (k % 2 == 0) {
      header.sequenceNumber = static_cast<uint16_t>(k / 2);
      header.timestamp = static_cast<uint32_t>(k / 2 * 320);
      acm.IncomingPacket(payload.data(), payload.size(), header);
    }
    benchmark::DoNotOptimize(acm.PlayoutData10Ms(-1, &frame, &muted));
    // The clock moves 10 ms per pull, so packets of 320 samples arrive every 20 ms, exactly at the
    // rate they are played.
    clock.AdvanceTimeMilliseconds(10);
    ++k;
  };
  // 1000 steps are 10 seconds of audio and 500 packets.
  for (int i = 0; i < 1000; ++i) step();
  const uint64_t before = benchAllocations();
  for (auto _ : state) step();
  state.counters["allocs_per_10ms"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayoutData10Ms)->Name("BM_PlayoutData10Ms/L16_16k");

#ifdef ZP_HAVE_SPEEX_JITTER
void BM_SpeexJitterBuffer(benchmark::State& state) {
  // The step of 160 is in timestamp units, here 10 ms at 16 kHz, matching the span each get asks
  // for.
  JitterBuffer* jb = jitter_buffer_init(160);
  const std::vector<int16_t> pcm = acmBenchNoise(320, 1013);
  std::vector<uint8_t> payload(640);
  for (size_t i = 0; i < pcm.size(); ++i) {
    payload[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
    payload[2 * i + 1] = static_cast<uint8_t>(pcm[i] & 0xFF);
  }
  std::vector<char> out_data(640);
  std::vector<int16_t> out_pcm(320);
  uint64_t k = 0;
  auto step = [&] {
    if (k % 2 == 0) {
      JitterBufferPacket packet{};
      packet.data = reinterpret_cast<char*>(payload.data());
      packet.len = static_cast<spx_uint32_t>(payload.size());
      packet.timestamp = static_cast<spx_uint32_t>(k / 2 * 320);
      packet.span = 320;
      packet.sequence = static_cast<spx_uint16_t>(k / 2);
      jitter_buffer_put(jb, &packet);
    }
    // The length is the buffer's capacity on entry and the packet's size on return, so a fresh
    // descriptor is needed for each get.
    JitterBufferPacket out{};
    out.data = out_data.data();
    out.len = static_cast<spx_uint32_t>(out_data.size());
    spx_int32_t start = 0;
    // Only a successful get is byte-swapped; any other result goes straight to the tick.
    if (jitter_buffer_get(jb, &out, 160, &start) == JITTER_BUFFER_OK) {
      const auto* b = reinterpret_cast<const uint8_t*>(out.data);
      // The count is bounded by the output vector, and an odd trailing byte would be dropped.
      const size_t n = std::min<size_t>(out.len / 2, out_pcm.size());
      for (size_t i = 0; i < n; ++i)
        out_pcm[i] = static_cast<int16_t>(b[2 * i] << 8 | b[2 * i + 1]);
      benchmark::DoNotOptimize(out_pcm.data());
    }
    jitter_buffer_tick(jb);
    ++k;
  };
  for (int i = 0; i < 1000; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  jitter_buffer_destroy(jb);
}
BENCHMARK(BM_SpeexJitterBuffer);
#endif

}  // namespace

BENCHMARK_MAIN();
