// The voice engine's sample codecs and comfort noise per 20 ms packet or
// 10 ms block: G.711 coding beside spandsp's, the SID encoder beside
// libavcodec's RFC 3389 encoder, the DTX wrapper in silence, and building
// an encoder stack. Allocations per operation are reported; the codecs and
// the wrapper should make none once their buffers have grown.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#ifdef ZP_HAVE_SPANDSP
#include <spandsp.h>
#endif
#ifdef ZP_HAVE_LIBAVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#endif

#include "alloc_counter.h"
#include "webrtc/modules/audio_coding/acm2/codec_manager.h"
#include "webrtc/modules/audio_coding/acm2/rent_a_codec.h"
#include "webrtc/modules/audio_coding/codecs/cng/audio_encoder_cng.h"
#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/g711/g711.h"

namespace {

std::vector<int16_t> codecBenchSignal(size_t n, double amplitude) {
  std::vector<int16_t> v(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
    v[i] = static_cast<int16_t>(amplitude * (std::sin(0.39 * static_cast<double>(i)) + noise));
  }
  return v;
}

void codecBenchAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}

template <typename Encoder>
void codecBenchEncode20ms(benchmark::State& state) {
  webrtc::AudioEncoderPcm::Config config;
  config.frame_size_ms = 20;
  Encoder encoder(config);
  const auto audio = codecBenchSignal(160, 12000);
  rtc::Buffer out(0, 160);
  const std::span<const int16_t> first(audio.data(), 80), second(audio.data() + 80, 80);
  uint32_t ts = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    out.SetSize(0);
    encoder.Encode(ts, first, &out);
    benchmark::DoNotOptimize(encoder.Encode(ts + 80, second, &out));
    ts += 160;
  }
  codecBenchAllocations(state, before);
}

void BM_PcmuEncode20ms(benchmark::State& state) {
  codecBenchEncode20ms<webrtc::AudioEncoderPcmU>(state);
}
void BM_PcmaEncode20ms(benchmark::State& state) {
  codecBenchEncode20ms<webrtc::AudioEncoderPcmA>(state);
}
BENCHMARK(BM_PcmuEncode20ms);
BENCHMARK(BM_PcmaEncode20ms);

void BM_PcmuDecode20ms(benchmark::State& state) {
  webrtc::AudioDecoderPcmU decoder(1);
  const auto audio = codecBenchSignal(160, 12000);
  std::vector<uint8_t> payload(160);
  webrtc::WebRtcG711_EncodeU(audio.data(), audio.size(), payload.data());
  std::vector<int16_t> out(160);
  webrtc::AudioDecoder::SpeechType type;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.Decode(payload.data(), payload.size(), 8000,
                                            out.size() * sizeof(int16_t), out.data(), &type));
    benchmark::ClobberMemory();
  }
  codecBenchAllocations(state, before);
}
BENCHMARK(BM_PcmuDecode20ms);

#ifdef ZP_HAVE_SPANDSP
// The anchor rows: 160 samples each way through spandsp's inline coders.
void BM_SpandspG711Encode(benchmark::State& state) {
  const auto audio = codecBenchSignal(160, 12000);
  std::vector<uint8_t> out(160);
  for (auto _ : state) {
    for (size_t i = 0; i < audio.size(); ++i) out[i] = linear_to_ulaw(audio[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
void BM_SpandspG711Decode(benchmark::State& state) {
  const auto audio = codecBenchSignal(160, 12000);
  std::vector<uint8_t> payload(160);
  for (size_t i = 0; i < audio.size(); ++i) payload[i] = linear_to_ulaw(audio[i]);
  std::vector<int16_t> out(160);
  for (auto _ : state) {
    for (size_t i = 0; i < payload.size(); ++i) out[i] = ulaw_to_linear(payload[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SpandspG711Encode);
BENCHMARK(BM_SpandspG711Decode);
#endif

// 10 ms at 16 kHz, 8 coefficients, a SID forced every block so that the
// whole analysis and the writing run each time.
void BM_SidEncode(benchmark::State& state) {
  webrtc::ComfortNoiseEncoder encoder(16000, 100, 8);
  const auto audio = codecBenchSignal(160, 300);
  rtc::Buffer out(0, 16);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    out.SetSize(0);
    benchmark::DoNotOptimize(encoder.Encode(audio, true, &out));
  }
  codecBenchAllocations(state, before);
}
BENCHMARK(BM_SidEncode);

#ifdef ZP_HAVE_LIBAVCODEC
// libavcodec's comfort-noise encoder takes fixed frames of its own size;
// the time is scaled to 10 ms (its frame's share).
void BM_FfmpegCngEncode(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_COMFORT_NOISE);
  if (codec == nullptr) {
    state.SkipWithError("no comfort-noise encoder");
    return;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 16000;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    state.SkipWithError("cannot open the comfort-noise encoder");
    return;
  }
  const int n = ctx->frame_size;
  const auto audio = codecBenchSignal(static_cast<size_t>(n), 300);
  AVFrame* frame = av_frame_alloc();
  frame->nb_samples = n;
  frame->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  frame->sample_rate = 16000;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  for (auto _ : state) {
    av_frame_make_writable(frame);
    std::copy(audio.begin(), audio.end(), reinterpret_cast<int16_t*>(frame->data[0]));
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, packet) == 0) av_packet_unref(packet);
  }
  state.counters["samples_per_frame"] = n;
  // Seconds per 10 ms of audio: the frame's time over its 10 ms blocks.
  state.counters["time_per_10ms"] = benchmark::Counter(
      static_cast<double>(n) / 160.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegCngEncode);
#endif

// The DTX wrapper around a 20 ms μ-law encoder fed silence: the detector
// and the SID encoder per 10 ms block, almost every packet empty.
void BM_CngWrapperPassive(benchmark::State& state) {
  webrtc::AudioEncoderCng::Config config;
  webrtc::AudioEncoderPcm::Config pcm;
  pcm.frame_size_ms = 20;
  config.speech_encoder = std::make_unique<webrtc::AudioEncoderPcmU>(pcm);
  webrtc::AudioEncoderCng cng(std::move(config));
  const auto audio = codecBenchSignal(80, 30);
  rtc::Buffer out(0, 64);
  uint32_t ts = 0;
  for (int i = 0; i < 4; ++i) cng.Encode(ts += 80, audio, &out);  // buffers grown
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    out.SetSize(0);
    benchmark::DoNotOptimize(cng.Encode(ts += 80, audio, &out));
  }
  codecBenchAllocations(state, before);
}
BENCHMARK(BM_CngWrapperPassive);

// A send-codec registration with DTX rebuilt into a stack, as the module
// does after each change.
void BM_RentEncoderStack(benchmark::State& state) {
  webrtc::CodecSetting pcmu{};
  pcmu.pltype = 0;
  std::snprintf(pcmu.plname, sizeof(pcmu.plname), "PCMU");
  pcmu.plfreq = 8000;
  pcmu.pacsize = 160;
  pcmu.channels = 1;
  pcmu.rate = 64000;
  webrtc::acm2::CodecManager manager;
  webrtc::acm2::RentACodec rac;
  manager.registerEncoder(pcmu);
  manager.setVad(true, 0);
  for (auto _ : state) {
    manager.CreateSpeechEncoderIfNecessary();
    benchmark::DoNotOptimize(rac.rentEncoderStack(manager.stackParams()));
  }
}
BENCHMARK(BM_RentEncoderStack);

}  // namespace

BENCHMARK_MAIN();
