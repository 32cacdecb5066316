// Task queues, timers and the main loop. Each queue is one thread running its
// due timers and tasks one at a time, in due order and posting order.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "xpal/runtime.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_closure.h"
#include "xpal/xpal_queue_options.h"
#include "xpal/xpal_socket.h"

namespace xpal_impl {

namespace {

struct Timer {
  int64_t id = 0;
  xpal_timer_fn fn = nullptr;
  xpal_timer_dtor dtor = nullptr;
  Args args;
  uint32_t interval_ms = 0;
  bool periodic = false;
  // Guarded by the owning queue's mutex.
  bool armed = false;
  bool killed = false;
  bool running = false;
  uint64_t due_ms = 0;
  std::thread::id running_on;
};

// A queued task. Nodes are recycled through a free list, so that a steady
// stream of posts allocates nothing; `next` links them in a queue's list.
// Every node crosses from the posting core to the queue's core and back:
// a closure task with a capture of up to 32 bytes (a std::function) is read
// and written in the node's first cache line only.
struct alignas(64) Task {
  Task* next = nullptr;
  xpal_ref_t ref = 0;
  uint64_t queued_ms = 0;
  XpalTaskClosure internal;
  // A task of the C calls (no closure).
  xpal_mpq_fn fn = nullptr;
  int done_qid = 0;
  bool second_run = false;
  // Posted by a thread the queue was lent to, for that thread to run before
  // it hands the queue back (see lendQueue).
  bool lent_post = false;
  Args args;
};
static_assert(offsetof(Task, internal) + sizeof(void*) + 32 <= 64,
              "a small closure task must fit the node's first cache line");

// Free task nodes. Each thread keeps the nodes it freed in a private chain
// and hands its surplus to the shared stack in one push; a posting thread
// that ran dry takes the whole shared stack in one exchange. Nodes never
// leave the shared stack one at a time, so there is no ABA hazard.
std::atomic<Task*> g_free_tasks{nullptr};
constexpr int kTaskCacheSpill = 256;
// Nodes on the shared stack: added at each push, zeroed by the exchange
// that empties it. Approximate (a push and an exchange may cross), which is
// all the cap needs.
std::atomic<int> g_free_task_count{0};
// The most the shared stack keeps. A thread that ran dry takes the whole
// stack and may post little afterwards, so nodes it holds are missing to
// the others, which then allocate anew; past the cap a spill is freed, so
// that the pool stays as large as the posts in flight, not as long as the
// process has run.
constexpr int kSharedFreeTaskCap = 1024;

void pushFreeTasks(Task* first, Task* last) {
  Task* top = g_free_tasks.load(std::memory_order_relaxed);
  do {
    last->next = top;
  } while (!g_free_tasks.compare_exchange_weak(top, first, std::memory_order_release,
                                               std::memory_order_relaxed));
}

struct TaskCache {
  // Taken from the shared stack: used up one by one, never walked.
  Task* taken = nullptr;
  // Freed by this thread, with its length and last node for the spill.
  Task* head = nullptr;
  Task* tail = nullptr;
  int count = 0;
  ~TaskCache() {
    // Nodes cached by an ending thread go back to the shared stack. The
    // cache is left empty: code run later in the thread's (or process's)
    // exit that still posts finds nothing stale here.
    if (head) {
      pushFreeTasks(head, tail);
      g_free_task_count.fetch_add(count, std::memory_order_relaxed);
    }
    if (taken) {
      Task* last = taken;
      int n = 1;
      for (; last->next; last = last->next) ++n;
      pushFreeTasks(taken, last);
      g_free_task_count.fetch_add(n, std::memory_order_relaxed);
    }
    taken = head = tail = nullptr;
    count = 0;
  }
};
thread_local TaskCache t_task_cache;

Task* newTask() {
  TaskCache& c = t_task_cache;
  Task* t = c.taken;
  if (t) {
    c.taken = t->next;
  } else if ((t = c.head) != nullptr) {
    c.head = t->next;
    if (!c.head) c.tail = nullptr;
    c.count--;
  } else {
    t = g_free_tasks.exchange(nullptr, std::memory_order_acquire);
    if (!t) return new Task;
    g_free_task_count.store(0, std::memory_order_relaxed);
    c.taken = t->next;
  }
  // The next post's node was last written on another core: fetch it now.
  if (c.taken) __builtin_prefetch(c.taken, 1);
  t->next = nullptr;
  return t;
}

// Takes back a node whose task ran or was refused; what it held is released.
void freeTask(Task* t) {
  if (t->internal) {
    t->internal.reset();
  } else {
    t->fn = nullptr;
    t->done_qid = 0;
    t->second_run = false;
  }
  t->ref = 0;
  TaskCache& c = t_task_cache;
  t->next = c.head;
  c.head = t;
  if (!c.tail) c.tail = t;
  if (++c.count >= kTaskCacheSpill) {
    if (g_free_task_count.load(std::memory_order_relaxed) < kSharedFreeTaskCap) {
      pushFreeTasks(c.head, c.tail);
      g_free_task_count.fetch_add(c.count, std::memory_order_relaxed);
    } else {
      for (Task* n = c.head; n != nullptr;) delete std::exchange(n, n->next);
    }
    c.head = c.tail = nullptr;
    c.count = 0;
  }
}

struct TaskDeleter {
  void operator()(Task* t) const {
    if (t) freeTask(t);
  }
};
using TaskPtr = std::unique_ptr<Task, TaskDeleter>;

// Low bit of a queue's list word: the queue takes no more tasks. Task nodes
// are 64-byte aligned, so the bit is free; a post's compare-and-swap of the
// list sees it, so that a post is accepted exactly when its node gets in.
constexpr uintptr_t kListClosed = 1;

// The tasks one posting thread put into one uncapped queue, counted by that
// thread alone with a plain store: a post writes no counter that another
// thread writes. The queue sums them for its pending count. A counter is held
// by one thread at a time; a thread that moves on to another queue or ends
// hands it back, and the next thread to post there takes it over with its
// count, so a queue has about as many as threads post to it at once.
struct alignas(64) PostCounter {
  std::atomic<uint64_t> posted{0};
  std::atomic<bool> held{true};
  PostCounter* next = nullptr;  // set before the counter is published
};

struct Queue {
  int id = 0;
  std::string name;
  int capacity = 0;
  // Left out of the virtual clock's idle check (a test holds it blocked).
  std::atomic<bool> vclock_ignored{false};
  xpal_mpq_init_fn init = nullptr;
  xpal_mpq_init_fn fini = nullptr;
  void* init_arg = nullptr;
  void* q_arg = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  // Posted tasks, newest first, with kListClosed once the queue takes no
  // more: posting threads push with one compare-and-swap and take no lock;
  // the queue's thread takes the whole list at once.
  alignas(64) std::atomic<uintptr_t> posted_list{0};
  // Tasks posted: to a capped queue in `posted`, which a post raises before
  // it looks at the room left; to any other in the posting threads' own
  // counters. Then tasks started. Posted minus started is what is pending.
  // Kept on separate cache lines so that producer and consumer do not share
  // one per task.
  alignas(64) std::atomic<uint64_t> posted{0};
  std::atomic<PostCounter*> counters{nullptr};
  alignas(64) std::atomic<uint64_t> started{0};
  // Threads blocked on cv, and whether a post has woken them since they
  // went to sleep; read by posting threads without the lock.
  alignas(64) std::atomic<int> sleepers{0};
  std::atomic<bool> wake_sent{false};
  // Tasks taken from `posted_list` in one go, oldest first, run without the
  // lock. Touched only by the queue's own thread (nested waits on that
  // thread run them too).
  Task* batch = nullptr;
  std::vector<std::shared_ptr<Timer>> timers;
  bool stopping = false;  // guarded by mu; kListClosed is set with it
  // Waits on the queue's thread do not run its tasks (set once, early).
  std::atomic<bool> no_nested_runs{false};
  // Waits in waitPumping on the queue's thread: only these queues need a
  // wake when a waited-for condition changes.
  std::atomic<int> pump_waiters{0};
  // Set once the process exits: the queue runs nothing more (see
  // haltQueuesAtExit), and `ended` once its thread has left its loop.
  std::atomic<bool> halted{false};
  std::atomic<bool> ended{false};
  // The process whose thread runs the queue: a forked child has the
  // registry but not the thread.
  pid_t owner_pid = 0;
  bool running = false;  // a task or timer callback is on the stack
  int waiting = 0;       // nested waits blocked with nothing to run
  int io_busy = 0;       // ready sockets being read between tasks
  uint64_t wake_seq = 0;
  // Pick-up delay statistics.
  uint32_t avg_pickup_ms = 0;
  uint32_t worst_pickup_ms = 0;

  // Set when the queue's thread waits in epoll (the main queue): its own
  // sockets are read on its thread, without a hand-off from the reactor.
  std::shared_ptr<IoSet> io;
  // Batches run since the set was last looked at, and the clock then.
  uint32_t batches_since_poll = 0;
  uint64_t last_poll_ms = 0;
  // Guarded by mu. `parked`: the queue's thread waits in its set with
  // nothing to run. `lent`: meanwhile another thread runs a call of this
  // queue in its place (xpal_mpq_run_inline_if_idle); the queue's thread,
  // woken, waits on lend_cv until the call has returned.
  bool parked = false;
  bool lent = false;
  std::condition_variable lend_cv;
  // Guarded by mu. The parked sleep's wake time (monotonic ns, 0: none), and
  // whether the call lent the queue changed its timers: the end of the lend
  // wakes the sleeper only when a timer is now due before that time.
  uint64_t parked_wake_ns = 0;
  bool lent_timers_changed = false;

  std::thread thread;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() {
    for (PostCounter* c = counters.load(std::memory_order_acquire); c != nullptr;) {
      PostCounter* next = c->next;
      delete c;
      c = next;
    }
  }
  // The first posted task not yet taken by the queue's thread, if any.
  bool hasPosted(std::memory_order order) const {
    return (posted_list.load(order) & ~kListClosed) != 0;
  }
  // Every task accepted so far. Read after `started` where the two are
  // compared: a task's count is written before the task is visible.
  uint64_t postedCount() const {
    uint64_t n = posted.load(std::memory_order_acquire);
    for (const PostCounter* c = counters.load(std::memory_order_acquire); c != nullptr; c = c->next) {
      n += c->posted.load(std::memory_order_acquire);
    }
    return n;
  }
};

// A counter of `q` for the calling thread: one handed back by another
// thread, or a new one.
PostCounter* takePostCounter(Queue& q) {
  for (PostCounter* c = q.counters.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    bool held = false;
    if (!c->held.load(std::memory_order_relaxed) &&
        c->held.compare_exchange_strong(held, true, std::memory_order_acquire)) {
      return c;
    }
  }
  auto* c = new PostCounter;
  PostCounter* top = q.counters.load(std::memory_order_relaxed);
  do {
    c->next = top;
  } while (!q.counters.compare_exchange_weak(top, c, std::memory_order_release,
                                             std::memory_order_relaxed));
  return c;
}

// Wakes the queue's thread from its sleep (on the condition variable, or in
// epoll through the eventfd).
void wakeQueue(Queue& q) {
  q.cv.notify_all();
  if (q.io) {
    const uint64_t one = 1;
    ssize_t ignored = write(q.io->wakefd, &one, sizeof(one));
    (void)ignored;
  }
}

// The readiness token of a set's timer descriptor; socket ids count up from 1
// and the wake descriptor is 0.
constexpr uint64_t kTimerFdToken = UINT64_MAX;

std::shared_ptr<IoSet> makeIoSet() {
  auto io = std::make_shared<IoSet>();
  io->epfd = epoll_create1(EPOLL_CLOEXEC);
  io->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (io->epfd < 0 || io->wakefd < 0) return nullptr;
  // Edge-triggered: every write is an edge, so the sleeper need not read the
  // counter back (a system call per wake); it is drained now and then.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = 0;
  if (epoll_ctl(io->epfd, EPOLL_CTL_ADD, io->wakefd, &ev) != 0) return nullptr;
  // The steady clock the sleeps are computed on is CLOCK_MONOTONIC.
  io->timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (io->timerfd >= 0) {
    epoll_event tev{};
    tev.events = EPOLLIN;
    tev.data.u64 = kTimerFdToken;
    if (epoll_ctl(io->epfd, EPOLL_CTL_ADD, io->timerfd, &tev) != 0) {
      close(io->timerfd);
      io->timerfd = -1;
    }
  }
  return io;
}

// Makes the set's sleeper wake at `at_ns` (monotonic), unless it wakes
// earlier. False when the set has no timer descriptor or the system refused.
bool armWakeAt(IoSet& io, uint64_t at_ns) {
  if (io.timerfd < 0) return false;
  itimerspec spec{};
  // Zero would disarm: a time already past still fires at once.
  if (at_ns == 0) at_ns = 1;
  spec.it_value.tv_sec = static_cast<time_t>(at_ns / 1000000000ull);
  spec.it_value.tv_nsec = static_cast<long>(at_ns % 1000000000ull);
  return timerfd_settime(io.timerfd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

// Reads what is ready in the queue's set, waiting up to `timeout_ms` (-1: no
// limit), and hands socket readiness on; their deliveries are posted to this
// very queue. Called by the queue's thread without its lock.
constexpr int kIoEvents = 64;

void handOnIo(IoSet& io, const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kTimerFdToken) {
      // Level-triggered: read back, so that it reports only its next expiry.
      uint64_t expiries = 0;
      ssize_t ignored = read(io.timerfd, &expiries, sizeof(expiries));
      (void)ignored;
      continue;
    }
    if (events[i].data.u64 == 0) {
      if (++io.wakes_unread >= 4096) {
        uint64_t v = 0;
        while (read(io.wakefd, &v, sizeof(v)) > 0) {
        }
        io.wakes_unread = 0;
      }
      continue;
    }
    socketReady(events[i].data.u64, events[i].events);
  }
}

void pollIo(IoSet& io, int timeout_ms) {
  epoll_event events[kIoEvents];
  handOnIo(io, events, epoll_wait(io.epfd, events, kIoEvents, timeout_ms));
}

// Queue and timer registries. Lock order: g_reg_mu before any queue's mu.
std::shared_mutex g_reg_mu;
// Registries outlive static destruction: queue threads may still run while
// the process exits.
auto& g_queues = *new std::map<int, std::shared_ptr<Queue>>;
auto& g_timer_owner = *new std::map<int64_t, std::weak_ptr<Queue>>;
int g_next_qid = 1;
int64_t g_next_tid = 1;

// Raised by every batch a queue runs.
OwnCacheLine<std::atomic<uint64_t>> g_activity_line{{0}};
std::atomic<uint64_t>& g_activity = g_activity_line.value;
// Threads inside waitPumping, and the queue threads among them. With none,
// a notification has nobody to tell.
std::atomic<int> g_waiters{0};
std::atomic<int> g_queue_waiters{0};

std::mutex g_wait_mu;
auto& g_wait_cv = *new std::condition_variable;
// Guards joining and detaching the queues' threads (destroyQueue and the
// halt at exit).
auto& g_thread_mu = *new std::mutex;

thread_local Queue* t_queue = nullptr;
// The queue lent to this thread by a call that also runs its own posts: what
// it posts there needs no wake-up, it runs them itself before the end.
thread_local Queue* t_lent_with_posts = nullptr;

}  // namespace

bool onQueueThread() { return t_queue != nullptr; }

namespace {

struct RunContext {
  int done_qid = 0;
  bool second_run = false;
};
thread_local RunContext t_run;

// The main loop.
std::mutex g_main_mu;
int g_main_holds = 0;
// Read by every post to the main queue.
OwnCacheLine<std::atomic<int>> g_main_qid_line{{0}};
std::atomic<int>& g_main_qid = g_main_qid_line.value;
// errno value for the next xpal_main_get to fail with; 0 when none is armed.
std::atomic<int> g_main_fail_next_get{0};

std::shared_ptr<Queue> findQueue(int qid) {
  std::shared_lock<std::shared_mutex> lk(g_reg_mu);
  auto it = g_queues.find(qid);
  return it == g_queues.end() ? nullptr : it->second;
}

// The queue a thread posted to last, with the thread's counter there.
// Posting threads mostly post to one queue, and the registry lookup under
// its shared lock costs more than the post itself. The cached queue stays
// allocated; kListClosed says it is gone.
struct PostTarget {
  int qid = 0;
  std::shared_ptr<Queue> q;
  PostCounter* counter = nullptr;  // null for a capped queue

  PostTarget() = default;
  PostTarget(const PostTarget&) = delete;
  PostTarget& operator=(const PostTarget&) = delete;
  ~PostTarget() { drop(); }
  // Hands the counter back (its count stays in the queue's sum).
  void drop() {
    if (counter != nullptr) counter->held.store(false, std::memory_order_release);
    counter = nullptr;
    q.reset();
    qid = 0;
  }
};
thread_local PostTarget t_post_target;

PostTarget* findPostTarget(int qid) {
  PostTarget& c = t_post_target;
  if (c.qid == qid && c.q) return &c;
  auto q = findQueue(qid);
  if (!q) return nullptr;
  c.drop();
  c.counter = q->capacity > 0 ? nullptr : takePostCounter(*q);
  c.qid = qid;
  c.q = std::move(q);
  return &c;
}

std::shared_ptr<Queue> findTimerQueue(int64_t tid) {
  std::shared_lock<std::shared_mutex> lk(g_reg_mu);
  auto it = g_timer_owner.find(tid);
  return it == g_timer_owner.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Timer> findTimerLocked(Queue& q, int64_t tid) {
  for (auto& t : q.timers) {
    if (t->id == tid) return t;
  }
  return nullptr;
}

// States of a synchronous call's record.
constexpr uint32_t kCallPending = 0;
constexpr uint32_t kCallSleeping = 1;
constexpr uint32_t kCallDone = 2;

// The caller's side of a synchronous call: sleeps until the run says done.
// No spinning first: under a hypervisor a pause loop costs the processor
// (measured: a round trip took twice as long).
void awaitCall(std::atomic<uint32_t>& state) {
  uint32_t expected = kCallPending;
  if (!state.compare_exchange_strong(expected, kCallSleeping, std::memory_order_acq_rel)) return;
  while (state.load(std::memory_order_acquire) != kCallDone) futexWait(state, kCallSleeping, 0);
}


int enqueue(int qid, TaskPtr task) {
  if (qid <= 0) return -EINVAL;
  PostTarget* target = findPostTarget(qid);
  if (!target) return -ENOENT;
  Queue* q = target->q.get();
  PostCounter* const counter = target->counter;
  task->queued_ms = nowMsCached();
  uintptr_t top = q->posted_list.load(std::memory_order_acquire);
  if (top & kListClosed) return -ENOENT;
  // Counted before the task can be seen, so that no one sees it started
  // before it was posted (a pending count below zero reads as a gone queue).
  if (counter == nullptr) {
    const uint64_t before = q->posted.fetch_add(1, std::memory_order_acq_rel);
    if (before - q->started.load(std::memory_order_acquire) >= static_cast<uint64_t>(q->capacity)) {
      q->posted.fetch_sub(1, std::memory_order_acq_rel);
      return -EAGAIN;
    }
  } else {
    counter->posted.store(counter->posted.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
  }
  Task* t = task.get();
  const bool lent_post = t_lent_with_posts == q;
  t->lent_post = lent_post;
  do {
    if (top & kListClosed) {
      if (counter == nullptr) {
        q->posted.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        counter->posted.store(counter->posted.load(std::memory_order_relaxed) - 1,
                              std::memory_order_release);
      }
      return -ENOENT;
    }
    t->next = reinterpret_cast<Task*>(top);
  } while (!q->posted_list.compare_exchange_weak(top, reinterpret_cast<uintptr_t>(t),
                                                 std::memory_order_seq_cst,
                                                 std::memory_order_acquire));
  task.release();
  // Only the idle detection of the virtual clock reads the activity count;
  // on the real clock the process-wide counter would be written by every
  // post on every thread.
  if (clockIsVirtual()) g_activity.fetch_add(1);
  if (lent_post) return 0;
  // One wake per sleep: posts that follow before the sleeper runs find their
  // task in the batch it takes. The sleeper raises `sleepers` and clears
  // `wake_sent` before it looks at the list, so either it sees this task or
  // this post sees it asleep.
  if (q->sleepers.load(std::memory_order_seq_cst) == 0) return 0;
  // Looked at before it is claimed: until the sleeper runs, every post of a
  // burst finds the wake sent, and a plain load keeps the flag's line shared
  // where an exchange would take it from the other posters each time.
  if (q->wake_sent.load(std::memory_order_seq_cst)) return 0;
  if (q->wake_sent.exchange(true, std::memory_order_seq_cst)) return 0;
  if (q->io) {
    // The eventfd keeps the wake for a sleeper that is not in epoll yet.
    const uint64_t one = 1;
    ssize_t ignored = write(q->io->wakefd, &one, sizeof(one));
    (void)ignored;
    return 0;
  }
  { std::lock_guard<std::mutex> lk(q->mu); }
  q->cv.notify_all();
  return 0;
}

// `robj`: the task's reference object, held for the run (see RunHold).
void runTask(Queue& q, Task& t, uint64_t start, void* robj) {
  const uint32_t pickup = static_cast<uint32_t>(start > t.queued_ms ? start - t.queued_ms : 0);
  q.avg_pickup_ms = q.avg_pickup_ms == 0 ? pickup : (q.avg_pickup_ms * 7 + pickup) / 8;
  q.worst_pickup_ms = std::max(q.worst_pickup_ms, pickup);

  const RunContext saved = t_run;
  if (t.internal) {
    t_run = RunContext{};
    t.internal(t.queued_ms, robj);
  } else {
    t_run = RunContext{t.done_qid, t.second_run};
    t.fn(t.queued_ms, robj, t.args.argc, t.args.argv);
    if (t.done_qid > 0 && !t.second_run && robj != XPAL_REF_FREE_ONLY) {
      TaskPtr second(newTask());
      second->fn = t.fn;
      second->args = t.args;
      second->ref = t.ref;
      second->done_qid = t.done_qid;
      second->second_run = true;
      if (enqueue(t.done_qid, std::move(second)) != 0) {
        // The second run cannot happen: let the function release what it carries.
        t_run = RunContext{0, true};
        t.fn(t.queued_ms, XPAL_REF_FREE_ONLY, t.args.argc, t.args.argv);
      }
    }
  }
  t_run = saved;
}

// On the real clock a timer whose interval is a whole number of grid steps
// falls due on the grid: the 5, 10 and 20 ms timers of a call's objects,
// armed at scattered moments, then share their wake-ups instead of each
// waking the queue on its own. Never earlier than asked, at most one step
// minus a millisecond later. The virtual clock keeps exact times.
constexpr uint64_t kTimerGridMs = 5;

uint64_t timerDueFrom(uint64_t now_ms, uint32_t interval_ms) {
  const uint64_t due = now_ms + interval_ms;
  if (interval_ms < kTimerGridMs || interval_ms % kTimerGridMs != 0 || clockIsVirtual()) return due;
  return (due + kTimerGridMs - 1) / kTimerGridMs * kTimerGridMs;
}

bool timerDueLocked(const Timer& t, uint64_t now) {
  return t.armed && !t.killed && t.due_ms <= now;
}

std::shared_ptr<Timer> takeDueTimerLocked(Queue& q, uint64_t now) {
  std::shared_ptr<Timer> best;
  for (auto& t : q.timers) {
    if (timerDueLocked(*t, now) && !t->running && (!best || t->due_ms < best->due_ms)) best = t;
  }
  return best;
}

void eraseTimerLocked(Queue& q, const std::shared_ptr<Timer>& t) {
  q.timers.erase(std::remove(q.timers.begin(), q.timers.end(), t), q.timers.end());
}

void forgetTimer(int64_t tid) {
  std::lock_guard<std::shared_mutex> lk(g_reg_mu);
  g_timer_owner.erase(tid);
}

void fireTimer(Queue& q, std::unique_lock<std::mutex>& lk, const std::shared_ptr<Timer>& t) {
  const uint64_t now = nowMs();
  t->running = true;
  t->running_on = std::this_thread::get_id();
  if (t->periodic) {
    uint64_t next = t->due_ms + t->interval_ms;
    if (next <= now && !clockIsVirtual()) next = timerDueFrom(now, t->interval_ms);
    if (t->interval_ms == 0) next = now + 1;
    t->due_ms = next;
  } else {
    t->armed = false;
  }
  lk.unlock();
  const RunContext saved = t_run;
  t_run = RunContext{};
  t->fn(now, t->args.argc, t->args.argv);
  t_run = saved;
  lk.lock();
  t->running = false;
  if (t->killed) {
    // Killed inside its own callback (or while another thread waited for it).
    eraseTimerLocked(q, t);
    lk.unlock();
    forgetTimer(t->id);
    if (t->dtor) t->dtor(t->args.argc, t->args.argv);
    notifyWaiters();
    lk.lock();
  }
}

// Takes every posted task into the batch. The list holds the newest task
// first: reversed, it is posting order. The closed bit stays.
void takePostedAsBatch(Queue& q) {
  Task* t = reinterpret_cast<Task*>(q.posted_list.fetch_and(kListClosed, std::memory_order_acquire) &
                                    ~kListClosed);
  Task* oldest_first = nullptr;
  while (t) {
    Task* next = t->next;
    t->next = oldest_first;
    oldest_first = t;
    t = next;
  }
  q.batch = oldest_first;
}

// Runs the batch's tasks in order while `more` accepts the next one; what
// is left stays queued, and a halted queue runs nothing more. One clock read
// per batch: the pick-up delay is measured in ms, and the tasks of one batch
// start within it. Returns that reading.
template <typename More>
uint64_t runBatch(Queue& q, More more) {
  const uint64_t start = nowMs();
  CarriedHold hold;
  while (Task* t = q.batch) {
    if (q.halted.load(std::memory_order_acquire) || !more(*t)) break;
    q.batch = t->next;
    TaskPtr task(t);
    q.started.store(q.started.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    runTask(q, *task, start, hold.take(task->ref));
    hold.dropIfDead();
  }
  hold.drop();
  return start;
}

// Runs one due timer or one task. Returns false when there was nothing to do.
// `poll_io`: a batch may look at the queue's set; a call the queue was lent
// to never does, since the queue's own thread may sit in that set.
bool pumpOnce(Queue& q, std::unique_lock<std::mutex>& lk, bool poll_io = true) {
  if (q.halted.load(std::memory_order_acquire)) return false;
  if (q.timers.empty()) {
    // fast path below
  } else if (auto t = takeDueTimerLocked(q, nowMs())) {
    const bool was_running = q.running;
    q.running = true;
    fireTimer(q, lk, t);
    flushBatchedDatagrams();
    q.running = was_running;
    g_activity.fetch_add(1);
    return true;
  }
  if (!q.batch && q.hasPosted(std::memory_order_relaxed)) takePostedAsBatch(q);
  if (q.batch) {
    const bool was_running = q.running;
    q.running = true;
    lk.unlock();
    const uint64_t start = runBatch(q, [](const Task&) { return true; });
    flushBatchedDatagrams();
    // A queue that never runs dry never sleeps in its set: look at it now
    // and then, at most once a millisecond or every 64 batches.
    if (poll_io && q.io && (++q.batches_since_poll >= 64 || start != q.last_poll_ms)) {
      q.batches_since_poll = 0;
      q.last_poll_ms = start;
      pollIo(*q.io, 0);
      flushBatchedDatagrams();
    }
    lk.lock();
    q.running = was_running;
    g_activity.fetch_add(1);
    return true;
  }
  return false;
}

// The sleep of a queue that waits in epoll: as on the condition variable,
// and readiness of its sockets also ends it (they are read before it
// returns).
template <typename Ready>
void sleepInIo(Queue& q, std::unique_lock<std::mutex>& lk, Ready& ready, uint64_t wake_ns) {
  for (;;) {
    q.sleepers.fetch_add(1, std::memory_order_seq_cst);
    q.wake_sent.store(false, std::memory_order_seq_cst);
    if (ready()) {
      q.sleepers.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
    int timeout_ms = -1;
    if (wake_ns != 0) {
      const uint64_t now = monotonicNsForWait();
      if (now >= wake_ns) {
        q.sleepers.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
      timeout_ms = static_cast<int>(std::min<uint64_t>((wake_ns - now + 999999) / 1000000, 1u << 30));
    }
    std::shared_ptr<IoSet> io = q.io;
    // Only the top-level sleep is lent out: a nested wait has a run on its
    // stack.
    const bool top_level = !q.running;
    if (top_level) {
      q.parked = true;
      q.parked_wake_ns = wake_ns;
    }
    lk.unlock();
    epoll_event events[kIoEvents];
    const int n = epoll_wait(io->epfd, events, kIoEvents, timeout_ms);
    // Down before readiness is handed on: a hand-off may post to this
    // queue, which need not wake itself.
    q.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    lk.lock();
    if (top_level) {
      while (q.lent) q.lend_cv.wait(lk);
      q.parked = false;
    }
    // Ready sockets are read here, outside any task: the queue counts as
    // busy meanwhile, so that no one sees it idle while their functions run.
    q.io_busy++;
    lk.unlock();
    handOnIo(*io, events, n);
    flushBatchedDatagrams();
    lk.lock();
    q.io_busy--;
    g_activity.fetch_add(1);
    q.last_poll_ms = nowMs();
    q.batches_since_poll = 0;
  }
}

// Sleeps until something may be runnable: a post, a wake, or (real clock) the
// next timer's due time or `deadline_ns`.
void sleepLocked(Queue& q, std::unique_lock<std::mutex>& lk, uint64_t seq, uint64_t deadline_ns) {
  // Nothing kept may wait for a wake-up that its own reply would bring.
  if (hasBatchedDatagrams()) {
    lk.unlock();
    flushBatchedDatagrams();
    lk.lock();
  }
  // A call the queue was lent to may leave tasks taken from the list in the
  // batch (another thread's, which it does not run).
  auto ready = [&] {
    return q.hasPosted(std::memory_order_seq_cst) || q.wake_seq != seq ||
           q.stopping || (q.batch != nullptr && !q.halted.load(std::memory_order_acquire));
  };
  if (ready()) return;
  uint64_t wake_ns = deadline_ns;
  if (!clockIsVirtual() && !q.timers.empty()) {
    // Both clocks read once for all timers: a busy queue holds dozens.
    const uint64_t now_ms = nowMs();
    const uint64_t now_ns = monotonicNsForWait();
    for (auto& t : q.timers) {
      if (t->armed && !t->killed && !t->running) {
        const uint64_t in_ms = t->due_ms > now_ms ? t->due_ms - now_ms : 0;
        const uint64_t at = now_ns + in_ms * 1000000ull;
        if (wake_ns == 0 || at < wake_ns) wake_ns = at;
      }
    }
  }
  // Announced before the list is looked at again: a post either lands
  // before that look or sees a sleeper to wake. `wake_sent` is cleared before
  // every look, also after a wake that found nothing (a post that saw the
  // previous sleep can wake this one late), so that it never stays set over
  // a wait and swallows the wake of the next post.
  if (q.io) {
    sleepInIo(q, lk, ready, wake_ns);
    return;
  }
  q.sleepers.fetch_add(1, std::memory_order_seq_cst);
  const auto tp = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake_ns));
  for (;;) {
    q.wake_sent.store(false, std::memory_order_seq_cst);
    if (ready()) break;
    if (wake_ns == 0) {
      q.cv.wait(lk);
    } else if (q.cv.wait_until(lk, tp) == std::cv_status::timeout) {
      break;
    }
  }
  q.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

// True once a closed queue has run every task it accepted.
// Once the list is closed no task gets in, so an empty closed list with no
// batch left means every accepted task has run.
bool drained(const Queue& q) {
  return q.posted_list.load(std::memory_order_acquire) == kListClosed && !q.batch;
}

void queueMain(std::shared_ptr<Queue> q) {
  t_queue = q.get();
  const xpal_impl::ThreadAltStack altStack;
  pthread_setname_np(pthread_self(), q->name.substr(0, 15).c_str());
  if (q->init) q->init(q->init_arg);
  std::unique_lock<std::mutex> lk(q->mu);
  for (;;) {
    const uint64_t seq = q->wake_seq;
    if (q->halted.load(std::memory_order_acquire)) {
      // The process exits: what the queue holds stays as it is (its timers
      // and tasks may reach what the exit destroys).
      lk.unlock();
      t_queue = nullptr;
      q->ended.store(true, std::memory_order_release);
      return;
    }
    if (pumpOnce(*q, lk)) continue;
    if (q->stopping) {
      if (drained(*q)) break;
      // A post was accepted and is still on its way into the list.
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
      continue;
    }
    // A burst of posts usually follows the first; a short look before
    // sleeping saves a wake-up per task.
    lk.unlock();
    for (int i = 0; i < 64 && !q->hasPosted(std::memory_order_relaxed); ++i) {
      __builtin_ia32_pause();
    }
    lk.lock();
    sleepLocked(*q, lk, seq, 0);
  }
  // Timers left at the end are killed: their destructors still run.
  auto timers = std::move(q->timers);
  lk.unlock();
  for (auto& t : timers) {
    forgetTimer(t->id);
    if (t->dtor) t->dtor(t->args.argc, t->args.argv);
  }
  if (q->fini) q->fini(q->init_arg);
  t_queue = nullptr;
  g_activity.fetch_add(1);
}

int createQueue(int capacity, const char* name, xpal_mpq_init_fn init, xpal_mpq_init_fn fini,
                void* arg, bool own_io = false) {
  auto q = std::make_shared<Queue>();
  // Without a set of its own (descriptors exhausted) the queue sleeps on its
  // condition variable and its sockets go through the reactor.
  if (own_io) q->io = makeIoSet();
  q->name = name ? name : "xpal_mpq";
  q->capacity = capacity;
  q->init = init;
  q->fini = fini;
  q->init_arg = arg;
  q->owner_pid = getpid();
  {
    std::lock_guard<std::shared_mutex> lk(g_reg_mu);
    q->id = g_next_qid++;
    g_queues[q->id] = q;
  }
  try {
    q->thread = std::thread(queueMain, q);
  } catch (...) {
    std::lock_guard<std::shared_mutex> lk(g_reg_mu);
    g_queues.erase(q->id);
    return -EAGAIN;
  }
  return q->id;
}

int destroyQueue(int qid, bool wait) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::shared_mutex> lk(g_reg_mu);
    auto it = g_queues.find(qid);
    if (it == g_queues.end()) return -ENOENT;
    q = it->second;
    g_queues.erase(it);
  }
  {
    std::lock_guard<std::mutex> lk(q->mu);
    q->stopping = true;
    q->posted_list.fetch_or(kListClosed, std::memory_order_acq_rel);
  }
  wakeQueue(*q);
  if (t_post_target.q == q) t_post_target.drop();
  // Taken out under the lock, joined outside it: the thread may destroy
  // other queues on its way out. A queue halted by the process's exit has had
  // its thread joined or left behind already.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lk(g_thread_mu);
    thread = std::move(q->thread);
  }
  if (thread.joinable()) {
    if (t_queue == q.get() || !wait) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  g_activity.fetch_add(1);
  return 0;
}

// ---- the process's exit ----------------------------------------------------
//
// A program may return from main (or call exit) while queues still run: the
// library's objects live on, their tasks and timers keep coming, and the
// exit destroys the statics those tasks reach. So the exit first halts every
// queue: each finishes the task or timer on its stack, runs nothing more
// (what is queued stays queued, as do the timers), and its thread is joined.
// Whatever is left is reachable from the registries, which are never freed.
// The halt runs from an exit handler registered late: by the thread that
// starts the main loop when that thread is the process's first (its
// thread-local destructors run at the start of the exit, before any exit
// handler, and a handler registered then runs before every other), and once,
// as a fallback, when the main loop first starts.

// How long the exit waits for a queue's thread to finish its current task.
// A thread still busy then (a task blocked on something that will never
// come) is left running.
constexpr auto kExitJoinLimit = std::chrono::seconds(2);

std::atomic<bool> g_exit_halted{false};
std::atomic<bool> g_exit_hook_registered{false};

void haltQueuesAtExit() {
  if (g_exit_halted.exchange(true)) return;
  std::vector<std::shared_ptr<Queue>> qs;
  {
    std::shared_lock<std::shared_mutex> lk(g_reg_mu);
    for (auto& [id, q] : g_queues) qs.push_back(q);
  }
  const pid_t self = getpid();
  for (auto& q : qs) {
    if (q->owner_pid != self) continue;
    {
      std::lock_guard<std::mutex> lk(q->mu);
      q->halted.store(true, std::memory_order_release);
      // Posts are refused from now on: a caller that would wait for the task
      // learns at once that it will not run.
      q->posted_list.fetch_or(kListClosed, std::memory_order_acq_rel);
      q->wake_seq++;
    }
    wakeQueue(*q);
  }
  notifyWaiters();
  const auto until = std::chrono::steady_clock::now() + kExitJoinLimit;
  for (auto& q : qs) {
    if (q->owner_pid != self || q.get() == t_queue) continue;
    while (!q->ended.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread thread;
    {
      std::lock_guard<std::mutex> lk(g_thread_mu);
      thread = std::move(q->thread);
    }
    if (!thread.joinable()) continue;
    if (q->ended.load(std::memory_order_acquire)) {
      thread.join();
    } else {
      thread.detach();
    }
  }
}

// Registers the halt again when the main loop's first thread ends, which
// for the process's first thread is the start of the exit.
struct ExitHookSentinel {
  ~ExitHookSentinel() {
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) atexit(&haltQueuesAtExit);
  }
};

// Called by every hold of the main loop, on the holder's thread.
void armExitHook() {
  if (!g_exit_hook_registered.exchange(true)) atexit(&haltQueuesAtExit);
  if (t_queue == nullptr) {
    static thread_local ExitHookSentinel sentinel;
    (void)sentinel;
  }
}

// Whether a timer change made by the calling thread must wake the queue's
// thread. Not when the caller runs as that queue: its own thread reads the
// timers again before it next sleeps (the change moved wake_seq), and a call
// the queue was lent to leaves the wake to the end of the lend. A timer armed
// or moved on every packet sent or acknowledged would otherwise cost a
// system call each time and, during a lend, wake the parked thread only to
// have it wait for the lend to end. Called under q.mu.
bool timerChangeNeedsWakeLocked(Queue& q) {
  if (t_queue != &q || clockIsVirtual()) return true;
  if (q.lent) q.lent_timers_changed = true;
  return false;
}

// The monotonic time (ns) at which the earliest armed timer of `q` is due,
// or 0 when none is armed. Under q.mu.
uint64_t earliestTimerNsLocked(const Queue& q) {
  uint64_t earliest = 0;
  const uint64_t now_ms = nowMs();
  const uint64_t now_ns = monotonicNsForWait();
  for (const auto& t : q.timers) {
    if (!t->armed || t->killed || t->running) continue;
    const uint64_t in_ms = t->due_ms > now_ms ? t->due_ms - now_ms : 0;
    const uint64_t at = now_ns + in_ms * 1000000ull;
    if (earliest == 0 || at < earliest) earliest = at;
  }
  return earliest;
}

int64_t addTimer(int qid, uint32_t interval, bool periodic, bool armed, uint64_t due_ms,
                 xpal_timer_fn fn, xpal_timer_dtor dtor, uintptr_t argc, va_list ap) {
  if (!fn) return -EINVAL;
  auto t = std::make_shared<Timer>();
  if (!readArgs(t->args, argc, ap)) return -E2BIG;
  auto q = findQueue(qid);
  if (!q) return -ENOENT;
  t->fn = fn;
  t->dtor = dtor;
  t->interval_ms = interval;
  t->periodic = periodic;
  t->armed = armed;
  t->due_ms = due_ms;
  bool wake = true;
  {
    std::lock_guard<std::shared_mutex> lk(g_reg_mu);
    t->id = g_next_tid++;
    g_timer_owner[t->id] = q;
  }
  {
    std::lock_guard<std::mutex> lk(q->mu);
    if (q->stopping) {
      forgetTimer(t->id);
      return -ESHUTDOWN;
    }
    q->timers.push_back(t);
    q->wake_seq++;
    g_activity.fetch_add(1);
    wake = timerChangeNeedsWakeLocked(*q);
  }
  if (wake) wakeQueue(*q);
  return t->id;
}

template <typename F>
int withTimer(int64_t tid, F&& f) {
  auto q = findTimerQueue(tid);
  if (!q) return -ENOENT;
  bool wake = true;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    auto t = findTimerLocked(*q, tid);
    if (!t || t->killed) return -ENOENT;
    f(*t);
    q->wake_seq++;
    g_activity.fetch_add(1);
    wake = timerChangeNeedsWakeLocked(*q);
  }
  if (wake) wakeQueue(*q);
  return 0;
}

}  // namespace

IoSet::~IoSet() {
  if (timerfd >= 0) close(timerfd);
  if (wakefd >= 0) close(wakefd);
  if (epfd >= 0) close(epfd);
}

std::shared_ptr<IoSet> queueIoSet(int qid) {
  auto q = findQueue(qid);
  return q ? q->io : nullptr;
}

bool readArgs(Args& out, uintptr_t argc, va_list ap) {
  if (argc > static_cast<uintptr_t>(kMaxArgs)) return false;
  out.argc = argc;
  for (uintptr_t i = 0; i < argc; ++i) out.argv[i] = va_arg(ap, uintptr_t);
  return true;
}

void wakeAllQueues() {
  // Under the registry's shared lock rather than over a copy of it: a
  // completion wakes waiting queues this way, and must not allocate.
  std::shared_lock<std::shared_mutex> reg(g_reg_mu);
  for (auto& [id, q] : g_queues) {
    {
      std::lock_guard<std::mutex> lk(q->mu);
      q->wake_seq++;
    }
    wakeQueue(*q);
  }
}

// Wakes the queues whose threads wait in waitPumping. The others sleep in
// their loops on posts and timers only, and a wake there finds nothing:
// every idle queue of the process would run a turn per completion.
static void wakePumpingQueues() {
  std::shared_lock<std::shared_mutex> reg(g_reg_mu);
  for (auto& [id, q] : g_queues) {
    // Counted by the waiter before its first look at its condition, and read
    // here after the change and the fence in notifyWaiters.
    if (q->pump_waiters.load(std::memory_order_seq_cst) == 0) continue;
    {
      std::lock_guard<std::mutex> lk(q->mu);
      q->wake_seq++;
    }
    wakeQueue(*q);
  }
}

void notifyWaiters(bool changed_under_wait_mutex) {
  // A waiter counts itself before its first look at its condition, and the
  // condition changed before this: either it sees the change, or this sees
  // it counted.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (g_waiters.load(std::memory_order_relaxed) == 0) return;
  // A change made without the wait mutex must be ordered before a waiter's
  // look at its condition; one made under it already is.
  if (!changed_under_wait_mutex) std::lock_guard<std::mutex> lk(g_wait_mu);
  g_wait_cv.notify_all();
  // Queue threads waiting in waitPumping sleep on their own queue's cv.
  if (g_queue_waiters.load(std::memory_order_acquire) > 0) wakePumpingQueues();
}

bool waitPumping(WaitCondition done, uint64_t deadline_ns) {
  Queue* q = t_queue;
  // A queue that must not run its tasks nested waits as any other thread.
  if (q != nullptr && q->no_nested_runs.load(std::memory_order_relaxed)) q = nullptr;
  // A call lent the queue must not wait: the queue's own thread may be in the
  // same readiness set, and a wake meant for this wait could be taken there.
  assert(q == nullptr || !q->lent);
  g_waiters.fetch_add(1, std::memory_order_seq_cst);
  if (q) {
    q->pump_waiters.fetch_add(1, std::memory_order_seq_cst);
    g_queue_waiters.fetch_add(1, std::memory_order_seq_cst);
  }
  struct Leave {
    Queue* q;
    ~Leave() {
      if (q) {
        g_queue_waiters.fetch_sub(1, std::memory_order_acq_rel);
        q->pump_waiters.fetch_sub(1, std::memory_order_acq_rel);
      }
      g_waiters.fetch_sub(1, std::memory_order_acq_rel);
    }
  } leave{q};
  for (;;) {
    uint64_t seq = 0;
    if (q) {
      std::lock_guard<std::mutex> lk(q->mu);
      seq = q->wake_seq;
    }
    {
      std::unique_lock<std::mutex> lk(g_wait_mu);
      if (done()) return true;
      if (deadline_ns && monotonicNsForWait() >= deadline_ns) return false;
      if (!q) {
        if (deadline_ns == 0) {
          g_wait_cv.wait(lk, done);
          return true;
        }
        auto tp = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
        return g_wait_cv.wait_until(lk, tp, done);
      }
    }
    std::unique_lock<std::mutex> lk(q->mu);
    if (pumpOnce(*q, lk)) continue;
    q->waiting++;
    g_activity.fetch_add(1);
    sleepLocked(*q, lk, seq, deadline_ns);
    q->waiting--;
  }
}

std::mutex& waitMutex() { return g_wait_mu; }

uint64_t monotonicNsForWait() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t deadline_ns) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");
  timespec at{};
  timespec* timeout = nullptr;
  if (deadline_ns != 0) {
    // The steady clock is CLOCK_MONOTONIC, which the bitset wait takes as
    // an absolute time.
    at.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
    at.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
    timeout = &at;
  }
  const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word),
                          FUTEX_WAIT_BITSET_PRIVATE, expected, timeout, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
  return !(rc != 0 && errno == ETIMEDOUT);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

void runUntilIdle() {
  // Called as a queue (from one of its runs, or from a call it was lent to),
  // the caller runs that queue's due timers and tasks itself, as a nested
  // wait would: its own run keeps the queue busy, so waiting for it to go
  // idle would never end, and handing each timer to a parked thread costs a
  // wake-up per timer.
  Queue* const own = t_queue;
  for (;;) {
    bool ran_own = false;
    if (own != nullptr) {
      std::unique_lock<std::mutex> lk(own->mu);
      while (pumpOnce(*own, lk, !own->lent)) ran_own = true;
    }
    const uint64_t before = g_activity.load();
    bool idle = true;
    std::vector<std::shared_ptr<Queue>> qs;
    {
      std::lock_guard<std::shared_mutex> lk(g_reg_mu);
      for (auto& [id, q] : g_queues) qs.push_back(q);
    }
    const uint64_t now = nowMs();
    for (auto& q : qs) {
      if (q->vclock_ignored.load(std::memory_order_relaxed)) continue;
      std::lock_guard<std::mutex> lk(q->mu);
      const bool busy = q.get() == own ? false : (q->running && q->waiting == 0) || q->io_busy > 0;
      if (busy) idle = false;
      const uint64_t started = q->started.load();
      if (q->postedCount() != started) idle = false;
      for (auto& t : q->timers) {
        if (timerDueLocked(*t, now) && !t->running) idle = false;
      }
      if (!idle) break;
    }
    if (idle && g_activity.load() == before) return;
    // Work the caller ran itself may have made more for it: no sleep then.
    if (!ran_own) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

bool earliestTimerDue(uint64_t* due_ms) {
  std::vector<std::shared_ptr<Queue>> qs;
  {
    std::lock_guard<std::shared_mutex> lk(g_reg_mu);
    for (auto& [id, q] : g_queues) qs.push_back(q);
  }
  bool found = false;
  for (auto& q : qs) {
    // A queue held blocked keeps its due timers armed until it is let go:
    // counted here, they would pin the clock at their due time for ever.
    if (q->vclock_ignored.load(std::memory_order_relaxed)) continue;
    std::lock_guard<std::mutex> lk(q->mu);
    for (auto& t : q->timers) {
      if (t->armed && !t->killed && (!found || t->due_ms < *due_ms)) {
        *due_ms = t->due_ms;
        found = true;
      }
    }
  }
  return found;
}

bool timerDue(int64_t tid, uint64_t* due_ms) {
  auto q = findTimerQueue(tid);
  if (!q) return false;
  std::lock_guard<std::mutex> lk(q->mu);
  auto t = findTimerLocked(*q, tid);
  if (!t || !t->armed || t->killed) return false;
  *due_ms = t->due_ms;
  return true;
}

int postInternal(int qid, xpal_ref_t ref, const char* /*name*/, XpalTaskClosure&& fn) {
  TaskPtr t(newTask());
  t->internal = std::move(fn);
  t->ref = ref;
  return enqueue(qid, std::move(t));
}

}  // namespace xpal_impl

using namespace xpal_impl;

namespace {

int postC(int qid, int done_qid, xpal_ref_t ref, xpal_mpq_fn fn, uintptr_t argc, va_list ap) {
  if (!fn) return -EINVAL;
  TaskPtr t(newTask());
  if (!readArgs(t->args, argc, ap)) return -E2BIG;
  t->fn = fn;
  t->ref = ref;
  t->done_qid = done_qid;
  return enqueue(qid, std::move(t));
}

int queueSetErrno(int rc) {
  if (rc < 0) errno = -rc;
  return rc;
}

// Rounds of posts a lending thread runs before it leaves the rest to the
// queue's thread: a task that posts itself again must not hold the caller.
constexpr int kLentPostRounds = 8;

// Runs, on the thread the queue is lent to, the tasks that thread posted to
// it during the lend, in posting order, up to the first task posted by
// anyone else (that one and what follows stay in the batch, for the queue's
// thread). True when nothing is left to run.
bool runLentPosts(Queue& q) {
  for (int round = 0; round < kLentPostRounds; ++round) {
    if (!q.batch && q.hasPosted(std::memory_order_acquire)) takePostedAsBatch(q);
    if (!q.batch) return true;
    runBatch(q, [](const Task& t) { return t.lent_post; });
    if (q.batch) return false;
  }
  return !q.batch && !q.hasPosted(std::memory_order_acquire);
}

// Runs `fn` on the calling thread as a run of `qid` when that queue is parked
// idle in its own set (see xpal_mpq_run_inline_if_idle); `with_posts`: what
// the call posts to the queue runs here too before the queue is handed back.
int lendQueue(int qid, xpal_ref_t ref, xpal_inline_fn fn, void* arg, bool with_posts) {
  if (!fn) return -EINVAL;
  // A queue's thread posts as usual: one stack never holds two queues' runs.
  if (t_queue) return 0;
  std::shared_ptr<Queue> q = findQueue(qid);
  if (!q) return -ENOENT;
  if (!q->io) return 0;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    // Nothing posted waits either: the call must not overtake a task.
    if (!q->parked || q->lent || q->running || q->io_busy > 0 || q->stopping || q->batch ||
        q->hasPosted(std::memory_order_seq_cst)) {
      return 0;
    }
    q->lent = true;
    q->running = true;
  }
  bool left_tasks = false;
  {
    RunHold hold(ref);
    const RunContext saved = t_run;
    t_run = RunContext{};
    t_queue = q.get();
    if (with_posts) t_lent_with_posts = q.get();
    fn(hold.object(), arg);
    if (with_posts) {
      left_tasks = !runLentPosts(*q);
      t_lent_with_posts = nullptr;
    }
    flushBatchedDatagrams();
    t_queue = nullptr;
    t_run = saved;
  }
  uint64_t wake_at_ns = 0;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    q->lent = false;
    q->running = false;
    if (q->lent_timers_changed) {
      q->lent_timers_changed = false;
      // A sleeper still in epoll keeps the wait it computed before the lend.
      const uint64_t due = earliestTimerNsLocked(*q);
      if (due != 0 && (q->parked_wake_ns == 0 || due < q->parked_wake_ns)) wake_at_ns = due;
    }
    g_activity.fetch_add(1);
  }
  q->lend_cv.notify_all();
  // What the call left (another thread's task and those after it, posted
  // with no wake-up of their own while the queue was lent here, or taken
  // from the list) is the queue's thread's now.
  if (left_tasks) {
    wakeQueue(*q);
    return 1;
  }
  // The sleeper is told when to wake rather than woken now: a timer armed by
  // a send usually falls due after the next task has long woken it anyway,
  // and waking it only to compute a new wait cost the caller the wake-up.
  if (wake_at_ns != 0 && !armWakeAt(*q->io, wake_at_ns)) wakeQueue(*q);
  return 1;
}

}  // namespace

extern "C" {

int xpal_main_get(void) {
  // A failure armed by a test stands for a main loop that cannot start: no
  // hold is taken.
  const int injected = g_main_fail_next_get.exchange(0);
  if (injected > 0) return queueSetErrno(-injected);
  armExitHook();
  std::lock_guard<std::mutex> lk(g_main_mu);
  if (g_main_holds == 0) {
    // The main queue reads its own sockets: a message received on it costs
    // one thread wake-up, not the reactor's and then the queue's.
    int qid = createQueue(0, "xpal_main", nullptr, nullptr, nullptr, true);
    if (qid <= 0) return queueSetErrno(qid);
    g_main_qid.store(qid);
  }
  return ++g_main_holds;
}

void xpal_main_fail_next_get_for_test(int err) { g_main_fail_next_get.store(err > 0 ? err : 0); }

int xpal_main_put(void) {
  int qid = 0;
  int left = 0;
  {
    std::lock_guard<std::mutex> lk(g_main_mu);
    if (g_main_holds == 0) return queueSetErrno(-EINVAL);
    left = --g_main_holds;
    if (left == 0) qid = g_main_qid.exchange(0);
  }
  if (qid > 0) destroyQueue(qid, true);
  return left;
}

int xpal_mpq_main(void) { return g_main_qid.load(); }

int xpal_mpq_this(void) { return t_queue ? t_queue->id : 0; }

int xpal_mpq_run_inline_if_idle(int qid, xpal_ref_t ref, xpal_inline_fn fn, void* arg) {
  return queueSetErrno(lendQueue(qid, ref, fn, arg, false));
}

int xpal_mpq_lend_if_idle(int qid, xpal_ref_t ref, xpal_inline_fn fn, void* arg) {
  return queueSetErrno(lendQueue(qid, ref, fn, arg, true));
}

int xpal_mpq_create(int /*priority*/, int capacity, const char* name, xpal_mpq_init_fn init,
                    xpal_mpq_init_fn fini, void* arg) {
  return queueSetErrno(createQueue(capacity, name, init, fini, arg));
}

int xpal_mpq_create_flags(int /*flags*/, int /*priority*/, int capacity, const char* name,
                          xpal_mpq_init_fn init, xpal_mpq_init_fn fini, void* arg) {
  return queueSetErrno(createQueue(capacity, name, init, fini, arg));
}

int xpal_mpq_create_with_io(int capacity, const char* name, xpal_mpq_init_fn init,
                            xpal_mpq_init_fn fini, void* arg) {
  return queueSetErrno(createQueue(capacity, name, init, fini, arg, true));
}

int xpal_mpq_destroy(int qid) { return queueSetErrno(destroyQueue(qid, false)); }

int xpal_mpq_destroy_wait(int qid) { return queueSetErrno(destroyQueue(qid, true)); }

int xpal_mpq_set_no_nested_runs(int qid) {
  auto q = findQueue(qid);
  if (!q) return queueSetErrno(-ENOENT);
  q->no_nested_runs.store(true, std::memory_order_relaxed);
  return 0;
}

int xpal_mpq_set_q_arg(void* arg) {
  if (!t_queue) return queueSetErrno(-EPERM);
  t_queue->q_arg = arg;
  return 0;
}

void* xpal_mpq_q_arg(void) { return t_queue ? t_queue->q_arg : nullptr; }

int xpal_mpq_fwtime(int qid, uint32_t* avg_ms, uint32_t* worst_ms) {
  auto q = findQueue(qid);
  if (!q) return queueSetErrno(-ENOENT);
  std::lock_guard<std::mutex> lk(q->mu);
  if (avg_ms) *avg_ms = q->avg_pickup_ms;
  if (worst_ms) *worst_ms = q->worst_pickup_ms;
  return 0;
}

int xpal_mpq_run(int qid, int done_qid, xpal_ref_t ref, const char* /*name*/, xpal_mpq_fn fn,
                 uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int rc = postC(qid, done_qid, ref, fn, argc, ap);
  va_end(ap);
  return queueSetErrno(rc);
}

int xpal_mpq_queue(int qid, int done_qid, xpal_ref_t ref, const char* /*name*/, xpal_mpq_fn fn,
                   uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int rc = postC(qid, done_qid, ref, fn, argc, ap);
  va_end(ap);
  return queueSetErrno(rc);
}

int xpal_mpq_call(int qid, xpal_ref_t ref, const char* name, xpal_mpq_fn fn, uintptr_t argc, ...) {
  if (!fn) return queueSetErrno(-EINVAL);
  Args args;
  va_list ap;
  va_start(ap, argc);
  bool ok = readArgs(args, argc, ap);
  va_end(ap);
  if (!ok) return queueSetErrno(-E2BIG);
  if (qid <= 0) return queueSetErrno(-EINVAL);

  if (t_queue && t_queue->id == qid) {
    RunHold hold(ref);
    const RunContext saved = t_run;
    t_run = RunContext{};
    fn(nowMs(), hold.object(), args.argc, args.argv);
    t_run = saved;
    return 0;
  }

  // The caller waits until the run ended, so the call's record can live on
  // its stack. A caller that is no queue's thread sleeps on the record's own
  // word, woken by the run alone; a queue's thread keeps running its tasks
  // meanwhile and is woken through the shared wait.
  struct Call {
    xpal_mpq_fn fn;
    Args args;
    xpal_ref_t ref;
    bool pumping;
    std::atomic<uint32_t> state;
  } call{fn, args, ref, t_queue != nullptr, {kCallPending}};
  // The hold is taken here rather than by the queue so that the caller wakes
  // only after the hold ended (and with it any deletion it deferred).
  int rc = postInternal(qid, 0, name, [c = &call](uint64_t ts, void*) {
    {
      RunHold hold(c->ref);
      c->fn(ts, hold.object(), c->args.argc, c->args.argv);
    }
    // The record may be gone as soon as the state says done.
    if (c->pumping) {
      c->state.store(kCallDone, std::memory_order_release);
      notifyWaiters();
      return;
    }
    std::atomic<uint32_t>& state = c->state;
    if (state.exchange(kCallDone, std::memory_order_acq_rel) == kCallSleeping) futexWakeAll(state);
  });
  if (rc != 0) return queueSetErrno(rc);
  if (call.pumping) {
    waitPumping([&] { return call.state.load(std::memory_order_acquire) == kCallDone; }, 0);
    return 0;
  }
  awaitCall(call.state);
  return 0;
}

int xpal_vclock_ignore_queue_for_test(int qid) {
  auto q = findQueue(qid);
  if (!q) return queueSetErrno(-ENOENT);
  q->vclock_ignored.store(true, std::memory_order_relaxed);
  return 0;
}

int xpal_mpq_pending_count(int qid) {
  auto q = findQueue(qid);
  if (!q) return queueSetErrno(-ENOENT);
  const uint64_t started = q->started.load(std::memory_order_acquire);
  return static_cast<int>(q->postedCount() - started);
}

int xpal_mpq_run_func_done_qid(uint64_t, void*, uintptr_t, uintptr_t*) {
  return t_run.second_run ? 0 : t_run.done_qid;
}

int xpal_async_block(xpal_block_fn fn, void* arg) {
  if (!fn) return queueSetErrno(-EINVAL);
  return fn(arg);
}

int xpal_async_resume(int point, int qid, const char* name, xpal_resume_fn fn, uintptr_t argc,
                      ...) {
  if (!fn) return queueSetErrno(-EINVAL);
  Args args;
  va_list ap;
  va_start(ap, argc);
  bool ok = readArgs(args, argc, ap);
  va_end(ap);
  if (!ok) return queueSetErrno(-E2BIG);
  return queueSetErrno(postInternal(qid, 0, name, [point, fn, args](uint64_t, void*) mutable {
    fn(point, args.argc, args.argv);
  }));
}

int64_t xpal_mpq_create_timer(int qid, uint32_t interval_ms, xpal_timer_fn fn, xpal_timer_dtor dtor,
                              uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int64_t id = addTimer(qid, interval_ms, true, false, 0, fn, dtor, argc, ap);
  va_end(ap);
  if (id < 0) errno = static_cast<int>(-id);
  return id;
}

int64_t xpal_mpq_set_timer(int qid, uint32_t interval_ms, xpal_timer_fn fn, xpal_timer_dtor dtor,
                           uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int64_t id = addTimer(qid, interval_ms, true, true, timerDueFrom(nowMs(), interval_ms), fn, dtor, argc, ap);
  va_end(ap);
  if (id < 0) errno = static_cast<int>(-id);
  return id;
}

int64_t xpal_mpq_create_oneshot_timer(int qid, xpal_timer_fn fn, xpal_timer_dtor dtor,
                                      uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int64_t id = addTimer(qid, 0, false, false, 0, fn, dtor, argc, ap);
  va_end(ap);
  if (id < 0) errno = static_cast<int>(-id);
  return id;
}

int64_t xpal_mpq_set_oneshot_timer(int qid, uint64_t expire_ms, xpal_timer_fn fn,
                                   xpal_timer_dtor dtor, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int64_t id = addTimer(qid, 0, false, true, expire_ms, fn, dtor, argc, ap);
  va_end(ap);
  if (id < 0) errno = static_cast<int>(-id);
  return id;
}

int xpal_mpq_cancel_timer(int64_t tid) {
  return queueSetErrno(withTimer(tid, [](Timer& t) { t.armed = false; }));
}

int xpal_mpq_resched_timer(int64_t tid, uint32_t interval_ms) {
  return queueSetErrno(withTimer(tid, [interval_ms](Timer& t) {
    t.interval_ms = interval_ms;
    t.due_ms = timerDueFrom(nowMs(), interval_ms);
    t.armed = true;
  }));
}

int xpal_mpq_resched_oneshot_timer(int64_t tid, uint64_t expire_ms) {
  return queueSetErrno(withTimer(tid, [expire_ms](Timer& t) {
    t.due_ms = expire_ms;
    t.armed = true;
  }));
}

int xpal_mpq_kill_timer(int64_t tid) {
  auto q = findTimerQueue(tid);
  if (!q) return queueSetErrno(-ENOENT);
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    t = findTimerLocked(*q, tid);
    if (!t || t->killed) return queueSetErrno(-ENOENT);
    t->killed = true;
    t->armed = false;
    if (t->running) {
      // The callback is on a stack right now. Inside it, the queue finishes the
      // kill when the callback returns; from elsewhere, wait for that.
      if (t->running_on == std::this_thread::get_id()) return 0;
    } else {
      eraseTimerLocked(*q, t);
      t->running_on = std::thread::id();
    }
  }
  bool was_running = t->running_on != std::thread::id();
  if (was_running) {
    waitPumping(
        [&] {
          std::lock_guard<std::mutex> lk(q->mu);
          return !t->running;
        },
        0);
    return 0;
  }
  forgetTimer(tid);
  if (t->dtor) t->dtor(t->args.argc, t->args.argv);
  return 0;
}

}  // extern "C"

int xpal_mpq_run_closure(int qid, xpal_ref_t ref, const char* name, XpalTaskClosure&& closure) {
  if (!closure) return queueSetErrno(-EINVAL);
  return queueSetErrno(postInternal(qid, ref, name, std::move(closure)));
}
