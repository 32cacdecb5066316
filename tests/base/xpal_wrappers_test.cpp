/*
 * Checks the wrappers over the xpal queues, references, timers, tasks and locks, plus a few string
 * helpers, by looking at result codes, run order and how often closures are freed. The fixture
 * gives its tests a virtual clock and a main queue, so timers fire when a test advances the clock.
 * Tests that need work to stay queued block the main queue, post, drop the owner or look at the
 * state, and then release it. They drain with xpal_vclock_run_until_idle() before reading what the
 * closures wrote.
 */
#include "base/xpal_wrappers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "base/string_impl.h"
#include "xpal/xpal_clock.h"

namespace zorva::base {
namespace {

class WrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // Work still queued runs while the main queue exists. After that the queue and the clock are
    // given up in the reverse of the order in which SetUp took them.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Keeps the main queue busy until release() so that posts stay queued.
  void blockMainQueue() {
    release_ = false;
    started_ = false;
    // The closure spins on the queue's thread, so a test must call release() before it drains. The
    // helper returns only after started_ is set: the blocker is then running, and whatever the
    // test posts next lines up behind it.
    ASSERT_EQ(0, runOnQueue(xpal_mpq_main(), 0, "block", [this](uint64_t, void*) {
                started_ = true;
                while (!release_.load()) std::this_thread::yield();
              }));
    while (!started_.load()) std::this_thread::yield();
  }
  void release() { release_ = true; }

  std::atomic<bool> release_{false};
  std::atomic<bool> started_{false};
};

// Counts how often it is destroyed, to see that closures are freed once.
struct Tracked {
  explicit Tracked(std::atomic<int>* d) : destroyed(d) {}
  Tracked(const Tracked& o) : destroyed(o.destroyed), copies(o.copies + 1) {}
  ~Tracked() {
    if (live) (*destroyed)++;
  }
  // live is not taken over, so the new object starts with true from its default initializer and
  // the source is marked dead. A move thus leaves the total unchanged while a copy adds one: a
  // local Tracked plus one captured copy gives 2, however often the closure is moved.
  Tracked(Tracked&& o) noexcept : destroyed(o.destroyed), copies(o.copies) { o.live = false; }
  std::atomic<int>* destroyed;
  int copies = 0;
  bool live = true;
};

class Owner : public XpalRefObject {
 public:
  explicit Owner(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~Owner() override { (*deleted_)++; }

 private:
  std::atomic<int>* deleted_;
};

TEST_F(WrappersTest, InvokeOnMainQueueReturnsClosureResultOnMainQueue) {
  std::atomic<int> deleted{0};
  XpalRefPtr<Owner> owner(new Owner(&deleted));
  XpalAres ares;
  int ran_on = 0;
  // Passing the id of ares makes the call wait for the closure. That is why the closure may
  // capture locals by reference and why the plain int ran_on can be read right after the call.
  int rc = invokeOnMainQueue(
      [&](xpal_ref_t a) {
        ran_on = xpal_mpq_this();
        EXPECT_EQ(a, ares.id());
        return -10002;
      },
      "publishInternal", owner.get(), ares.id());
  EXPECT_EQ(rc, -10002);
  EXPECT_EQ(ran_on, xpal_mpq_main());
}

TEST_F(WrappersTest, InvokeOnMainQueueWithoutAresDoesNotWait) {
  blockMainQueue();
  std::atomic<bool> ran{false};
  // Returns although the main queue is blocked.
  EXPECT_EQ(0, invokeOnMainQueue(
                   [&](xpal_ref_t) {
                     ran = true;
                     return 7;
                   },
                   "fireAndForget", nullptr, 0));
  // With 0 in place of an ares id the closure's 7 is lost and the call gives 0. The closure still
  // refers to the local ran, so the queue must be drained before the test ends.
  EXPECT_FALSE(ran);
  release();
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(ran);
}

TEST_F(WrappersTest, InvokeOnMainQueueReturnsZeroWhenPostIsRefused) {
  xpal_main_put();  // no main queue now
  XpalAres ares;
  bool ran = false;
  EXPECT_EQ(0, invokeOnMainQueue(
                   [&](xpal_ref_t) {
                     ran = true;
                     return 5;
                   },
                   "refused", nullptr, ares.id()));
  EXPECT_FALSE(ran);
  // Takes the main queue again so that the xpal_main_put() in TearDown has a matching get.
  ASSERT_GT(xpal_main_get(), 0);
}

TEST_F(WrappersTest, InvokeOnMainQueueSkipsClosureOfDeadOwnerAndFreesItOnce) {
  std::atomic<int> deleted{0};
  std::atomic<int> closures_freed{0};
  XpalRefPtr<Owner> owner(new Owner(&deleted));
  blockMainQueue();
  std::atomic<bool> ran{false};
  Owner* raw_owner = owner.get();
  std::thread app([&, raw_owner] {
    XpalAres ares;
    Tracked t(&closures_freed);
    // The owner is passed as a raw pointer, so this thread does not keep it alive. Its death must
    // wake the waiter, which then gets 0 and not the closure's 9.
    int rc = invokeOnMainQueue(
        [&ran, t](xpal_ref_t) {
          ran = true;
          return 9;
        },
        "join", raw_owner, ares.id());
    // The wait ended because the owner died: no result.
    EXPECT_EQ(rc, 0);
  });
  // Once the app thread's task is queued behind the block, kill the owner.
  while (xpal_mpq_pending_count(xpal_mpq_main()) < 1) std::this_thread::yield();
  owner.reset();
  // Joining before release() proves that the wait ended through the owner's death, since the main
  // queue is still blocked here and cannot have run the closure.
  app.join();
  release();
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(ran);
  EXPECT_EQ(deleted.load(), 1);
  // The app thread's own Tracked plus the closure copy, each once.
  EXPECT_EQ(closures_freed.load(), 2);
}

TEST_F(WrappersTest, RefPtrResetOnEmptyHolderCallsNothing) {
  XpalRefPtr<Owner> empty;
  EXPECT_EQ(0, empty.reset());
  std::atomic<int> deleted{0};
  auto* o = new Owner(&deleted);
  EXPECT_EQ(0, empty.reset(o));
  EXPECT_EQ(empty.get(), o);
  EXPECT_EQ(deleted.load(), 0);
  // The id is read before the reset, because the holder owns the object and deletes it there.
  // Afterwards the stale id gives a negative result and the callback is not called.
  const xpal_ref_t ref = o->refId();
  EXPECT_EQ(0, empty.reset());
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_LT(readRefObject(ref, [](void*) { FAIL(); }), 0);
}

TEST_F(WrappersTest, QueuedTasksOfResetOwnerRunFreeOnly) {
  std::atomic<int> deleted{0};
  XpalRefPtr<Owner> owner(new Owner(&deleted));
  blockMainQueue();
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, runOnQueue(xpal_mpq_main(), owner->refId(), "t", [&seen, i](uint64_t, void* robj) {
                // A closure whose owner is gone is still called, but with an object pointer that
                // isFreeOnly() recognises. Closures must test for this before they use the
                // pointer; here each of the three records -1 instead of its index.
                seen.push_back(isFreeOnly(robj) ? -1 : i);
              }));
  }
  owner.reset();
  release();
  xpal_vclock_run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(deleted.load(), 1);
}

TEST_F(WrappersTest, RefusedPostsFreeTheClosure) {
  std::atomic<int> freed{0};
  {
    Tracked t(&freed);
    EXPECT_LT(runOnQueue(9999, 0, "x", [t](uint64_t, void*) {}), 0);
    EXPECT_LT(postToQueue(-1, 0, 0, "x", [t](uint64_t, void*) {}), 0);
    EXPECT_LT(callOnQueue(0, 0, "x", [t](uint64_t, void*) {}), 0);
  }
  // Three refused closures each held one copy, and t itself has left its scope: 3 + 1 = 4. A lower
  // count would mean a leak, a higher one an extra copy or a double free.
  EXPECT_EQ(freed.load(), 4);
}

TEST_F(WrappersTest, PostToQueueWithDoneQueueRunsTwiceAndFreesOnce) {
  int second = xpal_mpq_create(0, 0, "done", nullptr, nullptr, nullptr);
  std::atomic<int> freed{0};
  std::vector<int> queues;
  std::mutex mu;
  {
    Tracked t(&freed);
    ASSERT_EQ(0, postToQueue(xpal_mpq_main(), second, 0, "twice", [&, t](uint64_t, void*) {
                // The closure runs on two queues in turn, so the vector is guarded.
                std::lock_guard<std::mutex> lk(mu);
                queues.push_back(xpal_mpq_this());
              }));
  }
  xpal_vclock_run_until_idle();
  EXPECT_EQ(queues, (std::vector<int>{xpal_mpq_main(), second}));
  // One closure object serves both runs and is freed after the second: t and the captured copy
  // make 2.
  EXPECT_EQ(freed.load(), 2);
  xpal_mpq_destroy_wait(second);
}

TEST_F(WrappersTest, CallOnQueueWaitsForTheRun) {
  int value = 0;
  // No drain is needed, as the call returns only after the closure has run and written value.
  ASSERT_EQ(0, callOnQueue(xpal_mpq_main(), 0, "~LocalAudioTrackPcmImpl",
                           [&](uint64_t, void*) { value = xpal_mpq_this(); }));
  EXPECT_EQ(value, xpal_mpq_main());
}

TEST_F(WrappersTest, ReadRefObjectSeesTheObject) {
  std::atomic<int> deleted{0};
  XpalRefPtr<Owner> owner(new Owner(&deleted));
  void* seen = nullptr;
  EXPECT_EQ(0, readRefObject(owner->refId(), [&](void* obj) { seen = obj; }));
  // The callback gets the address of the XpalRefObject base as a void pointer, so it has to be
  // cast back to that type first and only then to the derived class.
  EXPECT_EQ(seen, static_cast<XpalRefObject*>(owner.get()));
}

TEST_F(WrappersTest, AsyncResumeRunsClosureWithPoint) {
  int got = 0;
  ASSERT_EQ(0, asyncResume(17, xpal_mpq_main(), "OnMixTimer", [&](int v) { got = v; }));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(got, 17);
}

TEST_F(WrappersTest, TimerFiresAtDeadlineOnItsQueue) {
  std::vector<uint64_t> fired;
  int queue = 0;
  const uint64_t start = xpal_tick_now();
  XpalTimer timer(
      [&](uint64_t now) {
        fired.push_back(now);
        queue = xpal_mpq_this();
      },
      40, xpal_mpq_main(), true);
  xpal_vclock_advance(39);
  EXPECT_TRUE(fired.empty());
  xpal_vclock_advance(1);
  // Nothing fires at 39, and the step to 40 fires once with the virtual time of the deadline. The
  // advance calls return after due callbacks have run, so fired can be read at once.
  EXPECT_EQ(fired, (std::vector<uint64_t>{start + 40}));
  EXPECT_EQ(queue, xpal_mpq_main());
  timer.cancel();
  xpal_vclock_advance(400);
  EXPECT_EQ(fired.size(), 1u);
  // A cancelled timer keeps its closure and queue, and reschedule() arms it again with a delay
  // counted from now.
  timer.reschedule(10);
  xpal_vclock_advance(10);
  EXPECT_EQ(fired.size(), 2u);
}

TEST_F(WrappersTest, UnarmedOneShotWaitsForReschedule) {
  int fired = 0;
  XpalTimer timer;
  // An expiry of 0 leaves the timer unarmed, so even 60000 on the clock fires nothing. The expiry
  // is an absolute tick, whereas reschedule() takes a delay.
  timer.initOneShot([&](uint64_t) { fired++; }, 0, xpal_mpq_main());
  xpal_vclock_advance(60000);
  EXPECT_EQ(fired, 0);
  timer.reschedule(25);
  xpal_vclock_advance(24);
  EXPECT_EQ(fired, 0);
  xpal_vclock_advance(1);
  EXPECT_EQ(fired, 1);
  xpal_vclock_advance(100);
  EXPECT_EQ(fired, 1);
}

TEST_F(WrappersTest, OneShotWithExpiryFiresOnce) {
  int fired = 0;
  XpalTimer timer;
  timer.initOneShot([&](uint64_t) { fired++; }, xpal_tick_now() + 30, xpal_mpq_main());
  xpal_vclock_advance(29);
  EXPECT_EQ(fired, 0);
  xpal_vclock_advance(100);
  EXPECT_EQ(fired, 1);
}

TEST_F(WrappersTest, TimerDeletedInsideItsCallbackNeverFiresAgain) {
  int fired = 0;
  std::unique_ptr<XpalTimer> timer;
  // The timer is made on the main queue because its queue argument is 0, which makes it use the
  // queue it is created on. On a plain thread this aborts, as the death test at the end shows.
  callOnQueue(xpal_mpq_main(), 0, "make", [&](uint64_t, void*) {
    timer = std::make_unique<XpalTimer>(
        [&](uint64_t) {
          fired++;
          // Destroys the timer from inside its own callback. It comes last, so no capture is
          // touched once the timer is gone.
          timer.reset();
        },
        10, 0, true);
  });
  xpal_vclock_advance(100);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(timer, nullptr);
}

TEST_F(WrappersTest, DeletedTimerNeverFires) {
  int fired = 0;
  auto timer = std::make_unique<XpalTimer>([&](uint64_t) { fired++; }, 10, xpal_mpq_main(), true);
  xpal_vclock_advance(9);
  timer.reset();
  xpal_vclock_advance(100);
  EXPECT_EQ(fired, 0);
}

TEST_F(WrappersTest, SerialTaskRunsClosuresInOrder) {
  XpalRefPtr<XpalTask> task(new XpalTask(2, 1, xpal_mpq_main(), 1, 0));
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(0, task->postTask("op", [&order, i] { order.push_back(i); }));
  }
  xpal_vclock_run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(WrappersTest, SerialTaskDropsPendingClosuresWhenDestroyed) {
  std::atomic<int> freed{0};
  XpalRefPtr<XpalTask> task(new XpalTask(2, 1, xpal_mpq_main(), 1, 0));
  blockMainQueue();
  bool ran = false;
  {
    Tracked t(&freed);
    ASSERT_EQ(0, task->postTask("op", [&ran, t] { ran = true; }));
  }
  // The task dies while its closure still waits behind the blocker. The closure must then be freed
  // without running: t and its copy make 2.
  task.reset();
  release();
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(ran);
  EXPECT_EQ(freed.load(), 2);
}

TEST_F(WrappersTest, RwLockGuardsExcludeWriters) {
  XpalRwLock lock;
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        XpalWriteGuard g(lock);
        shared++;
      }
    });
  }
  for (auto& th : threads) th.join();
  XpalReadGuard r1(lock);
  // Both guards are held by one thread at the same time; if readers shut each other out, the test
  // would hang here.
  XpalReadGuard r2(lock);  // readers share
  EXPECT_EQ(shared, 4000);
}

TEST(MaskString, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Up to two characters are hidden completely. From three on, the first and last stay around four
  // stars, whatever the length, so the result does not tell how long the input was.
  const Case cases[] = {
      {"", "****"}, {"a", "****"}, {"ab", "****"}, {"abc", "a****c"}, {"secret-token", "s****n"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskString(c.in), c.out) << c.in;
}

TEST(IntToString, Cases) {
  EXPECT_EQ(intToString(0), "0");
  EXPECT_EQ(intToString(-10002), "-10002");
  EXPECT_EQ(intToString(2147483647), "2147483647");
}

TEST(RunInAsyncBlock, RunsTheClosureOnceOnTheCallingThreadAndGivesItsResult) {
  int runs = 0;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_EQ(42, runInAsyncBlock([&] {
              ++runs;
              ranOn = std::this_thread::get_id();
              return 42;
            }));
  EXPECT_EQ(1, runs);
  EXPECT_EQ(caller, ranOn);
  EXPECT_EQ(-7, runInAsyncBlock([] { return -7; }));
  // Without a block to run, the underlying call reports -EINVAL.
  EXPECT_EQ(-EINVAL, xpal_async_block(nullptr, nullptr));
}

TEST(SleepForMs, NonPositiveReturnsAtOnce) {
  // A negative count must not turn into a huge unsigned sleep: both calls
  // return well inside a generous bound even on a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  sleepForMs(0);
  sleepForMs(-5);
  sleepForMs(std::numeric_limits<int64_t>::min());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(AString, ResetReleasesOldStringOnce) {
  util::AString s(new StringImpl("abc"));
  EXPECT_EQ(std::string(s->c_str()), "abc");
  EXPECT_EQ(s->length(), 3u);
  EXPECT_EQ(s->data(), s->c_str());
  util::IString* same = s.get();
  s.reset(same);  // same pointer: kept, not released
  EXPECT_EQ(s.get(), same);
  // The clone must be a string of its own: the next reset() releases the original, and the text is
  // read from the clone afterwards.
  util::IString* copy = s->clone();
  s.reset(copy);
  EXPECT_EQ(std::string(s->c_str()), "abc");
  s.reset(new StringImpl());
  EXPECT_TRUE(s->empty());
}

using WrappersDeathTest = WrappersTest;

TEST_F(WrappersDeathTest, TimerWithoutQueueOnPlainThreadAborts) {
  // The threadsafe style starts the test program anew for the child instead of only forking, which
  // matters because the fixture's queue already has a thread running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ XpalTimer t([](uint64_t) {}, 10, 0, true); }, "timer without a queue");
}

}  // namespace
}  // namespace zorva::base
