// Closures queued through the layer's C++ entry: kept inside the task when
// small, on the heap when not, and in both cases run once and released once,
// whether the post was accepted or refused.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_closure.h"

namespace {

// A capture whose size the case chooses, tracked through a shared_ptr so
// that the test sees when the queued copy is released.
template <size_t N>
struct Payload {
  std::shared_ptr<int> runs;
  std::array<char, N> pad{};
  void operator()(uint64_t, void*) const { ++*runs; }
};

TEST(XpalTaskClosureTest, SmallCapturesStayInlineAndLargeOnesSpillToTheHeap) {
  auto runs = std::make_shared<int>(0);
  XpalTaskClosure small(Payload<8>{runs, {}});
  XpalTaskClosure large(Payload<256>{runs, {}});
  EXPECT_FALSE(small.onHeap());
  EXPECT_TRUE(large.onHeap());
  EXPECT_EQ(3, runs.use_count());

  // Moving hands the one copy over; the source is left empty.
  XpalTaskClosure moved_small(std::move(small));
  XpalTaskClosure moved_large(std::move(large));
  EXPECT_FALSE(static_cast<bool>(small));  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(static_cast<bool>(large));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(3, runs.use_count());
  moved_small(0, nullptr);
  moved_large(0, nullptr);
  EXPECT_EQ(2, *runs);

  // Assigning over a closure releases what it held.
  moved_small = std::move(moved_large);
  EXPECT_EQ(2, runs.use_count());
  moved_small.reset();
  EXPECT_EQ(1, runs.use_count());
}

class XpalClosureQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q_ = xpal_mpq_create(0, 0, "closures", nullptr, nullptr, nullptr);
    ASSERT_GT(q_, 0);
  }
  void TearDown() override {
    if (q_ > 0) xpal_mpq_destroy_wait(q_);
  }
  int q_ = 0;
};

TEST_F(XpalClosureQueueTest, QueuedClosuresRunOnceAndAreReleasedAfterTheirRun) {
  auto runs = std::make_shared<int>(0);
  ASSERT_EQ(0, xpal_mpq_run_closure(q_, 0, "small", Payload<8>{runs, {}}));
  ASSERT_EQ(0, xpal_mpq_run_closure(q_, 0, "large", Payload<512>{runs, {}}));
  ASSERT_EQ(0, xpal_mpq_destroy_wait(q_));
  q_ = 0;
  EXPECT_EQ(2, *runs);
  EXPECT_EQ(1, runs.use_count());
}

TEST_F(XpalClosureQueueTest, RefusedClosuresAreReleasedAtOnce) {
  auto runs = std::make_shared<int>(0);
  EXPECT_EQ(-EINVAL, xpal_mpq_run_closure(q_, 0, "empty", XpalTaskClosure()));
  EXPECT_EQ(-EINVAL, xpal_mpq_run_closure(0, 0, "no queue", Payload<8>{runs, {}}));
  ASSERT_EQ(0, xpal_mpq_destroy_wait(q_));
  const int gone = q_;
  q_ = 0;
  EXPECT_EQ(-ENOENT, xpal_mpq_run_closure(gone, 0, "small", Payload<8>{runs, {}}));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-ENOENT, xpal_mpq_run_closure(gone, 0, "large", Payload<512>{runs, {}}));
  EXPECT_EQ(0, *runs);
  EXPECT_EQ(1, runs.use_count());
}

// Posts take no lock, so a destroy can land between a post's acceptance and
// its task reaching the queue: every accepted task must still run, and every
// refused one must not.
TEST(XpalQueueCloseTest, PostsRacingADestroyRunExactlyWhenAccepted) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 3;
  for (int round = 0; round < kRounds; ++round) {
    const int q = xpal_mpq_create(0, 0, "closing", nullptr, nullptr, nullptr);
    ASSERT_GT(q, 0);
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
          const int rc = xpal_mpq_run_closure(q, 0, "race", [&ran](uint64_t, void*) {
            ran.fetch_add(1);
          });
          if (rc == 0) {
            accepted.fetch_add(1);
          } else {
            ASSERT_EQ(-ENOENT, rc);
            break;
          }
        }
      });
    }
    go = true;
    // Let the posters get going, then close the queue under them.
    while (accepted.load() < 50) std::this_thread::yield();
    ASSERT_EQ(0, xpal_mpq_destroy_wait(q));
    for (auto& th : posters) th.join();
    EXPECT_EQ(accepted.load(), ran.load()) << "round " << round;
  }
}

// A queue that ran dry sleeps, and the first post after that must wake it
// while the other posters skip the wake: several threads each post one task
// at a time and wait for it to run, so that nearly every post meets the
// queue going to sleep, asleep or being woken. A lost wake leaves a task
// unrun, and its poster waits out the bound.
TEST(XpalQueueWakeTest, PostsMeetingTheQueueGoingToSleepAlwaysWakeIt) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  for (const bool ownIo : {false, true}) {
    SCOPED_TRACE(ownIo ? "queue waiting in epoll" : "queue waiting on its condition");
    int q = 0;
    if (ownIo) {
      ASSERT_GT(xpal_main_get(), 0);
      q = xpal_mpq_main();
    } else {
      q = xpal_mpq_create(0, 0, "wakes", nullptr, nullptr, nullptr);
    }
    ASSERT_GT(q, 0);
    std::atomic<int> lost{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
          auto ran = std::make_shared<std::atomic<bool>>(false);
          ASSERT_EQ(0, xpal_mpq_run_closure(q, 0, "wake", [ran](uint64_t, void*) { ran->store(true); }));
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!ran->load()) {
            if (std::chrono::steady_clock::now() > deadline) {
              lost.fetch_add(1);
              break;
            }
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& th : posters) th.join();
    EXPECT_EQ(0, lost.load());
    if (ownIo) {
      EXPECT_EQ(0, xpal_main_put());
    } else {
      ASSERT_EQ(0, xpal_mpq_destroy_wait(q));
    }
  }
}

// Every posting thread counts its own posts; the pending count is their sum
// less the tasks started. Threads here post to two held queues by turns (so
// each hands its counter back and takes one again at every post), end, and
// new threads take their counters over: the count must stay exact throughout,
// for a capped queue (one shared count) as for an uncapped one.
TEST(XpalPendingCountTest, CountsEveryAcceptedTaskWhicheverThreadPostedIt) {
  for (const int capacity : {0, 1000}) {
    SCOPED_TRACE(capacity == 0 ? "uncapped" : "capped");
    std::atomic<bool> release{false};
    std::atomic<int> holding{0};
    std::atomic<int> ran{0};
    int qs[2] = {};
    for (int& q : qs) {
      q = xpal_mpq_create(0, capacity, "pending", nullptr, nullptr, nullptr);
      ASSERT_GT(q, 0);
      ASSERT_EQ(0, xpal_mpq_run_closure(q, 0, "hold", [&](uint64_t, void*) {
                  holding.fetch_add(1);
                  while (!release.load()) std::this_thread::yield();
                }));
    }
    while (holding.load() < 2) std::this_thread::yield();
    auto postByTurns = [&](int threads, int each) {
      std::vector<std::thread> posters;
      for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
          for (int i = 0; i < each; ++i) {
            for (const int q : qs) {
              ASSERT_EQ(0, xpal_mpq_run_closure(q, 0, "count", [&ran](uint64_t, void*) { ran.fetch_add(1); }));
            }
          }
        });
      }
      for (auto& th : posters) th.join();
    };
    postByTurns(4, 50);
    // The threads have ended; their counts stay.
    EXPECT_EQ(200, xpal_mpq_pending_count(qs[0]));
    EXPECT_EQ(200, xpal_mpq_pending_count(qs[1]));
    postByTurns(3, 10);
    EXPECT_EQ(230, xpal_mpq_pending_count(qs[0]));
    EXPECT_EQ(230, xpal_mpq_pending_count(qs[1]));
    release = true;
    while (ran.load() < 460) std::this_thread::yield();
    for (const int q : qs) {
      EXPECT_EQ(0, xpal_mpq_pending_count(q));
      ASSERT_EQ(0, xpal_mpq_destroy_wait(q));
    }
    EXPECT_EQ(460, ran.load());
  }
}

// A task is counted before it can run: the pending count read while posts
// and runs go on never falls below zero (which callers take for a queue that
// is gone).
TEST(XpalPendingCountTest, NeverReadsBelowZeroWhileTasksArePostedAndRun) {
  const int q = xpal_mpq_create(0, 0, "pending", nullptr, nullptr, nullptr);
  ASSERT_GT(q, 0);
  std::atomic<bool> done{false};
  std::atomic<int> lowest{0};
  std::thread reader([&] {
    while (!done.load()) {
      const int n = xpal_mpq_pending_count(q);
      if (n < lowest.load()) lowest.store(n);
    }
  });
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(0, xpal_mpq_run_closure(q, 0, "count", [&ran](uint64_t, void*) { ran.fetch_add(1); }));
      }
    });
  }
  for (auto& th : posters) th.join();
  while (ran.load() < 40000) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(0, lowest.load());
  EXPECT_EQ(0, xpal_mpq_pending_count(q));
  ASSERT_EQ(0, xpal_mpq_destroy_wait(q));
}

}  // namespace

namespace xpal_impl {
uint64_t nowMs();
uint64_t nowMsCached();
bool timerDue(int64_t tid, uint64_t* due_ms);
}  // namespace xpal_impl

namespace {

// Posts stamp their tasks with the cached reading: it must never differ from
// a full reading taken around it, before and after the counter's rate is
// known (the first 20 ms of readings).
TEST(XpalClockTest, CachedMillisecondsMatchTheClockAroundThem) {
  ASSERT_EQ(0, xpal_vclock_enabled());
  const uint64_t start = xpal_impl::nowMs();
  long mismatches = 0;
  long readings = 0;
  while (xpal_impl::nowMs() < start + 60) {
    for (int i = 0; i < 100; ++i) {
      const uint64_t before = xpal_impl::nowMs();
      const uint64_t cached = xpal_impl::nowMsCached();
      const uint64_t after = xpal_impl::nowMs();
      if (cached < before || cached > after) mismatches++;
      readings++;
    }
  }
  EXPECT_EQ(0, mismatches) << "of " << readings;
}

// On the real clock, periodic timers whose interval is a whole number of
// 5 ms steps fall due on the 5 ms grid (never earlier than asked, less than a
// step later), so that a queue's 5, 10 and 20 ms timers share wake-ups; any
// other interval keeps its exact due time. The timers here are far from due
// when their times are read.
TEST(XpalTimerGridTest, RealClockTimersOfWholeStepsFallDueOnTheGrid) {
  ASSERT_EQ(0, xpal_vclock_enabled());
  const int q = xpal_mpq_create(0, 0, "grid", nullptr, nullptr, nullptr);
  ASSERT_GT(q, 0);
  struct Case {
    uint32_t interval;
    bool on_grid;
  };
  const Case cases[] = {{60000, true}, {60005, true}, {60010, true}, {60003, false}, {60001, false}};
  auto never = [](uint64_t, uintptr_t, uintptr_t*) {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    for (const bool resched : {false, true}) {
      const uint64_t before = xpal_impl::nowMs();
      int64_t tid = 0;
      if (resched) {
        tid = xpal_mpq_create_timer(q, 1, never, nullptr, 0);
        ASSERT_GT(tid, 0);
        ASSERT_EQ(0, xpal_mpq_resched_timer(tid, c.interval));
      } else {
        tid = xpal_mpq_set_timer(q, c.interval, never, nullptr, 0);
        ASSERT_GT(tid, 0);
      }
      const uint64_t after = xpal_impl::nowMs();
      uint64_t due = 0;
      ASSERT_TRUE(xpal_impl::timerDue(tid, &due));
      EXPECT_GE(due, before + c.interval);
      if (c.on_grid) {
        EXPECT_EQ(0u, due % 5) << due;
        EXPECT_LT(due, after + c.interval + 5);
      } else {
        EXPECT_LE(due, after + c.interval);
      }
      EXPECT_EQ(0, xpal_mpq_kill_timer(tid));
    }
  }
  xpal_mpq_destroy_wait(q);
}

// A 5 ms timer stays on the grid from one firing to the next, late or not:
// each firing finds its next due time on a step.
TEST(XpalTimerGridTest, PeriodicTimersStayOnTheGridWhenTheyFire) {
  ASSERT_EQ(0, xpal_vclock_enabled());
  const int q = xpal_mpq_create(0, 0, "grid", nullptr, nullptr, nullptr);
  ASSERT_GT(q, 0);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int64_t> tid{0};
    std::vector<uint64_t> next_dues;
  } seen;
  const int64_t tid = xpal_mpq_set_timer(
      q, 5,
      [](uint64_t, uintptr_t, uintptr_t* argv) {
        auto* s = reinterpret_cast<Seen*>(argv[0]);
        const int64_t self = s->tid.load();
        if (self == 0) return;  // fired before its id was known
        uint64_t due = 0;
        const bool found = xpal_impl::timerDue(self, &due);
        std::lock_guard<std::mutex> lk(s->mu);
        s->next_dues.push_back(found ? due : 1);
        s->cv.notify_all();
      },
      nullptr, 1, reinterpret_cast<uintptr_t>(&seen));
  ASSERT_GT(tid, 0);
  seen.tid = tid;
  {
    std::unique_lock<std::mutex> lk(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen.next_dues.size() >= 4; }));
  }
  ASSERT_EQ(0, xpal_mpq_kill_timer(tid));
  std::lock_guard<std::mutex> lk(seen.mu);
  for (const uint64_t due : seen.next_dues) EXPECT_EQ(0u, due % 5) << due;
  xpal_mpq_destroy_wait(q);
}

// Voluntary context switches of one thread of this process so far.
long voluntarySwitchesOf(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    const std::string key = "voluntary_ctxt_switches:";
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// A task of one queue waits for 200 results that a task of a second queue
// completes, one after the other, on the real clock. A third queue with
// nothing to do sleeps through all of them: only a queue that waits is
// woken when a result it may wait for comes in.
TEST(XpalWakeTest, ACompletionWakesOnlyTheQueuesThatWait) {
  ASSERT_EQ(0, xpal_vclock_enabled());
  const int idle = xpal_mpq_create(0, 0, "idle", nullptr, nullptr, nullptr);
  const int waiter = xpal_mpq_create(0, 0, "waiter", nullptr, nullptr, nullptr);
  const int completer = xpal_mpq_create(0, 0, "completer", nullptr, nullptr, nullptr);
  ASSERT_GT(idle, 0);
  ASSERT_GT(waiter, 0);
  ASSERT_GT(completer, 0);
  long idle_tid = 0;
  ASSERT_EQ(0, xpal_mpq_call(
                   idle, 0, "tid",
                   [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
                     *reinterpret_cast<long*>(argv[0]) = static_cast<long>(syscall(SYS_gettid));
                   },
                   1, reinterpret_cast<uintptr_t>(&idle_tid)));
  // Let the idle queue finish its turn and fall asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long before = voluntarySwitchesOf(idle_tid);
  ASSERT_GE(before, 0);

  struct Run {
    int completer;
    int completed = 0;
  } run{completer};
  ASSERT_EQ(0, xpal_mpq_call(
                   waiter, 0, "wait",
                   [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
                     auto* r = reinterpret_cast<Run*>(argv[0]);
                     for (int i = 0; i < 200; ++i) {
                       const xpal_ref_t ares = xpal_ares_create(nullptr);
                       ASSERT_EQ(0, xpal_mpq_run(
                                        r->completer, 0, 0, "complete",
                                        [](uint64_t, void*, uintptr_t, uintptr_t* a) {
                                          xpal_ares_complete(static_cast<xpal_ref_t>(a[0]), 7);
                                        },
                                        1, static_cast<uintptr_t>(ares)));
                       int64_t got = 0;
                       if (xpal_ares_wait(ares, 5000, &got) == 0 && got == 7) r->completed++;
                       xpal_ref_destroy(ares, 1);
                     }
                   },
                   1, reinterpret_cast<uintptr_t>(&run)));
  EXPECT_EQ(run.completed, 200);
  // Each of the 200 waits ended by a completion on another thread; a wake of
  // every queue per completion made the idle one switch about that often.
  EXPECT_LT(voluntarySwitchesOf(idle_tid) - before, 10);
  xpal_mpq_destroy_wait(completer);
  xpal_mpq_destroy_wait(waiter);
  xpal_mpq_destroy_wait(idle);
}

}  // namespace
