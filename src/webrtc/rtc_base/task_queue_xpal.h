// A task queue of the media engine: a reference-counted owner of one xpal
// queue whose queue argument is the owning object. Tasks are posted to
// queueId() with the xpal calls; destroying the object waits until the queue
// has run what it had and its thread has ended.
#ifndef ZP_WEBRTC_RTC_BASE_TASK_QUEUE_XPAL_H
#define ZP_WEBRTC_RTC_BASE_TASK_QUEUE_XPAL_H

#include <atomic>
#include <cstdint>

#include "xpal/xpal.h"

namespace rtc {

class XpalTaskQueue {
 public:
  XpalTaskQueue(const XpalTaskQueue&) = delete;
  XpalTaskQueue& operator=(const XpalTaskQueue&) = delete;

  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this call dropped the last reference and deleted the object;
  // the deletion waits for the queue (never call it from a task that the
  // caller's own queue waits on).
  bool Release() const;
  bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }

  // The xpal queue id: > 0 while the queue exists.
  int queueId() const { return queue_; }
  // Where the creator keeps its pointer to this queue; kept for the creator.
  XpalTaskQueue** ownerSlot() const { return owner_slot_; }

  // Replaces xpal_mpq_create for the queues created afterwards; null
  // restores it. Lets tests see the arguments the queue is created with.
  using CreateFn = int (*)(int priority, int capacity, const char* name, xpal_mpq_init_fn init,
                           xpal_mpq_init_fn fini, void* arg);
  static void setCreateFnForTest(CreateFn fn);

 private:
  friend void createXpalTaskQueue(XpalTaskQueue** holder, const char* name, int priority);

  explicit XpalTaskQueue(XpalTaskQueue** owner_slot) : owner_slot_(owner_slot) {}
  ~XpalTaskQueue();

  static void onQueueInit(void* arg);

  mutable std::atomic<int32_t> ref_count_{0};
  int queue_ = 0;
  XpalTaskQueue** const owner_slot_;
};

// Creates a queue named `name` and stores it in *holder with one reference
// held by the caller. `priority` 0..4 picks the xpal priority 2, 3, 4, 5, 1;
// any other priority, or an xpal queue that cannot be created, aborts the
// process.
void createXpalTaskQueue(XpalTaskQueue** holder, const char* name, int priority);

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_TASK_QUEUE_XPAL_H
