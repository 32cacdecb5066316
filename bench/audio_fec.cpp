// The audio FEC decisions on their hot paths: one periodic step of each FEC
// controller (its network input and Update) and the loss tracker taking a
// 100-entry transport-wide feedback vector for 100 sent packets, each with
// allocations per operation.
//
// Beside them a quality table: the share of 20 ms frames not recovered under
// 5 %, 10 % and 20 % random loss and under Gilbert-Elliott bursts.
//  - ours: RS-FEC at the level the universal-transport controller picks for
//    that loss (any n - k of a group's n packets restore it);
//  - the anchor (libopus, when built with it): in-band FEC at the same total
//    bitrate with the loss percentage set; a lost frame counts as recovered
//    when the next packet arrived and carries the redundant (LBRR) frame
//    that decode_fec would read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/audio_fec_controller_generic.h"
#include "webrtc/audio/audio_fec_controller_nyt.h"
#include "webrtc/audio/feedback_loss_tracker.h"

#ifdef ZP_HAVE_OPUS_ANCHOR
#include <opus/opus.h>
#endif

namespace {

constexpr uint32_t kFecBenchMin = 6000;
constexpr uint32_t kFecBenchMax = 64000;

void BM_FecControllerUpdate(benchmark::State& state, bool universal) {
  std::unique_ptr<webrtc::AudioFecController> fec =
      webrtc::AudioFecControllerFactory(universal, 0).Create();
  fec->SetBitrateRange(kFecBenchMin, kFecBenchMax);
  fec->SetRsFecStrategy(true, universal ? (264192 | 4) : (264192 | 1));
  webrtc::NetworkParams params;
  params.reported_rtt_ms = 80;
  params.report_value_a = 60;
  params.target_bps = 90000;
  webrtc::AudioFecReport report;
  report.w = {1, 20, 300, 2, 40, 3, 40};
  webrtc::AudioFecReport record;
  record.w = {0, 8, 50, 0, 0, 0, 0};
  int64_t t = 1;
  uint8_t loss = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    loss = static_cast<uint8_t>(loss + 7);
    fec->OnAvailableBitrate(80000, loss, t, params);
    fec->OnNetworkStats(loss % 30, 40, 60, 1, 5, t);
    if (!universal) fec->OnReceiverReport(record);
    fec->OnLossReport(report);
    benchmark::DoNotOptimize(fec->Update());
    t += 20;
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_FecControllerUpdate, nyt, true);
BENCHMARK_CAPTURE(BM_FecControllerUpdate, generic, false);

void BM_FeedbackLossTracker(benchmark::State& state) {
  webrtc::FeedbackLossTracker tracker(15000, 50, 40);
  std::vector<webrtc::PacketFeedback> feedback(100);
  uint16_t seq = 0;
  int64_t t = 0;
  // Warm up past the window so that the ring has its steady size.
  for (int round = 0; round < 20; ++round) {
    const uint16_t first = seq;
    for (int i = 0; i < 100; ++i) tracker.OnPacketAdded(seq++, t += 20);
    for (int i = 0; i < 100; ++i) {
      feedback[i].sequence_number = static_cast<uint16_t>(first + i);
      feedback[i].arrival_time_ms = t;
    }
    tracker.OnPacketFeedbackVector(feedback);
  }
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const uint16_t first = seq;
    for (int i = 0; i < 100; ++i) tracker.OnPacketAdded(seq++, t += 20);
    for (int i = 0; i < 100; ++i) {
      feedback[i].sequence_number = static_cast<uint16_t>(first + i);
      feedback[i].arrival_time_ms = (i % 10 == 3) ? -1 : t;
    }
    tracker.OnPacketFeedbackVector(feedback);
    benchmark::DoNotOptimize(tracker.LossRate());
    benchmark::DoNotOptimize(tracker.RecoverableLossRate());
  }
  state.counters["allocs_per_vector"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FeedbackLossTracker);

// The 100 packet additions BM_FeedbackLossTracker makes before each vector,
// alone: the vector's own cost is the difference of the two rows.
void BM_FeedbackLossTrackerAdds(benchmark::State& state) {
  webrtc::FeedbackLossTracker tracker(15000, 50, 40);
  uint16_t seq = 0;
  int64_t t = 0;
  for (int i = 0; i < 2000; ++i) tracker.OnPacketAdded(seq++, t += 20);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) tracker.OnPacketAdded(seq++, t += 20);
    benchmark::DoNotOptimize(tracker.LossRate());
  }
}
BENCHMARK(BM_FeedbackLossTrackerAdds);

// ---- quality table ----

constexpr int kFecQualityFrames = 15000;  // 5 minutes of 20 ms frames

struct FecLossModel {
  const char* name;
  double p_loss;      // random loss, or the bad state's loss for bursts
  bool bursty;
  double p_good_bad;  // Gilbert-Elliott transitions
  double p_bad_good;
};

std::vector<bool> fecLossPattern(const FecLossModel& m, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<bool> lost(kFecQualityFrames + 64);
  bool bad = false;
  for (size_t i = 0; i < lost.size(); ++i) {
    if (!m.bursty) {
      lost[i] = u(rng) < m.p_loss;
      continue;
    }
    bad = bad ? u(rng) >= m.p_bad_good : u(rng) < m.p_good_bad;
    lost[i] = bad && u(rng) < m.p_loss;
  }
  return lost;
}

double fecMeasuredLoss(const std::vector<bool>& lost) {
  return static_cast<double>(std::count(lost.begin(), lost.end(), true)) /
         static_cast<double>(lost.size());
}

struct FecOurs {
  int n = 1, k = 0;
  uint32_t codec_bps = 0, total_bps = 0;
  double unrecovered = 0;
};

FecOurs fecOursRun(const std::vector<bool>& lost, uint32_t available_bps) {
  FecOurs out;
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecBenchMin, kFecBenchMax);
  fec.SetRsFecStrategy(true, 264192 | 4);
  const uint8_t byte = static_cast<uint8_t>(std::lround(fecMeasuredLoss(lost) * 255.0));
  webrtc::NetworkParams params;
  params.target_bps = available_bps;
  for (int i = 0; i < 100; ++i) {  // the peers' reports settle the averages
    fec.OnAvailableBitrate(available_bps, byte, 0, params);
    fec.Update();
  }
  out.n = fec.LevelWord() & 0xff;
  out.k = fec.LevelWord() >> 8;
  out.codec_bps = fec.EncoderBitrate();
  out.total_bps = fec.TotalBitrateFor(out.codec_bps, out.n, out.k);
  // Each group: n - k speech packets then k parity packets on the wire.
  const int data = out.n - out.k;
  int64_t frames = 0;
  int64_t missing = 0;
  size_t pos = 0;
  while (frames < kFecQualityFrames && pos + out.n <= lost.size()) {
    int lost_in_group = 0;
    int lost_data = 0;
    for (int i = 0; i < out.n; ++i) {
      if (!lost[pos + i]) continue;
      ++lost_in_group;
      if (i < data) ++lost_data;
    }
    if (lost_in_group > out.k) missing += lost_data;
    frames += data;
    pos += out.n;
  }
  out.unrecovered = static_cast<double>(missing) / static_cast<double>(frames);
  return out;
}

#ifdef ZP_HAVE_OPUS_ANCHOR
// A voiced, syllable-like test signal: harmonics of a gliding pitch under a
// 4 Hz envelope, with pauses.
std::vector<int16_t> fecSpeechLike(int samples) {
  std::vector<int16_t> pcm(samples);
  double phase = 0;
  for (int i = 0; i < samples; ++i) {
    const double t = i / 48000.0;
    const double f0 = 130.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / 48000.0;
    const double env = std::max(0.0, std::sin(2 * M_PI * 2.0 * t)) * (std::fmod(t, 3.0) < 2.4 ? 1.0 : 0.0);
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    pcm[i] = static_cast<int16_t>(std::clamp(6000.0 * env * v, -32767.0, 32767.0));
  }
  return pcm;
}

// Share of frames not recovered by Opus in-band FEC at `total_bps` on the
// wire (the same per-packet overhead as ours, 11200 bps at 20 ms).
double fecOpusRun(const std::vector<bool>& lost, uint32_t total_bps, int loss_percent,
                  double* lbrr_share) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) return -1;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(std::max<uint32_t>(total_bps, 17200) - 11200)));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(loss_percent));
  const int frame = 960;
  const std::vector<int16_t> pcm = fecSpeechLike(frame * 500);
  std::vector<bool> has_lbrr(kFecQualityFrames + 1);
  unsigned char packet[1500];
  for (int f = 0; f <= kFecQualityFrames; ++f) {
    const int16_t* in = pcm.data() + static_cast<size_t>(f % 500) * frame;
    const int len = opus_encode(enc, in, frame, packet, sizeof(packet));
    if (len < 2) continue;
    // TOC config below 16: SILK or hybrid. A one-frame packet's first range
    // coded bits are the VAD flag, then the LBRR flag.
    const int config = packet[0] >> 3;
    const bool silk = config < 16;
    has_lbrr[f] = silk && (packet[0] & 3) == 0 && ((packet[1] >> 6) & 1) != 0;
  }
  opus_encoder_destroy(enc);
  *lbrr_share = static_cast<double>(std::count(has_lbrr.begin(), has_lbrr.end(), true)) /
                static_cast<double>(has_lbrr.size());
  int64_t missing = 0;
  for (int f = 0; f < kFecQualityFrames; ++f) {
    if (lost[f] && (lost[f + 1] || !has_lbrr[f + 1])) ++missing;
  }
  return static_cast<double>(missing) / kFecQualityFrames;
}
#endif

void fecPrintQualityTable() {
  const FecLossModel models[] = {
      {"random 5%", 0.05, false, 0, 0},
      {"random 10%", 0.10, false, 0, 0},
      {"random 20%", 0.20, false, 0, 0},
      {"Gilbert-Elliott", 0.7, true, 0.05, 0.3},
  };
  std::printf("\nUnrecovered 20 ms frames (%d frames, available 80 kbps)\n", kFecQualityFrames);
  std::printf("%-16s %6s | %-8s %7s %9s | %9s\n", "loss", "actual", "ours n,k", "total", "ours", "opus FEC");
  for (const FecLossModel& m : models) {
    const std::vector<bool> lost = fecLossPattern(m, 1015);
    const double actual = fecMeasuredLoss(lost);
    const FecOurs ours = fecOursRun(lost, 80000);
    std::printf("%-16s %5.1f%% | %3d,%-4d %6ub %8.2f%% |", m.name, actual * 100, ours.n, ours.k,
                ours.total_bps, ours.unrecovered * 100);
#ifdef ZP_HAVE_OPUS_ANCHOR
    double lbrr = 0;
    const double opus = fecOpusRun(lost, ours.total_bps, static_cast<int>(std::lround(actual * 100)), &lbrr);
    std::printf(" %8.2f%% (LBRR in %.0f%% of packets)\n", opus * 100, lbrr * 100);
#else
    std::printf(" %9s\n", "(no libopus)");
#endif
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fecPrintQualityTable();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
