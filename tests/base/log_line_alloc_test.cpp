// Lines on their way from the caller through the service's ring to the
// writers. Every subsystem logs on its hot paths: once the service runs, a
// written line costs its caller no allocation, whether it fits the caller's
// stack or is formatted straight into the ring, and the writers none once
// warm; lines of any length arrive whole and in order.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "alloc_counting.h"
#include "base/log/log_writers.h"
#include "log_test_support.h"

namespace zorva::base {
namespace {

class LogLineAllocTest : public testing::LogFixture {};

TEST_F(LogLineAllocTest, WrittenLinesCostTheCallerNoAllocation) {
  start(0x000F, false, 20u << 20);  // no rotation meanwhile
  const std::string longer(3000, 'w');  // beyond the caller's stack buffer
  auto burst = [&](int round) {
    for (int i = 0; i < 100; ++i) {
      log(kLogInfo, "[t] round %d line %d %s", round, i, "short");
      log(kLogWarning, "[t] round %d long %d %s", round, i, longer.c_str());
    }
  };
  // Warm-up: the thread's id and clock state, the service's reference.
  burst(0);
  drain();
  long allocations = 0;
  for (int round = 1; round <= 10; ++round) {
    testing_alloc::startCountingThisThread();
    burst(round);
    allocations += testing_alloc::stopCounting();
    drain();
  }
  EXPECT_EQ(0, allocations);
  const auto lines = fileLines();
  ASSERT_EQ(11u * 200u, lines.size());
  EXPECT_NE(std::string::npos, lines.back().find("[W]:[t] round 10 long 99 " + longer));
}

TEST_F(LogLineAllocTest, WritersCostNoAllocationOnceWarm) {
  // Encrypted, as lines are by default.
  start(0x000F, true, 20u << 20);
  auto linesWaiting = [] {
    size_t n = 0;
    withLogService([&n](LogService& s) { n = s.waitingLinesForTest(); });
    return n;
  };
  auto burst = [&](int lines) {
    for (int i = 0; i < lines; ++i) log(kLogInfo, "[t] line %d of a steady stream", i);
    // A warning wakes the log queue at once: the ordinary lines before it
    // would wait for the periodic drain, which this virtual clock never
    // reaches.
    log(kLogWarning, "[t] end of a burst of %d", lines);
    // Waits without posting anything to the log queue.
    while (linesWaiting() != 0) std::this_thread::yield();
  };
  // Warm-up: every slot of the upload cache holds a line once.
  burst(static_cast<int>(UploadCacheLogWriter::kLineLimit) + 100);
  testing_alloc::startCounting();
  for (int i = 0; i < 5; ++i) burst(200);
  const long allocations = testing_alloc::stopCounting();
  EXPECT_EQ(0, allocations) << "on the caller and on the log queue";
  withLogService([](LogService& s) { EXPECT_EQ(5000u, s.GetUploadLogCache().size()); });
}

TEST_F(LogLineAllocTest, LinesOfEveryLengthReachTheFileWholeAndInOrder) {
  start();
  // Within the stack buffer, formatted again into the ring, and beyond an
  // eighth of the ring (kept on the heap).
  const std::vector<size_t> lengths = {1, 500, 511, 512, 4000, 600000, 3};
  for (size_t n : lengths) log(kLogInfo, "%s", std::string(n, 'a' + n % 26).c_str());
  const auto lines = fileLines();
  ASSERT_EQ(lengths.size(), lines.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string text(lengths[i], 'a' + lengths[i] % 26);
    EXPECT_EQ(lines[i].size() - lines[i].find("]:") - 2, lengths[i]) << i;
    EXPECT_EQ(0, lines[i].compare(lines[i].size() - text.size(), text.size(), text)) << i;
  }
}

TEST_F(LogLineAllocTest, LinesFromSeveralThreadsAreAllWrittenInEachThreadsOrder) {
  start();
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log(kLogInfo, "[t] thread %d line %d", t, i);
    });
  }
  // Tasks posted meanwhile are ordered among the lines, never losing one.
  for (int i = 0; i < 50; ++i) setLogFileSizeKb(4096);
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  int out_of_order = 0;
  for (const std::string& line : fileLines()) {
    int t = 0;
    int i = 0;
    const size_t at = line.find("[t] thread ");
    if (at == std::string::npos) continue;
    if (std::sscanf(line.c_str() + at, "[t] thread %d line %d", &t, &i) != 2) continue;
    if (i != next[t]++) ++out_of_order;
  }
  EXPECT_EQ(0, out_of_order);
  EXPECT_EQ(std::vector<int>(kThreads, kLines), next);
}

}  // namespace
}  // namespace zorva::base
