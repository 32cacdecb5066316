// The remote track's per-packet path and the spectrum monitor's per-interval
// work, each beside an established library doing the same job:
// - BM_RemoteTrackDeliver: one 100-byte packet through deliverPacket in
//   normal mode into a destination that accepts it; allocations of the
//   track's own are counted per packet. Anchor BM_GstRtpBufferWrap: the same
//   payload written into a GstRTPBuffer with its header fields.
// - BM_SpectrumTick: the spectra of one local and four remote 10 ms frames
//   at 48 kHz. Anchor BM_KissFftSpectrum: kissfft real transforms and
//   magnitudes in dB of the same five frames.
// Anchor rows are left out when their library is missing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "audio/tracks/remote_audio_track_impl.h"
#include "common_audio/audio_power_bins.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_GST_RTP
#include "gst_rtp_anchor.h"
#endif
#ifdef ZP_HAVE_KISSFFT
#include <kissfft/kiss_fftr.h>
#endif

namespace {

constexpr size_t kPayloadBytes = 100;

class AcceptingDestination : public zorva::audio::IRemotePacketDestination {
 public:
  int deliverPacket(const zorva::rtc::audio_packet_t& packet, uint32_t ssrc) override {
    benchmark::DoNotOptimize(packet.payload.data());
    bytes += packet.payload.size() + ssrc % 2;
    return 0;
  }
  uint64_t bytes = 0;
};

// The track is counted by the service; here the benchmark owns it.
class BenchTrack final : public zorva::audio::RemoteAudioTrackImpl {
 public:
  using RemoteAudioTrackImpl::RemoteAudioTrackImpl;
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return false; }
};

void BM_RemoteTrackDeliver(benchmark::State& state) {
  xpal_main_get();
  {
    auto destination = std::make_shared<AcceptingDestination>();
    BenchTrack track(nullptr, true);
    zorva::audio::RemoteAudioTrackImpl::AttachInfo info;
    info.remote_ssrc = 1234;
    info.network_source = destination;
    track.attach(info);  // no playback node: the source is kept, no stream made
    zorva::rtc::audio_packet_t packet;
    packet.type = 0;
    packet.payload.assign(kPayloadBytes, 'p');
    packet.length = kPayloadBytes;
    // The first calls trace; measure the steady state.
    for (int i = 0; i < 8; ++i) track.deliverPacket(packet, 1234);
    const uint64_t before = benchThreadAllocations();
    for (auto _ : state) {
      ++packet.seq;
      track.deliverPacket(packet, 1234);
    }
    state.counters["allocs/packet"] =
        static_cast<double>(benchThreadAllocations() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
  }
  xpal_main_put();
}
BENCHMARK(BM_RemoteTrackDeliver);

#ifdef ZP_HAVE_GST_RTP
void BM_GstRtpBufferWrap(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  std::vector<uint8_t> payload(kPayloadBytes, 'p');
  uint16_t seq = 0;
  for (auto _ : state) {
    GstBuffer* buffer = bench_gst_rtp::newRtpBuffer(payload.data(), kPayloadBytes, 0, seq++, 0x10077, 1234);
    benchmark::DoNotOptimize(buffer);
    gst_buffer_unref(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}
BENCHMARK(BM_GstRtpBufferWrap);
#endif

std::vector<std::vector<int16_t>> fiveFrames() {
  std::vector<std::vector<int16_t>> frames;
  for (int f = 0; f < 5; ++f) {
    std::vector<int16_t> s(480);
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * (500.0 + 700.0 * f) * static_cast<double>(i) / 48000));
    }
    frames.push_back(std::move(s));
  }
  return frames;
}

void BM_SpectrumTick(benchmark::State& state) {
  const auto frames = fiveFrames();
  std::vector<std::unique_ptr<webrtc::ComputeSpectrum>> calculators;
  for (int i = 0; i < 5; ++i) calculators.push_back(std::make_unique<webrtc::ComputeSpectrum>());
  std::vector<float> out(webrtc::ComputeSpectrum::kBins);
  for (auto _ : state) {
    for (size_t i = 0; i < 5; ++i) {
      calculators[i]->Process(frames[i].data(), 480, 1, 48000);
      const float* v = calculators[i]->Spectrum();
      out.assign(v, v + calculators[i]->Bins());
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_SpectrumTick);

#ifdef ZP_HAVE_KISSFFT
void BM_KissFftSpectrum(benchmark::State& state) {
  const auto frames = fiveFrames();
  constexpr int n = 512;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<float> in(n, 0.0f);
  std::vector<kiss_fft_cpx> spectrum(n / 2 + 1);
  std::vector<float> out(n / 2);
  for (auto _ : state) {
    for (const auto& frame : frames) {
      for (size_t i = 0; i < frame.size(); ++i) in[i] = frame[i] / 32768.0f;
      kiss_fftr(cfg, in.data(), spectrum.data());
      for (int k = 0; k < n / 2; ++k) {
        const float p = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
        out[static_cast<size_t>(k)] = 10.0f * std::log10(p + 1e-7f);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFftSpectrum);
#endif

}  // namespace

BENCHMARK_MAIN();
