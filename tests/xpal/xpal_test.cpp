#include "xpal/xpal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xpal/xpal_clock.h"
#include "xpal/xpal_queue_options.h"
#include "xpal/xpal_socket.h"

namespace {

class XpalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    main_ = xpal_mpq_main();
    ASSERT_GT(main_, 0);
    // The object store is process-wide: start every case from an empty tree.
    xpal_kobj_rm(0, "/uw");
    xpal_kobj_rm(0, "/t");
  }
  void TearDown() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  int main_ = 0;
};

// Records calls of a plain xpal function through its first argument.
struct XpalRecorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
  }
};

void recordTask(uint64_t, void* robj, uintptr_t argc, uintptr_t* argv) {
  auto* rec = reinterpret_cast<XpalRecorder*>(argv[0]);
  std::string tag = argc > 1 ? std::to_string(argv[1]) : "";
  rec->add(robj == XPAL_REF_FREE_ONLY ? "free:" + tag : "run:" + tag);
}

TEST_F(XpalTest, TasksPostedFromSeveralThreadsRunInPostingOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kThreads);
  struct Arg {
    std::mutex* mu;
    std::vector<std::vector<int>>* seen;
  } arg{&mu, &seen};
  auto fn = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* a = reinterpret_cast<Arg*>(argv[0]);
    std::lock_guard<std::mutex> lk(*a->mu);
    (*a->seen)[argv[1]].push_back(static_cast<int>(argv[2]));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "order", fn, 3, reinterpret_cast<uintptr_t>(&arg),
                                  static_cast<uintptr_t>(t), static_cast<uintptr_t>(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  xpal_vclock_run_until_idle();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(XpalTest, TaskOfDestroyedReferenceRunsFreeOnlyOnce) {
  XpalRecorder rec;
  int obj = 0;
  xpal_ref_t ref = xpal_ref_create(&obj, nullptr, 1);
  ASSERT_GT(ref, 0);
  // Hold the queue so both tasks are queued before the reference dies.
  std::atomic<bool> release{false};
  auto block = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* flag = reinterpret_cast<std::atomic<bool>*>(argv[0]);
    while (!flag->load()) std::this_thread::yield();
  };
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "block", block, 1, reinterpret_cast<uintptr_t>(&release)));
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, ref, "t", recordTask, 2, reinterpret_cast<uintptr_t>(&rec),
                            uintptr_t{1}));
  ASSERT_EQ(0, xpal_ref_destroy(ref, 0));
  release = true;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"free:1"}));
  EXPECT_EQ(0, xpal_ref_destroy(ref, 1));
  EXPECT_LT(xpal_ref_destroy(ref, 1), 0);
  EXPECT_LT(xpal_ref_read_args(
                ref, [](void*, uintptr_t, uintptr_t*) {}, 0),
            0);
}

TEST_F(XpalTest, DeleteFromAnotherThreadWaitsForTheRunningTask) {
  static std::atomic<int> deleted{0};
  deleted = 0;
  int obj = 7;
  xpal_ref_t ref = xpal_ref_create(
      &obj, [](void*) { deleted++; }, 1);
  std::atomic<bool> entered{false}, release{false};
  struct Flags {
    std::atomic<bool>* entered;
    std::atomic<bool>* release;
  } flags{&entered, &release};
  auto fn = [](uint64_t, void* robj, uintptr_t, uintptr_t* argv) {
    auto* f = reinterpret_cast<Flags*>(argv[0]);
    *f->entered = true;
    while (!f->release->load()) std::this_thread::yield();
    // Still usable: deletion waits for the run.
    EXPECT_EQ(*static_cast<int*>(robj), 7);
    EXPECT_EQ(deleted.load(), 0);
  };
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, ref, "hold", fn, 1, reinterpret_cast<uintptr_t>(&flags)));
  while (!entered) std::this_thread::yield();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(0, xpal_ref_destroy(ref, 1));
    // Deleted by the time the call returns.
    EXPECT_EQ(deleted.load(), 1);
    destroyed = true;
  });
  EXPECT_FALSE(destroyed.load());
  release = true;
  destroyer.join();
  EXPECT_EQ(deleted.load(), 1);
}

TEST_F(XpalTest, ObjectDeletingItselfInItsOwnRunGoesWhenTheRunEnds) {
  static std::atomic<int> deleted{0};
  deleted = 0;
  static xpal_ref_t self = 0;
  int obj = 3;
  self = xpal_ref_create(
      &obj, [](void*) { deleted++; }, 1);
  auto fn = [](uint64_t, void* robj, uintptr_t, uintptr_t*) {
    EXPECT_EQ(0, xpal_ref_destroy(self, 1));
    EXPECT_EQ(deleted.load(), 0);
    EXPECT_EQ(*static_cast<int*>(robj), 3);
  };
  ASSERT_EQ(0, xpal_mpq_call(main_, self, "self", fn, 0));
  EXPECT_EQ(deleted.load(), 1);
}

// Objects whose deleter frees them, so that a run on a deleted object reads
// freed memory and the address sanitizer stops the test.
struct RacedObject {
  std::atomic<int> running{0};
  int value = 42;
};
struct RaceTally {
  std::atomic<int> runs{0}, frees{0}, bad{0}, deleted{0};
};
RaceTally g_race;

void deleteRacedObject(void* o) {
  auto* obj = static_cast<RacedObject*>(o);
  if (obj->running.load() != 0) g_race.bad++;
  g_race.deleted++;
  delete obj;
}

TEST_F(XpalTest, DeletesRacingQueuedTasksOnTwoQueuesNeverRunATaskOnAFreedObject) {
  g_race.runs = g_race.frees = g_race.bad = g_race.deleted = 0;
  const int second = xpal_mpq_create(0, 0, "second", nullptr, nullptr, nullptr);
  ASSERT_GT(second, 0);
  constexpr int kRounds = 60;
  constexpr int kTasks = 40;
  // argv: the reference, the task's index, whether it deletes its own object.
  auto fn = [](uint64_t, void* robj, uintptr_t, uintptr_t* argv) {
    if (robj == XPAL_REF_FREE_ONLY) {
      g_race.frees++;
      return;
    }
    auto* obj = static_cast<RacedObject*>(robj);
    obj->running++;
    if (obj->value != 42) g_race.bad++;
    if (argv[2] != 0) {
      // Deleted from inside a run: it goes when the last run of it ends.
      const int rc = xpal_ref_destroy(static_cast<xpal_ref_t>(argv[0]), 1);
      if (rc != 0 && rc != -ENOENT) g_race.bad++;
    }
    std::this_thread::yield();
    if (obj->value != 42) g_race.bad++;
    obj->running--;
    g_race.runs++;
  };
  for (int round = 0; round < kRounds; ++round) {
    const xpal_ref_t ref = xpal_ref_create(new RacedObject, deleteRacedObject, 1);
    ASSERT_GT(ref, 0);
    const int self_delete_at = round % 3 == 0 ? kTasks / 2 : -1;
    std::atomic<int> posted{0};
    std::thread poster([&] {
      for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(0, xpal_mpq_run(i % 2 ? second : main_, 0, ref, "raced", fn, 3,
                                  static_cast<uintptr_t>(ref), static_cast<uintptr_t>(i),
                                  uintptr_t{i == self_delete_at}));
        posted++;
      }
    });
    // Each round deletes after a different share of its tasks was posted.
    const int runsBefore = g_race.runs.load();
    while (posted.load() < (round * 7) % kTasks) std::this_thread::yield();
    // Every fourth round lets a run start first: on a loaded machine the
    // delete may otherwise win every round, and the runs side of the race
    // would go untested.
    if (round % 4 == 1) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (g_race.runs.load() == runsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    const int rc = xpal_ref_destroy(ref, 1);
    EXPECT_TRUE(rc == 0 || rc == -ENOENT) << rc;
    // A delete from a thread outside the runs returns once the object is gone.
    if (rc == 0) {
      EXPECT_EQ(g_race.deleted.load(), round + 1);
    }
    poster.join();
    xpal_vclock_run_until_idle();
    EXPECT_EQ(g_race.deleted.load(), round + 1);
  }
  EXPECT_EQ(0, xpal_mpq_destroy_wait(second));
  EXPECT_EQ(g_race.bad.load(), 0);
  EXPECT_EQ(g_race.runs.load() + g_race.frees.load(), kRounds * kTasks);
  EXPECT_GT(g_race.runs.load(), 0);
  EXPECT_GT(g_race.frees.load(), 0);
}


// Tasks of one reference that follow each other in a batch: one that kills
// or deletes its own reference leaves the next free-only, and a deletion is
// done before that next task starts.
TEST_F(XpalTest, TaskKillingItsOwnReferenceLeavesTheNextTaskOfTheBatchFreeOnly) {
  static std::atomic<int> deleted{0};
  struct Ctx {
    XpalRecorder rec;
    xpal_ref_t ref = 0;
    int del = 0;
  };
  for (const int del : {0, 1}) {
    deleted = 0;
    int obj = 0;
    Ctx ctx;
    ctx.del = del;
    ctx.ref = xpal_ref_create(&obj, [](void*) { deleted++; }, 1);
    ASSERT_GT(ctx.ref, 0);
    std::atomic<bool> release{false};
    auto block = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
      auto* flag = reinterpret_cast<std::atomic<bool>*>(argv[0]);
      while (!flag->load()) std::this_thread::yield();
    };
    auto fn = [](uint64_t, void* robj, uintptr_t, uintptr_t* argv) {
      auto* c = reinterpret_cast<Ctx*>(argv[0]);
      const std::string tag = std::to_string(argv[1]) + "/" + std::to_string(deleted.load());
      c->rec.add(robj == XPAL_REF_FREE_ONLY ? "free:" + tag : "run:" + tag);
      if (argv[1] == 2 && robj != XPAL_REF_FREE_ONLY) {
        EXPECT_EQ(0, xpal_ref_destroy(c->ref, c->del));
      }
    };
    // Held up so that the three tasks are taken as one batch.
    ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "block", block, 1, reinterpret_cast<uintptr_t>(&release)));
    for (uintptr_t i = 1; i <= 3; ++i) {
      ASSERT_EQ(0, xpal_mpq_run(main_, 0, ctx.ref, "t", fn, 2, reinterpret_cast<uintptr_t>(&ctx), i));
    }
    release = true;
    xpal_vclock_run_until_idle();
    EXPECT_EQ(ctx.rec.events, (std::vector<std::string>{"run:1/0", "run:2/0",
                                                        del ? "free:3/1" : "free:3/0"}))
        << del;
    if (!del) {
      EXPECT_EQ(0, xpal_ref_destroy(ctx.ref, 1));
    }
    EXPECT_EQ(deleted.load(), 1);
  }
}
// Holds nested deeper than a thread keeps to itself, deleted from the
// innermost: the object stays for every outer hold and goes with the last.
TEST_F(XpalTest, DeepNestedReadsKeepTheObjectUntilTheOutermostEnds) {
  static std::atomic<int> deleted{0};
  deleted = 0;
  static xpal_ref_t ref = 0;
  int obj = 5;
  ref = xpal_ref_create(&obj, [](void*) { deleted++; }, 1);
  ASSERT_GT(ref, 0);
  struct Nest {
    static void read(void* o, uintptr_t, uintptr_t* argv) {
      EXPECT_EQ(*static_cast<int*>(o), 5);
      EXPECT_EQ(deleted.load(), 0);
      if (argv[0] == 0) {
        EXPECT_EQ(0, xpal_ref_destroy(ref, 1));
      } else {
        EXPECT_EQ(0, xpal_ref_read_args(ref, read, 1, argv[0] - 1));
      }
      EXPECT_EQ(deleted.load(), 0);
    }
  };
  for (const uintptr_t depth : {uintptr_t{3}, uintptr_t{50}}) {
    deleted = 0;
    if (depth == 50) ref = xpal_ref_create(&obj, [](void*) { deleted++; }, 1);
    ASSERT_EQ(0, xpal_ref_read_args(ref, Nest::read, 1, depth));
    EXPECT_EQ(deleted.load(), 1) << depth;
    EXPECT_EQ(-ENOENT, xpal_ref_read_args(ref, Nest::read, 1, depth));
  }
}

TEST_F(XpalTest, QueueThreadsRunWithAnAlternateSignalStack) {
  // A stack overflow on a queue thread can only be recorded from a stack of
  // its own: every thread the layer starts has one.
  static std::atomic<int> flags{-1};
  flags = -1;
  auto fn = [](uint64_t, void*, uintptr_t, uintptr_t*) {
    stack_t current{};
    flags = ::sigaltstack(nullptr, &current) == 0 ? current.ss_flags : -2;
  };
  ASSERT_EQ(0, xpal_mpq_call(main_, 0, "altstack", fn, 0));
  EXPECT_EQ(0, flags.load() & SS_DISABLE);
  EXPECT_GE(flags.load(), 0);
}

TEST_F(XpalTest, CallOnOwnQueueRunsInline) {
  struct Ctx {
    int main;
    int depth = 0;
    int inner_ran = 0;
  } ctx{main_};
  auto inner = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    reinterpret_cast<Ctx*>(argv[0])->inner_ran++;
  };
  auto outer = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* c = reinterpret_cast<Ctx*>(argv[0]);
    auto inner_fn = reinterpret_cast<xpal_mpq_fn>(argv[1]);
    EXPECT_EQ(0, xpal_mpq_call(c->main, 0, "inner", inner_fn, 1, argv[0]));
    // Ran before the call returned.
    EXPECT_EQ(c->inner_ran, 1);
  };
  xpal_mpq_fn inner_fn = inner;
  ASSERT_EQ(0, xpal_mpq_call(main_, 0, "outer", outer, 2, reinterpret_cast<uintptr_t>(&ctx),
                             reinterpret_cast<uintptr_t>(inner_fn)));
  EXPECT_EQ(ctx.inner_ran, 1);
}

TEST_F(XpalTest, WaitOnQueueForWorkQueuedToItselfDoesNotDeadlock) {
  // A task on the main queue posts to the main queue and waits for the result.
  struct Ctx {
    int main;
    xpal_ref_t ares;
    int64_t got = -1;
  } ctx{main_, 0};
  auto waiter = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* c = reinterpret_cast<Ctx*>(argv[0]);
    c->ares = xpal_ares_create(nullptr);
    auto completer = [](uint64_t, void*, uintptr_t, uintptr_t* a) {
      xpal_ares_complete(static_cast<xpal_ref_t>(a[0]), 42);
    };
    ASSERT_EQ(
        0, xpal_mpq_run(c->main, 0, 0, "complete", completer, 1, static_cast<uintptr_t>(c->ares)));
    EXPECT_EQ(0, xpal_ares_wait(c->ares, -1, &c->got));
    xpal_ref_destroy(c->ares, 1);
  };
  ASSERT_EQ(0, xpal_mpq_call(main_, 0, "wait", waiter, 1, reinterpret_cast<uintptr_t>(&ctx)));
  EXPECT_EQ(ctx.got, 42);
}

// A task of a queue made with no nested runs waits for a synchronous call to
// the main queue while a second task of its own is queued behind it: the
// second runs only after the first has returned (a queue that may nest runs
// it inside the wait as soon as it looks), and the call still completes.
TEST_F(XpalTest, QueueWithoutNestedRunsRunsItsNextTaskOnlyAfterTheWaitingOne) {
  const int q = xpal_mpq_create(0, 0, "nesting", nullptr, nullptr, nullptr);
  ASSERT_GT(q, 0);
  ASSERT_EQ(0, xpal_mpq_set_no_nested_runs(q));
  EXPECT_EQ(-ENOENT, xpal_mpq_set_no_nested_runs(1 << 30));
  struct Ctx {
    int q;
    int main;
    XpalRecorder rec;
  } ctx{q, main_, {}};
  auto first = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* c = reinterpret_cast<Ctx*>(argv[0]);
    c->rec.add("first begins");
    ASSERT_EQ(0, xpal_mpq_run(c->q, 0, 0, "second", recordTask, 2,
                              reinterpret_cast<uintptr_t>(&c->rec), uintptr_t{2}));
    auto onMain = [](uint64_t, void*, uintptr_t, uintptr_t* a) {
      reinterpret_cast<XpalRecorder*>(a[0])->add("main call");
    };
    EXPECT_EQ(0, xpal_mpq_call(c->main, 0, "call", onMain, 1, reinterpret_cast<uintptr_t>(&c->rec)));
    c->rec.add("first ends");
  };
  ASSERT_EQ(0, xpal_mpq_run(q, 0, 0, "first", first, 1, reinterpret_cast<uintptr_t>(&ctx)));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(0, xpal_mpq_destroy_wait(q));
  EXPECT_EQ((std::vector<std::string>{"first begins", "main call", "first ends", "run:2"}),
            ctx.rec.events);
}

TEST_F(XpalTest, AresWaitEndsWhenScopeReferenceDies) {
  int owner = 0;
  xpal_ref_t scope = xpal_ref_create(&owner, nullptr, 1);
  xpal_ref_t ares = xpal_ares_create(nullptr);
  ASSERT_EQ(0, xpal_ref_set_scope(ares, scope));
  std::thread killer([&] { xpal_ref_destroy(scope, 1); });
  int64_t v = 0;
  EXPECT_EQ(-ECANCELED, xpal_ares_wait(ares, -1, &v));
  killer.join();
  EXPECT_EQ(0, xpal_ref_destroy(ares, 1));
}

TEST_F(XpalTest, AresCompletesOnceAndTimesOut) {
  xpal_ref_t ares = xpal_ares_create(nullptr);
  int64_t v = 0;
  EXPECT_EQ(-ETIMEDOUT, xpal_ares_wait(ares, 1, &v));
  EXPECT_EQ(0, xpal_ares_complete(ares, 5));
  EXPECT_EQ(-EALREADY, xpal_ares_complete(ares, 6));
  EXPECT_EQ(0, xpal_ares_wait(ares, -1, &v));
  EXPECT_EQ(v, 5);
  xpal_ref_destroy(ares, 1);
}

// Runs `event` on another thread once this thread sleeps in its wait for
// `ares`, and returns what the wait gave.
int waitWhileAnotherThreadActs(xpal_ref_t ares, const std::function<void()>& event,
                               int64_t* value) {
  std::thread actor([&] {
    while (xpal_ares_asleep_for_test(ares) == 0) std::this_thread::yield();
    event();
  });
  const int rc = xpal_ares_wait(ares, -1, value);
  actor.join();
  return rc;
}

TEST_F(XpalTest, SleepingAresWaitEndsOnEveryEventThatDecidesIt) {
  struct Case {
    const char* what;
    std::function<void(xpal_ref_t ares, xpal_ref_t scope)> event;
    int rc;
    int64_t value;
  };
  const Case cases[] = {
      {"completed", [](xpal_ref_t a, xpal_ref_t) { xpal_ares_complete(a, 77); }, 0, 77},
      {"result deleted", [](xpal_ref_t a, xpal_ref_t) { xpal_ref_destroy(a, 1); }, -ECANCELED,
       -1},
      {"result killed", [](xpal_ref_t a, xpal_ref_t) { xpal_ref_destroy(a, 0); }, -ECANCELED, -1},
      {"scope deleted", [](xpal_ref_t, xpal_ref_t s) { xpal_ref_destroy(s, 1); }, -ECANCELED, -1},
      {"scope killed", [](xpal_ref_t, xpal_ref_t s) { xpal_ref_destroy(s, 0); }, -ECANCELED, -1},
      {"bound to a dead scope",
       [](xpal_ref_t a, xpal_ref_t) {
         int other = 0;
         const xpal_ref_t dead = xpal_ref_create(&other, nullptr, 1);
         xpal_ref_destroy(dead, 1);
         xpal_ref_set_scope(a, dead);
       },
       -ECANCELED, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int owner = 0;
    const xpal_ref_t scope = xpal_ref_create(&owner, nullptr, 1);
    const xpal_ref_t ares = xpal_ares_create(nullptr);
    ASSERT_EQ(0, xpal_ref_set_scope(ares, scope));
    int64_t v = -1;
    EXPECT_EQ(c.rc, waitWhileAnotherThreadActs(ares, [&] { c.event(ares, scope); }, &v));
    EXPECT_EQ(c.value, v);
    // Gone already in some cases.
    xpal_ref_destroy(ares, 1);
    xpal_ref_destroy(scope, 1);
  }
}

TEST_F(XpalTest, AresWaitAfterATimeoutSleepsAndWakesAgain) {
  const xpal_ref_t first = xpal_ares_create(nullptr);
  int64_t v = -1;
  EXPECT_EQ(-ETIMEDOUT, xpal_ares_wait(first, 5, &v));
  EXPECT_EQ(-1, v);
  // A completion that comes too late is kept for the next wait.
  EXPECT_EQ(0, xpal_ares_complete(first, 3));
  const xpal_ref_t second = xpal_ares_create(nullptr);
  EXPECT_EQ(0, waitWhileAnotherThreadActs(second, [&] { xpal_ares_complete(second, 4); }, &v));
  EXPECT_EQ(4, v);
  EXPECT_EQ(0, xpal_ares_wait(first, 0, &v));
  EXPECT_EQ(3, v);
  xpal_ref_destroy(first, 1);
  xpal_ref_destroy(second, 1);
}

TEST_F(XpalTest, SeveralThreadsWaitingForOneResultAllGetIt) {
  const xpal_ref_t ares = xpal_ares_create(nullptr);
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      int64_t v = 0;
      if (xpal_ares_wait(ares, -1, &v) == 0 && v == 9) got.fetch_add(1);
    });
  }
  // One of them sleeps on the result's own slot; the others share the
  // general wait.
  while (xpal_ares_asleep_for_test(ares) == 0) std::this_thread::yield();
  EXPECT_EQ(0, xpal_ares_complete(ares, 9));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, got.load());
  xpal_ref_destroy(ares, 1);
}

TEST_F(XpalTest, RoundTripsFromSeveralThreadsEachGetTheirOwnResult) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const xpal_ref_t ares = xpal_ares_create(nullptr);
        const int64_t expected = t * 100000 + i;
        auto completer = [](uint64_t, void*, uintptr_t, uintptr_t* a) {
          xpal_ares_complete(static_cast<xpal_ref_t>(a[0]), static_cast<int64_t>(a[1]));
        };
        if (xpal_mpq_run(main_, 0, 0, "complete", completer, 2, static_cast<uintptr_t>(ares),
                         static_cast<uintptr_t>(expected)) != 0) {
          wrong.fetch_add(1);
        }
        int64_t v = -1;
        if (xpal_ares_wait(ares, -1, &v) != 0 || v != expected) wrong.fetch_add(1);
        xpal_ref_destroy(ares, 1);
        // A synchronous call on the same thread between two waits.
        int ran = 0;
        auto bump = [](uint64_t, void*, uintptr_t, uintptr_t* a) {
          ++*reinterpret_cast<int*>(a[0]);
        };
        if (xpal_mpq_call(main_, 0, "bump", bump, 1, reinterpret_cast<uintptr_t>(&ran)) != 0 ||
            ran != 1) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(XpalTest, RefusedPostsLeaveArgumentsWithCaller) {
  struct Case {
    const char* what;
    int qid;
    xpal_mpq_fn fn;
    uintptr_t argc;
  };
  const Case cases[] = {
      {"unknown queue", 9999, recordTask, 1},
      {"non-positive queue", 0, recordTask, 1},
      {"null function", -1, nullptr, 1},
      {"too many arguments", -1, recordTask, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int q = c.qid == -1 ? main_ : c.qid;
    EXPECT_LT(xpal_mpq_run(q, 0, 0, "x", c.fn, c.argc, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  }
}

TEST_F(XpalTest, FullQueueRefusesPost) {
  int q = xpal_mpq_create(0, 1, "tiny", nullptr, nullptr, nullptr);
  ASSERT_GT(q, 0);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  struct F {
    std::atomic<bool>* started;
    std::atomic<bool>* release;
  } f{&started, &release};
  auto block = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* p = reinterpret_cast<F*>(argv[0]);
    *p->started = true;
    while (!p->release->load()) std::this_thread::yield();
  };
  ASSERT_EQ(0, xpal_mpq_run(q, 0, 0, "block", block, 1, reinterpret_cast<uintptr_t>(&f)));
  while (!started) std::this_thread::yield();
  XpalRecorder rec;
  EXPECT_EQ(0, xpal_mpq_run(q, 0, 0, "a", recordTask, 1, reinterpret_cast<uintptr_t>(&rec)));
  EXPECT_EQ(-EAGAIN, xpal_mpq_run(q, 0, 0, "b", recordTask, 1, reinterpret_cast<uintptr_t>(&rec)));
  release = true;
  EXPECT_EQ(0, xpal_mpq_destroy_wait(q));
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_LT(xpal_mpq_run(q, 0, 0, "gone", recordTask, 1, reinterpret_cast<uintptr_t>(&rec)), 0);
}

TEST_F(XpalTest, DoneQueueGivesSecondRun) {
  int second = xpal_mpq_create(0, 0, "second", nullptr, nullptr, nullptr);
  struct Ctx {
    std::mutex mu;
    std::vector<std::pair<int, int>> runs;  // (queue, done qid seen)
  } ctx;
  auto fn = [](uint64_t ts, void* robj, uintptr_t argc, uintptr_t* argv) {
    auto* c = reinterpret_cast<Ctx*>(argv[0]);
    std::lock_guard<std::mutex> lk(c->mu);
    c->runs.emplace_back(xpal_mpq_this(), xpal_mpq_run_func_done_qid(ts, robj, argc, argv));
  };
  ASSERT_EQ(0, xpal_mpq_queue(main_, second, 0, "twice", fn, 1, reinterpret_cast<uintptr_t>(&ctx)));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(ctx.runs.size(), 2u);
  EXPECT_EQ(ctx.runs[0], std::make_pair(main_, second));
  EXPECT_EQ(ctx.runs[1], std::make_pair(second, 0));
  xpal_mpq_destroy_wait(second);
}

// ---- timers on the virtual clock ----------------------------------------------

struct TimerLog {
  std::mutex mu;
  std::vector<uint64_t> fired;
  int queue = 0;
  int64_t self = 0;
  bool kill_self = false;
};

void logFire(uint64_t now, uintptr_t, uintptr_t* argv) {
  auto* log = reinterpret_cast<TimerLog*>(argv[0]);
  std::lock_guard<std::mutex> lk(log->mu);
  log->fired.push_back(now);
  log->queue = xpal_mpq_this();
  if (log->kill_self) {
    EXPECT_EQ(0, xpal_mpq_kill_timer(log->self));
  }
}

TEST_F(XpalTest, PeriodicTimerFiresOnItsQueueAtDueTimes) {
  TimerLog log;
  const uint64_t start = xpal_tick_now();
  int64_t t =
      xpal_mpq_set_timer(main_, 100, logFire, nullptr, 1, reinterpret_cast<uintptr_t>(&log));
  ASSERT_GT(t, 0);
  xpal_vclock_advance(99);
  EXPECT_TRUE(log.fired.empty());
  xpal_vclock_advance(1);
  ASSERT_EQ(log.fired.size(), 1u);
  EXPECT_EQ(log.fired[0], start + 100);
  EXPECT_EQ(log.queue, main_);
  xpal_vclock_advance(250);
  EXPECT_EQ(log.fired, (std::vector<uint64_t>{start + 100, start + 200, start + 300}));
  EXPECT_EQ(0, xpal_mpq_kill_timer(t));
  xpal_vclock_advance(1000);
  EXPECT_EQ(log.fired.size(), 3u);
}

TEST_F(XpalTest, OneShotCreatedUnarmedFiresOnlyWhenArmed) {
  TimerLog log;
  int64_t t =
      xpal_mpq_create_oneshot_timer(main_, logFire, nullptr, 1, reinterpret_cast<uintptr_t>(&log));
  ASSERT_GT(t, 0);
  xpal_vclock_advance(10000);
  EXPECT_TRUE(log.fired.empty());
  const uint64_t at = xpal_tick_now() + 50;
  ASSERT_EQ(0, xpal_mpq_resched_oneshot_timer(t, at));
  xpal_vclock_advance(49);
  EXPECT_TRUE(log.fired.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(log.fired, (std::vector<uint64_t>{at}));
  xpal_vclock_advance(1000);
  EXPECT_EQ(log.fired.size(), 1u);
  xpal_mpq_kill_timer(t);
}

TEST_F(XpalTest, CancelledTimerStaysAndCanBeRearmed) {
  TimerLog log;
  int64_t t = xpal_mpq_set_timer(main_, 10, logFire, nullptr, 1, reinterpret_cast<uintptr_t>(&log));
  ASSERT_EQ(0, xpal_mpq_cancel_timer(t));
  xpal_vclock_advance(100);
  EXPECT_TRUE(log.fired.empty());
  ASSERT_EQ(0, xpal_mpq_resched_timer(t, 30));
  xpal_vclock_advance(30);
  EXPECT_EQ(log.fired.size(), 1u);
  xpal_mpq_kill_timer(t);
}

TEST_F(XpalTest, KillInsideOwnCallbackIsSafeAndRunsDestructorOnce) {
  static int dtor_calls;
  dtor_calls = 0;
  TimerLog log;
  log.kill_self = true;
  log.self = xpal_mpq_set_timer(
      main_, 10, logFire, [](uintptr_t, uintptr_t*) { dtor_calls++; }, 1,
      reinterpret_cast<uintptr_t>(&log));
  xpal_vclock_advance(100);
  EXPECT_EQ(log.fired.size(), 1u);
  EXPECT_EQ(dtor_calls, 1);
  EXPECT_LT(xpal_mpq_kill_timer(log.self), 0);
}

TEST_F(XpalTest, TimersOnSeveralQueuesFireInDueOrder) {
  int other = xpal_mpq_create(0, 0, "other", nullptr, nullptr, nullptr);
  struct Order {
    std::mutex mu;
    std::vector<int> ids;
  } order;
  auto fire = [](uint64_t, uintptr_t, uintptr_t* argv) {
    auto* o = reinterpret_cast<Order*>(argv[0]);
    std::lock_guard<std::mutex> lk(o->mu);
    o->ids.push_back(static_cast<int>(argv[1]));
  };
  const uint64_t now = xpal_tick_now();
  int64_t a = xpal_mpq_set_oneshot_timer(other, now + 30, fire, nullptr, 2,
                                         reinterpret_cast<uintptr_t>(&order), uintptr_t{3});
  int64_t b = xpal_mpq_set_oneshot_timer(main_, now + 10, fire, nullptr, 2,
                                         reinterpret_cast<uintptr_t>(&order), uintptr_t{1});
  int64_t c = xpal_mpq_set_oneshot_timer(other, now + 20, fire, nullptr, 2,
                                         reinterpret_cast<uintptr_t>(&order), uintptr_t{2});
  xpal_vclock_advance(100);
  EXPECT_EQ(order.ids, (std::vector<int>{1, 2, 3}));
  for (auto t : {a, b, c}) xpal_mpq_kill_timer(t);
  xpal_mpq_destroy_wait(other);
}

// A queue stuck in a task (a write to a disk that does not answer) and left
// out of the clock's idle check: its periodic timer, due and unable to fire,
// must not pin the clock; the other queues' timers go on, and the stuck
// queue's own fire once it runs again.
struct StuckTask {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

TEST_F(XpalTest, AQueueLeftOutOfTheClockKeepsItsDueTimersFromHoldingIt) {
  const int stuck = xpal_mpq_create(0, 0, "stuck", nullptr, nullptr, nullptr);
  ASSERT_GT(stuck, 0);
  TimerLog stuck_log;
  TimerLog main_log;
  const int64_t stuck_timer = xpal_mpq_set_timer(stuck, 50, logFire, nullptr, 1,
                                                 reinterpret_cast<uintptr_t>(&stuck_log));
  const int64_t main_timer = xpal_mpq_set_timer(main_, 100, logFire, nullptr, 1,
                                                reinterpret_cast<uintptr_t>(&main_log));
  StuckTask task;
  ASSERT_EQ(0, xpal_mpq_run(stuck, 0, 0, "stuck", [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
              auto* t = reinterpret_cast<StuckTask*>(argv[0]);
              std::unique_lock<std::mutex> lk(t->mu);
              t->entered = true;
              t->cv.notify_all();
              t->cv.wait(lk, [t] { return t->released; });
            }, 1, reinterpret_cast<uintptr_t>(&task)));
  {
    std::unique_lock<std::mutex> lk(task.mu);
    task.cv.wait(lk, [&] { return task.entered; });
  }
  ASSERT_EQ(0, xpal_vclock_ignore_queue_for_test(stuck));
  const uint64_t start = xpal_tick_now();
  xpal_vclock_advance(1000);
  EXPECT_EQ(start + 1000, xpal_tick_now());
  EXPECT_EQ(10u, main_log.fired.size());
  EXPECT_TRUE(stuck_log.fired.empty());

  {
    std::lock_guard<std::mutex> lk(task.mu);
    task.released = true;
  }
  task.cv.notify_all();
  // Left out of the idle check for good, the queue is waited for by hand:
  // a call returns once the stuck task is over, and the queue fires its
  // due timers before it takes up the tasks posted since.
  ASSERT_EQ(0, xpal_mpq_call(stuck, 0, "after", [](uint64_t, void*, uintptr_t, uintptr_t*) {}, 0));
  {
    std::lock_guard<std::mutex> lk(stuck_log.mu);
    EXPECT_FALSE(stuck_log.fired.empty());
  }
  xpal_mpq_kill_timer(stuck_timer);
  xpal_mpq_kill_timer(main_timer);
  xpal_mpq_destroy_wait(stuck);
}

TEST_F(XpalTest, WallClockJumpLeavesMonotonicClockAlone) {
  const uint64_t tick = xpal_tick_now();
  const int64_t wall = xpal_time_ms();
  xpal_vclock_jump_wall(-60000);
  EXPECT_EQ(xpal_tick_now(), tick);
  EXPECT_EQ(xpal_time_ms(), wall - 60000);
  xpal_vclock_advance(5);
  EXPECT_EQ(xpal_tick_now(), tick + 5);
  EXPECT_EQ(xpal_time_ms(), wall - 60000 + 5);
}

// ---- serial tasks ---------------------------------------------------------------

TEST_F(XpalTest, SerialTaskRunsInOrderAndReleasesDroppedOps) {
  int obj = 0;
  xpal_ref_t task = xpal_task_create(&obj, nullptr, 2, 1, main_, 1, 0);
  ASSERT_GT(task, 0);
  XpalRecorder rec;
  auto op = [](int action, uintptr_t, uintptr_t* argv) {
    reinterpret_cast<XpalRecorder*>(argv[0])->add(std::to_string(action) + ":" +
                                                  std::to_string(argv[1]));
  };
  std::atomic<bool> release{false};
  auto block = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* flag = reinterpret_cast<std::atomic<bool>*>(argv[0]);
    while (!flag->load()) std::this_thread::yield();
  };
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "block", block, 1, reinterpret_cast<uintptr_t>(&release)));
  for (uintptr_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(0, xpal_task_exec_args(task, "op", op, 2, reinterpret_cast<uintptr_t>(&rec), i));
  }
  EXPECT_EQ(xpal_task_waiting_ops_count(task), 3);
  EXPECT_EQ(0, xpal_task_remove_waiting_ops_head(task));
  release = true;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"1:1", "0:2", "1:2", "0:3", "1:3"}));

  rec.events.clear();
  release = false;
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "block", block, 1, reinterpret_cast<uintptr_t>(&release)));
  ASSERT_EQ(0, xpal_task_exec_args(task, "op", op, 2, reinterpret_cast<uintptr_t>(&rec), 9));
  ASSERT_EQ(0, xpal_ref_destroy(task, 1));
  release = true;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"1:9"}));
  EXPECT_LT(xpal_task_exec_args(task, "op", op, 2, reinterpret_cast<uintptr_t>(&rec), 10), 0);
}

struct XpalSerialRace {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  std::vector<std::string> events;
  bool seen(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

TEST_F(XpalTest, SerialTaskDestroyedFromAnotherThreadWaitsForTheRunningOp) {
  int obj = 0;
  xpal_ref_t task = xpal_task_create(&obj, nullptr, 2, 1, main_, 1, 0);
  ASSERT_GT(task, 0);
  XpalSerialRace race;
  auto op = [](int action, uintptr_t, uintptr_t* argv) {
    if (action != 0) return;
    auto* r = reinterpret_cast<XpalSerialRace*>(argv[0]);
    std::unique_lock<std::mutex> lk(r->mu);
    r->entered = true;
    r->changed.notify_all();
    // A destroy that did not wait would note itself within this bound.
    r->changed.wait_for(lk, std::chrono::milliseconds(100), [&] { return r->seen("destroyed"); });
    r->events.push_back("op end");
  };
  ASSERT_EQ(0, xpal_task_exec_args(task, "op", op, 1, reinterpret_cast<uintptr_t>(&race)));
  {
    std::unique_lock<std::mutex> lk(race.mu);
    race.changed.wait(lk, [&] { return race.entered; });
  }
  ASSERT_EQ(0, xpal_ref_destroy(task, 1));
  {
    std::lock_guard<std::mutex> lk(race.mu);
    race.events.push_back("destroyed");
    race.changed.notify_all();
  }
  xpal_vclock_run_until_idle();
  EXPECT_EQ(race.events, (std::vector<std::string>{"op end", "destroyed"}));
}

// ---- object store -------------------------------------------------------------

struct NotifyLog {
  std::mutex mu;
  std::vector<std::string> seen;
};

void onNotify(uint64_t, void* robj, const char* path, const char* name, const xpal_value_t* v,
              uintptr_t, uintptr_t* argv) {
  auto* log = reinterpret_cast<NotifyLog*>(argv[0]);
  std::lock_guard<std::mutex> lk(log->mu);
  std::string what = robj == XPAL_REF_FREE_ONLY ? "free" : (v ? v->str : "<gone>");
  log->seen.push_back(std::string(path) + ":" + name + "=" + what);
}

TEST_F(XpalTest, ObjectStoreTypedValuesAndPriorities) {
  ASSERT_EQ(0, xpal_kobj_mkdir(0, "/uw/pyx/config/global"));
  EXPECT_EQ(-EEXIST, xpal_kobj_mkdir(0, "/uw/pyx/config/global"));
  EXPECT_LT(xpal_kobj_open(0, "/uw/none", XPAL_KOBJ_OPEN), 0);
  int64_t h = xpal_kobj_open(0, "/uw/pyx/config/global", XPAL_KOBJ_OPEN);
  ASSERT_GT(h, 0);
  int64_t parent = xpal_kobj_open(0, "/uw/pyx", XPAL_KOBJ_OPEN);
  int64_t rel = xpal_kobj_open(parent, "config/global", XPAL_KOBJ_OPEN);
  ASSERT_GT(rel, 0);
  char path[64];
  EXPECT_EQ(21, xpal_kobj_path(rel, path, sizeof path));
  EXPECT_STREQ(path, "/uw/pyx/config/global");

  struct Step {
    int priority;
    const char* text;
    int expect_rc;
    const char* expect_value;
  };
  const Step steps[] = {
      {50, "1", 1, "1"},  // new value
      {50, "1", 0, "1"},  // same value
      {90, "2", 1, "2"},  // higher priority wins
      {50, "3", 0, "2"},  // lower priority ignored
      {90, "4", 1, "4"},  // equal priority replaces
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.expect_rc, xpal_value_set_string(h, "rtc.k", s.priority, s.text));
    char* got = nullptr;
    ASSERT_EQ(0, xpal_value_get(rel, "rtc.k", XPAL_VALUE_STRING, &got));
    EXPECT_STREQ(got, s.expect_value);
    xpal_free(got);
  }
  EXPECT_EQ(XPAL_VALUE_STRING, xpal_kobj_type(h, "rtc.k"));
  EXPECT_EQ(-ENOENT, xpal_kobj_type(h, "missing"));
  int64_t n = 0;
  EXPECT_EQ(-EINVAL, xpal_value_get(h, "rtc.k", XPAL_VALUE_INT, &n));
  int x = 0;
  ASSERT_EQ(0, xpal_value_set_pointer(h, "qid", &x));
  void* p = nullptr;
  ASSERT_EQ(0, xpal_value_get_pointer(h, "qid", &p));
  EXPECT_EQ(p, &x);
  for (auto hh : {h, parent, rel}) EXPECT_EQ(0, xpal_kobj_close(hh));
  EXPECT_LT(xpal_kobj_close(h), 0);
}

TEST_F(XpalTest, NotificationsPerKeyOnQueueUnderReference) {
  int64_t h = xpal_kobj_open(0, "/t/obj", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  ASSERT_GT(h, 0);
  NotifyLog log;
  static int released;
  released = 0;
  int owner = 0;
  xpal_ref_t ref = xpal_ref_create(&owner, nullptr, 1);
  uint64_t w = xpal_kobj_notify_register_args(
      h, "a", 0, main_, ref, "watch", onNotify, [](uintptr_t, uintptr_t*) { released++; }, 1,
      reinterpret_cast<uintptr_t>(&log));
  ASSERT_NE(w, 0u);
  xpal_value_set_string(h, "a", 0, "x");
  xpal_value_set_string(h, "b", 0, "y");  // other key: not seen
  xpal_value_set_string(h, "a", 0, "x");  // unchanged: not seen without touch
  xpal_value_set_string(h, "a", 0, "z");
  xpal_vclock_run_until_idle();
  EXPECT_EQ(log.seen, (std::vector<std::string>{"/t/obj:a=x", "/t/obj:a=z"}));

  // A dead reference turns a delivery into a free-only run.
  log.seen.clear();
  xpal_ref_destroy(ref, 0);
  xpal_value_set_string(h, "a", 0, "q");
  xpal_vclock_run_until_idle();
  EXPECT_EQ(log.seen, (std::vector<std::string>{"/t/obj:a=free"}));

  EXPECT_EQ(0, xpal_kobj_notify_unregister(h, w));
  EXPECT_EQ(released, 1);
  log.seen.clear();
  xpal_value_set_string(h, "a", 0, "r");
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(log.seen.empty());
  xpal_ref_destroy(ref, 1);
  xpal_kobj_close(h);
}

TEST_F(XpalTest, UnregisterDropsDeliveriesAlreadyQueued) {
  int64_t h = xpal_kobj_open(0, "/t/drop", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  NotifyLog log;
  std::atomic<bool> release{false};
  auto block = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* flag = reinterpret_cast<std::atomic<bool>*>(argv[0]);
    while (!flag->load()) std::this_thread::yield();
  };
  uint64_t w = xpal_kobj_notify_register_args(h, "k", 0, main_, 0, "watch", onNotify, nullptr, 1,
                                              reinterpret_cast<uintptr_t>(&log));
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "block", block, 1, reinterpret_cast<uintptr_t>(&release)));
  xpal_value_set_string(h, "k", 0, "v");
  EXPECT_EQ(0, xpal_kobj_notify_unregister(h, w));
  release = true;
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(log.seen.empty());
  xpal_kobj_close(h);
}

TEST_F(XpalTest, RemovingObjectTellsWatchersValuesAreGone) {
  int64_t h = xpal_kobj_open(0, "/t/rm/child", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  NotifyLog log;
  xpal_value_set_string(h, "k", 0, "v");
  uint64_t w = xpal_kobj_notify_register_args(h, nullptr, 0, main_, 0, "watch", onNotify, nullptr,
                                              1, reinterpret_cast<uintptr_t>(&log));
  ASSERT_NE(w, 0u);
  ASSERT_EQ(0, xpal_kobj_rm(0, "/t/rm"));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(log.seen, (std::vector<std::string>{"/t/rm/child:k=<gone>"}));
  EXPECT_LT(xpal_value_set_string(h, "k", 0, "w"), 0);
  EXPECT_LT(xpal_kobj_open(0, "/t/rm/child", XPAL_KOBJ_OPEN), 0);
  xpal_kobj_close(h);
}

TEST_F(XpalTest, VerifyHookRefusesWrites) {
  int64_t h = xpal_kobj_open(0, "/t/verify", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  auto onlyDigits = [](const xpal_value_t* v, uintptr_t, uintptr_t*) {
    for (size_t i = 0; i < v->len; ++i) {
      if (v->str[i] < '0' || v->str[i] > '9') return -1;
    }
    return 0;
  };
  ASSERT_NE(0u, xpal_value_verify_register_args(h, "n", onlyDigits, nullptr, 0));
  EXPECT_EQ(1, xpal_value_set_string(h, "n", 0, "12"));
  EXPECT_EQ(-EINVAL, xpal_value_set_string(h, "n", 0, "x"));
  EXPECT_EQ(1, xpal_value_set_string(h, "other", 0, "x"));
  xpal_kobj_close(h);
}

// ---- inline runs on an idle queue ----

// Tries an inline run until the queue's thread has parked (it parks soon
// after its last task); false when it never ran within five seconds.
bool runInlineOnceParked(int qid, xpal_ref_t ref, xpal_inline_fn fn, void* arg) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const int rc = xpal_mpq_run_inline_if_idle(qid, ref, fn, arg);
    if (rc == 1) return true;
    if (rc != 0) return false;
    std::this_thread::yield();
  }
  return false;
}

struct InlineRunLog {
  int qid = 0;
  std::thread::id caller;
  std::atomic<bool> inside{false};
  std::atomic<int> posted_runs{0};
  std::atomic<bool> posted_ran_inside{false};
  std::atomic<bool> posted_ran_on_caller{false};
  int this_queue = -1;
  bool on_caller = false;
  int nested_calls = 0;
  void* robj = nullptr;
};

void inlinePostedTask(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  auto* log = reinterpret_cast<InlineRunLog*>(argv[0]);
  if (log->inside.load()) log->posted_ran_inside = true;
  if (std::this_thread::get_id() == log->caller) log->posted_ran_on_caller = true;
  log->posted_runs++;
}

void inlineBody(void* robj, void* arg) {
  auto* log = static_cast<InlineRunLog*>(arg);
  log->inside = true;
  log->robj = robj;
  log->this_queue = xpal_mpq_this();
  log->on_caller = std::this_thread::get_id() == log->caller;
  // A synchronous call to the queue it stands for runs at once.
  auto nested = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    reinterpret_cast<InlineRunLog*>(argv[0])->nested_calls++;
  };
  EXPECT_EQ(0, xpal_mpq_call(log->qid, 0, "nested", nested, 1, reinterpret_cast<uintptr_t>(log)));
  // A task posted now wakes the queue's thread, which must not run it until
  // this run has returned: give it every chance to.
  EXPECT_EQ(0, xpal_mpq_run(log->qid, 0, 0, "posted", inlinePostedTask, 1,
                            reinterpret_cast<uintptr_t>(log)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < until && log->posted_runs.load() == 0) {
    std::this_thread::yield();
  }
  log->inside = false;
}

// An idle queue that waits in a set of its own lends itself to a caller: the
// body runs on the caller's thread as a run of that queue, and the queue's
// thread runs nothing until it is over.
TEST_F(XpalTest, IdleQueueRunsACallInlineOnTheCallersThreadAndStaysParkedMeanwhile) {
  const int own = xpal_mpq_create_with_io(0, "own-io", nullptr, nullptr, nullptr);
  ASSERT_GT(own, 0);
  int object = 7;
  const xpal_ref_t ref = xpal_ref_create(&object, nullptr, 0);
  ASSERT_GT(ref, 0);
  for (const int qid : {main_, own}) {
    SCOPED_TRACE(qid == main_ ? "main queue" : "own set");
    InlineRunLog log;
    log.qid = qid;
    log.caller = std::this_thread::get_id();
    xpal_vclock_run_until_idle();
    ASSERT_TRUE(runInlineOnceParked(qid, ref, inlineBody, &log));
    EXPECT_TRUE(log.on_caller);
    EXPECT_EQ(qid, log.this_queue);
    EXPECT_EQ(&object, log.robj);
    EXPECT_EQ(1, log.nested_calls);
    EXPECT_EQ(0, xpal_mpq_this());
    // The task posted from inside runs afterwards, on the queue's thread.
    xpal_vclock_run_until_idle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log.posted_runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(1, log.posted_runs.load());
    EXPECT_FALSE(log.posted_ran_inside.load());
    EXPECT_FALSE(log.posted_ran_on_caller.load());
  }
  // A dead reference: the body is told, as a posted task would be.
  xpal_ref_destroy(ref, 0);
  InlineRunLog dead;
  dead.qid = main_;
  dead.caller = std::this_thread::get_id();
  xpal_vclock_run_until_idle();
  ASSERT_TRUE(runInlineOnceParked(main_, ref, inlineBody, &dead));
  EXPECT_EQ(XPAL_REF_FREE_ONLY, dead.robj);
  xpal_vclock_run_until_idle();
  xpal_ref_destroy(ref, 1);
  EXPECT_EQ(0, xpal_mpq_destroy_wait(own));
}

// Where running inline could overtake a task or put two queues' runs on one
// stack, the caller is told to post instead, and the body never runs.
TEST_F(XpalTest, InlineRunIsRefusedWhenTheQueueIsBusyPlainOrCalledFromAQueue) {
  std::atomic<int> bodies{0};
  auto body = [](void*, void* arg) { (*static_cast<std::atomic<int>*>(arg))++; };
  // A queue without a set of its own sleeps on its condition variable.
  const int plain = xpal_mpq_create(0, 0, "plain", nullptr, nullptr, nullptr);
  ASSERT_GT(plain, 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0, xpal_mpq_run_inline_if_idle(plain, 0, body, &bodies));
  EXPECT_EQ(-ENOENT, xpal_mpq_run_inline_if_idle(987654, 0, body, &bodies));
  EXPECT_EQ(-EINVAL, xpal_mpq_run_inline_if_idle(main_, 0, nullptr, nullptr));

  // From another queue's thread.
  struct FromQueue {
    int main;
    std::atomic<int>* bodies;
    xpal_inline_fn body;
    int rc = -1;
  } from{main_, &bodies, body};
  auto onPlain = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* f = reinterpret_cast<FromQueue*>(argv[0]);
    f->rc = xpal_mpq_run_inline_if_idle(f->main, 0, f->body, f->bodies);
  };
  ASSERT_EQ(0, xpal_mpq_call(plain, 0, "from-queue", onPlain, 1, reinterpret_cast<uintptr_t>(&from)));
  EXPECT_EQ(0, from.rc);

  // While a task runs (and another waits behind it).
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  auto blocker = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    reinterpret_cast<std::atomic<bool>*>(argv[1])->store(true);
    auto* r = reinterpret_cast<std::atomic<bool>*>(argv[0]);
    while (!r->load()) std::this_thread::yield();
  };
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "blocker", blocker, 2, reinterpret_cast<uintptr_t>(&release),
                            reinterpret_cast<uintptr_t>(&started)));
  XpalRecorder rec;
  ASSERT_EQ(0, xpal_mpq_run(main_, 0, 0, "behind", recordTask, 2, reinterpret_cast<uintptr_t>(&rec),
                            uintptr_t{1}));
  while (!started.load()) std::this_thread::yield();
  EXPECT_EQ(0, xpal_mpq_run_inline_if_idle(main_, 0, body, &bodies));
  release = true;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0, bodies.load());
  EXPECT_EQ(std::vector<std::string>{"run:1"}, rec.events);
  EXPECT_EQ(0, xpal_mpq_destroy_wait(plain));
}

// ---- a lent call that also runs its own posts ----

struct LentPostRun {
  int qid = 0;
  std::thread::id caller;
  std::atomic<bool> in_body{false};
  int reposts_left = 0;  // tag 9 posts itself again this many times
  std::atomic<int> runs{0};
  XpalRecorder rec;      // "tag@caller" or "tag@queue"; "!" when run inside the body
};

void lentPostTask(uint64_t, void* robj, uintptr_t, uintptr_t* argv) {
  auto* r = reinterpret_cast<LentPostRun*>(argv[0]);
  const auto tag = static_cast<int>(argv[1]);
  if (robj == XPAL_REF_FREE_ONLY) return;
  const bool on_caller = std::this_thread::get_id() == r->caller;
  r->rec.add(std::to_string(tag) + (on_caller ? "@caller" : "@queue") + (r->in_body.load() ? "!" : ""));
  r->runs++;
  // A post made by a task that runs in the lend joins it.
  if (tag == 1) xpal_mpq_run(r->qid, 0, 0, "from-1", lentPostTask, 2, argv[0], uintptr_t{2});
  if (tag == 9 && r->reposts_left-- > 0) {
    xpal_mpq_run(r->qid, 0, 0, "again", lentPostTask, 2, argv[0], uintptr_t{9});
  }
}

void postLentTask(LentPostRun& r, int tag) {
  ASSERT_EQ(0, xpal_mpq_run(r.qid, 0, 0, "lent", lentPostTask, 2, reinterpret_cast<uintptr_t>(&r),
                            static_cast<uintptr_t>(tag)));
}

// Lends the queue once it has parked; false when it never did within five
// seconds.
bool lendOnceParked(int qid, xpal_inline_fn fn, void* arg) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const int rc = xpal_mpq_lend_if_idle(qid, 0, fn, arg);
    if (rc == 1) return true;
    if (rc != 0) return false;
    std::this_thread::yield();
  }
  return false;
}

bool waitForRuns(const LentPostRun& r, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (r.runs.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return r.runs.load() == n;
}

// What ran on the lending thread: it runs tasks only inside its lends.
std::vector<std::string> runsOnTheCaller(LentPostRun& r) {
  std::lock_guard<std::mutex> lk(r.rec.mu);
  std::vector<std::string> mine;
  for (const std::string& e : r.rec.events) {
    if (e.find("@caller") != std::string::npos) mine.push_back(e);
  }
  return mine;
}

struct LentPostCase {
  const char* what;
  std::vector<int> body;  // tags the body posts; 50 is posted by another thread
  std::vector<std::string> done_at_return;
  std::vector<std::string> all;
};

// What the body posts runs on the caller after the body, before the lend
// returns, in posting order (a post of those tasks included); from another
// thread's task on, the rest is left to the queue's thread, still in posting
// order; a task that keeps posting itself does not hold the caller for ever.
TEST_F(XpalTest, ALentCallRunsItsOwnPostsAfterItUpToAnotherThreadsTask) {
  const LentPostCase cases[] = {
      {"own posts only", {1, 3},
       {"1@caller", "3@caller", "2@caller"},
       {"1@caller", "3@caller", "2@caller"}},
      {"another thread posts between", {1, 50, 3},
       {"1@caller"},
       {"1@caller", "50@queue", "3@queue", "2@queue"}},
      {"another thread posts first", {50, 3},
       {},
       {"50@queue", "3@queue"}},
  };
  // A queue of its own, on the real clock's threads: a task left unrun
  // shows as a bounded wait that fails, and the destroy runs it.
  const int qid = xpal_mpq_create_with_io(0, "lend-posts", nullptr, nullptr, nullptr);
  ASSERT_GT(qid, 0);
  for (const LentPostCase& c : cases) {
    SCOPED_TRACE(c.what);
    LentPostRun r;
    r.qid = qid;
    r.caller = std::this_thread::get_id();
    struct Body {
      LentPostRun* r;
      const std::vector<int>* tags;
    } body{&r, &c.body};
    xpal_vclock_run_until_idle();
    ASSERT_TRUE(lendOnceParked(
        qid,
        [](void*, void* arg) {
          auto* b = static_cast<Body*>(arg);
          b->r->in_body = true;
          for (const int tag : *b->tags) {
            if (tag == 50) {
              std::thread other([&] { postLentTask(*b->r, tag); });
              other.join();
            } else {
              postLentTask(*b->r, tag);
            }
          }
          b->r->in_body = false;
        },
        &body));
    // The queue's thread, woken at the lend's end, may already be running
    // what was left to it: only the caller's runs are fixed by now.
    EXPECT_EQ(c.done_at_return, runsOnTheCaller(r));
    EXPECT_TRUE(waitForRuns(r, static_cast<int>(c.all.size())));
    std::lock_guard<std::mutex> lk(r.rec.mu);
    EXPECT_EQ(c.all, r.rec.events);
  }

  LentPostRun r;
  r.qid = qid;
  r.caller = std::this_thread::get_id();
  r.reposts_left = 99;
  ASSERT_TRUE(lendOnceParked(qid, [](void*, void* arg) { postLentTask(*static_cast<LentPostRun*>(arg), 9); },
                             &r));
  const size_t on_caller = runsOnTheCaller(r).size();
  EXPECT_GE(on_caller, 1u);
  EXPECT_LT(on_caller, 100u);
  EXPECT_TRUE(waitForRuns(r, 100));
  EXPECT_EQ(on_caller, runsOnTheCaller(r).size());
  {
    std::lock_guard<std::mutex> lk(r.rec.mu);
    EXPECT_EQ("9@queue", r.rec.events.back());
  }
  EXPECT_EQ(0, xpal_mpq_destroy_wait(qid));
}

// Posting threads race the queue's thread going to sleep and lends of it
// that post too: every task runs, each thread's in its posting order. A lost
// wake leaves the last tasks unrun (nothing else wakes the queue here), and
// the bounded wait fails.
TEST_F(XpalTest, NoPostIsLostWhilePostersRaceTheSleepAndLendsOfTheQueue) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  struct Seen {
    std::mutex mu;
    std::vector<int> last = std::vector<int>(kThreads, -1);
    std::atomic<int> runs{0};
    std::atomic<int> out_of_order{0};
  } seen;
  struct Post {
    Seen* seen;
    int qid;
    int thread;
    int seq;
  };
  static const auto record = [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* s = reinterpret_cast<Seen*>(argv[0]);
    const auto thread = static_cast<int>(argv[1]);
    const auto seq = static_cast<int>(argv[2]);
    {
      std::lock_guard<std::mutex> lk(s->mu);
      if (seq <= s->last[thread]) s->out_of_order++;
      s->last[thread] = seq;
    }
    s->runs++;
  };
  static const auto post = [](const Post& p) {
    return xpal_mpq_run(p.qid, 0, 0, "race", record, 3, reinterpret_cast<uintptr_t>(p.seen),
                        static_cast<uintptr_t>(p.thread), static_cast<uintptr_t>(p.seq));
  };
  const int qid = xpal_mpq_create_with_io(0, "race", nullptr, nullptr, nullptr);
  ASSERT_GT(qid, 0);
  std::atomic<int> refused{0};
  std::atomic<int> lends{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int seq = 0;
      for (int i = 0; i < kRounds; ++i) {
        Post p{&seen, qid, t, seq};
        // Every third round half the threads borrow the queue once it has
        // parked (a few tries) and post two tasks from inside; otherwise a
        // round posts one.
        if (t % 2 == 0 && i % 3 == 0) {
          int rc = 0;
          for (int k = 0; k < 50 && rc == 0; ++k) {
            rc = xpal_mpq_lend_if_idle(
                qid, 0,
                [](void*, void* arg) {
                  auto* q = static_cast<Post*>(arg);
                  if (post(*q) != 0) return;
                  q->seq++;
                  post(*q);
                  q->seq++;
                },
                &p);
            if (rc == 0) std::this_thread::yield();
          }
          if (rc == 1) {
            lends++;
            seq = p.seq;
            continue;
          }
        }
        if (post(p) != 0) refused++;
        seq++;
        if (i % 7 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, refused.load());
  // A lent round posts two tasks, any other round one.
  const int expected = kThreads * kRounds + lends.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen.runs.load() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(expected, seen.runs.load());
  EXPECT_EQ(0, seen.out_of_order.load());
  // The lends happened, with posts of other threads around them.
  EXPECT_GT(lends.load(), 0);
  EXPECT_EQ(0, xpal_mpq_destroy_wait(qid));
}

// A timer armed or moved while running as the queue (a task on its own
// thread, or a call the idle queue was lent to) wakes nobody at once; the
// queue's thread must still not sleep past the new due time, however long
// the wait it computed before. On the real clock: the sleep's own deadline is
// what is tested (waits are bounded, no sleeps).
struct TimerWakeCase {
  const char* what;
  bool lent;           // armed in a lent call, else in a task on the queue's thread
  bool farTimerFirst;  // the parked sleep already waits for a timer a minute away
  bool moveFarTimer;   // the far timer is moved near, not a new one armed
};

struct TimerWakeRun {
  int qid = 0;
  int64_t far = 0;
  bool move = false;
  std::atomic<int> fired{0};
  int64_t armed = -1;
};

void timerWakeFired(uint64_t, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<TimerWakeRun*>(argv[0])->fired++;
}

void timerWakeArm(TimerWakeRun& r) {
  if (r.move) {
    r.armed = xpal_mpq_resched_oneshot_timer(r.far, xpal_tick_now() + 30);
  } else {
    r.armed = xpal_mpq_set_oneshot_timer(r.qid, xpal_tick_now() + 30, timerWakeFired, nullptr, 1,
                                         reinterpret_cast<uintptr_t>(&r));
  }
}

TEST(XpalTimerWake, TimersArmedWhileRunningAsTheQueueFireOnTime) {
  const TimerWakeCase cases[] = {
      {"lent call, nothing else armed", true, false, false},
      {"lent call, a far timer armed", true, true, false},
      {"lent call moves the far timer near", true, true, true},
      {"task on the queue's thread", false, false, false},
      {"task on the queue's thread moves the far timer near", false, true, true},
  };
  for (const TimerWakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int qid = xpal_mpq_create_with_io(0, "timer-wake", nullptr, nullptr, nullptr);
    ASSERT_GT(qid, 0);
    TimerWakeRun run;
    run.qid = qid;
    run.move = c.moveFarTimer;
    if (c.farTimerFirst) {
      run.far = xpal_mpq_set_oneshot_timer(qid, xpal_tick_now() + 60000, timerWakeFired, nullptr, 1,
                                           reinterpret_cast<uintptr_t>(&run));
      ASSERT_GT(run.far, 0);
    }
    if (c.lent) {
      ASSERT_TRUE(runInlineOnceParked(
          qid, 0, [](void*, void* arg) { timerWakeArm(*static_cast<TimerWakeRun*>(arg)); }, &run));
    } else {
      ASSERT_EQ(0, xpal_mpq_run(
                       qid, 0, 0, "arm",
                       [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
                         timerWakeArm(*reinterpret_cast<TimerWakeRun*>(argv[0]));
                       },
                       1, reinterpret_cast<uintptr_t>(&run)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (run.fired.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_GE(run.armed, 0);
    EXPECT_EQ(1, run.fired.load());
    EXPECT_EQ(0, xpal_mpq_destroy_wait(qid));
  }
}

// Many lends in a row, each arming a timer a few milliseconds away while the
// parked thread waits for one a minute away; every other lend also posts a
// task, so that the parked thread is woken during the lend and computes its
// next wait after it. Whether the lend's timer reaches a sleeper still in
// epoll or one about to sleep again, it fires on time: a round whose timer
// waits out the bound is a lost wake-up.
struct LendStressRound {
  int qid = 0;
  int round = 0;
  int64_t armed = -1;
  std::atomic<int> fired{0};
  std::atomic<int> posted_ran{0};
};

void lendStressFired(uint64_t, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<LendStressRound*>(argv[0])->fired++;
}

TEST(XpalTimerWake, EveryTimerArmedInARunOfLendsFiresOnTime) {
  constexpr int kRounds = 150;
  const int qid = xpal_mpq_create_with_io(0, "lend-stress", nullptr, nullptr, nullptr);
  ASSERT_GT(qid, 0);
  TimerWakeRun far;
  far.qid = qid;
  const int64_t farTimer = xpal_mpq_set_oneshot_timer(qid, xpal_tick_now() + 60000, timerWakeFired,
                                                      nullptr, 1, reinterpret_cast<uintptr_t>(&far));
  ASSERT_GT(farTimer, 0);
  int lost = 0;
  int postedLost = 0;
  for (int i = 0; i < kRounds; ++i) {
    LendStressRound r;
    r.qid = qid;
    r.round = i;
    ASSERT_TRUE(runInlineOnceParked(
        qid, 0,
        [](void*, void* arg) {
          auto& run = *static_cast<LendStressRound*>(arg);
          run.armed = xpal_mpq_set_oneshot_timer(run.qid, xpal_tick_now() + 1 + run.round % 3,
                                                 lendStressFired, nullptr, 1,
                                                 reinterpret_cast<uintptr_t>(&run));
          if (run.round % 2 == 1) {
            xpal_mpq_run(run.qid, 0, 0, "during-lend",
                         [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
                           reinterpret_cast<LendStressRound*>(argv[0])->posted_ran++;
                         },
                         1, reinterpret_cast<uintptr_t>(&run));
          }
        },
        &r)) << "round " << i;
    ASSERT_GT(r.armed, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((r.fired.load() == 0 || (i % 2 == 1 && r.posted_ran.load() == 0)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (r.fired.load() != 1) ++lost;
    if (i % 2 == 1 && r.posted_ran.load() != 1) ++postedLost;
    EXPECT_EQ(0, xpal_mpq_kill_timer(r.armed));
    if (lost + postedLost > 0) break;  // one lost round is the finding
  }
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, postedLost);
  EXPECT_EQ(0, far.fired.load());
  EXPECT_EQ(0, xpal_mpq_kill_timer(farTimer));
  EXPECT_EQ(0, xpal_mpq_destroy_wait(qid));
}

// Time moved on by a run of a queue (a call the idle queue was lent to, or a
// task on the queue's own thread): that queue's timers and the tasks they
// post run on the caller's stack, in due order, and the call returns once
// every queue is idle at the target time.
struct AdvanceAsQueueRun {
  int qid = 0;
  std::thread::id runner;
  std::vector<uint64_t> fired;
  int posted = 0;
  bool allOnRunner = true;
  uint64_t endTick = 0;
};

void advanceAsQueueTick(uint64_t now, uintptr_t, uintptr_t* argv) {
  auto* run = reinterpret_cast<AdvanceAsQueueRun*>(argv[0]);
  run->fired.push_back(now);
  if (std::this_thread::get_id() != run->runner) run->allOnRunner = false;
  xpal_mpq_run(run->qid, 0, 0, "from-timer",
               [](uint64_t, void*, uintptr_t, uintptr_t* a) {
                 auto* r = reinterpret_cast<AdvanceAsQueueRun*>(a[0]);
                 if (std::this_thread::get_id() != r->runner) r->allOnRunner = false;
                 r->posted++;
               },
               1, argv[0]);
}

void advanceAsQueueBody(AdvanceAsQueueRun& run) {
  run.runner = std::this_thread::get_id();
  const uint64_t start = xpal_tick_now();
  const int64_t tid = xpal_mpq_set_timer(run.qid, 1000, advanceAsQueueTick, nullptr, 1,
                                         reinterpret_cast<uintptr_t>(&run));
  ASSERT_GT(tid, 0);
  xpal_vclock_advance(3500);
  run.endTick = xpal_tick_now() - start;
  xpal_mpq_kill_timer(tid);
}

TEST_F(XpalTest, TimeAdvancedAsAQueueRunsThatQueuesTimersOnTheCallersStack) {
  for (const bool lent : {true, false}) {
    SCOPED_TRACE(lent ? "a call the main queue was lent to" : "a task on the queue's own thread");
    AdvanceAsQueueRun run;
    run.qid = lent ? main_ : xpal_mpq_create(0, 0, "advancing", nullptr, nullptr, nullptr);
    ASSERT_GT(run.qid, 0);
    xpal_vclock_run_until_idle();
    if (lent) {
      ASSERT_TRUE(runInlineOnceParked(
          main_, 0, [](void*, void* arg) { advanceAsQueueBody(*static_cast<AdvanceAsQueueRun*>(arg)); }, &run));
    } else {
      ASSERT_EQ(0, xpal_mpq_call(run.qid, 0, "advance",
                                 [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
                                   advanceAsQueueBody(*reinterpret_cast<AdvanceAsQueueRun*>(argv[0]));
                                 },
                                 1, reinterpret_cast<uintptr_t>(&run)));
    }
    EXPECT_EQ(3500u, run.endTick);
    ASSERT_EQ(3u, run.fired.size());
    EXPECT_EQ(run.fired[0] + 1000, run.fired[1]);
    EXPECT_EQ(run.fired[1] + 1000, run.fired[2]);
    EXPECT_EQ(3, run.posted);
    EXPECT_TRUE(run.allOnRunner);
    if (!lent) {
      EXPECT_EQ(0, xpal_mpq_destroy_wait(run.qid));
    }
  }
}

TEST(XpalMainLoop, HoldsAreCountedAndLastReleaseStopsTheMainQueue) {
  EXPECT_EQ(xpal_mpq_main(), 0);
  EXPECT_EQ(-EINVAL, xpal_main_put());
  EXPECT_EQ(1, xpal_main_get());
  EXPECT_EQ(2, xpal_main_get());
  int q = xpal_mpq_main();
  EXPECT_GT(q, 0);
  EXPECT_EQ(xpal_mpq_this(), 0);
  EXPECT_EQ(1, xpal_main_put());
  EXPECT_EQ(xpal_mpq_main(), q);
  EXPECT_EQ(0, xpal_main_put());
  EXPECT_EQ(xpal_mpq_main(), 0);
}

TEST(XpalMainLoop, ArmedFailureHitsOnlyTheNextGetAndTakesNoHold) {
  ASSERT_EQ(1, xpal_main_get());
  const int q = xpal_mpq_main();
  xpal_main_fail_next_get_for_test(EAGAIN);
  errno = 0;
  EXPECT_EQ(-EAGAIN, xpal_main_get());
  EXPECT_EQ(EAGAIN, errno);
  // The failed get neither took a hold nor touched the running main queue.
  EXPECT_EQ(q, xpal_mpq_main());
  EXPECT_EQ(2, xpal_main_get());
  EXPECT_EQ(1, xpal_main_put());
  EXPECT_EQ(0, xpal_main_put());
  EXPECT_EQ(0, xpal_mpq_main());
  // Armed while nothing is held: the main queue is not started.
  xpal_main_fail_next_get_for_test(ENOMEM);
  EXPECT_EQ(-ENOMEM, xpal_main_get());
  EXPECT_EQ(0, xpal_mpq_main());
  EXPECT_EQ(-EINVAL, xpal_main_put());
  // Disarming leaves the next get alone.
  xpal_main_fail_next_get_for_test(EIO);
  xpal_main_fail_next_get_for_test(0);
  EXPECT_EQ(1, xpal_main_get());
  EXPECT_EQ(0, xpal_main_put());
}

}  // namespace
