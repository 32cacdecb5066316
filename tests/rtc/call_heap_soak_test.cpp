// A long call's memory: alice publishes a tone that bob hears through the
// relaying multipath edge, on the virtual clock, for a simulated call of
// ZP_CALL_SOAK_SECONDS (default 75 s, what CI runs: about a minute of CPU
// under the sanitizers). After the call's first minute the process's heap
// must stay flat: what it holds at the end may exceed what it held just
// after the first minute by no more than 1 MB per nine minutes, prorated.
// The heap and the resident set (all of it, and the part that is not pages
// of mapped files) per simulated minute are recorded as properties of the
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/heap_bytes.h"
#include "fakes/started_call.h"

namespace zorva::rtc::call_heap_soak {
namespace {

constexpr int kRate = 48000;
constexpr int kWarmUpSeconds = 60;
constexpr int kDefaultSeconds = 75;
// Seconds whose floors are compared: the second minute's first, the last.
constexpr int kWindowSeconds = 5;
// 1 MB over the nine minutes after the first of a ten-minute call.
constexpr double kBudgetBytesPerSecond = 1000000.0 / 540.0;
// What allocator and queue transients may add to one reading.
constexpr size_t kSlackBytes = 64 * 1024;

int soakSeconds() {
  const char* text = std::getenv("ZP_CALL_SOAK_SECONDS");
  const int asked = text != nullptr ? std::atoi(text) : kDefaultSeconds;
  return std::max(asked, kWarmUpSeconds + 2 * kWindowSeconds);
}

class CallHeapSoak : public zorva::testing::StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = "heap-soak";
    options.rate = kRate;
    startEngine(options);
  }
};

TEST_F(CallHeapSoak, AfterItsFirstMinuteTheCallsHeapStaysFlat) {
  startCall("1001", "1002");
  if (HasFatalFailure()) return;
  const int seconds = soakSeconds();
  const double amplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);
  // One second of tone, played over and over: a whole number of periods.
  const std::vector<int16_t> second =
      ::fakes::toS16(::fakes::makeTone(1000.0, kRate, kRate, amplitude, 0.0));

  // The least the heap held in each simulated second (transients of one
  // reading left out).
  std::vector<size_t> heapPerSecond;
  heapPerSecond.reserve(static_cast<size_t>(seconds));
  // Made and written before the first reading, so that filling it is no
  // growth of the heap or of the resident set (its pages are the
  // process's from the start).
  std::vector<double> lastHeard(static_cast<size_t>(kRate), 0.0);
  for (int s = 0; s < seconds; ++s) {
    size_t least = SIZE_MAX;
    lastHeard.clear();
    for (size_t at = 0; at + block() <= second.size(); at += block()) {
      const std::vector<int16_t> frame(second.begin() + static_cast<std::ptrdiff_t>(at),
                                       second.begin() + static_cast<std::ptrdiff_t>(at + block()));
      const std::vector<double> got = stepOnce(frame);
      if (s == seconds - 1) lastHeard.insert(lastHeard.end(), got.begin(), got.end());
      if (at % (block() * 10) == 0) least = std::min(least, zorva::testing::heapBytesInUse());
    }
    heapPerSecond.push_back(least);
    if (s % 60 == 59 || s == seconds - 1) {
      RecordProperty("heap_kb_at_" + std::to_string(s + 1) + "s", std::to_string(least / 1024));
      RecordProperty("rss_kb_at_" + std::to_string(s + 1) + "s",
                     std::to_string(zorva::testing::residentBytes() / 1024));
      RecordProperty("rss_anon_kb_at_" + std::to_string(s + 1) + "s",
                     std::to_string(zorva::testing::residentBytes(true) / 1024));
    }
  }

  // The call ran to its end: bob hears alice's tone.
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(lastHeard, kRate), 1.0);
  EXPECT_GT(::fakes::rmsDbfs(lastHeard), -20.0);

  // The floor of the first seconds after the first minute against the
  // floor of the last seconds.
  const size_t after = *std::min_element(heapPerSecond.begin() + kWarmUpSeconds,
                                         heapPerSecond.begin() + kWarmUpSeconds + kWindowSeconds);
  const size_t atEnd = *std::min_element(heapPerSecond.end() - kWindowSeconds, heapPerSecond.end());
  const double budget = kBudgetBytesPerSecond * (seconds - kWarmUpSeconds) + kSlackBytes;
  const double grown = static_cast<double>(atEnd) - static_cast<double>(after);
  RecordProperty("heap_growth_after_first_minute_bytes", std::to_string(static_cast<int64_t>(grown)));
  EXPECT_LT(grown, budget) << "heap after the first minute " << after << " B, at the end " << atEnd
                           << " B, over " << (seconds - kWarmUpSeconds) << " s";
}

}  // namespace
}  // namespace zorva::rtc::call_heap_soak
