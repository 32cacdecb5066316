// References, asynchronous results, serial tasks, reader-writer locks and
// memory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "xpal/runtime.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace xpal_impl {
namespace {

struct SerialOp {
  xpal_task_fn fn = nullptr;
  Args args;
};

// A first-in first-out queue of operations that keeps its storage: a
// serial task that runs one operation per audio frame would otherwise take a
// new block from the heap every few frames.
class OpQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  SerialOp& front() { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }
  void pop_back() { --count_; }
  void push_back(const SerialOp& op) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = op;
    ++count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }
  void swap(OpQueue& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(count_, o.count_);
  }
  template <typename F>
  void forEach(F&& f) {
    for (size_t i = 0; i < count_; ++i) f(slots_[(head_ + i) & (slots_.size() - 1)]);
  }

 private:
  void grow() {
    std::vector<SerialOp> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<SerialOp> slots_;  // a power of two in size, or empty
  size_t head_ = 0;
  size_t count_ = 0;
};

struct SerialTask {
  int qid = 0;
  // The task's own reference, held while an operation runs.
  std::atomic<xpal_ref_t> id{0};
  OpQueue ops;  // guarded by g_ref_mu
  bool scheduled = false;
};

struct AresWaiter;

// What a run hold reads and writes: the holds, the object and the flags a
// destroy sets, in one word so that a hold and a destroy racing for it are
// ordered by the word alone. Threads keep pointers to the states of the
// references they held lately, so that a hold on one of them takes neither
// the lock nor a table lookup: states are therefore never freed, only handed
// to a later reference, and the word names the reference it serves. Each on
// a line of its own: written at every run, a state beside memory that a
// posting thread writes moves between the cores at every run (measured: the
// hold and its end were a tenth of a sender's handoff to the main queue).
struct alignas(64) HoldState {
  // kHoldDead, kHoldDeleted and kHoldWaiter in the low bits, the number of
  // holds in units of kHoldOne above them, the reference's id from
  // kHoldIdShift up.
  std::atomic<uint64_t> word{0};
  void* obj = nullptr;
};
constexpr uint64_t kHoldDead = 1;     // new holds fail
constexpr uint64_t kHoldDeleted = 2;  // the last hold to end ends the entry
constexpr uint64_t kHoldWaiter = 4;   // ...by waking its destroyer, which ends it
constexpr uint64_t kHoldOne = 8;
constexpr int kHoldIdShift = 24;  // 2^21 holds at once, 2^40 references
constexpr uint64_t kHoldCountMask = ((uint64_t{1} << kHoldIdShift) - 1) & ~(kHoldOne - 1);

uint64_t holdIdBits(xpal_ref_t id) { return static_cast<uint64_t>(id) << kHoldIdShift; }
bool holdsNone(uint64_t word) { return (word & kHoldCountMask) == 0; }

// Adds a hold unless the reference is dead, or gone and its state serving
// another: never a hold that is taken back, so the hold that ends last is
// always a real one.
bool tryHold(HoldState& h, xpal_ref_t id) {
  const uint64_t id_bits = holdIdBits(id);
  uint64_t w = h.word.load(std::memory_order_relaxed);
  do {
    if ((w & ~(kHoldCountMask | (kHoldOne - 1))) != id_bits || (w & kHoldDead)) return false;
  } while (!h.word.compare_exchange_weak(w, w + kHoldOne, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

struct Ref {
  xpal_ref_t id = 0;
  void* obj = nullptr;
  xpal_ref_dtor dtor = nullptr;
  bool alive = true;
  bool deleted = false;
  HoldState* hold = nullptr;  // never null once registered
  // Threads holding the reference through the lock (their own list of holds
  // was full), one entry per hold.
  std::vector<std::thread::id> holders;
  // Asynchronous results.
  bool completed = false;
  int64_t value = 0;
  xpal_ref_t scope = 0;
  // The thread waiting for the result outside any queue, if any.
  AresWaiter* waiter = nullptr;
  // Serial tasks.
  std::shared_ptr<SerialTask> task;
};

// Lock order: waitMutex() before g_ref_mu. Taken at every run of a task
// under a reference, on every queue's thread.
OwnCacheLine<std::mutex> g_ref_mu_line;
std::mutex& g_ref_mu = g_ref_mu_line.value;
// Outlives static destruction: queue threads may still run while the process
// exits. Entries stay put in memory until erased (a waiter holds a pointer
// to one across the lock).
using RefTable = std::unordered_map<xpal_ref_t, Ref>;
auto& g_refs = *new RefTable;
xpal_ref_t g_next_ref = 2;  // 1 would read as the free-only marker in logs
// Nodes of erased entries, kept for the next reference: short-lived
// references (a result per call) then cost no allocation. Guarded by
// g_ref_mu.
auto& g_spare_refs = *new std::vector<RefTable::node_type>;
constexpr size_t kMaxSpareRefs = 256;
// Hold states of entries that were freed, for the next entry. Guarded by
// g_ref_mu.
auto& g_spare_holds = *new std::vector<HoldState*>;

// A thread that waits for an asynchronous result outside any queue sleeps on
// a word of its own; the completion, or the death of the result or of its
// scope, wakes that thread alone, so a round trip takes no shared wait lock
// and wakes nobody else. One record per thread, kept for the next thread
// when it ends and never freed: a completer may still touch the word after
// the waiter saw the change.
enum : uint32_t {
  kAresWaiting = 0,
  kAresCompleted = 1,  // `value` holds the result
  kAresRecheck = 2,    // the result or its scope changed: look again
  kAresSleeping = 3,   // waiting, asleep on the word
};

struct AresWaiter {
  std::atomic<uint32_t> state{kAresWaiting};
  int64_t value = 0;  // written before the state says completed
  // While registered (guarded by g_ref_mu): the result's entry and the list
  // of registered waiters.
  Ref* entry = nullptr;
  AresWaiter* prev = nullptr;
  AresWaiter* next = nullptr;
  // Chains waiters claimed under the lock, to be told after it.
  AresWaiter* claimed_next = nullptr;
};

AresWaiter* g_ares_waiters = nullptr;  // guarded by g_ref_mu

std::mutex g_spare_waiters_mu;
auto& g_spare_waiters = *new std::vector<AresWaiter*>;

struct ThreadAresWaiter {
  AresWaiter* w = nullptr;
  ~ThreadAresWaiter() {
    if (!w) return;
    std::lock_guard<std::mutex> lk(g_spare_waiters_mu);
    g_spare_waiters.push_back(w);
    // A wait later in this thread's exit takes a record of its own.
    w = nullptr;
  }
};
thread_local ThreadAresWaiter t_ares_waiter;

AresWaiter& thisThreadAresWaiter() {
  ThreadAresWaiter& t = t_ares_waiter;
  if (t.w) return *t.w;
  {
    std::lock_guard<std::mutex> lk(g_spare_waiters_mu);
    if (!g_spare_waiters.empty()) {
      t.w = g_spare_waiters.back();
      g_spare_waiters.pop_back();
    }
  }
  if (!t.w) t.w = new AresWaiter;
  return *t.w;
}

void registerWaiterLocked(AresWaiter& w, Ref& r) {
  w.state.store(kAresWaiting, std::memory_order_relaxed);
  w.entry = &r;
  r.waiter = &w;
  w.prev = nullptr;
  w.next = g_ares_waiters;
  if (w.next) w.next->prev = &w;
  g_ares_waiters = &w;
}

void unregisterWaiterLocked(AresWaiter& w) {
  if (w.prev) {
    w.prev->next = w.next;
  } else {
    g_ares_waiters = w.next;
  }
  if (w.next) w.next->prev = w.prev;
  w.prev = w.next = nullptr;
  w.entry->waiter = nullptr;
  w.entry = nullptr;
}

// Unregisters the waiter and chains it for tellWaiters().
void claimWaiterLocked(AresWaiter& w, AresWaiter*& claimed) {
  unregisterWaiterLocked(w);
  w.claimed_next = claimed;
  claimed = &w;
}

// After the lock: sets each claimed waiter's state and wakes it if asleep.
void tellWaiters(AresWaiter* claimed, uint32_t state) {
  while (claimed) {
    AresWaiter* next = claimed->claimed_next;
    if (claimed->state.exchange(state, std::memory_order_acq_rel) == kAresSleeping) {
      futexWakeAll(claimed->state);
    }
    claimed = next;
  }
}

Ref* findLiveEntryLocked(xpal_ref_t id) {
  auto it = g_refs.find(id);
  if (it == g_refs.end() || it->second.deleted) return nullptr;
  return &it->second;
}

bool aliveLocked(xpal_ref_t id) {
  Ref* r = findLiveEntryLocked(id);
  return r && r->alive;
}

// Takes the entry out of the table; its node is kept for reuse by recycle().
RefTable::node_type extractLocked(xpal_ref_t id) { return g_refs.extract(id); }

void recycleLocked(RefTable::node_type&& node) {
  if (node.empty()) return;
  Ref& r = node.mapped();
  if (g_spare_refs.size() >= kMaxSpareRefs) {
    g_spare_holds.push_back(r.hold);
    return;
  }
  // What an entry owns beyond itself goes now; the holders' storage and the
  // hold state stay.
  r.task.reset();
  r.holders.clear();
  g_spare_refs.push_back(std::move(node));
}

// Readies a hold state for reference `id`: a thread that kept it for an
// earlier reference finds another id in it from now on.
HoldState* holdStateForLocked(HoldState* h, xpal_ref_t id, void* obj) {
  if (!h && !g_spare_holds.empty()) {
    h = g_spare_holds.back();
    g_spare_holds.pop_back();
  }
  if (!h) h = new HoldState;
  h->obj = obj;
  h->word.store(holdIdBits(id), std::memory_order_release);
  return h;
}

void recycle(RefTable::node_type&& node) {
  if (node.empty()) return;
  std::lock_guard<std::mutex> lk(g_ref_mu);
  recycleLocked(std::move(node));
}

void releaseOps(OpQueue& ops) {
  ops.forEach([](SerialOp& op) { op.fn(1, op.args.argc, op.args.argv); });
  ops.clear();
}

// Registers a new entry for `obj`; `task` makes it a serial task.
xpal_ref_t addRef(void* obj, xpal_ref_dtor dtor, std::shared_ptr<SerialTask> task) {
  std::lock_guard<std::mutex> lk(g_ref_mu);
  const xpal_ref_t id = g_next_ref++;
  if (g_spare_refs.empty()) {
    Ref& r = g_refs[id];
    r.id = id;
    r.obj = obj;
    r.hold = holdStateForLocked(nullptr, id, obj);
    r.dtor = dtor;
    r.task = std::move(task);
    return id;
  }
  RefTable::node_type node = std::move(g_spare_refs.back());
  g_spare_refs.pop_back();
  node.key() = id;
  Ref& r = node.mapped();
  std::vector<std::thread::id> holders = std::move(r.holders);
  HoldState* hold = r.hold;
  r = Ref{};
  r.holders = std::move(holders);
  r.hold = holdStateForLocked(hold, id, obj);
  r.id = id;
  r.obj = obj;
  r.dtor = dtor;
  r.task = std::move(task);
  g_refs.insert(std::move(node));
  return id;
}

int refsSetErrno(int rc) {
  if (rc < 0) errno = -rc;
  return rc;
}

void pumpSerial(std::shared_ptr<SerialTask> task) {
  for (;;) {
    SerialOp op;
    {
      std::lock_guard<std::mutex> lk(g_ref_mu);
      if (task->ops.empty()) {
        task->scheduled = false;
        return;
      }
      op = task->ops.front();
      task->ops.pop_front();
    }
    // A destroy from another thread waits for the running operation, as it
    // does for any run of the object; one that lost the race to a destroy
    // only frees its arguments.
    const xpal_ref_t id = task->id.load(std::memory_order_acquire);
    void* obj = nullptr;
    const bool held = id > 0 && refHold(id, &obj);
    if (held) op.fn(0, op.args.argc, op.args.argv);
    op.fn(1, op.args.argc, op.args.argv);
    if (held) refRelease(id);
  }
}

// The hold states of the references this thread held lately, by id: a queue
// running task after task of one object finds its state here. A state that
// went to another reference since names that one, and the hold fails, as it
// does for a dead reference.
struct HoldCache {
  static constexpr size_t kSlots = 16;
  xpal_ref_t ids[kSlots] = {};
  HoldState* states[kSlots] = {};
};

// The holds this thread took through its cache, newest last. Trivially
// destructible, like the cache, so that a hold late in the thread's exit
// finds them still usable.
struct ThreadHolds {
  static constexpr int kMax = 32;
  xpal_ref_t ids[kMax];
  HoldState* states[kMax];
  int count = 0;
};
thread_local ThreadHolds t_holds;
thread_local HoldCache t_hold_cache;

// Whether this thread holds `r` for a run or a read now.
bool heldHereLocked(const Ref& r) {
  const ThreadHolds& th = t_holds;
  for (int i = 0; i < th.count; ++i) {
    if (th.ids[i] == r.id) return true;
  }
  return std::find(r.holders.begin(), r.holders.end(), std::this_thread::get_id()) !=
         r.holders.end();
}

// Ends one hold of `ref`; `h` must not be touched after the count drops,
// since the entry may end at once on another thread.
void endHold(xpal_ref_t ref, HoldState& h) {
  const uint64_t now = h.word.fetch_sub(kHoldOne, std::memory_order_acq_rel) - kHoldOne;
  if (!holdsNone(now) || !(now & kHoldDeleted)) return;
  if (now & kHoldWaiter) {
    notifyWaiters();
    return;
  }
  // Deleted inside its own run, or by a thread that held it itself: the last
  // hold to end finishes the deletion.
  RefTable::node_type doomed;
  {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    doomed = extractLocked(ref);
  }
  if (!doomed.empty() && doomed.mapped().dtor) doomed.mapped().dtor(doomed.mapped().obj);
  recycle(std::move(doomed));
}

}  // namespace

bool refHold(xpal_ref_t ref, void** obj) {
  ThreadHolds& th = t_holds;
  if (th.count < ThreadHolds::kMax) {
    HoldCache& cache = t_hold_cache;
    const size_t slot = static_cast<uint64_t>(ref) % HoldCache::kSlots;
    HoldState* h = cache.ids[slot] == ref ? cache.states[slot] : nullptr;
    if (!h) {
      std::lock_guard<std::mutex> lk(g_ref_mu);
      Ref* r = findLiveEntryLocked(ref);
      if (!r || !r->alive) return false;
      h = cache.states[slot] = r->hold;
      cache.ids[slot] = ref;
    }
    if (!tryHold(*h, ref)) return false;
    th.ids[th.count] = ref;
    th.states[th.count] = h;
    th.count++;
    *obj = h->obj;
    return true;
  }
  std::lock_guard<std::mutex> lk(g_ref_mu);
  Ref* r = findLiveEntryLocked(ref);
  if (!r || !r->alive || !tryHold(*r->hold, ref)) return false;
  r->holders.push_back(std::this_thread::get_id());
  *obj = r->obj;
  return true;
}

void refRelease(xpal_ref_t ref) {
  ThreadHolds& th = t_holds;
  for (int i = th.count - 1; i >= 0; --i) {
    if (th.ids[i] != ref) continue;
    HoldState* h = th.states[i];
    for (int j = i + 1; j < th.count; ++j) {
      th.ids[j - 1] = th.ids[j];
      th.states[j - 1] = th.states[j];
    }
    th.count--;
    endHold(ref, *h);
    return;
  }
  HoldState* h = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    auto it = g_refs.find(ref);
    if (it == g_refs.end()) return;
    Ref& r = it->second;
    auto holder = std::find(r.holders.begin(), r.holders.end(), std::this_thread::get_id());
    if (holder == r.holders.end()) return;
    r.holders.erase(holder);
    // The hold keeps the entry, and with it the state, until it ends.
    h = r.hold;
  }
  endHold(ref, *h);
}

bool refHeldAlive(xpal_ref_t ref) {
  const ThreadHolds& th = t_holds;
  for (int i = th.count - 1; i >= 0; --i) {
    if (th.ids[i] == ref) return !(th.states[i]->word.load(std::memory_order_acquire) & kHoldDead);
  }
  return false;
}

bool refAlive(xpal_ref_t ref) {
  std::lock_guard<std::mutex> lk(g_ref_mu);
  return aliveLocked(ref);
}

}  // namespace xpal_impl

using namespace xpal_impl;

struct xpal_rwlock {
  std::shared_mutex mu;
};

extern "C" {

xpal_ref_t xpal_ref_create(void* obj, xpal_ref_dtor dtor, int /*flags*/) {
  return addRef(obj, dtor, nullptr);
}

int xpal_ref_destroy(xpal_ref_t ref, int del) {
  RefTable::node_type doomed;
  HoldState* waited = nullptr;
  // Built only for a serial task.
  std::optional<OpQueue> ops;
  bool was_alive = false;
  AresWaiter* claimed = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    Ref* r = findLiveEntryLocked(ref);
    if (!r) return refsSetErrno(-ENOENT);
    was_alive = r->alive;
    r->alive = false;
    uint64_t flags = kHoldDead;
    // Waits on this result, or on results scoped to this reference, end.
    for (AresWaiter* w = g_ares_waiters; w;) {
      AresWaiter* next = w->next;
      if (w->entry == r || w->entry->scope == ref) claimWaiterLocked(*w, claimed);
      w = next;
    }
    if (r->task) ops.emplace().swap(r->task->ops);
    if (del) {
      r->deleted = true;
      const bool held_here = heldHereLocked(*r);
      // Held elsewhere: the last hold to end wakes this thread, which ends
      // the entry. Held here: the last hold to end ends it.
      flags |= kHoldDeleted | (held_here ? 0 : kHoldWaiter);
      const uint64_t before = r->hold->word.fetch_or(flags, std::memory_order_acq_rel);
      if (holdsNone(before)) {
        doomed = extractLocked(ref);
        // Nothing to call outside the lock (an asynchronous result): the
        // entry goes back to the spares at once.
        if (!doomed.mapped().dtor) recycleLocked(std::move(doomed));
      } else if (!held_here) {
        // Another thread is inside a run or read of the object: the object
        // goes once that ends, before this call returns.
        waited = r->hold;
      }
    } else {
      r->hold->word.fetch_or(flags, std::memory_order_acq_rel);
    }
  }
  tellWaiters(claimed, kAresRecheck);
  if (ops) releaseOps(*ops);
  if (was_alive) notifyWaiters();  // waits scoped to this reference end now
  if (waited) {
    waitPumping([&] { return holdsNone(waited->word.load(std::memory_order_acquire)); }, 0);
    std::lock_guard<std::mutex> lk(g_ref_mu);
    doomed = extractLocked(ref);
  }
  if (!doomed.empty() && doomed.mapped().dtor) doomed.mapped().dtor(doomed.mapped().obj);
  recycle(std::move(doomed));
  return 0;
}

int xpal_ref_read_args(xpal_ref_t ref, xpal_ref_read_fn fn, uintptr_t argc, ...) {
  if (!fn) return refsSetErrno(-EINVAL);
  Args args;
  va_list ap;
  va_start(ap, argc);
  bool ok = readArgs(args, argc, ap);
  va_end(ap);
  if (!ok) return refsSetErrno(-E2BIG);
  void* obj = nullptr;
  if (!refHold(ref, &obj)) return refsSetErrno(-ENOENT);
  fn(obj, args.argc, args.argv);
  refRelease(ref);
  return 0;
}

int xpal_ref_set_scope(xpal_ref_t ares, xpal_ref_t scope) {
  AresWaiter* claimed = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    Ref* r = findLiveEntryLocked(ares);
    if (!r) return refsSetErrno(-ENOENT);
    r->scope = scope;
    // Bound to a scope that is gone already: the wait ends.
    if (r->waiter && scope > 0 && !aliveLocked(scope)) claimWaiterLocked(*r->waiter, claimed);
  }
  tellWaiters(claimed, kAresRecheck);
  notifyWaiters();
  return 0;
}

xpal_ref_t xpal_ares_create(void* obj) { return addRef(obj, nullptr, nullptr); }

namespace {

uint64_t aresDeadline(int64_t timeout_ms) {
  if (timeout_ms < 0) return 0;
  return monotonicNsForWait() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
}

// The wait of a queue's thread (which keeps running its queue meanwhile), or
// of a second thread waiting for the same result.
int waitForAresPumping(xpal_ref_t ares, uint64_t deadline, int64_t* out) {
  bool cancelled = false;
  int64_t value = 0;
  auto done = [&] {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    Ref* r = findLiveEntryLocked(ares);
    if (!r || !r->alive) {
      cancelled = true;
      return true;
    }
    if (r->completed) {
      value = r->value;
      return true;
    }
    if (r->scope > 0 && !aliveLocked(r->scope)) {
      cancelled = true;
      return true;
    }
    return false;
  };
  if (!waitPumping(done, deadline)) return refsSetErrno(-ETIMEDOUT);
  if (cancelled) return refsSetErrno(-ECANCELED);
  if (out) *out = value;
  return 0;
}

}  // namespace

namespace {

// How long a waiter outside any queue yields its processor before it sleeps
// on its word. A result completed by another thread's task usually comes
// within a few scheduler turns; taking it without sleeping spares the
// completer the wake-up and the waiter the sleep. Yielding, not a pause
// loop: under a hypervisor a pause loop holds the processor.
constexpr int kAresYieldSpins = 200;
constexpr uint64_t kAresYieldNs = 50 * 1000;

uint32_t yieldWhileWaiting(const std::atomic<uint32_t>& state, uint64_t deadline) {
  uint32_t now = state.load(std::memory_order_acquire);
  if (now != kAresWaiting) return now;
  const uint64_t start = monotonicNsForWait();
  uint64_t until = start + kAresYieldNs;
  if (deadline != 0 && deadline < until) until = deadline;
  for (int i = 0; i < kAresYieldSpins; ++i) {
    std::this_thread::yield();
    now = state.load(std::memory_order_acquire);
    if (now != kAresWaiting || monotonicNsForWait() >= until) break;
  }
  return now;
}

}  // namespace

int xpal_ares_wait(xpal_ref_t ares, int64_t timeout_ms, int64_t* out) {
  const uint64_t deadline = aresDeadline(timeout_ms);
  if (xpal_mpq_this() != 0) return waitForAresPumping(ares, deadline, out);
  AresWaiter& w = thisThreadAresWaiter();
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(g_ref_mu);
      Ref* r = findLiveEntryLocked(ares);
      if (!r || !r->alive) return refsSetErrno(-ECANCELED);
      if (r->completed) {
        if (out) *out = r->value;
        return 0;
      }
      if (r->scope > 0 && !aliveLocked(r->scope)) return refsSetErrno(-ECANCELED);
      if (r->waiter) break;  // another thread waits for it already
      registerWaiterLocked(w, *r);
    }
    uint32_t state = yieldWhileWaiting(w.state, deadline);
    if (state == kAresWaiting &&
        w.state.compare_exchange_strong(state, kAresSleeping, std::memory_order_acq_rel)) {
      state = kAresSleeping;
      while (state == kAresSleeping) {
        if (!futexWait(w.state, kAresSleeping, deadline)) {
          {
            std::lock_guard<std::mutex> lk(g_ref_mu);
            if (w.entry) {
              unregisterWaiterLocked(w);
              return refsSetErrno(-ETIMEDOUT);
            }
          }
          // Claimed meanwhile: its state is on the way.
          while ((state = w.state.load(std::memory_order_acquire)) == kAresSleeping) {
            futexWait(w.state, kAresSleeping, 0);
          }
          break;
        }
        state = w.state.load(std::memory_order_acquire);
      }
    }
    if (state == kAresCompleted) {
      if (out) *out = w.value;
      return 0;
    }
    // kAresRecheck: the result or its scope died, or its scope changed.
  }
  return waitForAresPumping(ares, deadline, out);
}

int xpal_ares_asleep_for_test(xpal_ref_t ares) {
  std::lock_guard<std::mutex> lk(g_ref_mu);
  Ref* r = findLiveEntryLocked(ares);
  return r && r->waiter && r->waiter->state.load() == kAresSleeping ? 1 : 0;
}

int xpal_ares_complete(xpal_ref_t ares, int64_t value) {
  AresWaiter* claimed = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    Ref* r = findLiveEntryLocked(ares);
    if (!r) return refsSetErrno(-ENOENT);
    if (r->completed) return refsSetErrno(-EALREADY);
    r->completed = true;
    r->value = value;
    if (r->waiter) {
      r->waiter->value = value;
      claimWaiterLocked(*r->waiter, claimed);
    }
  }
  tellWaiters(claimed, kAresCompleted);
  notifyWaiters();  // waits of queue threads and of further threads
  return 0;
}

xpal_rwlock_t* xpal_rwlock_create(void) { return new (std::nothrow) xpal_rwlock; }
void xpal_rwlock_destroy(xpal_rwlock_t* lock) { delete lock; }

int xpal_rwlock_rdlock(xpal_rwlock_t* lock) {
  if (!lock) return refsSetErrno(-EINVAL);
  lock->mu.lock_shared();
  return 0;
}

int xpal_rwlock_rdunlock(xpal_rwlock_t* lock) {
  if (!lock) return refsSetErrno(-EINVAL);
  lock->mu.unlock_shared();
  return 0;
}

int xpal_rwlock_wrlock(xpal_rwlock_t* lock) {
  if (!lock) return refsSetErrno(-EINVAL);
  lock->mu.lock();
  return 0;
}

int xpal_rwlock_wrunlock(xpal_rwlock_t* lock) {
  if (!lock) return refsSetErrno(-EINVAL);
  lock->mu.unlock();
  return 0;
}

xpal_ref_t xpal_task_create(void* obj, xpal_ref_dtor dtor, int /*kind*/, int /*a*/, int qid,
                            int /*b*/, int /*c*/) {
  auto task = std::make_shared<SerialTask>();
  task->qid = qid > 0 ? qid : xpal_mpq_main();
  if (task->qid <= 0) return refsSetErrno(-ENOENT);
  std::shared_ptr<SerialTask> kept = task;
  const xpal_ref_t id = addRef(obj, dtor, std::move(task));
  kept->id.store(id, std::memory_order_release);
  return id;
}

int xpal_task_exec_args(xpal_ref_t task, const char* name, xpal_task_fn fn, uintptr_t argc,
                        ...) {
  if (!fn) return refsSetErrno(-EINVAL);
  SerialOp op;
  op.fn = fn;
  va_list ap;
  va_start(ap, argc);
  bool ok = readArgs(op.args, argc, ap);
  va_end(ap);
  if (!ok) return refsSetErrno(-E2BIG);
  std::shared_ptr<SerialTask> st;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    Ref* r = findLiveEntryLocked(task);
    if (!r || !r->alive || !r->task) return refsSetErrno(-ENOENT);
    st = r->task;
    st->ops.push_back(op);
    if (!st->scheduled) schedule = st->scheduled = true;
  }
  if (schedule) {
    int rc = postInternal(st->qid, 0, name, [st](uint64_t, void*) { pumpSerial(st); });
    if (rc != 0) {
      OpQueue ops;
      {
        std::lock_guard<std::mutex> lk(g_ref_mu);
        st->scheduled = false;
        ops.swap(st->ops);
        // The caller keeps ownership of the refused operation's arguments.
        ops.pop_back();
      }
      releaseOps(ops);
      return refsSetErrno(rc);
    }
  }
  return 0;
}

int xpal_task_waiting_ops_count(xpal_ref_t task) {
  std::lock_guard<std::mutex> lk(g_ref_mu);
  Ref* r = findLiveEntryLocked(task);
  if (!r || !r->task) return refsSetErrno(-ENOENT);
  return static_cast<int>(r->task->ops.size());
}

int xpal_task_remove_waiting_ops_head(xpal_ref_t task) {
  SerialOp op;
  {
    std::lock_guard<std::mutex> lk(g_ref_mu);
    Ref* r = findLiveEntryLocked(task);
    if (!r || !r->task || r->task->ops.empty()) return refsSetErrno(-ENOENT);
    op = r->task->ops.front();
    r->task->ops.pop_front();
  }
  op.fn(1, op.args.argc, op.args.argv);
  return 0;
}

void* xpal_malloc(size_t size) { return std::malloc(size); }
void xpal_free(void* p) { std::free(p); }

char* xpal_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

}  // extern "C"
