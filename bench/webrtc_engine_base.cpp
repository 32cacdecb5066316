// Hot paths of the media engine base beside established equivalents:
// uncontended lock, a filtered and a sunk log statement, and copying a
// shared byte buffer.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "webrtc/rtc_base/copy_on_write_buffer.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/logging.h"

namespace {

// Pairs each engine primitive with a counterpart that does comparable work, so that the two
// timings can be read side by side. Both log pairs use the same message and arguments, once
// stopped by the level and once delivered to a sink that discards it. The engine's log settings
// are made through free functions and outlive a benchmark, so those that would disturb later ones
// are undone at its end.
void BM_CritScope(benchmark::State& state) {
  rtc::CriticalSection cs;
  int64_t counter = 0;
  for (auto _ : state) {
    rtc::CritScope scope(&cs);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_CritScope);

void BM_StdRecursiveMutex(benchmark::State& state) {
  std::recursive_mutex mu;
  int64_t counter = 0;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_StdRecursiveMutex);

// Touches only the message pointer, so the measured time is that of building and delivering the
// message and not of any output.
class NullRtcSink : public rtc::RtcLogSink {
 public:
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    benchmark::DoNotOptimize(message.data());
  }
};

// The logger is built directly and never entered in spdlog's registry, so two benchmarks can use
// the same name. At level err an info call returns before formatting; at level info it formats and
// reaches the null sink.
std::shared_ptr<spdlog::logger> benchNullLogger(spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>("bench_null",
                                                 std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(level);
  return logger;
}

void BM_RtcLogFiltered(benchmark::State& state) {
  rtc::setRtcLogToStderr(false);
  rtc::setRtcLogFilter(0x0004);  // errors only
  int seq = 0;
  for (auto _ : state) {
    ++seq;
    RTC_LOG(Info, "packet ", seq, " late by ", 2.5, " ms");
    benchmark::ClobberMemory();
  }
  // Clears the errors-only filter so that it does not carry over into the sink benchmark, which
  // logs at Info.
  rtc::setRtcLogFilter(0);
}
BENCHMARK(BM_RtcLogFiltered);

void BM_SpdlogFiltered(benchmark::State& state) {
  auto logger = benchNullLogger(spdlog::level::err);
  int seq = 0;
  for (auto _ : state) {
    ++seq;
    logger->info("packet {} late by {} ms", seq, 2.5);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SpdlogFiltered);

void BM_RtcLogToSink(benchmark::State& state) {
  rtc::setRtcLogToStderr(false);
  NullRtcSink sink;
  // The sink is registered by address and lives on this stack frame, so it must be removed before
  // the function returns.
  rtc::addRtcLogSink(&sink, rtc::kRtcLogInfo);
  int seq = 0;
  for (auto _ : state) {
    ++seq;
    RTC_LOG(Info, "packet ", seq, " late by ", 2.5, " ms");
  }
  rtc::removeRtcLogSink(&sink);
}
BENCHMARK(BM_RtcLogToSink);

void BM_SpdlogNullSink(benchmark::State& state) {
  auto logger = benchNullLogger(spdlog::level::info);
  int seq = 0;
  for (auto _ : state) {
    ++seq;
    logger->info("packet {} late by {} ms", seq, 2.5);
  }
}
BENCHMARK(BM_SpdlogNullSink);

void BM_CowBufferCopy(benchmark::State& state) {
  const rtc::CopyOnWriteBuffer source(std::string_view("an RTP packet of some two hundred bytes"));
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so the time covers both taking and dropping a
    // share.
    rtc::CopyOnWriteBuffer copy = source;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CowBufferCopy);

void BM_SharedPtrVectorCopy(benchmark::State& state) {
  const std::string_view text("an RTP packet of some two hundred bytes");
  const auto source = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
  for (auto _ : state) {
    // Copies the pointer and not the vector: one reference count increment and, at the end of the
    // pass, one decrement.
    std::shared_ptr<std::vector<uint8_t>> copy = source;
    benchmark::DoNotOptimize(copy->data());
  }
}
BENCHMARK(BM_SharedPtrVectorCopy);

}  // namespace

BENCHMARK_MAIN();
