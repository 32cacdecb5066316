#include "base/log/log_line_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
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

// Where `text` went in the ring, or null when refused.
const char* appendLineAt(LogLineRing& ring, const std::string& text) {
  LogLineRing::Reservation r;
  if (!ring.reserve(text.size(), &r)) return nullptr;
  std::memcpy(r.text, text.data(), text.size());
  ring.publish(r, LogLineRing::Meta{}, static_cast<long>(text.size()));
  return r.text;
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

TEST(LogLineRingTest, WritersNeverRefusedWhileTheRingHasRoomAsTheTakerRewinds) {
  // Each writer keeps at most a few lines waiting, far less than the ring
  // holds, so every refusal is a wrong one; the taker takes without pause and
  // rewinds the ring nearly every time.
  LogLineRing ring(64 * 1024, 100000);
  constexpr int kThreads = 3;
  constexpr int kLines = 20000;
  constexpr int kWaitingPerThread = 8;
  std::atomic<int> refused{0};
  std::atomic<int> taken[kThreads] = {};
  std::atomic<int> producers_left{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        while (i - taken[t].load() >= kWaitingPerThread) std::this_thread::yield();
        const std::string text = std::to_string(t) + std::string(i % 61, 'r');
        if (!appendLine(ring, text)) refused.fetch_add(1);
      }
      producers_left.fetch_sub(1);
    });
  }
  auto count = [&](const LogLineRing::Line& line) { taken[line.text[0] - '0'].fetch_add(1); };
  while (producers_left.load() > 0) ring.take(0, count);
  for (auto& p : producers) p.join();
  ring.take(0, count);
  EXPECT_EQ(0, refused.load());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, taken[t].load()) << "writer " << t;
}

TEST(LogLineRingTest, AnEmptyRingStartsAgainAtTheBlocksBeginning) {
  // A trickle of lines, each taken before the next: the records keep to the
  // first pages of the block instead of passing over all of it.
  LogLineRing ring(1 << 20, 100000);
  const std::string text(100, 't');
  const char* first = appendLineAt(ring, text);
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(1u, takeAll(ring).size());
  size_t furthest = 0;
  for (int i = 0; i < 50000; ++i) {  // some 9 MB of records, 9 laps of the block
    const char* at = appendLineAt(ring, text);
    ASSERT_NE(nullptr, at);
    furthest = std::max(furthest, static_cast<size_t>(at - first));
    ASSERT_EQ(std::vector<std::string>{text}, takeAll(ring));
  }
  EXPECT_LT(furthest, ring.rewindOffset() + 256);
  // Lines left waiting hold the tail where it is: the ring fills as before.
  size_t accepted = 0;
  while (appendLine(ring, text)) ++accepted;
  EXPECT_GE(accepted, ring.capacityBytes() / 168 - 1);
  EXPECT_EQ(accepted, takeAll(ring).size());
}

TEST(LogLineRingTest, AWriterRacingARewindKeepsItsLinesAndTheirOrder) {
  // The taker stops at each step of a rewind while a writer appends; the
  // writer must find all the ring's room, and every line comes out once, in
  // order.
  struct Case {
    const char* what;
    LogLineRing::RewindStep step;
    // Where the racer's first line lands: at the block's start when the
    // rewind goes on, right after the last taken line when it gives up.
    bool lands_at_start;
  };
  const Case cases[] = {
      {"after the taker found the ring empty", LogLineRing::RewindStep::kFoundEmpty, false},
      {"after the taker marked the tail", LogLineRing::RewindStep::kTailMarked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLineRing ring(4096, 1000);
    const std::string text(7, 'x');  // 72-byte records
    const char* start = appendLineAt(ring, "start");
    ASSERT_NE(nullptr, start);
    takeAll(ring);
    // Far enough into the block that the next empty take rewinds.
    const size_t before = ring.rewindOffset() / 72 + 1;
    const char* last = nullptr;
    for (size_t i = 0; i < before; ++i) last = appendLineAt(ring, text);
    struct Racer {
      LogLineRing* ring;
      LogLineRing::RewindStep step;
      std::vector<const char*> places;
      size_t accepted = 0;
      bool ran = false;
    } racer{&ring, c.step, {}, 0, false};
    ring.setRewindHookForTest(
        [](LogLineRing::RewindStep step, void* arg) {
          auto* r = static_cast<Racer*>(arg);
          if (step != r->step || r->ran) return;
          r->ran = true;
          for (int i = 0;; ++i) {
            const char* at = appendLineAt(*r->ring, "racer" + std::to_string(i));
            if (at == nullptr) break;
            r->places.push_back(at);
          }
          r->accepted = r->places.size();
        },
        &racer);
    EXPECT_EQ(before, takeAll(ring).size());
    ASSERT_TRUE(racer.ran);
    ASSERT_FALSE(racer.places.empty());
    EXPECT_EQ(c.lands_at_start ? start : last + 72, racer.places.front());
    // All the ring's room, one record's worth lost to padding at its end,
    // whether the rewind went on or not.
    EXPECT_EQ(4096u / 72, racer.accepted);
    const std::vector<std::string> lines = takeAll(ring);
    ASSERT_EQ(racer.accepted, lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ("racer" + std::to_string(i), lines[i]);
    ring.setRewindHookForTest(nullptr, nullptr);
    EXPECT_TRUE(appendLine(ring, text)) << "the ring works on";
    EXPECT_EQ(std::vector<std::string>{text}, takeAll(ring));
  }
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
