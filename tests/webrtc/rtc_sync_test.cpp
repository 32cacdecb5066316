// Locks, events, clocks, the timestamp unwrapper and task queues of the
// media engine base.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/event.h"
#include "webrtc/rtc_base/event_log.h"
#include "webrtc/rtc_base/task_queue_xpal.h"
#include "webrtc/rtc_base/time_utils.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

// Tests locks, events, clocks, a timestamp unwrapper, task queues and an event log that discards
// its input. Threads are ordered by joins, events and promises, not by timed sleeps. The clock and
// queue tests switch xpal to virtual time and back again, as do the test hooks for queue creation,
// because that state outlives a single test. Queues are reference counted, so a test that receives
// one must also give up its last reference.
TEST(CriticalSection, NestedScopesOnOneThreadAndExclusionAcrossThreads) {
  rtc::CriticalSection cs;
  {
    rtc::CritScope outer(&cs);
    rtc::CritScope inner(&cs);  // must not block the holder
  }
  // Left as often as entered: other threads can now take it, and each
  // increment (made under a nested scope) is exclusive.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        rtc::CritScope a(&cs);
        rtc::CritScope b(&cs);
        // Read and write are separate steps, so without exclusion two threads could read the same
        // value and lose an increment.
        const int64_t seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  rtc::CritScope check(&cs);
  EXPECT_EQ(counter, 4 * 20000);
}

TEST(RtcEvent, SetFromAnotherThreadWakesEveryWaiter) {
  // It does not matter whether Set comes before or after a waiter arrives: a manual-reset event
  // stays signalled, so late waiters pass too.
  rtc::Event event(/*manual_reset=*/true, /*initially_signaled=*/false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      event.WaitForTest();
      woken.fetch_add(1);
    });
  }
  std::thread setter([&] { event.Set(); });
  setter.join();
  for (auto& th : waiters) th.join();
  EXPECT_EQ(woken.load(), 3);
  event.WaitForTest();  // a manual-reset event stays signalled
}

TEST(RtcEvent, InitiallySignalledAutoResetEventReleasesOneWait) {
  rtc::Event event(/*manual_reset=*/false, /*initially_signaled=*/true);
  // Passes at once on the initial signal and uses it up.
  event.WaitForTest();
  std::thread setter([&] { event.Set(); });
  event.WaitForTest();  // cleared by the first wait, set again by the thread
  setter.join();
}

// One input and its expected 64-bit result, which is signed because late values can fall below
// zero.
struct UnwrapStep {
  uint32_t in;
  int64_t out;
};
struct UnwrapCase {
  const char* name;
  std::vector<UnwrapStep> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnwrapCase. Failures then show the case name.
void PrintTo(const UnwrapCase& c, std::ostream* os) { *os << c.name; }

class TimestampUnwrapper : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(TimestampUnwrapper, Sequence) {
  // A fresh unwrapper for each case; within a case the results depend on the values before, so the
  // step order matters.
  webrtc::U32TimestampUnwrapper unwrapper;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const UnwrapStep& s = GetParam().steps[i];
    EXPECT_EQ(unwrapper.Unwrap(s.in), s.out) << "step " << i << " input 0x" << std::hex << s.in;
  }
}

// 2^32, the distance one wrap adds.
constexpr int64_t kWrap = int64_t{1} << 32;

// A wrap counts when the value falls from 0xF0000000 or above to 0x0FFFFFFE or below: 0xF0000000
// then 0x0FFFFFFE gives 2^32 + 0x0FFFFFFE, but 0x0FFFFFFF is returned as it is. The reverse jump
// marks a late value and takes one wrap off: 0 then 0xF0000001 gives -268435455. ThreeWraps
// therefore passes through 0x80000000, since going from 0x100 straight to 0xFFFFFF00 would count
// as late.
INSTANTIATE_TEST_SUITE_P(
    Table, TimestampUnwrapper,
    ::testing::Values(
        UnwrapCase{"WrapThenLateValue",
                   {{0xFFFFFFF0u, 0xFFFFFFF0},
                    {0x00000010u, kWrap + 0x10},
                    {0xFFFFFFF0u, 0xFFFFFFF0},
                    {0x00000020u, kWrap + 0x20}}},
        UnwrapCase{"NoWrapAbove0x0FFFFFFE",
                   {{0xF0000001u, 0xF0000001}, {0x10000000u, 0x10000000}}},
        UnwrapCase{"FirstZero", {{0u, 0}}},
        UnwrapCase{"FirstTop", {{0xFFFFFFFFu, 0xFFFFFFFF}}},
        UnwrapCase{"FirstMiddle", {{0x80000000u, 0x80000000}, {0x80000001u, 0x80000001}}},
        UnwrapCase{"WrapAtBothEdges", {{0xF0000000u, 0xF0000000}, {0x0FFFFFFEu, kWrap + 0x0FFFFFFE}}},
        UnwrapCase{"NoWrapJustPastLowEdge",
                   {{0xF0000000u, 0xF0000000}, {0x0FFFFFFFu, 0x0FFFFFFF}}},
        UnwrapCase{"NoWrapJustBelowHighEdge", {{0xEFFFFFFFu, 0xEFFFFFFF}, {0u, 0}}},
        UnwrapCase{"UpwardJumpWithinRangeIsNew",
                   {{0x0FFFFFFFu, 0x0FFFFFFF}, {0xF0000000u, 0xF0000000}}},
        // A value from before the first wrap lands below zero.
        UnwrapCase{"LateBeforeAnyWrap", {{0u, 0}, {0xF0000001u, 0xF0000001 - kWrap}, {1u, 1}}},
        UnwrapCase{"ThreeWraps",
                   {{0xFFFFFF00u, 0xFFFFFF00},
                    {0x100u, kWrap + 0x100},
                    {0x80000000u, kWrap + 0x80000000},
                    {0xFFFFFF00u, kWrap + 0xFFFFFF00},
                    {0x100u, 2 * kWrap + 0x100},
                    {0x80000000u, 2 * kWrap + 0x80000000},
                    {0xF8000000u, 2 * kWrap + 0xF8000000},
                    {0x0u, 3 * kWrap}}}),
    [](const ::testing::TestParamInfo<UnwrapCase>& info) { return std::string(info.param.name); });

TEST(RtcClock, MillisAndMicrosFollowTheVirtualTick) {
  // Virtual time stands still between calls, which is why the two clocks can be compared for exact
  // equality.
  xpal_vclock_enable(5000, 1700000000000);
  const int64_t ms = rtc::TimeMillis();
  const int64_t us = rtc::TimeMicros();
  EXPECT_EQ(us / 1000, ms);
  EXPECT_EQ(static_cast<uint64_t>(ms), xpal_tick_now());
  xpal_vclock_advance(7);
  EXPECT_EQ(rtc::TimeMillis(), ms + 7);
  EXPECT_EQ(rtc::TimeMicros(), us + 7000);
  EXPECT_EQ(rtc::TimeMicros() / 1000, rtc::TimeMillis());
  // The later time comes first; the other order would give -7.
  EXPECT_EQ(rtc::TimeDiff(rtc::TimeMillis(), ms), 7);
  xpal_vclock_disable();
}

// The defaults are the opposite of what the test expects, so a recorder that was not called cannot
// pass by accident.
struct CreateCall {
  int priority = -1;
  int capacity = -1;
  std::string name;
  bool has_init = false;
  bool has_fini = true;
};
// Global because the hook is a plain function pointer and cannot carry a target of its own.
CreateCall g_last_create;

int recordingCreate(int priority, int capacity, const char* name, xpal_mpq_init_fn init,
                    xpal_mpq_init_fn fini, void* arg) {
  // A null name is stored as empty, since std::string cannot be built from a null pointer.
  g_last_create = {priority, capacity, name ? name : "", init != nullptr, fini != nullptr};
  // Passes the request on, so the test gets a working queue and not just a record.
  return xpal_mpq_create(priority, capacity, name, init, fini, arg);
}

class XpalTaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(1000, 1700000000000); }
  void TearDown() override {
    // Passing null takes the hook out; otherwise later tests would still create queues through it.
    rtc::XpalTaskQueue::setCreateFnForTest(nullptr);
    xpal_vclock_disable();
  }
};

using XpalTaskQueue = XpalTaskQueueTest;

TEST_F(XpalTaskQueue, PriorityTableAndCreationArguments) {
  rtc::XpalTaskQueue::setCreateFnForTest(&recordingCreate);
  // Indexed by the engine's priority: 0 to 3 map to 2 to 5, and 4 maps to the lowest, 1.
  const int expected[] = {2, 3, 4, 5, 1};
  for (int p = 0; p < 5; ++p) {
    rtc::XpalTaskQueue* q = nullptr;
    rtc::createXpalTaskQueue(&q, "rtc_event_log", p);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(g_last_create.priority, expected[p]) << "priority " << p;
    EXPECT_EQ(g_last_create.capacity, 65535);
    EXPECT_EQ(g_last_create.name, "rtc_event_log");
    EXPECT_TRUE(g_last_create.has_init);
    EXPECT_FALSE(g_last_create.has_fini);
    EXPECT_GT(q->queueId(), 0);
    // The queue remembers the address of the caller's pointer, not just its value.
    EXPECT_EQ(q->ownerSlot(), &q);
    EXPECT_TRUE(q->HasOneRef());
    // True means that this call dropped the last reference, so q must not be used afterwards.
    EXPECT_TRUE(q->Release());
  }
}

TEST_F(XpalTaskQueue, PriorityOutsideTheTableDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rtc::XpalTaskQueue* q = nullptr;
  // 5 and -1 are the nearest values outside the table of 0 to 4.
  EXPECT_DEATH(rtc::createXpalTaskQueue(&q, "q", 5), "");
  EXPECT_DEATH(rtc::createXpalTaskQueue(&q, "q", -1), "");
  // The calls ran in child processes, so the pointer here was not touched.
  EXPECT_EQ(q, nullptr);
}

// Stands for a creation that fails, reported by a negative number in place of a queue id.
int failingCreate(int, int, const char*, xpal_mpq_init_fn, xpal_mpq_init_fn, void*) {
  return -11;
}

TEST_F(XpalTaskQueue, RefusedXpalQueueDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rtc::XpalTaskQueue::setCreateFnForTest(&failingCreate);
  rtc::XpalTaskQueue* q = nullptr;
  EXPECT_DEATH(rtc::createXpalTaskQueue(&q, "q", 0), "");
}

// Arguments travel as integers, so argv[0] is the address of the caller's variable, and the
// queue's own argument is written there.
void readQueueArg(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  *reinterpret_cast<void**>(argv[0]) = xpal_mpq_q_arg();
}

TEST_F(XpalTaskQueue, QueueArgumentIsTheQueueObject) {
  rtc::XpalTaskQueue* q = nullptr;
  rtc::createXpalTaskQueue(&q, "arg_q", 0);
  void* seen = nullptr;
  // The result is read straight after this, so the test relies on the call returning once the
  // handler has run.
  ASSERT_EQ(0, xpal_mpq_call(q->queueId(), 0, "read", &readQueueArg, 1,
                             reinterpret_cast<uintptr_t>(&seen)));
  EXPECT_EQ(seen, q);
  EXPECT_TRUE(q->Release());
}

TEST_F(XpalTaskQueue, ReferencesCountAndOnlyTheLastReleaseDeletes) {
  rtc::XpalTaskQueue* q = nullptr;
  rtc::createXpalTaskQueue(&q, "ref_q", 1);
  // Creation gives one reference and this makes two, so the first Release returns false and the
  // second true.
  q->AddRef();
  EXPECT_FALSE(q->HasOneRef());
  EXPECT_FALSE(q->Release());
  EXPECT_TRUE(q->HasOneRef());
  EXPECT_TRUE(q->Release());
}

// Lives on the test's stack and reaches the queue as a bare address, so it must outlive the run.
struct BlockingTask {
  std::promise<void> started;
  std::shared_future<void> gate;
  std::atomic<bool> finished{false};
};

void runBlockingTask(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  auto* task = reinterpret_cast<BlockingTask*>(argv[0]);
  task->started.set_value();
  task->gate.wait();
  // Set as the very last step, so that true means the body is done.
  task->finished.store(true);
}

TEST_F(XpalTaskQueue, DestructionWaitsForTheRunningTask) {
  rtc::XpalTaskQueue* q = nullptr;
  rtc::createXpalTaskQueue(&q, "wait_q", 2);
  // Saved now, because the object is gone after its last Release while the id is still polled
  // below.
  const int qid = q->queueId();
  std::promise<void> open;
  BlockingTask task;
  task.gate = open.get_future().share();
  ASSERT_EQ(0, xpal_mpq_run(qid, 0, 0, "block", &runBlockingTask, 1,
                            reinterpret_cast<uintptr_t>(&task)));
  // Waits until the task is really running; otherwise the release might meet a task that has not
  // begun.
  task.started.get_future().wait();

  std::atomic<bool> released{false};
  std::atomic<bool> finished_at_release{false};
  // Release blocks until the task ends, and the task waits for a gate opened further down by this
  // thread. Releasing here directly would deadlock.
  std::thread releaser([&] {
    EXPECT_TRUE(q->Release());
    // Read right after Release returns, to record whether the task had finished by then.
    finished_at_release.store(task.finished.load());
    released.store(true);
  });
  // The queue leaves xpal's registry when its destruction starts.
  while (xpal_mpq_pending_count(qid) >= 0) std::this_thread::yield();
  EXPECT_FALSE(released.load());  // still blocked by the running task
  // Lets the task end, which in turn lets Release return.
  open.set_value();
  releaser.join();
  EXPECT_TRUE(finished_at_release.load());
}

// Counts its own destruction through a pointer it does not own. Copies share that counter, so it
// must outlive them as well.
struct CountingEvent : webrtc::RtcEvent {
  explicit CountingEvent(int* deleted) : deleted_(deleted) {}
  ~CountingEvent() override { ++*deleted_; }
  Type GetType() const override { return Type::kAudioPlayout; }
  std::unique_ptr<webrtc::RtcEvent> Copy() const override {
    return std::make_unique<CountingEvent>(deleted_);
  }
  int* deleted_;
};

TEST(NullEventLog, NeverStartsAndDropsWhatItIsGiven) {
  webrtc::NullEventLog log;
  EXPECT_FALSE(log.StartLogging(std::make_unique<webrtc::RtcEventLogOutput>(), 100));
  int deleted = 0;
  // Ownership passes with the unique_ptr, and a count of 1 right afterwards shows that the event
  // was destroyed and not queued.
  log.Log(std::make_unique<CountingEvent>(&deleted));
  EXPECT_EQ(deleted, 1);
  // Stopping must be harmless even though no start succeeded.
  log.StopLogging();
}

}  // namespace
