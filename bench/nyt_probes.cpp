// The per-packet cost of what a path learns beyond acknowledgements, for
// one sent and acknowledged 1200-byte packet: the MTU prober's send hook,
// the probe set's sent and acked handling with a cluster running, the
// inter-arrival grouping with the trendline estimator, and the policing
// detector's gate. Beside them one OpenSSL EVP AES-128-GCM seal of the same
// 1200 bytes ("Evp" row), which every packet pays anyway.
//
// Run: bench_nyt_probes --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "alloc_counter.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/inter_arrival.h"
#include "nyt/network/mtu_prober.h"
#include "nyt/network/probe_controller.h"
#include "nyt/network/traffic_policing_detector.h"
#include "nyt/network/trendline_estimator.h"
#include "nyt/network/unacked_packet_map.h"

namespace {

using zorva::nyt::PacketNumber;

// Neither benchmark that uses this clock moves it: both copy now into a local and pass later times
// as arguments. Code that asks the clock itself therefore reads 1000000 for the whole run.
class BenchClock : public zorva::nyt::TransportClock {
 public:
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1; }
  int64_t now = 1000000;
};

// Every callback is empty, so a probe the prober asks for goes nowhere and is never acknowledged;
// the loop measures the send hook alone.
struct BenchProberDelegate : zorva::nyt::MtuProber::Delegate {
  void SendMtuProbe(uint32_t) override {}
  void OnPathMtuChanged(uint32_t, int64_t) override {}
  void OnProbeFinished(uint32_t, uint32_t) override {}
};

void BM_MtuProberOnPacketSent(benchmark::State& state) {
  BenchClock clock;
  BenchProberDelegate delegate;
  zorva::nyt::MtuProber prober(&delegate, clock);
  prober.SetFallbackObserverEnabled(true, clock.now);
  uint32_t n = 1;
  int64_t now = clock.now;
  for (auto _ : state) {
    prober.OnPacketSent({PacketNumber::FromWire(n++), 1200, false}, now);
    now += 1000;
  }
}
BENCHMARK(BM_MtuProberOnPacketSent);

struct BenchSetDelegate : zorva::nyt::ProbeControllerSet::Delegate {
  void OnProbingStarted(int64_t) override {}
  void OnProbingStopped() override {}
  void OnProbeEstimate(int64_t) override {}
  void OnProbeDestroyed(zorva::nyt::ProbeController*) override {}
};

void BM_ProbeSetSentAndAcked(benchmark::State& state) {
  BenchClock clock;
  BenchSetDelegate delegate;
  zorva::nyt::ProbeControllerSet set(&delegate, clock, nullptr, nullptr, nullptr);
  zorva::nyt::ProbeController* c = set.CreateProbeController();
  c->SetIntraProbeInterval(0);
  c->SetInterProbeInterval(1000);
  c->SetProbeBandwidth(20000000, 1000000, 0);
  int64_t now = clock.now;
  uint32_t n = 1;
  set.OnTick(now);
  // Warm up: the rings and maps grow during the first campaigns.
  auto one = [&] {
    // A rate of 0 means no cluster is running. Time then jumps by 2000, past the inter-probe
    // interval of 1000 set above, and the tick gives the set a chance to start the next one.
    if (set.probe_rate() == 0) {
      now += 2000;
      set.OnTick(now);
    }
    // The fallback rate keeps the division below from dividing by zero when the tick started
    // nothing.
    const int64_t rate = set.probe_rate() > 0 ? set.probe_rate() : 1000000;
    const PacketNumber p = PacketNumber::FromWire(n++);
    set.OnRetransmittablePacketSent(now, p, 1200);
    set.OnPacketAcked(now + 20000, p, 1200, now, now + 10000, true);
    // Paces the next send at the probing rate, in microseconds: 1200 bytes at 20000000 bit/s is
    // 9600000000 / 20000000 = 480, at the fallback rate 9600.
    now += 1200 * 8000000LL / rate;
  };
  for (int i = 0; i < 20000; ++i) one();
  // Read only after the warm-up, so the counter reports allocations of the steady state.
  const uint64_t before = benchAllocations();
  for (auto _ : state) one();
  state.counters["allocs_per_packet"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProbeSetSentAndAcked);

void BM_InterArrivalTrendline(benchmark::State& state) {
  zorva::nyt::InterArrival arrival(5, true);
  zorva::nyt::TrendlineEstimator trend;
  int64_t t = 1000000;
  uint32_t i = 0;
  for (auto _ : state) {
    zorva::nyt::InterArrival::Deltas d;
    const int64_t send_ms = t / 1000;
    // The jitter cycles through 0 to 1800 microseconds, and cutting to milliseconds makes the
    // spacing uneven: i = 3 arrives at 1023 and i = 4 at 1025, while i = 6 and i = 7 both arrive
    // at 1027. Arrival times never run backwards.
    const int64_t arrival_ms = (t + 20000 + (i++ % 7) * 300) / 1000;
    // The deltas are read only when the call returns true, so the figure is an average over
    // packets that reach the estimator and packets that don't.
    if (arrival.ComputeDeltas(send_ms, arrival_ms, arrival_ms, 1200, &d)) {
      trend.Update(arrival_ms, static_cast<float>(d.arrival), static_cast<float>(d.send));
    }
    t += 1000;
  }
  benchmark::DoNotOptimize(trend.hypothesis());
}
BENCHMARK(BM_InterArrivalTrendline);

void BM_PolicingGate(benchmark::State& state) {
  zorva::nyt::UnackedPacketMap map(1200);
  zorva::nyt::TrafficPolicingDetector detector(map);
  int64_t now = 1000000;
  // This first update sets the time the gate measures from. now stays fixed afterwards, so each
  // call in the loop comes just 1000 microseconds later.
  detector.Update(now, PacketNumber::FromWire(1), 0, 0);
  uint32_t acked = 0;
  for (auto _ : state) {
    // Within 500 ms of the last accepted update: the gate turns it away.
    benchmark::DoNotOptimize(
        detector.Update(now + 1000, PacketNumber::FromWire(2), acked += 1200, 0));
  }
}
BENCHMARK(BM_PolicingGate);

void BM_EvpAes128GcmSeal1200(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[12] = {0};
  std::vector<uint8_t> in(1200, 0x5A), out(1200 + 16);
  // Cipher and key are set up once, outside the timing. The init inside the loop passes null for
  // both, which keeps them and changes only the IV.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // The counter fills bytes 4 to 11, lowest byte first, so 256 gives iv[4] = 0 and iv[5] = 1.
    // GCM must not see the same IV twice under one key.
    for (int b = 0; b < 8; ++b) iv[4 + b] = static_cast<uint8_t>(counter >> (8 * b));
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, nullptr, &len, in.data(), 12);  // the header as associated data
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 1200);
    // GCM adds no padding, so this writes no bytes, but the tag can be fetched only after it. The
    // tag then fills the last 16 bytes of out.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 1200);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_EvpAes128GcmSeal1200);

}  // namespace

BENCHMARK_MAIN();
