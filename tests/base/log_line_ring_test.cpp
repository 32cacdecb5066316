#include "base/log/log_line_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zorva::base {
namespace {

// Appends `text` as one line; false when refused.
bool appendLine(LogLineRing& ring, const std::string& text, uint64_t epoch = 0, int level = 1) {
  LogLineRing::Reservation r;
  if (!ring.reserve(text.size(), &r)) return false;
  std::memcpy(r.text, text.data(), text.size());
  LogLineRing::Meta meta;
  meta.level = level;
  meta.epoch = epoch;
  ring.publish(r, meta, static_cast<long>(text.size()));
  return true;
}

std::vector<std::string> takeAll(LogLineRing& ring, uint64_t max_epoch = 0) {
  std::vector<std::string> out;
  ring.take(max_epoch, [&](const LogLineRing::Line& line) { out.emplace_back(line.text); });
  return out;
}

TEST(LogLineRingTest, LinesFromSeveralThreadsArriveWholeAndInEachThreadsOrder) {
  // A small ring that wraps many times, with lengths that leave gaps of every
  // size at its end.
  LogLineRing ring(4096, 1000);
  constexpr int kThreads = 3;
  constexpr int kLines = 3000;
  std::atomic<int> producers_left{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text =
            std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i % 97, 'a' + t);
        while (!appendLine(ring, text)) std::this_thread::yield();
      }
      producers_left.fetch_sub(1);
    });
  }
  std::vector<int> next(kThreads, 0);
  int bad = 0;
  auto check = [&](const LogLineRing::Line& line) {
    const std::string text(line.text);
    const size_t colon = text.find(':');
    const size_t second = text.find(':', colon + 1);
    const int t = std::stoi(text.substr(0, colon));
    const int i = std::stoi(text.substr(colon + 1, second - colon - 1));
    const std::string expected =
        std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i % 97, 'a' + t);
    if (i != next[t]++ || text != expected) ++bad;
  };
  while (producers_left.load() > 0 || ring.waitingLines() > 0) {
    if (ring.take(0, check) == 0) std::this_thread::yield();
  }
  for (auto& p : producers) p.join();
  ring.take(0, check);
  EXPECT_EQ(0, bad);
  EXPECT_EQ(std::vector<int>(kThreads, kLines), next);
}

TEST(LogLineRingTest, RefusesBeyondItsLineCountOrItsRoomUntilLinesAreTaken) {
  struct Case {
    const char* what;
    size_t bytes;
    size_t max_lines;
    size_t line_length;
    size_t accepted;
  };
  const Case cases[] = {
      // Records of 64 bytes of header and 8 of text.
      {"line count", 4096, 5, 7, 5},
      {"room", 4096, 1000, 7, 4096 / 72},
      // A record of exactly an eighth of the ring is still in it.
      {"room, long records", 4096, 1000, 4096 / 8, 4096 / (64 + 4096 / 8 + 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLineRing ring(c.bytes, c.max_lines);
    const std::string text(c.line_length, 'x');
    size_t accepted = 0;
    while (appendLine(ring, text)) ++accepted;
    EXPECT_EQ(c.accepted, accepted);
    EXPECT_EQ(accepted, ring.waitingLines());
    EXPECT_EQ(accepted, takeAll(ring).size());
    EXPECT_TRUE(appendLine(ring, text)) << "room again once taken";
    EXPECT_EQ(std::vector<std::string>{text}, takeAll(ring));
  }
}

TEST(LogLineRingTest, LineLongerThanAnEighthOfTheRingGoesToTheHeapWhole) {
  LogLineRing ring(4096, 100);
  std::string longer(10000, 'l');
  longer[0] = '<';
  longer.back() = '>';
  ASSERT_TRUE(appendLine(ring, "before"));
  ASSERT_TRUE(appendLine(ring, longer));
  ASSERT_TRUE(appendLine(ring, "after"));
  EXPECT_EQ((std::vector<std::string>{"before", longer, "after"}), takeAll(ring));
  // Left untaken, such a line is freed with the ring (the leak checker would
  // say otherwise).
  ASSERT_TRUE(appendLine(ring, longer));
}

TEST(LogLineRingTest, TakeStopsAtALaterEpochAndSkipsFailedRecords) {
  LogLineRing ring(4096, 100);
  ASSERT_TRUE(appendLine(ring, "a", 1));
  LogLineRing::Reservation failed;
  ASSERT_TRUE(ring.reserve(40, &failed));
  ring.publish(failed, LogLineRing::Meta{}, -1);
  ASSERT_TRUE(appendLine(ring, "b", 2));
  ASSERT_TRUE(appendLine(ring, "c", 1));
  EXPECT_EQ((std::vector<std::string>{"a"}), takeAll(ring, 1));
  EXPECT_EQ(2u, ring.waitingLines());
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), takeAll(ring, 2));
  EXPECT_EQ(0u, ring.waitingLines());
}

TEST(LogLineRingTest, TakeStopsAtARecordNotYetPublished) {
  LogLineRing ring(4096, 100);
  ASSERT_TRUE(appendLine(ring, "first"));
  LogLineRing::Reservation slow;
  ASSERT_TRUE(ring.reserve(4, &slow));
  ASSERT_TRUE(appendLine(ring, "third"));
  EXPECT_EQ((std::vector<std::string>{"first"}), takeAll(ring));
  std::memcpy(slow.text, "slow", 4);
  LogLineRing::Meta meta;
  meta.level = 2;
  ring.publish(slow, meta, 4);
  std::vector<int> levels;
  std::vector<std::string> texts;
  ring.take(0, [&](const LogLineRing::Line& line) {
    levels.push_back(line.meta.level);
    texts.emplace_back(line.text);
  });
  EXPECT_EQ((std::vector<std::string>{"slow", "third"}), texts);
  EXPECT_EQ((std::vector<int>{2, 1}), levels);
}

}  // namespace
}  // namespace zorva::base
