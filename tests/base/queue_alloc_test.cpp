// Posting to a queue is on every subsystem's hot path: once a queue has seen
// a burst of a given size, posts and runs of small closures allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "alloc_counting.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::base {
namespace {

class QueueAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(xpal_main_get(), 0); }
  void TearDown() override { xpal_main_put(); }

  // One burst of `n` posts queued behind a task that holds the queue until
  // they are all in, so the burst's size is the same on every run whatever
  // the scheduling. Returns false when a post was refused.
  bool burst(int n, std::atomic<int>& ran) {
    std::atomic<bool> release{false};
    const int q = xpal_mpq_main();
    if (runOnQueue(q, 0, "hold", [&release](uint64_t, void*) {
          while (!release.load()) std::this_thread::yield();
        }) != 0) {
      return false;
    }
    bool ok = true;
    for (int i = 0; i < n; ++i) {
      ok = runOnQueue(q, 0, "count", [&ran](uint64_t, void*) { ran.fetch_add(1); }) == 0 && ok;
    }
    release = true;
    while (ran.load() < n) std::this_thread::yield();
    ran = 0;
    return ok;
  }
};

TEST_F(QueueAllocTest, SteadyPostsAndRunsAllocateNothing) {
  std::atomic<int> ran{0};
  // Warm-up: both task buffers of the queue grow to the burst's size, and
  // the posting thread finds its queue.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(burst(200, ran));
  testing_alloc::startCounting();
  bool ok = true;
  for (int i = 0; i < 20; ++i) ok = burst(200, ran) && ok;
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(ok);
  EXPECT_EQ(0, allocations);
}

// The marshalled API call and the blocking queue call are made for every
// public call of the library: once warm, a round trip allocates nothing,
// neither for its result reference nor for the record the task carries.
TEST_F(QueueAllocTest, SteadyRoundTripsAllocateNothing) {
  struct Case {
    const char* name;
    std::function<bool(int&)> roundTrip;
  };
  const Case cases[] = {
      {"invokeOnMainQueue with a result",
       [](int& counter) {
         XpalAres ares;
         const int before = counter;
         return invokeOnMainQueue([&counter](xpal_ref_t) { return ++counter; }, "rt", nullptr,
                                  ares.id()) == before + 1;
       }},
      {"invokeOnMainQueue without a result",
       [](int& counter) {
         std::atomic<bool> ran{false};
         invokeOnMainQueue(
             [&](xpal_ref_t) {
               ++counter;
               ran = true;
               return 0;
             },
             "post", nullptr, 0);
         while (!ran.load()) std::this_thread::yield();
         return true;
       }},
      {"callOnQueue",
       [](int& counter) {
         const int before = counter;
         return callOnQueue(xpal_mpq_main(), 0, "call", [&counter](uint64_t, void*) {
                  ++counter;
                }) == 0 && counter == before + 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int counter = 0;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.roundTrip(counter));
    testing_alloc::startCounting();
    bool ok = true;
    for (int i = 0; i < 200; ++i) ok = c.roundTrip(counter) && ok;
    const long allocations = testing_alloc::stopCounting();
    EXPECT_TRUE(ok);
    EXPECT_EQ(0, allocations);
  }
}

// A reference-bound object's calls: creating and destroying the reference of
// a short-lived object reuses the table's storage.
TEST_F(QueueAllocTest, ShortLivedReferencesAllocateNothingOnceWarm) {
  int obj = 0;
  // One object's life: registered, read under a hold, deleted.
  auto life = [&obj] {
    const xpal_ref_t ref = xpal_ref_create(&obj, nullptr, 1);
    void* seen = nullptr;
    return ref > 0 &&
           xpal_ref_read_args(
               ref, [](void* o, uintptr_t, uintptr_t* argv) { *reinterpret_cast<void**>(argv[0]) = o; },
               1, reinterpret_cast<uintptr_t>(&seen)) == 0 &&
           seen == &obj && xpal_ref_destroy(ref, 1) == 0;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(life());
  testing_alloc::startCounting();
  int failures = 0;
  for (int i = 0; i < 500; ++i) failures += life() ? 0 : 1;
  const long allocations = testing_alloc::stopCounting();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(0, allocations);
}

// A thread that posts to several queues by turns hands its post counter of
// one queue back and takes one of the next: once each queue has one to hand
// out, switching allocates nothing.
TEST_F(QueueAllocTest, PostingToTwoQueuesByTurnsAllocatesNothingOnceWarm) {
  const int other = xpal_mpq_create(0, 0, "other", nullptr, nullptr, nullptr);
  ASSERT_GT(other, 0);
  const int qs[2] = {xpal_mpq_main(), other};
  std::atomic<int> ran{0};
  auto postByTurns = [&](int rounds) {
    bool ok = true;
    for (int i = 0; i < rounds; ++i) {
      for (const int q : qs) {
        ok = runOnQueue(q, 0, "count", [&ran](uint64_t, void*) { ran.fetch_add(1); }) == 0 && ok;
      }
    }
    while (ran.load() < 2 * rounds) std::this_thread::yield();
    ran = 0;
    return ok;
  };
  // Warm-up: enough task nodes in circulation for a round whatever the
  // queue threads keep in their own caches, and a counter on each queue.
  ASSERT_TRUE(postByTurns(600));
  testing_alloc::startCountingThisThread();
  const bool ok = postByTurns(100);
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(ok);
  EXPECT_EQ(0, allocations);
  ASSERT_EQ(0, xpal_mpq_destroy_wait(other));
}

TEST_F(QueueAllocTest, PostToAQueueGoneAfterItWasCachedIsRefused) {
  const int q = xpal_mpq_create(0, 0, "short", nullptr, nullptr, nullptr);
  ASSERT_GT(q, 0);
  std::atomic<int> ran{0};
  ASSERT_EQ(0, runOnQueue(q, 0, "one", [&ran](uint64_t, void*) { ran.fetch_add(1); }));
  ASSERT_EQ(0, xpal_mpq_destroy_wait(q));
  EXPECT_EQ(1, ran.load());
  EXPECT_EQ(-ENOENT, runOnQueue(q, 0, "late", [&ran](uint64_t, void*) { ran.fetch_add(1); }));
  EXPECT_EQ(1, ran.load());
}

// A serial task carries one operation per audio frame on the capture path:
// once its queue of waiting operations has held a burst, queueing and
// running the same burst again takes nothing from the heap, and the
// operations still run in the order they were queued.
TEST_F(QueueAllocTest, SerialTaskOperationsAllocateNothingOnceWarm) {
  struct Record {
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::atomic<int> outOfOrder{0};
  } rec;
  int obj = 0;
  const xpal_ref_t task = xpal_task_create(&obj, nullptr, 2, 1, xpal_mpq_main(), 1, 0);
  ASSERT_GT(task, 0);
  auto hold = [](int action, uintptr_t, uintptr_t* argv) {
    auto* r = reinterpret_cast<Record*>(argv[0]);
    while (action == 0 && !r->release.load()) std::this_thread::yield();
  };
  auto count = [](int action, uintptr_t, uintptr_t* argv) {
    auto* r = reinterpret_cast<Record*>(argv[0]);
    if (action == 0 && r->ran.fetch_add(1) != static_cast<int>(argv[1])) r->outOfOrder.fetch_add(1);
  };
  const auto recArg = reinterpret_cast<uintptr_t>(&rec);
  // The holding operation keeps the burst queued behind it, so each burst
  // fills the task's queue to the same depth whatever the scheduling.
  auto burst = [&](int n) {
    rec.release = false;
    bool ok = xpal_task_exec_args(task, "hold", hold, 1, recArg) == 0;
    for (int i = 0; i < n; ++i) {
      ok = xpal_task_exec_args(task, "count", count, 2, recArg, static_cast<uintptr_t>(i)) == 0 && ok;
    }
    rec.release = true;
    while (rec.ran.load() < n) std::this_thread::yield();
    rec.ran = 0;
    return ok;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(burst(100));
  testing_alloc::startCounting();
  bool ok = true;
  for (int i = 0; i < 20; ++i) ok = burst(100) && ok;
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(ok);
  EXPECT_EQ(0, allocations);
  EXPECT_EQ(0, rec.outOfOrder.load());
  ASSERT_EQ(0, xpal_ref_destroy(task, 1));
}

}  // namespace
}  // namespace zorva::base
