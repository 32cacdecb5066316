// A notifier with a recording handler on an event queue of its own, on the
// virtual clock: deliveries run when drained.
#ifndef ZP_TESTS_PYX_EVENT_NOTIFIER_FIXTURE_H
#define ZP_TESTS_PYX_EVENT_NOTIFIER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/event_notifier.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {

class EventNotifierFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    queue_ = std::make_unique<testing::ScopedEventQueue>();
    notifier_ = std::make_unique<PyxEventNotifier>(&recorder_);
  }
  void TearDown() override {
    notifier_.reset();
    xpal_vclock_run_until_idle();
    queue_.reset();
    xpal_vclock_disable();
  }

  // Runs every queued delivery.
  static void drain() { xpal_vclock_run_until_idle(); }

  testing::PyxEventRecorder recorder_;
  std::unique_ptr<testing::ScopedEventQueue> queue_;
  std::unique_ptr<PyxEventNotifier> notifier_;
};

}  // namespace zorva::pyx

#endif  // ZP_TESTS_PYX_EVENT_NOTIFIER_FIXTURE_H
