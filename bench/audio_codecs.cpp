// The voice engine's sample codecs and comfort noise per 20 ms packet or
// 10 ms block: G.711 coding beside spandsp's, Opus coding at 48 kHz beside
// libopus called directly, the whole send path of a voice channel with
// Opus, the SID encoder beside libavcodec's RFC 3389 encoder, the DTX
// wrapper in silence, and building an encoder stack. Allocations per
// operation are reported; the codecs and the wrapper should make none once
// their buffers have grown.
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

#include <opus/opus.h>

#include <atomic>

#include "alloc_counter.h"
#include "webrtc/audio/channel.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_encoder_opus.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal.h"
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

// ---- Opus at 48 kHz, one 20 ms packet per iteration -------------------------------
//
// Ours is the engine's encoder fed two 10 ms blocks, as the coding module
// feeds it, and its decoder through the decoder interface; the anchor is
// libopus called directly with the same settings on the same 20 ms of
// audio. The argument is the channel count.

constexpr int kOpusBenchRate = 48000;
constexpr int kOpusBenchFrame = 960;  // 20 ms

// A voiced-sounding signal (two partials and noise) on every channel,
// interleaved, 20 ms after 20 ms.
std::vector<int16_t> opusBenchSignal(size_t frames, size_t channels) {
  const size_t n = frames * kOpusBenchFrame;
  std::vector<int16_t> v(n * channels);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / kOpusBenchRate;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.1;
    const double x = 0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1330 * t) + noise;
    for (size_t c = 0; c < channels; ++c) v[i * channels + c] = static_cast<int16_t>(12000 * x * (c == 0 ? 1.0 : 0.8));
  }
  return v;
}

int opusBenchBitrate(size_t channels) { return 32000 * static_cast<int>(channels); }

webrtc::AudioEncoderOpusConfig opusBenchConfig(size_t channels) {
  webrtc::AudioEncoderOpusConfig config;
  config.sample_rate_hz = kOpusBenchRate;
  config.num_channels = channels;
  config.payload_type = 122;
  config.bitrate_bps = opusBenchBitrate(channels);
  return config;
}

// libopus set as the engine's encoder sets itself.
OpusEncoder* opusBenchDirectEncoder(size_t channels) {
  int error = 0;
  OpusEncoder* e = opus_encoder_create(kOpusBenchRate, static_cast<int>(channels), OPUS_APPLICATION_VOIP, &error);
  if (e == nullptr) return nullptr;
  opus_encoder_ctl(e, OPUS_SET_BITRATE(opusBenchBitrate(channels)));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(e, OPUS_SET_DTX(0));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  return e;
}

constexpr size_t kOpusBenchFrames = 50;  // one second, then again

void BM_OpusEncode20ms48k(benchmark::State& state) {
  const auto channels = static_cast<size_t>(state.range(0));
  std::unique_ptr<webrtc::AudioEncoderOpus> encoder = webrtc::AudioEncoderOpus::Make(opusBenchConfig(channels));
  if (!encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  const auto audio = opusBenchSignal(kOpusBenchFrames, channels);
  const size_t block = kOpusBenchFrame / 2 * channels;
  rtc::Buffer out(0, 1275);
  uint32_t ts = 0;
  size_t frame = 0;
  size_t bytes = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const int16_t* at = audio.data() + frame * 2 * block;
    out.SetSize(0);
    encoder->Encode(ts, std::span<const int16_t>(at, block), &out);
    benchmark::DoNotOptimize(encoder->Encode(ts + kOpusBenchFrame / 2, std::span<const int16_t>(at + block, block), &out));
    bytes += out.size();
    ts += kOpusBenchFrame;
    frame = (frame + 1) % kOpusBenchFrames;
  }
  codecBenchAllocations(state, before);
  state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpusEncode20ms48k)->ArgName("channels")->Arg(1)->Arg(2);

void BM_LibopusEncode20ms48k(benchmark::State& state) {
  const auto channels = static_cast<size_t>(state.range(0));
  OpusEncoder* encoder = opusBenchDirectEncoder(channels);
  if (encoder == nullptr) {
    state.SkipWithError("no encoder");
    return;
  }
  const auto audio = opusBenchSignal(kOpusBenchFrames, channels);
  std::vector<unsigned char> out(1275);
  size_t frame = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const int n = opus_encode(encoder, audio.data() + frame * kOpusBenchFrame * channels, kOpusBenchFrame, out.data(),
                              static_cast<opus_int32>(out.size()));
    benchmark::DoNotOptimize(n);
    bytes += n > 0 ? static_cast<size_t>(n) : 0;
    frame = (frame + 1) % kOpusBenchFrames;
  }
  state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  opus_encoder_destroy(encoder);
}
BENCHMARK(BM_LibopusEncode20ms48k)->ArgName("channels")->Arg(1)->Arg(2);

// The packets both decode rows play: a second of the signal coded by
// libopus.
std::vector<std::vector<unsigned char>> opusBenchPackets(size_t channels) {
  std::vector<std::vector<unsigned char>> packets;
  OpusEncoder* encoder = opusBenchDirectEncoder(channels);
  if (encoder == nullptr) return packets;
  const auto audio = opusBenchSignal(kOpusBenchFrames, channels);
  for (size_t f = 0; f < kOpusBenchFrames; ++f) {
    std::vector<unsigned char> p(1275);
    const int n = opus_encode(encoder, audio.data() + f * kOpusBenchFrame * channels, kOpusBenchFrame, p.data(),
                              static_cast<opus_int32>(p.size()));
    if (n <= 0) break;
    p.resize(static_cast<size_t>(n));
    packets.push_back(std::move(p));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

void BM_OpusDecode20ms48k(benchmark::State& state) {
  const auto channels = static_cast<size_t>(state.range(0));
  const auto packets = opusBenchPackets(channels);
  webrtc::SdpAudioFormat format("opusfb", kOpusBenchRate, channels);
  std::unique_ptr<webrtc::AudioDecoderOpus> decoder = webrtc::AudioDecoderOpus::Make(format);
  if (!decoder || packets.size() != kOpusBenchFrames) {
    state.SkipWithError("no decoder or packets");
    return;
  }
  std::vector<int16_t> out(kOpusBenchFrame * channels);
  webrtc::AudioDecoder::SpeechType type;
  size_t frame = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const auto& p = packets[frame];
    benchmark::DoNotOptimize(
        decoder->Decode(p.data(), p.size(), kOpusBenchRate, out.size() * sizeof(int16_t), out.data(), &type));
    benchmark::ClobberMemory();
    frame = (frame + 1) % kOpusBenchFrames;
  }
  codecBenchAllocations(state, before);
}
BENCHMARK(BM_OpusDecode20ms48k)->ArgName("channels")->Arg(1)->Arg(2);

void BM_LibopusDecode20ms48k(benchmark::State& state) {
  const auto channels = static_cast<size_t>(state.range(0));
  const auto packets = opusBenchPackets(channels);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kOpusBenchRate, static_cast<int>(channels), &error);
  if (decoder == nullptr || packets.size() != kOpusBenchFrames) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    state.SkipWithError("no decoder or packets");
    return;
  }
  std::vector<int16_t> out(kOpusBenchFrame * channels);
  size_t frame = 0;
  for (auto _ : state) {
    const auto& p = packets[frame];
    benchmark::DoNotOptimize(
        opus_decode(decoder, p.data(), static_cast<opus_int32>(p.size()), out.data(), kOpusBenchFrame, 0));
    benchmark::ClobberMemory();
    frame = (frame + 1) % kOpusBenchFrames;
  }
  opus_decoder_destroy(decoder);
}
BENCHMARK(BM_LibopusDecode20ms48k)->ArgName("channels")->Arg(1)->Arg(2);

// The whole send path with Opus at 48 kHz mono: each captured 10 ms frame
// from ProcessAndEncodeAudio through the encoder task, the coding module,
// the encoder, the RTP packetizer and the main queue to the transport.
// An iteration is two frames, one 20 ms packet; the caller waits for the
// packet before the next pair. "ns_per_frame" is the figure per captured
// frame.
class OpusBenchTransport final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t size, const webrtc::PacketOptions&) override { return count(data, size); }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions&) override {
    return count(packet.data(), packet.size());
  }
  std::atomic<uint64_t> packets{0};

 private:
  bool count(const uint8_t* data, size_t size) {
    benchmark::DoNotOptimize(data[size - 1]);
    packets.fetch_add(1, std::memory_order_release);
    packets.notify_all();
    return true;
  }
};

void BM_OpusChannelSendFrame(benchmark::State& state) {
  xpal_main_get();
  {
    OpusBenchTransport transport;
    webrtc::voe::ChannelConfig config;
    webrtc::voe::Channel channel(config);
    channel.SetTransport(&transport);
    channel.SetEncoder(122, webrtc::AudioEncoderOpus::Make(opusBenchConfig(1)));
    channel.StartSend();
    const auto audio = opusBenchSignal(kOpusBenchFrames, 1);
    const size_t block = kOpusBenchFrame / 2;
    size_t at = 0;
    uint64_t sent = transport.packets.load();
    const uint64_t allocs_before = benchAllocations();
    for (auto _ : state) {
      for (int f = 0; f < 2; ++f) {
        auto frame = std::make_unique<webrtc::AudioFrame>();
        frame->UpdateFrame(0, audio.data() + at * block, block, kOpusBenchRate, webrtc::AudioFrame::kNormalSpeech,
                           webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
        channel.ProcessAndEncodeAudio(std::move(frame));
        at = (at + 1) % (2 * kOpusBenchFrames);
      }
      ++sent;
      for (uint64_t seen = transport.packets.load(std::memory_order_acquire); seen < sent;
           seen = transport.packets.load(std::memory_order_acquire)) {
        transport.packets.wait(seen, std::memory_order_acquire);
      }
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(2 * state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] = static_cast<double>(benchAllocations() - allocs_before) /
                                         static_cast<double>(2 * state.iterations());
    channel.StopSend();
  }
  xpal_main_put();
}
BENCHMARK(BM_OpusChannelSendFrame)->UseRealTime();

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
