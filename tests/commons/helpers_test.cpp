#include "commons/helpers.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xpal/xpal_clock.h"

namespace zorva::commons {
namespace {

// ---- randomness ---------------------------------------------------------------------

TEST(HelpersRandomTest, SeededEngineFollowsTheStandardGenerator) {
  seedRandomEngineForTest(42);
  std::mt19937_64 reference(42);
  // The full range is one raw draw.
  EXPECT_EQ(randomInRange(0, UINT64_MAX), reference());
  // A single-value range returns it without drawing.
  EXPECT_EQ(randomInRange(5, 5), 5u);
  std::uniform_int_distribution<uint64_t> dist(10, 20);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(randomInRange(10, 20), dist(reference));
  EXPECT_EQ(randomEngine()(), reference());
}

TEST(HelpersRandomTest, RangeIncludesBothEnds) {
  seedRandomEngineForTest(7);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = randomInRange(3, 6);
    ASSERT_GE(v, 3u);
    ASSERT_LE(v, 6u);
    seen.insert(v);
  }
  EXPECT_EQ(seen, (std::set<uint64_t>{3, 4, 5, 6}));
  const uint64_t top = UINT64_MAX;
  for (int i = 0; i < 100; ++i) EXPECT_GE(randomInRange(top - 1, top), top - 1);
}

TEST(HelpersRandomTest, DrivesStandardAlgorithms) {
  seedRandomEngineForTest(99);
  std::vector<int> a(50);
  std::iota(a.begin(), a.end(), 0);
  std::vector<int> b = a;
  std::shuffle(a.begin(), a.end(), randomEngine());
  std::shuffle(b.begin(), b.end(), std::mt19937_64(99));
  EXPECT_EQ(a, b);
}

// Draws from several threads are exactly the generator's sequence, shared out:
// no value is lost or drawn twice.
TEST(HelpersRandomTest, ConcurrentDrawsShareOneSequence) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;
  seedRandomEngineForTest(2024);
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(randomInRange(0, UINT64_MAX));
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<uint64_t> got;
  for (const auto& d : drawn) got.insert(d.begin(), d.end());
  std::mt19937_64 reference(2024);
  std::multiset<uint64_t> expected;
  for (int i = 0; i < kThreads * kDraws; ++i) expected.insert(reference());
  EXPECT_EQ(got, expected);
}

// ---- time ------------------------------------------------------------------------------

TEST(HelpersClockTest, SteadyClockFollowsTheVirtualClock) {
  xpal_vclock_enable(123456, 1700000000000);
  EXPECT_EQ(steadyClockMs(), 123456);
  xpal_vclock_advance(999);
  EXPECT_EQ(steadyClockMs(), 124455);
  xpal_vclock_disable();
}

// ---- strings and paths --------------------------------------------------------------

TEST(HelpersStringTest, StringSetContainsWholeElementsOnly) {
  const std::set<std::string> set = {"abc", "x"};
  EXPECT_TRUE(stringSetContains(set, "abc"));
  EXPECT_TRUE(stringSetContains(set, "x"));
  EXPECT_FALSE(stringSetContains(set, "ab"));
  EXPECT_FALSE(stringSetContains(set, "abcd"));
  EXPECT_FALSE(stringSetContains(set, "ABC"));
  EXPECT_FALSE(stringSetContains({}, ""));
}

struct JoinCase {
  const char* directory;
  const char* name;
  const char* expected;
};

class HelpersJoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(HelpersJoinPathTest, Joins) {
  EXPECT_EQ(joinPath(GetParam().directory, GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelpersJoinPathTest,
                         ::testing::Values(JoinCase{"/a/", "b", "/a/b"},
                                           JoinCase{"/a", "b", "/a/b"},
                                           JoinCase{"c:\\dir\\", "b", "c:\\dir\\b"},
                                           JoinCase{"", "b", "b"}, JoinCase{"/a", "", "/a"},
                                           JoinCase{"", "", ""}, JoinCase{"/", "b", "/b"}));

// ---- Jansson -------------------------------------------------------------------------

TEST(HelpersJanssonTest, LoadTextRefusesNullEmptyAndBrokenText) {
  EXPECT_EQ(jsonLoadText(nullptr), nullptr);
  EXPECT_EQ(jsonLoadText(""), nullptr);
  EXPECT_EQ(jsonLoadText("{\"a\":"), nullptr);
  json_t* ok = jsonLoadText("{\"a\":1}");
  ASSERT_NE(ok, nullptr);
  jsonRelease(ok);
  jsonRelease(nullptr);
  // A static value survives any number of releases.
  jsonRelease(json_true());
  jsonRelease(json_true());
  EXPECT_TRUE(json_is_true(json_true()));
}

struct MemberCase {
  const char* text;  // null: a null root
  int64_t expectedInt;
  bool expectedBool;
};

class HelpersJanssonMemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(HelpersJanssonMemberTest, ReadsOnlyIntegersAndTrue) {
  json_t* root = jsonLoadText(GetParam().text);
  EXPECT_EQ(jsonObjectGetInt(root, "patient_time"), GetParam().expectedInt);
  EXPECT_EQ(jsonObjectGetBool(root, "never_backwards"), GetParam().expectedBool);
  jsonRelease(root);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelpersJanssonMemberTest,
    ::testing::Values(MemberCase{"{\"patient_time\":500,\"never_backwards\":true}", 500, true},
                      MemberCase{"{\"patient_time\":\"500\",\"never_backwards\":1}", -1, false},
                      MemberCase{"{\"patient_time\":5.0,\"never_backwards\":false}", -1, false},
                      MemberCase{"{\"patient_time\":-7,\"never_backwards\":null}", -7, false},
                      MemberCase{"{}", -1, false}, MemberCase{"[1,true]", -1, false},
                      MemberCase{nullptr, -1, false}));

// ---- events, mutexes and conditions -------------------------------------------------------

TEST(HelpersEventTest, CreateSetAndDestroy) {
  SignalEvent* e = signalEventCreate(false, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->signalled, 0);
  EXPECT_EQ(e->autoReset, 1);
  signalEventSet(e);
  EXPECT_EQ(e->signalled, 1);
  signalEventDestroy(e);

  SignalEvent* m = signalEventCreate(true, false);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->signalled, 1);
  EXPECT_EQ(m->autoReset, 0);
  signalEventDestroy(m);

  signalEventSet(nullptr);
  signalEventDestroy(nullptr);
}

TEST(HelpersEventTest, SetWakesAWaiter) {
  for (const bool autoReset : {true, false}) {
    SignalEvent* e = signalEventCreate(false, autoReset);
    ASSERT_NE(e, nullptr);
    std::thread waiter([e] {
      mutexLock(e->mutex);
      while (e->signalled == 0) pthread_cond_wait(e->cond, e->mutex);
      mutexUnlock(e->mutex);
    });
    signalEventSet(e);
    waiter.join();
    signalEventDestroy(e);
  }
}

TEST(HelpersMutexTest, PlainOperationsAndNullPointers) {
  pthread_mutex_t* m = mutexCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mutexLock(m), 0);
  EXPECT_EQ(mutexUnlock(m), 0);
  mutexDestroy(m);
  pthread_cond_t* c = condCreate();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(condSignal(c), 0);
  EXPECT_EQ(condBroadcast(c), 0);
  condDestroy(c);

  EXPECT_EQ(mutexLock(nullptr), -1);
  EXPECT_EQ(mutexUnlock(nullptr), -1);
  EXPECT_EQ(condSignal(nullptr), -1);
  EXPECT_EQ(condBroadcast(nullptr), -1);
  mutexDestroy(nullptr);
  condDestroy(nullptr);
}

}  // namespace
}  // namespace zorva::commons
