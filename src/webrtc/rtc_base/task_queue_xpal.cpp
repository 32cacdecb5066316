#include "webrtc/rtc_base/task_queue_xpal.h"

#include <cstdlib>
#include <iterator>

namespace rtc {

namespace {

// The engine's priorities 0..4 on the xpal scale.
constexpr int kTaskQueueXpalPriority[] = {2, 3, 4, 5, 1};
constexpr int kTaskQueueCapacity = 65535;

std::atomic<XpalTaskQueue::CreateFn> g_task_queue_create_fn{nullptr};

}  // namespace

void XpalTaskQueue::setCreateFnForTest(CreateFn fn) { g_task_queue_create_fn.store(fn); }

bool XpalTaskQueue::Release() const {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return true;
  }
  return false;
}

XpalTaskQueue::~XpalTaskQueue() {
  if (queue_ > 0) {
    xpal_mpq_destroy_wait(queue_);
    queue_ = 0;
  }
}

// Runs first on the new queue's own thread. xpal's init callbacks return
// nothing, so a refused argument cannot be reported from here; it can only
// fail when not on a queue, which this callback never is.
void XpalTaskQueue::onQueueInit(void* arg) { xpal_mpq_set_q_arg(arg); }

void createXpalTaskQueue(XpalTaskQueue** holder, const char* name, int priority) {
  // A priority outside the table would index past it.
  if (priority < 0 || priority >= static_cast<int>(std::size(kTaskQueueXpalPriority))) {
    std::abort();
  }
  auto* queue = new XpalTaskQueue(holder);
  XpalTaskQueue::CreateFn create = g_task_queue_create_fn.load();
  if (create == nullptr) create = &xpal_mpq_create;
  queue->queue_ = create(kTaskQueueXpalPriority[priority], kTaskQueueCapacity, name,
                         &XpalTaskQueue::onQueueInit, nullptr, queue);
  if (queue->queue_ <= 0) std::abort();
  *holder = queue;
  queue->AddRef();
}

}  // namespace rtc
