// Byte buffers, rate statistics and random numbers of the media engine base.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/rtc_base/buffer.h"
#include "webrtc/rtc_base/copy_on_write_buffer.h"
#include "webrtc/rtc_base/helpers.h"
#include "webrtc/rtc_base/random.h"
#include "webrtc/rtc_base/rate_statistics.h"

namespace {

// Checks byte buffers, a sliding-window rate meter and random number sources against exact values
// at their edges. The buffer tests compare data pointers as well as bytes, because a pointer that
// stays or changes shows whether a block was shared, copied or replaced. The rate tests pass
// timestamps by hand, so window edges can be hit to the millisecond without a clock. The random
// tests mix fixed seeds with statistical bounds, and the last one breaks the source inside a
// death-test child, so the parent's source keeps working.
std::string bytesOf(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

TEST(RtcBuffer, GrowthWithAndWithoutHeadroom) {
  // SetSize grows to the larger of the request and one and a half times the old capacity. From
  // 100, asking for 120 gives 150, asking for 200 gives 200, and 50 fits already, so the capacity
  // stays 100. EnsureCapacity takes the request as it is: 120 gives 120.
  const struct {
    size_t grow_to;
    bool with_headroom;
    size_t capacity;
  } cases[] = {{120, true, 150}, {200, true, 200}, {150, true, 150}, {50, true, 100},
               {120, false, 120}, {100, false, 100}};
  for (const auto& c : cases) {
    rtc::Buffer buffer(0, 100);
    if (c.with_headroom) {
      buffer.SetSize(c.grow_to);
      EXPECT_EQ(buffer.size(), c.grow_to);
    } else {
      buffer.EnsureCapacity(c.grow_to);
      EXPECT_EQ(buffer.size(), 0u);
    }
    EXPECT_EQ(buffer.capacity(), c.capacity) << c.grow_to << (c.with_headroom ? " +" : "");
  }
}

TEST(RtcBuffer, ConstructionAndAppendKeepTheBytes) {
  // With neither size nor capacity there is no block, so the data pointer is null.
  rtc::Buffer empty(0, 0);
  EXPECT_EQ(empty.data(), nullptr);
  // A capacity below the size is raised to the size: the larger of 10 and 4.
  rtc::Buffer sized(10, 4);
  EXPECT_EQ(sized.size(), 10u);
  EXPECT_EQ(sized.capacity(), 10u);

  const uint8_t bytes[] = {'a', 'b', 'c', 'd'};
  rtc::Buffer buffer(bytes, 4);
  EXPECT_EQ(buffer.capacity(), 4u);
  buffer.AppendData(bytes, 4);  // 4 + 2 < 8: the request wins
  EXPECT_EQ(buffer.capacity(), 8u);
  buffer.AppendData(bytes, 1);  // 8 + 4 > 9: headroom
  EXPECT_EQ(buffer.capacity(), 12u);
  EXPECT_EQ(bytesOf(buffer.data(), buffer.size()), "abcdabcda");

  // The move hands over the block. The source must then read as empty with a null pointer, a
  // stronger promise than the usual unspecified moved-from state.
  rtc::Buffer moved(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(bytesOf(moved.data(), moved.size()), "abcdabcda");
}

TEST(CopyOnWriteBuffer, WritingThroughACopyLeavesTheOriginal) {
  rtc::CopyOnWriteBuffer a(std::string_view("hello"));
  rtc::CopyOnWriteBuffer b = a;
  // Copying a handle copies no bytes; both point at one block.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_TRUE(a.IsSharedForTest());
  // The write happens after MutableData has returned, so the handle must detach from the shared
  // block before it gives the pointer out.
  b.MutableData()[0] = 'j';
  EXPECT_EQ(bytesOf(a.data(), a.size()), "hello");
  EXPECT_EQ(bytesOf(b.data(), b.size()), "jello");
  // By detaching, b gave up its reference, which leaves a as the sole holder.
  EXPECT_FALSE(a.IsSharedForTest());
  // A sole holder writes in place.
  const uint8_t* before = b.data();
  b.MutableData()[1] = 'a';
  EXPECT_EQ(b.data(), before);
}

TEST(CopyOnWriteBuffer, SetSizeOnASharedBufferMakesAPrivateCopy) {
  std::vector<uint8_t> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  // Size 20 in a block of 32, so that size and capacity can be told apart below.
  rtc::CopyOnWriteBuffer shared(bytes.data(), 20, 32);
  rtc::CopyOnWriteBuffer other = shared;
  const uint8_t* shared_data = other.data();
  // Even a shrink must leave the shared block alone, or other would be changed with it. The
  // private copy takes the first 10 bytes and keeps the capacity of 32.
  shared.SetSize(10);
  EXPECT_EQ(shared.size(), 10u);
  EXPECT_EQ(shared.capacity(), 32u);
  EXPECT_NE(shared.data(), shared_data);
  EXPECT_EQ(0, std::memcmp(shared.data(), bytes.data(), 10));
  EXPECT_EQ(other.size(), 20u);
  EXPECT_EQ(other.data(), shared_data);
  EXPECT_EQ(0, std::memcmp(other.data(), bytes.data(), 20));

  // Growing a shared buffer past its capacity keeps every old byte.
  rtc::CopyOnWriteBuffer third = other;
  // 40 exceeds the capacity of 32, so this one step has to both detach and grow. Just the 20 old
  // bytes are compared, as the new tail has no expected contents.
  third.SetSize(40);
  EXPECT_EQ(third.size(), 40u);
  EXPECT_GE(third.capacity(), 40u);
  EXPECT_EQ(0, std::memcmp(third.data(), bytes.data(), 20));
}

// Bytes and count share one block, so a sole holder growing past the
// capacity moves to a larger block: the bytes stay, with headroom as a
// growing Buffer has, and shrinking keeps the block.
TEST(CopyOnWriteBuffer, ASoleHolderGrowsPastItsCapacity) {
  rtc::CopyOnWriteBuffer buffer(std::string_view("0123456789"));
  ASSERT_EQ(buffer.capacity(), 10u);
  buffer.SetSize(4);
  EXPECT_EQ(buffer.capacity(), 10u);
  // 12 is past the capacity of 10, so the block grows to the larger of 12 and 10 + 5, which is 15.
  // Four bytes are compared because the size was 4 before this growth.
  buffer.SetSize(12);
  EXPECT_EQ(buffer.capacity(), 15u);
  EXPECT_EQ(bytesOf(buffer.data(), 4), "0123");
  // Here the request wins: 15 + 7 is 22, less than 40.
  buffer.SetSize(40);
  EXPECT_EQ(buffer.size(), 40u);
  EXPECT_EQ(buffer.capacity(), 40u);
  EXPECT_EQ(bytesOf(buffer.data(), 4), "0123");
  const uint8_t* grown = buffer.data();
  buffer.MutableData()[39] = 'z';
  // Setting the size it already has must not reallocate, so both the pointer and the last byte
  // stay.
  buffer.SetSize(40);
  EXPECT_EQ(buffer.data(), grown);
  EXPECT_EQ(buffer.data()[39], 'z');
}

TEST(CopyOnWriteBuffer, NullHandles) {
  rtc::CopyOnWriteBuffer none;
  EXPECT_EQ(none.data(), nullptr);
  // Write access on a handle without a block returns null and allocates nothing.
  EXPECT_EQ(none.MutableData(), nullptr);
  none.SetSize(0);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(rtc::CopyOnWriteBuffer(size_t{0}).data(), nullptr);
  EXPECT_EQ(rtc::CopyOnWriteBuffer(0, 0).data(), nullptr);
  // Size 0 with a capacity does allocate, unlike the two empty constructions above.
  rtc::CopyOnWriteBuffer reserved(0, 8);
  EXPECT_NE(reserved.data(), nullptr);
  EXPECT_EQ(reserved.capacity(), 8u);
  // A null handle becomes usable by giving it a size.
  none.SetSize(5);
  EXPECT_EQ(none.size(), 5u);
  EXPECT_NE(none.data(), nullptr);

  rtc::CopyOnWriteBuffer moved(std::move(none));
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(moved.size(), 5u);
  // Assigning through an alias is a self-assignment. Dropping the old block before taking the new
  // one would free it here, since moved is its sole holder.
  rtc::CopyOnWriteBuffer& self = moved;
  moved = self;
  EXPECT_EQ(moved.size(), 5u);
  // Assigning a null handle gives up the block.
  moved = rtc::CopyOnWriteBuffer();
  EXPECT_EQ(moved.data(), nullptr);
}

// Four threads copy, reassign and destroy handles to one block, while source itself is merely
// read. A reference count that was not atomic could lose an update: the block would be freed too
// early, or source would still count as shared after the joins.
TEST(CopyOnWriteBuffer, CopiesMayLiveAndDieOnManyThreads) {
  rtc::CopyOnWriteBuffer source(std::string_view("shared bytes"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source] {
      for (int i = 0; i < 5000; ++i) {
        rtc::CopyOnWriteBuffer copy = source;
        rtc::CopyOnWriteBuffer again(copy);
        copy = again;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(source.IsSharedForTest());
  EXPECT_EQ(bytesOf(source.data(), source.size()), "shared bytes");
}

// 125 bytes every 10 ms at 0..990: 12500 bytes in one second.
class RateStatisticsTest : public ::testing::Test {
 protected:
  void feed() {
    for (int64_t t = 0; t <= 990; t += 10) stats_.Update(125, t);
  }
  // A window of 1000 ms and a scale of 8000, which turns bytes per millisecond into bits per
  // second: 125 bytes over 1000 ms is 125 * 8000 / 1000 = 1000.
  webrtc::RateStatistics stats_{1000, 8000.0f};
};
using RateStatistics = RateStatisticsTest;

TEST_F(RateStatistics, OneSecondOfPacketsAtEachBoundary) {
  stats_.Update(125, 0);
  EXPECT_EQ(stats_.Rate(0), std::nullopt);  // no length yet
  EXPECT_EQ(stats_.Rate(1), std::nullopt);  // one sample, short of the window
  EXPECT_EQ(stats_.Rate(998), std::nullopt);
  // Both window ends count, so 0 to 999 is the full 1000 ms.
  EXPECT_EQ(stats_.Rate(999), 1000u);  // one sample spanning the whole window
  for (int64_t t = 10; t <= 990; t += 10) stats_.Update(125, t);
  EXPECT_EQ(stats_.Rate(999), 100000u);
}

TEST_F(RateStatistics, WindowEndsAreExact) {
  feed();
  // The times must ascend, because moving on drops old samples for good. At 998 the rate is 12500
  // * 8000 / 999, about 100100; at 1979 the window is 980 to 1979 and holds 250 bytes, giving
  // 2000; at 1990 it starts at 991, past the last sample.
  const struct {
    int64_t now;
    std::optional<uint32_t> rate;
  } steps[] = {
      {998, 100100u},  // 12500 bytes over 999 ms
      {999, 100000u},
      {1979, 2000u},  // 980 and 990 left, over the whole window
      {1980, 1000u},  // only 990 left, spanning the whole window
      {1989, 1000u},
      {1990, std::nullopt},
      {1991, std::nullopt},
  };
  for (const auto& s : steps) EXPECT_EQ(stats_.Rate(s.now), s.rate) << "at " << s.now;
}

TEST_F(RateStatistics, NarrowedWindowAndBadInput) {
  feed();
  // Zero, negative sizes and sizes above the constructed 1000 are refused, and a refusal leaves
  // window and samples as they were.
  EXPECT_FALSE(stats_.SetWindowSize(0, 999));
  EXPECT_FALSE(stats_.SetWindowSize(-5, 999));
  EXPECT_FALSE(stats_.SetWindowSize(1001, 999));
  EXPECT_EQ(stats_.Rate(999), 100000u);
  // The window now runs from 900 to 999. A tenth of the bytes over a tenth of the time gives the
  // same rate.
  ASSERT_TRUE(stats_.SetWindowSize(100, 999));
  EXPECT_EQ(stats_.Rate(999), 100000u);  // 1250 bytes at 900..990 over 100 ms
  stats_.Update(1000000, 500);           // before the window: ignored
  EXPECT_EQ(stats_.Rate(999), 100000u);
  EXPECT_EQ(stats_.Rate(100), std::nullopt);  // time went backwards
}

TEST(RateStatisticsBadInput, DegenerateWindowsAndHugeCountsStayDefined) {
  for (int64_t window : {int64_t{0}, int64_t{-10}}) {
    webrtc::RateStatistics stats(window, 8000.0f);
    stats.Update(10, 5);
    stats.Update(10, 6);
    EXPECT_EQ(stats.Rate(6), std::nullopt);
    stats.Update(10, 1000000);
    // Subtracting a window from the smallest time would overflow a signed 64-bit value, so this
    // input must be turned away before such arithmetic.
    EXPECT_EQ(stats.Rate(INT64_MIN), std::nullopt);
  }
  webrtc::RateStatistics huge(1000, 8000.0f);
  // The two counts add up to UINT64_MAX - 1, which still fits, but multiplying by 8000 does not.
  // The test asks for some value, not a particular one.
  huge.Update(UINT64_MAX / 2, 0);
  huge.Update(UINT64_MAX / 2, 500);
  EXPECT_TRUE(huge.Rate(999).has_value());
  huge.Update(5, INT64_MAX);  // a jump to the end of time drops the rest
  // 5 * 8000 / 1000 is 40: the rate is taken over the whole window, although the one sample left
  // has just arrived.
  EXPECT_EQ(huge.Rate(INT64_MAX), 40u);
  EXPECT_EQ(huge.Rate(INT64_MIN), std::nullopt);
}

TEST(RandomIds, DegenerateRangesAndBounds) {
  webrtc::Random random(0x1234567890ABCDEFull);
  std::set<int32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // The upper bound is inclusive, so 0 leaves 0 as the one possible result, and equal bounds
    // return that bound.
    EXPECT_EQ(random.Rand(0u), 0u);
    EXPECT_EQ(random.Rand(5, 5), 5);
    const int32_t v = random.Rand(-3, 3);
    EXPECT_GE(v, -3);
    EXPECT_LE(v, 3);
    seen.insert(v);
    // This range holds 2^32 values, a count that does not fit in 32 bits. Every int32_t is a valid
    // result, so the point is that the call returns.
    const int32_t wide = random.Rand(INT32_MIN, INT32_MAX);
    (void)wide;
    const uint32_t u = random.RandUnsigned(10, 12);
    EXPECT_GE(u, 10u);
    EXPECT_LE(u, 12u);
  }
  // The values -3 to 3 make seven, and 2000 draws from a fixed seed must reach both ends.
  EXPECT_EQ(seen.size(), 7u);
}

TEST(RandomIds, SameSeedSameSequence) {
  webrtc::Random a(42);
  webrtc::Random b(42);
  webrtc::Random c(43);
  int differs = 0;
  for (int i = 0; i < 100; ++i) {
    const uint32_t va = a.Rand(UINT32_MAX);
    EXPECT_EQ(va, b.Rand(UINT32_MAX));
    differs += va != c.Rand(UINT32_MAX);
  }
  // Neighbouring seeds must give unrelated sequences. Two full-range draws agree by chance about
  // once in 2^32, so 90 of 100 is a loose bound.
  EXPECT_GT(differs, 90);
}

TEST(RandomIds, RandIsUniformByChiSquared) {
  constexpr uint32_t kBins = 100;
  constexpr int kDraws = 1000000;
  webrtc::Random random(0x9E3779B97F4A7C15ull);
  std::vector<int> counts(kBins);
  // The bound is inclusive, so kBins - 1 keeps the index inside the vector.
  for (int i = 0; i < kDraws; ++i) ++counts[random.Rand(kBins - 1)];
  const double expected = static_cast<double>(kDraws) / kBins;
  double chi2 = 0;
  // 10000 draws are expected per bin, so a bin with 10100 adds 100 * 100 / 10000 = 1. The seed is
  // fixed, so the sum is the same on each run.
  for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
  // 99 degrees of freedom: 148.2 is the 0.1% tail.
  EXPECT_LT(chi2, 148.2);
  EXPECT_GT(chi2, 60.0);  // suspiciously even counts are a fault too
}

TEST(RandomIds, NonZeroIds) {
  std::set<uint32_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t id = rtc::CreateRandomNonZeroId();
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  // No seed is given here, so the bound leaves room for a chance repeat.
  EXPECT_GT(ids.size(), 990u);
}

TEST(RandomIds, FailingSourceDiesInDrawRandomId) {
  // The threadsafe style runs the statement in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rtc::setRngFailureForTest(true);
        rtc::CreateRandomNonZeroId();
      },
      "rtc_base/helpers, line 202");
  uint32_t id = 0;
  EXPECT_TRUE(rtc::Rng().Generate(&id, sizeof(id)));
}

}  // namespace
