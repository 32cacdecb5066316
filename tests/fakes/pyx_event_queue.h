// The application event queue ("ZorvaEvent") as the service object provides
// it, for tests that run the messaging client's parts without the service:
// the queue, and its id stored as the pointer value "qid" of "/uw/pyx/event".
#ifndef ZP_TESTS_FAKES_PYX_EVENT_QUEUE_H
#define ZP_TESTS_FAKES_PYX_EVENT_QUEUE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_queue_options.h"

namespace zorva::pyx::testing {

class ScopedEventQueue {
 public:
  ScopedEventQueue() {
    qid_ = xpal_mpq_create_flags(0, 0, 0, "ZorvaEvent", nullptr, nullptr, nullptr);
    EXPECT_GT(qid_, 0);
    // As the service makes it: callbacks never run inside one another.
    EXPECT_EQ(0, xpal_mpq_set_no_nested_runs(qid_));
    publish(qid_);
  }
  ~ScopedEventQueue() {
    xpal_kobj_rm(0, "/uw/pyx/event");
    if (qid_ > 0) xpal_mpq_destroy_wait(qid_);
  }
  ScopedEventQueue(const ScopedEventQueue&) = delete;
  ScopedEventQueue& operator=(const ScopedEventQueue&) = delete;

  int id() const { return qid_; }

  // Stores `qid` as the application event queue (0: none).
  static void publish(int qid) {
    const int64_t handle = xpal_kobj_open(0, "/uw/pyx/event", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(0, xpal_value_set_pointer(handle, "qid",
                                        reinterpret_cast<void*>(static_cast<intptr_t>(qid))));
    xpal_kobj_close(handle);
  }

  // Holds the queue's thread in a task until the returned promise is set, so
  // that what is posted meanwhile stays queued.
  std::promise<void> block() {
    std::promise<void> release;
    auto gate = std::make_shared<std::shared_future<void>>(release.get_future().share());
    std::promise<void> entered;
    auto started = entered.get_future();
    auto enteredPtr = std::make_shared<std::promise<void>>(std::move(entered));
    EXPECT_EQ(0, base::runOnQueue(qid_, 0, "block", [gate, enteredPtr](uint64_t, void*) {
                enteredPtr->set_value();
                gate->wait();
              }));
    started.wait();
    return release;
  }

 private:
  int qid_ = 0;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_FAKES_PYX_EVENT_QUEUE_H
