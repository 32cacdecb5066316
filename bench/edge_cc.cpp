// Edge-server congestion control on its hot paths: reading one acc feedback
// message (a loss report with its usual items; a frame report of 10 or 255
// frames with redundancy bits and hold time), and one whole feedback step of
// each controller variant (parse, update, target). Rows report time per
// message and allocations per message.
//
// No other implementation is measured here; the anchor program of the
// delay-based estimator's feedback step is run by hand (bench/anchors).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "alloc_counter.h"
#include "fakes/acc_feedback_builder.h"
#include "webrtc/modules/congestion_controller/vos/acc_parser.h"
#include "webrtc/modules/congestion_controller/vos/vos_cc2.h"
#include "webrtc/modules/congestion_controller/vos/vos_congestion_controller.h"

namespace {

std::vector<uint8_t> edgeCcLossReport(int32_t delay_ms) {
  return fakes::AccFeedbackBuilder::LossReport(800)
      .LossRate(0.02)
      .DelaySample(100000 + delay_ms)
      .ClientRole(2)
      .LossAfterFec(0.01)
      .LossAfterFec2(0.02, 0.01, 0.005)
      .Downlink(20, 60, 0.01)
      .Build();
}

void BM_AccParseType4(benchmark::State& state) {
  webrtc::AccParser parser;
  const std::vector<uint8_t> message = edgeCcLossReport(10);
  int64_t now_ms = 1000;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parser.Parse(message, ++now_ms));
  }
  state.counters["allocs/msg"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AccParseType4);

void BM_AccParseType8(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  std::optional<webrtc::AccParser> parser;
  parser.emplace();
  // Reports of `frames` frames each, one after the other, every frame sent.
  std::vector<std::vector<uint8_t>> messages;
  std::vector<bool> bits(frames, true);
  bits[frames / 2] = false;
  for (uint32_t i = 0; i < 64; ++i) {
    messages.push_back(fakes::AccFeedbackBuilder::FrameReport(1 + i * static_cast<uint32_t>(frames),
                                                              bits, {true, false, true}, 5)
                           .Build());
  }
  for (int32_t f = 0; f < 256; ++f) parser->OnFrameSent(f, 1000);
  int64_t now_ms = 2000;
  size_t next = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    if (next == messages.size()) {
      state.PauseTiming();
      parser.emplace();
      for (int32_t f = 0; f < 256; ++f) parser->OnFrameSent(f, 1000);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(parser->Parse(messages[next++], ++now_ms));
  }
  state.counters["allocs/msg"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AccParseType8)->Arg(10)->Arg(255);

void BM_VosOnFeedback(benchmark::State& state, bool second_variant) {
  std::unique_ptr<webrtc::VosCongestionController> cc;
  if (second_variant) {
    cc = std::make_unique<webrtc::VosCc2Controller>(
        3, false, webrtc::VosCongestionController::HeldValues{}, true, true);
  } else {
    cc = std::make_unique<webrtc::VosCongestionController>(
        3, false, webrtc::VosCongestionController::HeldValues{}, true);
  }
  cc->SetBitrates(10000, 2000000, 500000);
  webrtc::AccParser parser;
  const std::vector<uint8_t> messages[] = {edgeCcLossReport(5), edgeCcLossReport(30),
                                           edgeCcLossReport(90)};
  int64_t now_ms = 1000;
  size_t next = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    now_ms += 100;
    const webrtc::AccFeedbackInfo info = parser.Parse(messages[next], now_ms);
    next = (next + 1) % 3;
    cc->OnFeedback(info, now_ms);
    int64_t bps = 0;
    int32_t loss = 0;
    int32_t rtt = 0;
    int32_t delay = 0;
    benchmark::DoNotOptimize(cc->GetTarget(bps, loss, rtt, delay));
    benchmark::DoNotOptimize(bps);
  }
  state.counters["allocs/msg"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_VosOnFeedback, cc1, false);
BENCHMARK_CAPTURE(BM_VosOnFeedback, cc2, true);

}  // namespace

BENCHMARK_MAIN();
